// kavrell-setup [--remove] --users UID ...: root's installation of the privileged road
// for the member users named: the engine copy, the hoist and the system switchboard,
// put in place (or, with --remove, taken away) by the install command.
// kavrell-setup [--remove] --background UID ...: the kick-start daemon that starts those
// members' background schedulers at boot, with their service managers kept running
// without a login (lingering stays on removal: other services may rely on it).
// kavrell-setup [--remove] --scheduler: run by a user (never root), the user's own
// per-user switchboard and scheduler agent, run from where they lie, installed
// and verified (or removed); the scheduler runs in the background when the client's
// KLUseSchedulerDaemon is on. Both live under the user's service manager: where none
// answers, nothing is installed (a removal still takes the units away) and the run ends
// with status 1; an install that fails part-way removes what it installed.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/InstallCommand.h"
#include "foundation/KLException.h"
#include "foundation/Process.h"
#include "ipc/KLConnection.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/SetupComponents.h"
#include "ipc/SocketSwitchboardLink.h"
#include "platform/InstalledLayout.h"

namespace {

// The kick-start handles no user below this.
constexpr unsigned long kFirstBackgroundMember = 500;

struct SetupRequest {
  bool remove = false;
  bool background = false;
  bool scheduler = false;
  std::vector<uid_t> members;
};

bool isMember(const std::string& argument, bool background) {
  if (argument.empty() || argument.find_first_not_of("0123456789") != std::string::npos || argument.size() >= 11)
    return false;
  const unsigned long value = std::stoul(argument);
  return value < UINT_MAX && (!background || value >= kFirstBackgroundMember);
}

bool parse(int argc, char** argv, SetupRequest& request) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--remove" && !listing) {
      request.remove = true;
    } else if (argument == "--scheduler" && !listing && !request.scheduler) {
      request.scheduler = true;
    } else if (request.scheduler) {
      return false;
    } else if ((argument == "--users" || argument == "--background") && !listing) {
      listing = true;
      request.background = argument == "--background";
    } else if (listing && isMember(argument, request.background)) {
      request.members.push_back(uid_t(std::stoul(argument)));
    } else {
      return false;
    }
  }
  return request.scheduler || !request.members.empty();
}

// The programs lie beside this one (a build tree), else in their installed place: the
// folder of /proc/self/exe and the configured prefix, nothing the caller chose.
std::vector<kavrell::InstallComponentRef> components(const SetupRequest& request) {
  const auto& layout = kavrell::InstalledLayout::current();
  return request.background ? kavrell::backgroundComponents(layout, request.members)
                            : kavrell::setupComponents(layout, request.members);
}

// Fresh descriptions read what is installed as it is now on disk.
int verified(const std::vector<kavrell::InstallComponentRef>& components) {
  int status = 0;
  for (const auto& component : components) {
    if (component->verifyInstallation()) continue;
    std::fprintf(stderr, "kavrell-setup: %s was not installed\n", component->displayName().c_str());
    status = 1;
  }
  return status;
}

// The user's own agents live under the user's service manager: without one (a session
// of su or ssh, a container) nothing is installed, and a removal takes the units away but
// cannot stop what a manager elsewhere still runs.
int refuseWithoutServiceManager(const std::string& refusal, bool removing) {
  if (removing) {
    std::fprintf(stderr,
                 "kavrell-setup: the user's service manager cannot be reached (%s): the units were removed, "
                 "but agents it still runs keep running until they end\n",
                 refusal.c_str());
  } else {
    std::fprintf(stderr,
                 "kavrell-setup: the user's service manager cannot be reached (%s); the switchboard and the "
                 "scheduler run under it: run kavrell-setup --scheduler in the user's own login session\n",
                 refusal.c_str());
  }
  return 1;
}

// The user's own agents, installed in this process: the install command is root's.
int setUpUserAgents(const SetupRequest& request) {
  if (::getuid() == 0 || ::geteuid() == 0) {
    std::fprintf(stderr, "kavrell-setup --scheduler must run as the user it installs for\n");
    return 1;
  }
  // The scheduler is reached by the name it publishes in the user's switchboard.
  kavrell::KLConnection::setSharedSwitchboardConnection(
      kavrell::SocketSwitchboardLink::make(kavrell::Process::userID(),
                                           kavrell::KLSwitchboardConnection::userSwitchboardServiceName())
          ->connection());
  const std::string refusal = kavrell::userServiceManagerRefusal();
  const bool background = kavrell::useDaemonScheduler();
  auto components = kavrell::userAgentComponents(kavrell::InstalledLayout::current(), background);
  if (request.remove) {
    // The scheduler goes before the switchboard it reaches its peers through.
    std::reverse(components.begin(), components.end());
    const bool removed = kavrell::applyUserComponents(components, true);
    if (!refusal.empty()) return refuseWithoutServiceManager(refusal, true);
    if (removed) return 0;
    std::fprintf(stderr, "kavrell-setup: some components could not be removed\n");
    return 1;
  }
  if (!refusal.empty()) return refuseWithoutServiceManager(refusal, false);
  if (const auto failed = kavrell::installUserComponents(components)) {
    std::fprintf(stderr, "kavrell-setup: %s could not be installed; what this run installed was removed again\n",
                 failed->displayName().c_str());
    return 1;
  }
  return verified(kavrell::userAgentComponents(kavrell::InstalledLayout::current(), background));
}

}  // namespace

int main(int argc, char** argv) {
  SetupRequest request;
  if (!parse(argc, argv, request)) {
    std::fprintf(stderr, "usage: kavrell-setup [--remove] --users UID ...\n"
                         "       kavrell-setup [--remove] --background UID ... (UID 500 and up)\n"
                         "       kavrell-setup [--remove] --scheduler\n");
    return 2;
  }
  if (request.scheduler) return setUpUserAgents(request);
  if (::getuid() != 0 || ::geteuid() != 0) {
    std::fprintf(stderr, "kavrell-setup must run as root\n");
    return 1;
  }
  // The kick-start started at load reaches the members' managers only once they linger.
  if (request.background && !request.remove) {
    const std::string refusal = kavrell::enableBackgroundLingering(request.members);
    if (!refusal.empty()) {
      std::fprintf(stderr, "kavrell-setup: %s\n", refusal.c_str());
      return 1;
    }
  }
  kavrell::InstallParameters parameters;
  (request.remove ? parameters.uninstalls : parameters.installs) = components(request);
  auto command = kavrell::InstallCommand::make();
  command->setInstallParameters(parameters);
  try {
    command->execute();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrell-setup: %s\n", e.what());
    return 1;
  }
  if (request.remove) return 0;
  return verified(components(request));
}
