// VerifyCommandWrapper: the wrapper of the verify verb ("verify <archive>"). It checks an
// archive ("verify"); with -s or --stack it audits that stack instead ("auditstack"), as
// deeply as --quick (0), --struct (1) or --full (2) say, at 1 when none is given. A depth
// option without a stack, or a second one, is refused before anything is opened
// (status 1). Takes no layers or slices and no argument after the archive.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/StackCommandWrapper.h"

namespace kavrell {

class VerifyCommandWrapper : public StackCommandWrapper {
 public:
  static constexpr const char* kStackOptionsRefused = "stack options do not apply to archives";
  static constexpr const char* kOneDepthOption = "only one depth option (--quick, --struct, or --full) allowed";
  static constexpr const char* kAuditCommandName = "auditstack";

  explicit VerifyCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), StackCommandWrapper::optionTables());
  }

  // "auditstack" for a run on a stack, else the verb's "verify".
  std::string commandName() const override;
  bool acceptsLayersArgument() const override { return false; }
  // The chosen depth; 1 when no depth option was given.
  uint32_t verifyLevel() const { return verifyLevel_.value_or(1); }
  void setVerifyLevel(uint32_t level) { verifyLevel_ = level; }

  // The depth options.
  void sanityOption();
  void metaOption();
  void fullOption();

  // For a stack: sends the stack and the depth to the audit, then runs it.
  void doIt() override;

 private:
  void willSetLevelOption(const std::string& option);

  std::optional<uint32_t> verifyLevel_;
};

}  // namespace kavrell
