// The entry of the one executable: decides whether this process is the command-line
// tool, the metadata server or an engine that runs one command behind the hand-shake,
// and answers the exit status.
#pragma once

namespace kavrell {

using ToolEntry = int (*)(int argc, char** argv);

int HelperProcessMain(int argc, char** argv, ToolEntry runTool);

// Whether the tool runs its archive commands inside its own process (set by the entry
// from KLHELPER_CMD_TOOL, switched on by verbs that always run in process).
bool toolRunsCommandInProcess();
void setToolRunsCommandInProcess(bool on);

}  // namespace kavrell
