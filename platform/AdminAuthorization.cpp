/*
 * Runs the setup for one user through the authorizer and turns the way the child ends into a plain
 * return or a raised failure. The two paths are fixed at construction and checked on each run,
 * before anything starts. The child's error output is collected first, then its exit is sorted
 * into dismissed, not authorized or a failed setup.
 */
#include "platform/AdminAuthorization.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/ChildProcess.h"
#include "platform/PlistValue.h"

namespace kavrell {

namespace {

// The setup's error output kept for the failure's details.
constexpr size_t kOutputLimit = 16 * 1024;

// Links are followed, and a folder does not pass. Only the owner's execute bit counts: mode 0755
// passes and 0644 does not.
bool isExecutableFile(const std::string& path) {
  struct stat item {};
  return ::stat(path.c_str(), &item) == 0 && S_ISREG(item.st_mode) && (item.st_mode & S_IXUSR) != 0;
}

[[noreturn]] void raiseRefusal(const std::string& reason, const AdminAuthorization& authorization,
                               PlistDictionary details = {}) {
  details["Path"] = PlistValue(authorization.setupPath());
  raisePlistFailure("Security", reason, std::move(details));
}

}  // namespace

// A missing authorizer becomes an empty path, so construction succeeds and the failure is raised
// when a run is asked for.
AdminAuthorization::AdminAuthorization(const InstalledLayout& layout)
    : AdminAuthorization(findAuthorizer().value_or(std::string()), layout.installedPath("kavrell-setup")) {}

AdminAuthorization::AdminAuthorization(std::string authorizerPath, std::string setupPath)
    : authorizerPath_(std::move(authorizerPath)), setupPath_(std::move(setupPath)) {}

std::optional<std::string> AdminAuthorization::findAuthorizer() { return ChildProcess::findStandardProgram("pkexec"); }

void AdminAuthorization::runSetupForUser(uid_t user) const {
  if (authorizerPath_.empty() || !isExecutableFile(authorizerPath_))
    raiseRefusal("administrator authorization is unavailable: pkexec is not installed", *this);
  if (!isExecutableFile(setupPath_)) raiseRefusal("kavrell-setup is not installed", *this);

  ChildLaunch launch;
  launch.program = authorizerPath_;
  // Passed as separate arguments with no shell between; user 1234 gives the setup's path,
  // "--users" and "1234".
  launch.arguments = {setupPath_, "--users", std::to_string(user)};
  launch.standardError = ChildOutput::pipe();
  ChildProcess child(launch);
  // Collected before waiting, since a child that fills the pipe would block and never exit.
  const ChildOutputText output = child.collectOutput(std::nullopt, kOutputLimit);
  const ChildExit exit = child.wait();
  if (exit.succeeded()) return;

  PlistDictionary details{{"Output", PlistValue(output.standardError)}};
  // The signal test comes first because a killed child's code is a signal number, not one of the
  // authorizer's statuses.
  if (!exit.signaled && exit.code == kDismissed) raiseRefusal("administrator authorization was dismissed", *this, details);
  if (!exit.signaled && exit.code == kNotAuthorized)
    raiseRefusal("administrator authorization failed: not authorized, or no authentication agent is running", *this,
                 details);
  details["Path"] = PlistValue(setupPath_);
  // The key tells how to read the number: an exit with 1 gives Status 1, a kill by signal 9 gives
  // Signal 9.
  details[exit.signaled ? "Signal" : "Status"] = PlistValue(int64_t(exit.code));
  raisePlistFailure("Process", "kavrell-setup failed", std::move(details));
}

}  // namespace kavrell
