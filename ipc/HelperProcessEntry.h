// The entry of the one executable: decides whether this process is the command-line
// tool, the metadata server or an engine that runs one command behind the hand-shake,
// and answers the exit status.
//
// Role: with KLHELPER_CMD_TOOL set, a value whose leading digits read as a positive
// integer chooses the tool (bit 1 of it sets toolRunsCommandInProcess), "yes" or "true"
// in any case choose the tool, anything else the engine; without it the tool is chosen
// when the program's base name is "kavrell". An engine reads the hand-shake
// (ipc/HelperHandshake.h) from standard input and answers with "OK" or a marker.
//
// A process started set-user-ID or set-group-ID (the kernel's AT_SECURE) takes neither
// role: it says "kavrell must not be installed set-user-ID" and ends with status 1.
//
// Both roles connect to the switchboard at start when one answers (the tool once its log
// has its place), so that notices cross programs and published names resolve; without
// one the in-process relay stays.
#pragma once

#include <optional>
#include <string_view>

namespace kavrell {

using ToolEntry = int (*)(int argc, char** argv);

int HelperProcessMain(int argc, char** argv, ToolEntry runTool);

struct HelperRoleChoice {
  bool tool = false;
  // For the tool chosen by a number: bit 1 of it.
  std::optional<bool> runsCommandInProcess;
};
// programPath: argument 0 (none when the vector is empty); toolVariable: the value of
// KLHELPER_CMD_TOOL (none when not set).
HelperRoleChoice chooseHelperRole(const char* programPath, const char* toolVariable);

// Whether the tool runs its archive commands inside its own process (set by the entry
// from KLHELPER_CMD_TOOL, switched on by verbs that always run in process).
bool toolRunsCommandInProcess();
void setToolRunsCommandInProcess(bool on);

// Installs this process's switchboard connection (for the user it works for) when a
// switchboard answers a ping now, and keeps it for the life of the process; answers
// whether it did. Without an answer the foundation's in-process relay stays, since a
// relay through a switchboard that is not there would drop the process's own notices.
bool installSwitchboardWhenAnswering();

}  // namespace kavrell
