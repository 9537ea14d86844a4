// The entry of the `kavrell` command-line tool: picks the verb, runs its wrapper and
// answers the process's exit status (0 on success; failures exit from inside).
// "kavrell help", "kavrell --help" and "kavrell help <verb>" or "kavrell <verb> --help"
// print the usage or the verb's help on standard output and end with status 0.
#pragma once

namespace kavrell {

// The arguments after "help" that print the manual page in roff (for the build).
inline constexpr const char* kManualPageArgument = "--manual-page";

int RunCommandLineTool(int argc, char** argv);

}  // namespace kavrell
