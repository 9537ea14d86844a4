// The launcher: finds the engine executable (this same program), checks it, starts it as
// a child with pipes on its standard input and output, writes the hand-shake
// (ipc/HelperHandshake.h) and reads the engine's reply.
//
// The child starts through ChildProcess only: with every id of the launching user (a
// root launcher keeps root and hands the user over in KLHELPER_EUID), and a clean
// environment: the user's standard variables, the role selection that makes the program
// an engine, KLHELPER_EUID when set, the local root (KAVRELL_LOCAL_ROOT) and, for a child
// of the launcher's own user, the variables that place that user's library and runtime
// folder (XDG_DATA_HOME, XDG_RUNTIME_DIR), so both sides keep their logs and settings in
// one place and reach the same switchboard.
//
// LaunchHelperProcess blocks the calling thread until the engine has answered, at most
// the reply limit: an engine that says nothing by then is killed and the launch fails.
//
// In the hoist (a coupling service is set, ipc/HelperCoupling.h) LaunchVerifiedHelperProcess
// starts the checked engine copy from its descriptor, for one user, with an environment
// the hoist alone builds: KLHELPER_CMD_TOOL=no, KLHELPER_EUID, the coupling service's
// name, the user's HOME, USER, LOGNAME and SHELL from the user database, a fixed PATH and
// the hoist's own local root; nothing of the caller reaches it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "foundation/WBFileInfo.h"
#include "platform/ChildProcess.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell {

class ComponentEndpoint;

// How long a launch waits: for the engine's reply (then it is killed), and in the hoist
// for the coupled endpoint. Process-wide; tests shorten them.
struct HelperLaunchTimings {
  std::chrono::milliseconds replyLimit{60'000};
  std::chrono::milliseconds couplingLimit{20'000};
};
HelperLaunchTimings helperLaunchTimings();
void setHelperLaunchTimings(HelperLaunchTimings timings);

// The engine executable: the kavrell program of the installed layout
// (platform/InstalledLayout.h), the one beside this process's own program (/proc/self/exe
// resolved; the engine finds itself) before the installed one; none when neither
// exists. The answer is kept while it names an existing item; a miss is looked up again
// at the next call.
WBFileInfo::Ref HelperExecutableInfo();

// An existing regular file, named by an absolute path, with the owner-execute bit, owned
// by userID or root and writable by neither its group nor others, reached only through
// folders under the same rule (those that links on the way lead through included).
// userID 0 admits root's alone.
bool HelperExecutableIsValid(const WBFileInfo::Ref& info, uid_t userID);

// Starts the engine for the command and answers the running child once it said "OK".
// Raises "Security" / "helper not correctly installed" (with the file's information)
// for an executable that fails the check, "Bug" / "NULL response from helper" when the
// engine wrote fewer than three bytes, "Process" / "helper did not start" with
// "Response" (the words of its marker after the "---"; ".WrongVersion" and "Version" for
// "BADVER") when it answered a failure marker, and the launch failures of ChildProcess.
// "Process" / "helper did not answer in time" for an engine silent past the reply limit.
// The identifier output gets "helper.<command name>.<pid>"; the endpoint output none
// (only the hoist's launch couples).
std::shared_ptr<ChildProcess> LaunchHelperProcess(const WBFileInfo::Ref& info, const std::string& commandName,
                                                  const std::vector<std::string>& flags, uid_t userID,
                                                  std::string* identifierOut = nullptr,
                                                  std::shared_ptr<ComponentEndpoint>* endpointOut = nullptr);

// The hoist's launch of a verified engine copy (ipc/EngineCopyVerifier.h) for userID,
// started from engine (the path is its name only); couples with the engine when a
// coupling service is set and endpointOut asks for it. Failures as above.
std::shared_ptr<ChildProcess> LaunchVerifiedHelperProcess(const OwnedDescriptor& engine, const std::string& enginePath,
                                                          const std::string& commandName,
                                                          const std::vector<std::string>& flags, uid_t userID,
                                                          std::string* identifierOut = nullptr,
                                                          std::shared_ptr<ComponentEndpoint>* endpointOut = nullptr);

}  // namespace kavrell
