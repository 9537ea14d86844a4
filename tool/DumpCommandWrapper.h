// DumpCommandWrapper: what the verbs of the dump command share. The command always runs
// inside the tool's own process; its output goes to the tool's standard output, or to
// the file of --outfile; --enumsets prints package-number sets number by number.
//
// It stands on the stack wrapper: --stack and the slice modes are accepted; only the
// dump verb (DumpDiagWrapper) hands the chosen stack to the command. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/StackCommandWrapper.h"

namespace kavrell {

class DumpCommand;

class DumpCommandWrapper : public StackCommandWrapper {
 public:
  static constexpr const char* kMonitorConflict =
      "dump output and progress status can't both go to stdout; use --monitor --outfile <path>";

  explicit DumpCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), StackCommandWrapper::optionTables());
  }

  // The stack options are accepted and reach nothing; layers only where a verb takes them.
  bool acceptsLayersArgument() const override { return RepositoryCommandWrapper::acceptsLayersArgument(); }

  // Switches the process to running commands in itself, then connects.
  void initCommandProcess() override;

  // The dump command's mode: 0 dump, 1 list, 2 list layers, 3 cross-reference.
  int32_t subcommand() const { return subcommand_; }
  void setSubcommand(int32_t subcommand) { subcommand_ = subcommand; }
  bool hasOutput() const { return hasOutput_; }

  // Option handlers.
  void outOption(const std::string& path);
  void enumSetOption();

  // The output (standard output unless --outfile), the mode, then the base's setup.
  void setup() override;

 protected:
  // Hands the dump command to the block.
  void performOnDumpCommand(const std::function<void(DumpCommand&)>& block);

 private:
  int32_t subcommand_ = 0;
  bool hasOutput_ = false;
};

}  // namespace kavrell
