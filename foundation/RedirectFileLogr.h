// RedirectFileLogr: writes log lines to a descriptor it is given (a command's log sent
// to a file), which it owns and closes on close. It never reopens anything and never
// reacts to log rotations.
#pragma once

#include <memory>

#include "foundation/FileLogr.h"

namespace kavrell {

class RedirectFileLogr : public FileLogr {
 public:
  RedirectFileLogr(Private, int fd);
  ~RedirectFileLogr() override;
  // Takes ownership of fd.
  static std::shared_ptr<RedirectFileLogr> makeWithFileDescriptor(int fd);

  void willBeginLogRotation() override {}
  void didFinishLogRotation() override {}

 protected:
  void openLocked() override {}
  std::string destinationName() override;

 private:
  int descriptor_;
};

}  // namespace kavrell
