// HoldWrapper: the verb "scheduler": "hold <until>" holds every action schedule until
// that time, "resume" lets them run again. Main thread only.
#pragma once

#include <string>

#include "tool/SchedulerWrapper.h"

namespace kavrell {

class HoldWrapper : public SchedulerWrapper {
 public:
  using SchedulerWrapper::SchedulerWrapper;

  std::string wholeCommand() const override { return primaryCommand() + " " + (hold_ ? "hold" : "resume"); }
  void parseRequiredArguments(int argc, char** argv) override;
  void doIt() override;

 private:
  void holdSchedules();
  void resumeSchedules();

  bool hold_ = false;
  PlistDate until_{};
};

}  // namespace kavrell
