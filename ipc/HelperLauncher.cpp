#include "ipc/HelperLauncher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/HelperHandshake.h"

#ifndef KAVRELL_INSTALLED_PROGRAM
#define KAVRELL_INSTALLED_PROGRAM "/usr/local/bin/kavrell"
#endif

namespace kavrell {

namespace {

// The nice value of a background engine: the lowest priority.
constexpr int kBackgroundPriority = 19;

std::mutex keptMutex;
WBFileInfo::Ref keptExecutable;

std::optional<std::string> ownProgramIfEngine() {
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (!resolved) return std::nullopt;
  std::string path(resolved);
  std::free(resolved);
  if (path.substr(path.find_last_of('/') + 1) != "kavrell") return std::nullopt;
  return path;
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

// Reads up to `count` bytes (fewer only at the end of the stream); no limit on time.
std::string readExactly(int fd, size_t count) {
  std::string text;
  char buffer[4096];
  while (text.size() < count) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

std::string readToEnd(int fd) { return readExactly(fd, size_t(1) << 20); }

ChildEnvironment engineEnvironment(uid_t userID, bool handsOverUser) {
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

std::shared_ptr<ChildProcess> launch(const WBFileInfo::Ref& info, const std::string& commandName,
                                     const std::vector<std::string>& flags, uid_t userID, std::string* identifierOut) {
  if (!HelperExecutableIsValid(info, userID)) {
    KLException failure(KLException::Security, "helper not correctly installed");
    if (info) failure.setFileInfo(*info);
    throw failure;
  }
  const bool handsOverUser = userID != 0 && ::getuid() == 0;
  ChildLaunch request;
  request.program = info->path();
  request.environment = engineEnvironment(userID, handsOverUser);
  request.identity = ChildIdentity{::getuid(), ::getgid()};
  request.standardInputPipe = true;
  request.standardOutput = ChildOutput::pipe();
  request.standardError = ChildOutput::toDescriptor(2);
  auto child = std::make_shared<ChildProcess>(request);

  const std::string identifier = helperIdentifier(commandName, child->processIdentifier());
  writeHandshake(child->standardInputDescriptor(), formatHelperHandshake(identifier, commandName, flags));

  std::string reply = readExactly(child->standardOutputDescriptor(), 3);
  if (reply.size() < 3) throw KLException(KLException::Bug, "NULL response from helper");
  if (reply != kHelperReplyOK) {
    std::string text = reply + readToEnd(child->standardOutputDescriptor());
    // The words of the marker after its "---".
    raiseMarker(text.compare(0, 3, "---") == 0 ? text.substr(3) : text);
  }
  lowerPriority(child->processIdentifier());
  if (identifierOut) *identifierOut = identifier;
  return child;
}

}  // namespace

WBFileInfo::Ref HelperExecutableInfo() {
  std::lock_guard guard(keptMutex);
  if (keptExecutable) {
    auto again = WBFileInfo::infoForPath(keptExecutable->path());
    if (again && again->exists()) return keptExecutable;
    keptExecutable = nullptr;
  }
  for (const std::optional<std::string>& candidate :
       {ownProgramIfEngine(), std::optional<std::string>(KAVRELL_INSTALLED_PROGRAM)}) {
    if (!candidate) continue;
    auto info = WBFileInfo::infoForPath(*candidate);
    if (info && info->exists()) {
      keptExecutable = info;
      return info;
    }
  }
  return nullptr;
}

bool HelperExecutableIsValid(const WBFileInfo::Ref& info, uid_t userID) {
  if (!info || !info->exists() || !info->isRegularFile()) return false;
  if ((info->access() & 0100) == 0) return false;
  return userID == 0 || info->ownerID() == userID;
}

std::shared_ptr<ChildProcess> LaunchHelperProcess(const WBFileInfo::Ref& info, const std::string& commandName,
                                                  const std::vector<std::string>& flags, uid_t userID,
                                                  std::string* identifierOut,
                                                  std::shared_ptr<ComponentEndpoint>* endpointOut) {
  try {
    auto child = launch(info, commandName, flags, userID, identifierOut);
    if (endpointOut) *endpointOut = nullptr;
    return child;
  } catch (const KLException& e) {
    LogLine line = Logr::debugMessage(e.hasFlag(".WrongVersion") ? "Incompatible version of helper installed"
                                                                 : "Helper tool could not be launched");
    Logr::log(kLogDebug, line, e);
    throw;
  }
}

}  // namespace kavrell
