// The console conventions of the `kavrell` tool: failures go to standard error as "* "
// and the message (and to the log at "Failure"); every end of the process other than a
// plain return from RunCommandLineTool goes through ToolExit, so the log always shows
// the closing line. Callable from any thread; ToolExit and ToolUsage do not return.
#pragma once

#include <string>
#include <vector>

namespace kavrell {

// The tool's process name in the start and stop log records.
inline constexpr const char* kToolProcessName = "Tool-3.0.7.7";

// The exit status of a command that ran to its end but left items out, or found a target
// missing (the others: 0 done or cancelled by the user, 1 a usage or argument error, 2
// the command failed, 3 an unexpected failure of the tool).
inline constexpr int kToolStatusItemsLeftOut = 4;

// Logs text at "Failure" in the root log line and prints it as ToolConsoleLine does.
void ToolMessage(const std::string& text);
// Prints "* <text>\n" on standard error (what is logged about it is the caller's).
void ToolConsoleLine(const std::string& text);
// Prints each line as "  <line>\n" on standard error, below the message they belong to
// (what they name is in the log already).
void ToolMessageLines(const std::vector<std::string>& lines);
// Logs "kavrell <verb> done" (status 0) or "kavrell <verb> exiting with status <n>",
// then the stop of the process, flushes the output and the log, and ends the process.
[[noreturn]] void ToolExit(int status);
// Prints the usage text on standard output, then ToolExit(1).
[[noreturn]] void ToolUsage();
// The usage text: the first line, one line per verb that is not hidden, the table of
// exit statuses, the man line.
std::string ToolUsageText();
// The exit statuses of the tool and what each means, in order.
struct ToolExitStatus {
  int status;
  const char* meaning;
};
const std::vector<ToolExitStatus>& toolExitStatuses();
// The closing log records of a run that ends with status (no exit).
void ToolLogEnd(int status);

// The lower-cased verb of this run ("?" when there was none); used in the closing lines.
const std::string& toolVerb();
void setToolVerb(const std::string& verb);

}  // namespace kavrell
