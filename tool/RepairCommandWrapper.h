// RepairCommandWrapper: the wrapper of the repair verb ("repair <archive> [ --recover
// <archive> ]"). Without --recover the archive is repaired in place (after an opening
// that may mend what an interrupted action left, unless -o noautorepair); with it every
// readable record is copied into a new archive at that path, made here (with the
// creation settings of --ratio and --settings) before the command starts. -o/--options
// takes the keywords lostfiles, incompletefiles and one correction keyword: in place
// deflate, regenerate or correct; with --recover only nocorrect. --strip (with --recover
// only) copies the records without their data. --perilous is refused.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class RepairCommandWrapper : public RepositoryCommandWrapper {
 public:
  explicit RepairCommandWrapper(const ToolVerbProfile& profile);

  static const std::vector<std::string>& optionKeywords();
  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }
  bool takesOption(const std::string& longName) const override {
    return longName != "perilous" && RepositoryCommandWrapper::takesOption(longName);
  }

  // Option handlers.
  void optionsOption(const std::string& text);
  void stripOption();
  void recoverOption(const std::string& text);
  void ratioOption(const std::string& text);
  void settingsOption(const std::string& text);
  void refusePerilousOption();

  // Checks the combination, hands the options to the command and makes the recovery
  // archive; then the base setup.
  void setup() override;

  const std::optional<std::string>& recoveryPath() const { return recoveryPath_; }

 private:
  int32_t correctionMode();
  void addSettings(const PlistDictionary& settings);

  std::optional<std::string> recoveryPath_;
  bool stripRepository_ = false;
  std::map<std::string, bool> options_;
  std::optional<PlistDictionary> creationSettings_;
};

}  // namespace kavrell
