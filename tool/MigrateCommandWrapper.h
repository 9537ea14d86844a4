// MigrateCommandWrapper: the wrapper of the migrate verb ("migrate <tasks> <archive>
// [<archive>]"). The tasks are a flag list of "3.0" (upgrade the archive's format) and
// "xchngid" (exchange the identifiers of the archive and the second archive that follows
// it, which is then required; no other task may go with it).
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class MigrateCommandWrapper : public RepositoryCommandWrapper {
 public:
  explicit MigrateCommandWrapper(const ToolVerbProfile& profile);

  static const std::vector<std::string>& taskKeywords();
  void parseRequiredArguments(int argc, char** argv) override;
  // "migrate" and the tasks given, each "+" when on and "-" when off.
  std::string wholeCommand() const override;
  void setup() override;

 private:
  std::map<std::string, bool> tasksToPerform_;
  bool tasksKnown_ = false;
  bool xchng_ = false;
  std::optional<std::string> xchngRepPath_;
};

}  // namespace kavrell
