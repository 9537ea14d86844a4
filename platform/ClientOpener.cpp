/*
 * Turns a request into the client's command line and starts the client with it. open() gets the
 * list from arguments(), which raises on a malformed request before any process exists, then
 * launches the child and hands it to a detached waiting thread. The program path, fixed at
 * construction, is the only state kept.
 */
#include "platform/ClientOpener.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/PlistValue.h"

namespace kavrell {

namespace {

std::string absolute(const std::string& path) {
  // Joined like other relative paths, an empty one would name the working folder itself.
  if (path.empty()) raisePlistFailure("Bug", "an empty path cannot be opened", {});
  if (path.front() == '/') return path;
  char folder[PATH_MAX];
  if (!::getcwd(folder, sizeof folder))
    raisePlistFailure("Bug", "no working folder to make a path absolute",
                      {{"Path", PlistValue(path)}, {"POSIXErr", PlistValue(int64_t(errno))}});
  const std::string base(folder);
  // The root already ends in the separator: "a" becomes "/a" from "/", and "/srv/a" from "/srv".
  return (base == "/" ? std::string() : base) + "/" + path;
}

}  // namespace

ClientOpener::ClientOpener(const InstalledLayout& layout) : ClientOpener(layout.path("kavrell-client")) {}

ClientOpener::ClientOpener(std::string clientPath) : clientPath_(std::move(clientPath)) {}

std::vector<std::string> ClientOpener::arguments(const Request& request) {
  // Items are written inside the action's branch below, so without this check they would be
  // dropped silently.
  if (!request.items.empty() && !request.action) raisePlistFailure("Bug", "items are given with an action only", {});
  std::vector<std::string> arguments;
  if (request.searchText) arguments.insert(arguments.end(), {"--search", *request.searchText});
  if (request.action) {
    arguments.insert(arguments.end(), {"--action", std::to_string(*request.action)});
    for (const auto& item : request.items) arguments.insert(arguments.end(), {"--item", absolute(item)});
  }
  if (request.lineIdentifier) arguments.insert(arguments.end(), {"--line", *request.lineIdentifier});
  for (const auto& path : request.paths) arguments.push_back(absolute(path));
  return arguments;
}

pid_t ClientOpener::open(const Request& request) const {
  ChildLaunch launch;
  launch.program = clientPath_;
  launch.arguments = arguments(request);
  launch.environment = ChildProcess::currentEnvironment();
  launch.standardError = ChildOutput::toDescriptor(STDERR_FILENO);
  auto child = std::make_shared<ChildProcess>(launch);
  // Taken before the waiting thread exists, so before the child can be reaped.
  const pid_t pid = child->processIdentifier();
  // Reaped when it ends; never killed by this object going away.
  std::thread([child] { child->wait(); }).detach();
  return pid;
}

}  // namespace kavrell
