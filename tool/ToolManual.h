// The help of the `kavrell` tool beyond its usage text: one verb's syntax and options
// ("kavrell <verb> --help") and the manual page kavrell(1) in roff. Both are made from
// the verb table and the option tables of the verbs' wrappers, so they name what the
// tool takes and nothing else. Main thread (they register the verb wrappers).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tool/ToolVerbTable.h"

namespace kavrell {

// One option as the help shows it: as typed ("-r, --layers <value>") and what it does.
struct ToolOptionSynopsis {
  std::string synopsis;
  std::string description;
};
// The options of the verb's wrapper, subclass options first; none when the verb has no
// wrapper in this version (a verb may have a wrapper and no options).
std::optional<std::vector<ToolOptionSynopsis>> toolVerbOptions(const ToolVerbProfile& profile);
// "Usage: kavrell <verb> <syntax>", then its options, one a line with what each does, and
// the verb's notes; or the notice that the verb is not available in this version.
std::string ToolVerbHelpText(const ToolVerbProfile& profile);
// The manual page: every verb of the table with its syntax and options, how items and
// layers are named, the exit statuses and the log file.
std::string ToolManualPage();

}  // namespace kavrell
