#include "tool/VerifyCommandWrapper.h"

namespace kavrell {

VerifyCommandWrapper::VerifyCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

const ToolOptionTable& VerifyCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {0, "quick", false, 0, toolOption(&VerifyCommandWrapper::sanityOption)},
      {0, "struct", false, 0, toolOption(&VerifyCommandWrapper::metaOption)},
      {0, "full", false, 0, toolOption(&VerifyCommandWrapper::fullOption)},
  };
  return table;
}

void VerifyCommandWrapper::sanityOption() { refuseLevelOption("--quick"); }
void VerifyCommandWrapper::metaOption() { refuseLevelOption("--struct"); }
void VerifyCommandWrapper::fullOption() { refuseLevelOption("--full"); }

void VerifyCommandWrapper::refuseLevelOption(const std::string& option) {
  // Depths belong to stack audits; an archive is always checked whole.
  invalidArgument(option, kStackOptionsRefused);
}

}  // namespace kavrell
