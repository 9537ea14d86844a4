/*
 * Keeps one pending instruction per path in a process-wide table and converts instructions to and
 * from property list dictionaries. Flagging a path writes its entry, and asking for the path's
 * instruction takes the entry out again, so each flag is delivered at most once. Parameters are
 * stored untyped; itemPaths and searchText check the type only when they read them.
 */
#include "desktop/app/model/DocumentSpecialOpening.h"

#include <map>

namespace kavrell {

namespace {

// Made on first use, never freed: pending instructions may be flagged at any point of
// the process's life, quit included.
std::map<std::string, SpecialOpeningInstruction>& pendingInstructions() {
  static auto* table = new std::map<std::string, SpecialOpeningInstruction>();
  return *table;
}

}  // namespace

PlistDictionary SpecialOpeningInstruction::dictionary() const {
  PlistDictionary result;
  result[kCommandKey] = PlistValue(unsigned(code));
  if (parameters) result[kParametersKey] = *parameters;
  return result;
}

SpecialOpeningInstruction SpecialOpeningInstruction::fromDictionary(const PlistDictionary& dictionary) {
  SpecialOpeningInstruction instruction;
  if (auto command = dictionary.find(kCommandKey); command != dictionary.end() && command->second.isNumber()) {
    uint64_t code = command->second.unsignedValue();
    // A number too large for 32 bits becomes kSpecialOpenNone instead of being truncated:
    // 4294967299 would otherwise be cut down to 3 and be taken for kSpecialOpenWait.
    instruction.code = code > UINT32_MAX ? kSpecialOpenNone : uint32_t(code);
  }
  if (auto parameters = dictionary.find(kParametersKey); parameters != dictionary.end()) {
    instruction.parameters = parameters->second;
  }
  return instruction;
}

bool SpecialOpeningInstruction::browses() const {
  // The test names the codes that do not browse, so kSpecialOpenNone and any unknown code count as
  // browsing.
  return code != kSpecialOpenWait && code != kSpecialOpenReindex && code != kSpecialOpenRepair;
}

std::vector<std::string> SpecialOpeningInstruction::itemPaths() const {
  std::vector<std::string> paths;
  const PlistArray* items = parameters ? parameters->array() : nullptr;
  if (!items) return paths;
  for (const PlistValue& item : *items) {
    if (const std::string* text = item.string()) paths.push_back(*text);
  }
  return paths;
}

std::string SpecialOpeningInstruction::searchText() const {
  const std::string* text = parameters ? parameters->string() : nullptr;
  return text ? *text : std::string();
}

void DocumentSpecialOpening::flagSpecialOpenForPath(const std::string& path, uint32_t code) {
  flagSpecialOpenForPath(path, code, std::nullopt);
}

void DocumentSpecialOpening::flagSpecialOpenForPath(const std::string& path, uint32_t code,
                                                    const std::optional<PlistValue>& parameters) {
  SpecialOpeningInstruction instruction;
  instruction.code = code;
  // A None value is dropped here so that dictionary() writes no parameters key for it.
  if (parameters && !parameters->isNone()) instruction.parameters = parameters;
  pendingInstructions()[path] = std::move(instruction);
}

std::optional<SpecialOpeningInstruction> DocumentSpecialOpening::specialOpeningInstructionsForPath(
    const std::string& path) {
  auto& table = pendingInstructions();
  auto found = table.find(path);
  if (found == table.end()) return std::nullopt;
  // The instruction is moved out before the erase, which destroys the table's entry. A second call
  // for the same path then finds nothing.
  SpecialOpeningInstruction instruction = std::move(found->second);
  table.erase(found);
  return instruction;
}

void DocumentSpecialOpening::clearForTesting() { pendingInstructions().clear(); }

}  // namespace kavrell
