// kavrell-setup [--remove] --users UID ...: root's installation of the privileged road
// for the member users named: the engine copy, the hoist and the system switchboard,
// put in place (or, with --remove, taken away) by the install command.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/InstallCommand.h"
#include "foundation/KLException.h"
#include "ipc/SetupComponents.h"

namespace {

struct SetupRequest {
  bool remove = false;
  std::vector<uid_t> members;
};

bool parse(int argc, char** argv, SetupRequest& request) {
  bool users = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--remove" && !users) {
      request.remove = true;
    } else if (argument == "--users" && !users) {
      users = true;
    } else if (users && !argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos &&
               argument.size() < 11 && std::stoul(argument) < UINT_MAX) {
      request.members.push_back(uid_t(std::stoul(argument)));
    } else {
      return false;
    }
  }
  return !request.members.empty();
}

std::string programFolder() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::string();
  std::string path(buffer, size_t(length));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  if (::getuid() != 0 || ::geteuid() != 0) {
    std::fprintf(stderr, "kavrell-setup must run as root\n");
    return 1;
  }
  SetupRequest request;
  if (!parse(argc, argv, request)) {
    std::fprintf(stderr, "usage: kavrell-setup [--remove] --users UID ...\n");
    return 2;
  }
  auto components = kavrell::setupComponents(programFolder(), request.members);
  kavrell::InstallParameters parameters;
  (request.remove ? parameters.uninstalls : parameters.installs) = components;
  auto command = kavrell::InstallCommand::make();
  command->setInstallParameters(parameters);
  try {
    command->execute();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrell-setup: %s\n", e.what());
    return 1;
  }
  if (request.remove) return 0;
  // Fresh descriptions read the member lists as they are now on disk.
  int status = 0;
  for (const auto& component : kavrell::setupComponents(programFolder(), request.members)) {
    bool done = component->verifyInstallation();
    if (!done) {
      std::fprintf(stderr, "kavrell-setup: %s was not installed\n", component->displayName().c_str());
      status = 1;
    }
  }
  return status;
}
