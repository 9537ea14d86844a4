// StackCommandWrapper: the base of the verbs that can work on one of an archive's stacks.
// It chooses the stack (--stack: a prefix of its display name, its identifier, or "_"
// and the end of the identifier), reads a slice selection (--slices; -r and --layers
// reach it too, and its messages name --slices) and the slice matching mode (--exact,
// --broad, --narrow). A verb that always works on a stack and names none gets the
// archive's only stack.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class StackConfiguration;

class StackCommandWrapper : public RepositoryCommandWrapper {
 public:
  static constexpr const char* kNoStacks = "no stacks defined for this archive";
  static constexpr const char* kNoStackSpecified = "no stack specified";
  static constexpr const char* kOneStackOption = "only one -s/--stack option allowed";
  static constexpr const char* kNoMatchingStack = "no stack matching this description";
  static constexpr const char* kModesNotApplicable = "--exact, --broad, or --narrow not applicable";
  static constexpr const char* kOneMode = "only one mode (--exact, --broad, --narrow) allowed";

  explicit StackCommandWrapper(const ToolVerbProfile& profile);
  ~StackCommandWrapper() override;

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }

  // Whether the run works on a stack: -s or --stack among the arguments; verbs that
  // always do answer YES themselves.
  virtual bool stackCommand() const;
  // The archive's stack configurations, read once.
  const std::vector<std::shared_ptr<StackConfiguration>>& allConfigs();
  // The chosen stack; for a stack run without --stack the archive's only stack, else the
  // run ends ("no stacks defined for this archive", "no stack specified"). None for a
  // run that does not concern a stack.
  std::shared_ptr<StackConfiguration> stackConfiguration();
  bool acceptsLayersArgument() const override { return true; }
  // 0 none given, 1 exact, 2 broad, 3 narrow.
  int32_t sliceMatching() const { return sliceMatching_; }
  bool reverse() const { return reverse_; }

  // Option handlers.
  void stackOption(const std::string& text);
  void slicesOption(const std::string& text);
  void broadOption();
  void narrowOption();
  void exactOption();
  void reverseOption() { reverse_ = true; }

 protected:
  // Hands the chosen stack to the command: its identifier and display name.
  void sendStackSettings(const StackConfiguration& configuration);

 private:
  void willSetSliceMode();

  std::optional<std::vector<std::shared_ptr<StackConfiguration>>> cachedConfigs_;
  int32_t sliceMatching_ = 0;
  bool reverse_ = false;
  std::shared_ptr<StackConfiguration> configuration_;
};

}  // namespace kavrell
