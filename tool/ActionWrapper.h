// ActionWrapper: the verbs "run" (now, or at --at), "unrun" (cancel such a run),
// "suspend" and "unsuspend" (an action's schedule), each for the actions named. Main
// thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tool/SchedulerWrapper.h"

namespace kavrell {

class ActionWrapper : public SchedulerWrapper {
 public:
  using SchedulerWrapper::SchedulerWrapper;

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), SchedulerWrapper::optionTables());
  }
  // Only run takes a time.
  bool takesOption(const std::string& longName) const override {
    return longName == "at" ? primaryCommand() == "run" : SchedulerWrapper::takesOption(longName);
  }
  void parseNonOptionArgument(const std::string& argument) override;
  void atOption(const std::string& argument);
  void doIt() override;

 private:
  void runActions(bool run);
  // Ends with status 2, naming each, when an action to run cannot be started.
  void refuseActionsThatCannotRun() const;
  void suspendActions(bool suspend);

  std::optional<PlistDate> at_;
  std::vector<PlistDictionary> actions_;
};

}  // namespace kavrell
