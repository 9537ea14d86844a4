#include "ipc/HelperLauncher.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/HelperCoupling.h"
#include "ipc/HelperHandshake.h"
#include "platform/InstalledLayout.h"

namespace kavrell {

namespace {

// The nice value of a background engine: the lowest priority.
constexpr int kBackgroundPriority = 19;

std::mutex keptMutex;
WBFileInfo::Ref keptExecutable;

// Only the user and root may change what the engine runs: the item is theirs and
// neither its group nor others may write it.
bool ownedByUserOrRoot(const struct stat& item, uid_t userID) { return item.st_uid == userID || item.st_uid == 0; }

bool guardedBy(const struct stat& item, uid_t userID) {
  return ownedByUserOrRoot(item, userID) && (item.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder that all may write (/tmp) may still be passed when it is sticky and belongs to
// root or the user: others may add names there but cannot rename or remove one that is
// not theirs, so what matters is that the entry passed in it is the user's or root's.
bool stickyAndOwned(const struct stat& folder, uid_t userID) {
  return (folder.st_mode & S_ISVTX) != 0 && ownedByUserOrRoot(folder, userID);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Pushes the names of path so that the first is taken first.
void pushNames(const std::string& path, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  std::istringstream in(path);
  for (std::string name; std::getline(in, name, '/');)
    if (!name.empty() && name != ".") names.push_back(name);
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// Puts the names of a link's target in place of the link; false for a link that cannot
// be read or one too many.
bool followLink(const std::string& link, std::string& current, std::vector<std::string>& pending, int& links) {
  constexpr int kMostLinks = 40;
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0 || ++links > kMostLinks) return false;
  if (target[0] == '/') current = "/";
  pushNames(std::string(target, size_t(length)), pending);
  return true;
}

// Walks an absolute path from the root as the kernel resolves it, following links, and
// answers where it leads when every folder passed on the way (those of the links
// included) is guarded; none otherwise.
std::optional<std::string> guardedWalk(const std::string& absolute, uid_t userID) {
  struct stat item {};
  if (::lstat("/", &item) != 0 || !guardedBy(item, userID)) return std::nullopt;
  std::vector<std::string> pending;
  pushNames(absolute, pending);
  std::string current = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    // Every folder above the current one was passed on the way down to it.
    if (name == "..") {
      current = parentOf(current);
      continue;
    }
    const std::string next = current == "/" ? "/" + name : current + "/" + name;
    // Every entry passed, links included, is the user's or root's: in a sticky folder
    // nothing else keeps another user's entry off the way.
    if (::lstat(next.c_str(), &item) != 0 || !ownedByUserOrRoot(item, userID)) return std::nullopt;
    if (S_ISLNK(item.st_mode)) {
      if (!followLink(next, current, pending, links)) return std::nullopt;
      continue;
    }
    if (pending.empty()) return next;
    if (!S_ISDIR(item.st_mode) || !(guardedBy(item, userID) || stickyAndOwned(item, userID))) return std::nullopt;
    current = next;
  }
  return current;
}

void writeHandshake(int fd, const std::string& text) {
  // The engine may already be gone: its reply (or the lack of one) says what happened,
  // so a closed pipe must not end this process with SIGPIPE.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  size_t done = 0;
  bool broken = false;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    done += size_t(n);
  }
  if (broken) {
    timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Reads up to `count` bytes (fewer only at the end of the stream), waiting until the
// deadline at most; none when it passed first.
std::optional<std::string> readExactly(int fd, size_t count, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buffer[4096];
  while (text.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) continue;
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

std::string readToEnd(int fd, std::chrono::steady_clock::time_point deadline) {
  return readExactly(fd, size_t(1) << 20, deadline).value_or(std::string());
}

ChildEnvironment engineEnvironment(uid_t userID, bool handsOverUser, const std::optional<std::string>& coupling) {
  ChildEnvironment environment = ChildProcess::standardEnvironment(handsOverUser ? userID : ::getuid());
  environment["KLHELPER_CMD_TOOL"] = "no";
  auto pass = [&environment](const char* name) {
    if (const char* value = std::getenv(name); value && *value) environment[name] = value;
  };
  // The local root is the machine's, shared by a root launcher and the engine it hands a
  // user; a root engine takes that user's runtime folder from it.
  pass("KAVRELL_LOCAL_ROOT");
  if (handsOverUser) {
    environment["KLHELPER_EUID"] = std::to_string(userID);
    if (coupling) environment["KLHELPER_PARENT_XPC_SERVICE_NAME"] = *coupling;
  } else {
    // The same library and runtime folder: one log and settings place, and the same
    // per-user switchboard in which the engine publishes its command.
    pass("XDG_DATA_HOME");
    pass("XDG_RUNTIME_DIR");
  }
  return environment;
}

void lowerPriority(pid_t pid) {
  auto preferences = WBUserPreferences::sharedPreferences();
  if (!preferences->boolForKey("KLRunActionsAsBackgroundProcess", "com.kavrell.helper", true)) return;
  if (::setpriority(PRIO_PROCESS, id_t(pid), kBackgroundPriority) != 0)
    Logr::debugFormat("unable to set helper process %lu priority to %i, errno=%i", (unsigned long)pid,
                      kBackgroundPriority, errno);
}

[[noreturn]] void raiseMarker(const std::string& rest) {
  PlistArray words;
  std::istringstream in(rest);
  for (std::string word; in >> word;) words.push_back(PlistValue(word));
  KLException failure(KLException::Process, "helper did not start");
  failure.setDetail(PlistValue(words), "Response");
  if (rest.size() >= 6 && rest.compare(0, 6, "BADVER") == 0) {
    failure.setFlag(".WrongVersion");
    failure.setDetail(PlistValue(std::string(kHelperVersion)), "Version");
  }
  throw failure;
}

// One launch: what runs, for whom, and whether it couples.
struct LaunchPlan {
  std::string path;
  int descriptor = -1;
  std::string commandName;
  std::vector<std::string> flags;
  uid_t userID = 0;
  std::optional<std::string> coupling;
};

std::mutex timingsMutex;
HelperLaunchTimings timings;

// Reads the engine's reply within the limit; a silent engine is killed.
void awaitReply(ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + helperLaunchTimings().replyLimit;
  std::optional<std::string> reply = readExactly(child.standardOutputDescriptor(), 3, deadline);
  if (!reply) {
    child.kill();
    throw KLException(KLException::Process, "helper did not answer in time")
        .setDetail(PlistValue(int64_t(child.processIdentifier())), "Process");
  }
  if (reply->size() < 3) throw KLException(KLException::Bug, "NULL response from helper");
  if (*reply != kHelperReplyOK) {
    std::string text = *reply + readToEnd(child.standardOutputDescriptor(), deadline);
    // The words of the marker after its "---".
    raiseMarker(text.compare(0, 3, "---") == 0 ? text.substr(3) : text);
  }
}

std::shared_ptr<ChildProcess> launch(const LaunchPlan& plan, std::string* identifierOut,
                                     std::shared_ptr<ComponentEndpoint>* endpointOut) {
  const bool handsOverUser = plan.userID != 0 && ::getuid() == 0;
  ChildLaunch request;
  request.program = plan.path;
  request.programDescriptor = plan.descriptor;
  request.environment = engineEnvironment(plan.userID, handsOverUser, plan.coupling);
  request.identity = ChildIdentity{::getuid(), ::getgid()};
  request.standardInputPipe = true;
  request.standardOutput = ChildOutput::pipe();
  request.standardError = ChildOutput::toDescriptor(2);
  auto child = std::make_shared<ChildProcess>(request);

  const std::string identifier = helperIdentifier(plan.commandName, child->processIdentifier());
  if (plan.coupling) HelperCoupling::prepare(identifier, child);
  try {
    writeHandshake(child->standardInputDescriptor(), formatHelperHandshake(identifier, plan.commandName, plan.flags));
    awaitReply(*child);
    lowerPriority(child->processIdentifier());
    std::shared_ptr<ComponentEndpoint> endpoint;
    if (plan.coupling)
      endpoint = HelperCoupling::endpointForLaunchedHelper(identifier, helperLaunchTimings().couplingLimit);
    if (identifierOut) *identifierOut = identifier;
    if (endpointOut) *endpointOut = endpoint;
    return child;
  } catch (...) {
    if (plan.coupling) HelperCoupling::abandon(identifier);
    throw;
  }
}

std::shared_ptr<ChildProcess> launchLogged(const LaunchPlan& plan, std::string* identifierOut,
                                           std::shared_ptr<ComponentEndpoint>* endpointOut) {
  try {
    return launch(plan, identifierOut, endpointOut);
  } catch (const KLException& e) {
    LogLine line = Logr::debugMessage(e.hasFlag(".WrongVersion") ? "Incompatible version of helper installed"
                                                                 : "Helper tool could not be launched");
    Logr::log(kLogDebug, line, e);
    throw;
  }
}

}  // namespace

WBFileInfo::Ref HelperExecutableInfo() {
  std::lock_guard guard(keptMutex);
  if (keptExecutable) {
    auto again = WBFileInfo::infoForPath(keptExecutable->path());
    if (again && again->exists()) return keptExecutable;
    keptExecutable = nullptr;
  }
  const std::optional<std::string> program = InstalledLayout::current().find("kavrell");
  if (!program) return nullptr;
  auto info = WBFileInfo::infoForPath(*program);
  if (!info || !info->exists()) return nullptr;
  keptExecutable = info;
  return info;
}

bool HelperExecutableIsValid(const WBFileInfo::Ref& info, uid_t userID) {
  if (!info || !info->exists() || !info->isRegularFile()) return false;
  if (info->path().empty() || info->path()[0] != '/') return false;
  const std::optional<std::string> program = guardedWalk(info->path(), userID);
  struct stat item {};
  if (!program || ::lstat(program->c_str(), &item) != 0 || !S_ISREG(item.st_mode)) return false;
  return (item.st_mode & S_IXUSR) != 0 && guardedBy(item, userID);
}

HelperLaunchTimings helperLaunchTimings() {
  std::lock_guard guard(timingsMutex);
  return timings;
}

void setHelperLaunchTimings(HelperLaunchTimings value) {
  std::lock_guard guard(timingsMutex);
  timings = value;
}

std::shared_ptr<ChildProcess> LaunchHelperProcess(const WBFileInfo::Ref& info, const std::string& commandName,
                                                  const std::vector<std::string>& flags, uid_t userID,
                                                  std::string* identifierOut,
                                                  std::shared_ptr<ComponentEndpoint>* endpointOut) {
  if (!HelperExecutableIsValid(info, userID)) {
    KLException failure(KLException::Security, "helper not correctly installed");
    if (info) failure.setFileInfo(*info);
    Logr::log(kLogDebug, Logr::debugMessage("Helper tool could not be launched"), failure);
    throw failure;
  }
  if (endpointOut) *endpointOut = nullptr;
  return launchLogged({info->path(), -1, commandName, flags, userID, std::nullopt}, identifierOut, nullptr);
}

std::shared_ptr<ChildProcess> LaunchVerifiedHelperProcess(const OwnedDescriptor& engine, const std::string& enginePath,
                                                          const std::string& commandName,
                                                          const std::vector<std::string>& flags, uid_t userID,
                                                          std::string* identifierOut,
                                                          std::shared_ptr<ComponentEndpoint>* endpointOut) {
  if (endpointOut) *endpointOut = nullptr;
  const auto coupling = endpointOut ? HelperCoupling::serviceName() : std::nullopt;
  return launchLogged({enginePath, engine.get(), commandName, flags, userID, coupling}, identifierOut, endpointOut);
}

}  // namespace kavrell
