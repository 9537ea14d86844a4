// The help of the `kavrell` tool beyond its usage text: one verb's syntax and options
// ("kavrell <verb> --help") and the manual page kavrell(1) in roff. Both are made from
// the verb table and the option tables of the verbs' wrappers, so they name what the
// tool takes and nothing else. Main thread (they register the verb wrappers).
#pragma once

#include <string>
#include <vector>

#include "tool/ToolVerbTable.h"

namespace kavrell {

// The options of the verb's wrapper as they are typed, subclass options first:
// "-r, --layers <value>", "--nosnapshots". Empty when the verb has no wrapper in this
// version.
std::vector<std::string> toolVerbOptionSynopses(const ToolVerbProfile& profile);
// "Usage: kavrell <verb> <syntax>", then its options, one a line, or the notice that the
// verb is not available in this version.
std::string ToolVerbHelpText(const ToolVerbProfile& profile);
// The manual page: every verb of the table with its syntax and options, how items and
// layers are named, the exit statuses and the log file.
std::string ToolManualPage();

}  // namespace kavrell
