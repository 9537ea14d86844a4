// DocumentSpecialOpening: the instructions other parts of the client attach to an
// archive's path before they open it (reveal items, search, wait for the archive,
// reindex, repair, recover slices), kept in one table for the whole process until the
// archive's document reads them. The table is keyed by the path exactly as it was given
// (no normalising: a path spelled otherwise is another key); a path has at most one
// pending instruction, a later flag replacing an earlier one, and taking one removes it.
//
// Main thread only (the documents and the open handler live there); the table has no
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

enum SpecialOpenCode : uint32_t {
  kSpecialOpenNone = 0,
  kSpecialOpenRevealItems = 1,           // parameters: array of item path strings
  kSpecialOpenSearch = 2,                // parameters: the search text
  kSpecialOpenWait = 3,
  kSpecialOpenReindex = 4,
  kSpecialOpenRepair = 5,
  kSpecialOpenRecoverSlices = 6,
  kSpecialOpenRecoverDamagedSlices = 7,
};

// One instruction: {"command": code} and, when given, "parameters".
struct SpecialOpeningInstruction {
  static constexpr const char* kCommandKey = "command";
  static constexpr const char* kParametersKey = "parameters";

  uint32_t code = kSpecialOpenNone;
  std::optional<PlistValue> parameters;

  PlistDictionary dictionary() const;
  // The code of a dictionary (0 without a number under "command").
  static SpecialOpeningInstruction fromDictionary(const PlistDictionary& dictionary);
  // Whether the code reads the archive for browsing (else only a properties peek, which
  // takes no access): codes 3, 4 and 5 peek, every other code browses.
  bool browses() const;
  // The parameters as the codes read them: the item paths of a reveal (the strings of an
  // array, in order; anything else is left out) and the text of a search.
  std::vector<std::string> itemPaths() const;
  std::string searchText() const;
};

class DocumentSpecialOpening {
 public:
  static void flagSpecialOpenForPath(const std::string& path, uint32_t code);
  // Parameters of none (or a None value) store no "parameters".
  static void flagSpecialOpenForPath(const std::string& path, uint32_t code, const std::optional<PlistValue>& parameters);
  // The pending instruction of the path, removed from the table; none when there is none.
  static std::optional<SpecialOpeningInstruction> specialOpeningInstructionsForPath(const std::string& path);
  // Tests: forgets every pending instruction.
  static void clearForTesting();
};

}  // namespace kavrell
