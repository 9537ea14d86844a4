// The entry of the `kavrell` command-line tool: picks the verb, runs its wrapper and
// answers the process's exit status (0 on success; failures exit from inside).
#pragma once

namespace kavrell {

int RunCommandLineTool(int argc, char** argv);

}  // namespace kavrell
