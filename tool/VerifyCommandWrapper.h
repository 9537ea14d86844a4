// VerifyCommandWrapper: the wrapper of the verify verb ("verify <archive>"). It checks an
// archive; the depth options --quick, --struct and --full choose how deeply a stack is
// audited, and this tool checks archives only, so each is refused before anything is
// opened (status 1). Takes no layers and no argument after the archive.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <string>
#include <vector>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class VerifyCommandWrapper : public RepositoryCommandWrapper {
 public:
  static constexpr const char* kStackOptionsRefused = "stack options do not apply to archives";

  explicit VerifyCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }

  // The depth options; each ends the run.
  void sanityOption();
  void metaOption();
  void fullOption();

 private:
  [[noreturn]] void refuseLevelOption(const std::string& option);
};

}  // namespace kavrell
