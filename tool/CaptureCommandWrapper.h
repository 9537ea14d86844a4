// CaptureCommandWrapper: the wrapper of the capture verb ("capture <archive> <path> ...").
// Every positional argument, and every line of an item list, is one path to capture: it
// is made absolute against the working directory, resolved (hardenedReal) and handed to
// the capture command at once. Whether the path exists is the command's business. The
// options -d/--deep, -n/--nodedup, --nosnapshots and -v/--verify switch the command's
// settings on as they are parsed. A run without any path ends before the command starts.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class CaptureCommandSettings;

class CaptureCommandWrapper : public RepositoryCommandWrapper {
 public:
  explicit CaptureCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }

  bool acceptNonOptionItemsFromList() const override { return true; }
  // One capture path.
  void parseNonOptionArgument(const std::string& argument) override;
  // Refuses a run without capture paths, then the base setup.
  void setup() override;

  // Option handlers.
  void deepOption();
  void noDeDup();
  void noSnapshotsOption();
  void postVerifyOption();

  // The number of capture paths handed to the command so far.
  uint64_t itemCount() const { return itemCount_; }

 private:
  void performOnCaptureCommand(const std::function<void(CaptureCommandSettings&)>& block);

  uint64_t itemCount_ = 0;
};

}  // namespace kavrell
