/*
 * Translates keyword lists into one 16-bit word per flag set and passes each new word to the dump
 * command as its option is parsed. The words are kept here too, so that a later option for the
 * same set starts from the earlier result. A nonzero slices word makes the run concern a stack,
 * and setup then sends that stack's configuration ahead of the base setup.
 */
#include "tool/DumpDiagWrapper.h"

#include "commands/DumpCommand.h"
#include "stacks/StackConfiguration.h"
#include "tool/ToolWrapperRegistry.h"

namespace kavrell {

namespace {

// Indexed by the set numbers the option handlers pass. A keyword may cover several bits:
// "fileinfo" is 0x0220 and so includes "files", 0x0020. An "all" need not hold every bit of its
// set: for slices it is 0x001E, without "config" (0x0001) and "content" (0x0020).
const std::array<DumpDiagWrapper::FlagKeywords, DumpDiagWrapper::kFlagSetCount> kKeywords = {{
    {{"all", 0x00F0}, {"allinfo", 0x0EFA}, {"blocks", 0x0010}, {"fill", 0x0008}, {"files", 0x0020},
     {"fileinfo", 0x0220}, {"dirs", 0x0040}, {"dirinfo", 0x0440}, {"others", 0x0080}, {"otherinfo", 0x0880},
     {"scanbypackage", 0x0001}, {"position", 0x0002}},
    {{"all", 0x0007}, {"records", 0x0001}, {"summary", 0x0002}, {"adjunct", 0x0004}},
    {{"all", 0x001F}, {"entries", 0x0001}, {"summary", 0x0002}, {"histogram", 0x0004}, {"map", 0x0008},
     {"unhashed", 0x0010}},
    {{"all", 0x000F}, {"summary", 0x0001}, {"skeleton", 0x0002}, {"composite", 0x0004}, {"moreinfo", 0x0008},
     {"deletedrefs", 0x0010}},
    {{"all", 0x000B}, {"fill", 0x0001}, {"size", 0x0002}, {"summary", 0x0008}},
    {{"all", 0x0003}, {"filesystem", 0x0001}, {"display", 0x0002}},
    {{"all", 0x001E}, {"config", 0x0001}, {"groups", 0x0002}, {"local", 0x0004}, {"container", 0x0008},
     {"pkgs", 0x0010}, {"content", 0x0020}},
}};

}  // namespace

DumpDiagWrapper::DumpDiagWrapper(const ToolVerbProfile& profile) : DumpCommandWrapper(profile) {}

const ToolOptionTable& DumpDiagWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'d', "data", true, 'd', toolOption(&DumpDiagWrapper::dataOption)},
      {'i', "index", true, 'i', toolOption(&DumpDiagWrapper::indexOption)},
      {'h', "hash", true, 'h', toolOption(&DumpDiagWrapper::hashOption)},
      {'l', "layers", true, 'l', toolOption(&DumpDiagWrapper::layersOption)},
      {'f', "fill", true, 'f', toolOption(&DumpDiagWrapper::fillOption)},
      {'n', "names", true, 'n', toolOption(&DumpDiagWrapper::namesOption)},
      {'c', "slices", true, 'c', toolOption(&DumpDiagWrapper::slicesFlagsOption)},
      // -r, which the stack wrapper reads as a slice range, sets slice flags here; its
      // long name is --slices above.
      {'r', "slices", true, 'r', toolOption(&DumpDiagWrapper::slicesFlagsOption)},
      {'s', "stack", true, 's', toolOption(&DumpDiagWrapper::stackDumpOption)},
  };
  return table;
}

const DumpDiagWrapper::FlagKeywords& DumpDiagWrapper::keywordsOfSet(size_t set) { return kKeywords.at(set); }

bool DumpDiagWrapper::stackCommand() const {
  // Slice flags count even without --stack; once they are taken back to zero, the base decides
  // again.
  return flagSets_[kSlicesSet] != 0 || DumpCommandWrapper::stackCommand();
}

void DumpDiagWrapper::setFlagsInSet(size_t set, const std::string& list) {
  const FlagKeywords& keywords = kKeywords.at(set);
  std::vector<std::string> known;
  for (const auto& [keyword, bits] : keywords) known.push_back(keyword);
  uint16_t word = flagSets_[set];
  for (const auto& [keyword, on] : parseFlagsArgument(list, known)) {
    for (const auto& [name, bits] : keywords) {
      if (name != keyword) continue;
      // Keywords apply from left to right: "all,-files" for data gives 0x00F0, then 0x00D0.
      // Turning off a keyword of several bits also clears those it shares with others.
      word = on ? uint16_t(word | bits) : uint16_t(word & ~bits);
    }
  }
  flagSets_[set] = word;
  performOnDumpCommand([word, set](DumpCommand& command) { command.setDumpFlags(word, int64_t(set)); });
  if (word != 0) hasFlags_ = true;
}

void DumpDiagWrapper::stackDumpOption(const std::string& text) {
  stackOption(text);
  // Added to the slice flags already set: "-c local" followed by --stack gives 0x0004 | 0x0001 =
  // 0x0005.
  setFlagsInSet(kSlicesSet, "config");
}

void DumpDiagWrapper::setup() {
  if (stackCommand()) {
    if (auto configuration = stackConfiguration()) sendStackSettings(*configuration);
  }
  DumpCommandWrapper::setup();
}

void registerDumpDiagWrapper() { ToolWrapperRegistry::registerClass<DumpDiagWrapper>("DumpDiagWrapper"); }

}  // namespace kavrell
