// InfoToolWrapper: the verb "info". "info actions" lists every action of the scheduler
// (one short line each and the count; -l the long form); "info <action> ..." shows the
// named actions in the long form; "info" alone prints nothing. Main thread only.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tool/SchedulerWrapper.h"

namespace kavrell {

class InfoToolWrapper : public SchedulerWrapper {
 public:
  using SchedulerWrapper::SchedulerWrapper;

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), SchedulerWrapper::optionTables());
  }
  void parseNonOptionArgument(const std::string& argument) override;
  void longOption() { longFormat_ = true; }
  void doIt() override;

  // The listing of actions to out: long form, or short lines whose "(minID)" column is
  // longestShort + 2 wide.
  static void listActionInfo(const PlistDictionary& action, bool longFormat, size_t longestShort, FILE* out);

 private:
  bool longFormat_ = false;
  bool listAll_ = false;
  std::vector<PlistDictionary> actions_;
};

}  // namespace kavrell
