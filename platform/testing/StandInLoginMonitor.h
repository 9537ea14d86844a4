// A login monitor that tests drive: signal() tells of a change.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "platform/ConsoleUser.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell::testing {

class StandInLoginMonitor : public ConsoleUser::LoginMonitor {
 public:
  // The signal outlives the monitor the watch owns, so a test may signal at any time.
  struct Signal {
    OwnedDescriptor event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    void raise() const {
      uint64_t one = 1;
      (void)!::write(event.get(), &one, sizeof one);
    }
  };

  explicit StandInLoginMonitor(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
  int descriptor() const override { return signal_->event.get(); }
  void flush() override {
    uint64_t count;
    (void)!::read(signal_->event.get(), &count, sizeof count);
  }

 private:
  std::shared_ptr<Signal> signal_;
};

}  // namespace kavrell::testing
