// The verb table of the `kavrell` tool: one constant row per verb, in the order the
// usage text lists them. Rows are immutable and live for the whole process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavrell {

struct ToolVerbProfile {
  std::string verb;                        // as typed, lower case
  std::string syntax;                      // argument synopsis of the usage text
  std::string wrapperClass;                // ToolWrapperRegistry name of the handling class
  std::optional<std::string> commandName;  // archive command the wrapper runs, if any
  bool hidden = false;                     // accepted, but left out of the usage text
};

// The 30 rows in table order.
const std::vector<ToolVerbProfile>& toolVerbTable();
// The first row whose verb equals verb exactly (hidden rows included); none when absent.
const ToolVerbProfile* toolVerbProfileNamed(const std::string& verb);

}  // namespace kavrell
