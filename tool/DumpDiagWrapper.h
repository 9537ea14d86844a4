// DumpDiagWrapper: the verb "dump". Each flag option (-d data, -i index, -h hash,
// -l layers, -f fill, -n names, -c slices) takes a comma-separated list of keywords, each
// plain or with "+" to turn its bits on and with "-" to turn them off, and sends the
// set's resulting word to the dump command, which adds it to what it has. --stack also
// dumps the stack's configuration. The dump's own rows take over -l (--logfile),
// -i (--itemlist) and -r, so the verb names no log file, item list or layer range.
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tool/DumpCommandWrapper.h"

namespace kavrell {

class DumpDiagWrapper : public DumpCommandWrapper {
 public:
  using FlagKeywords = std::vector<std::pair<std::string, uint16_t>>;
  static constexpr size_t kFlagSetCount = 7;
  static constexpr size_t kSlicesSet = 6;

  explicit DumpDiagWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), DumpCommandWrapper::optionTables());
  }
  bool acceptsLayersArgument() const override { return false; }
  // A run with slice flags concerns a stack.
  bool stackCommand() const override;

  // The keywords of a flag set and the bits each stands for.
  static const FlagKeywords& keywordsOfSet(size_t set);
  uint16_t flagSet(size_t set) const { return flagSets_.at(set); }
  bool hasFlags() const { return hasFlags_; }

  // Option handlers.
  void dataOption(const std::string& list) { setFlagsInSet(0, list); }
  void indexOption(const std::string& list) { setFlagsInSet(1, list); }
  void hashOption(const std::string& list) { setFlagsInSet(2, list); }
  void layersOption(const std::string& list) { setFlagsInSet(3, list); }
  void fillOption(const std::string& list) { setFlagsInSet(4, list); }
  void namesOption(const std::string& list) { setFlagsInSet(5, list); }
  void slicesFlagsOption(const std::string& list) { setFlagsInSet(kSlicesSet, list); }
  void stackDumpOption(const std::string& text);

  // The chosen stack to the command when the run concerns one, then the base's setup.
  void setup() override;

 private:
  void setFlagsInSet(size_t set, const std::string& list);

  std::array<uint16_t, kFlagSetCount> flagSets_{};
  bool hasFlags_ = false;
};

// Registers the dump verb's wrapper with the wrapper registry.
void registerDumpDiagWrapper();

}  // namespace kavrell
