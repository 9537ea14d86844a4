#include "ipc/HelperProcessEntry.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/LogFolderFallback.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/SwitchboardNotifications.h"
#include "ipc/HelperHandshake.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/MetadataPorterService.h"
#include "ipc/RemoteMetadataRoad.h"
#include "ipc/SocketSwitchboardLink.h"
#include "ipc/VarnixHelper.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

std::atomic<bool> runsInProcess{false};

constexpr size_t kErrorDescriptionLimit = 510;

void writeLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Logs the exit, closes the log and answers the status (for statuses 1 and 2).
int failedExit(int status) {
  Logr::debugFormat("VarnixHelper.main() exiting with status %d", status);
  Logr::closeSharedLogger();
  return status;
}

// The description as printable ASCII of at most 510 characters: every other byte
// (control characters, bytes of non-ASCII characters) stands as "?", so the marker
// stays one line.
std::string asciiDescription(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() == kErrorDescriptionLimit) break;
    out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  return out;
}

// A positive decimal user id, nothing else.
std::optional<uid_t> positiveUserID(const char* text) {
  if (!text || !*text) return std::nullopt;
  unsigned long long value = 0;
  for (const char* p = text; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
    value = value * 10 + unsigned(*p - '0');
    if (value >= uid_t(-1)) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return uid_t(value);
}

int runEngine(int argc, char** argv) {
  // A root launcher hands the user over: from here on the whole engine acts for that
  // user, with its groups (before any thread starts). A failure shows at the privilege
  // test below.
  if (auto euid = positiveUserID(std::getenv("KLHELPER_EUID"))) {
    // The local root its launcher (root) set, kept before acting for the user makes
    // the environment untrusted: the engine reaches the same machine-wide folders.
    if (::getuid() == 0 && ::geteuid() == 0) keepLocalRootOfThisProcess();
    (void)Process::actForUser(*euid);
  }

  if (argc < 1 || !argv || !argv[0]) {
    writeLine(2, kMarkerNullArgs);
    return kHelperExitNullArgs;
  }
  Logr::setApplicationNumber(2);
  keepNoLogWithoutLogFolder();
  if (argc == 3 && std::strcmp(argv[1], "--metadataserver") == 0) RunMetadataServer(argv[2]);

  auto handshake = readHelperHandshake(0);
  if (!handshake) {
    writeLine(1, kMarkerBadArgs);
    return failedExit(kHelperExitRefused);
  }
  try {
    if (handshake->version != kHelperVersion) {
      Logr::debugFormat("helper version mismatch: arg was %s, running %s", handshake->version.c_str(),
                        kHelperVersion);
      writeLine(1, kMarkerBadVersion);
      return failedExit(kHelperExitRefused);
    }
    LogLine processLine = Logr::logStartProcess(kHelperVersion);
    VarnixHelper::setProcessLogLine(processLine);
    if (Process::isPrivileged()) {
      if (Process::isRunningAsRoot()) {
        writeLine(1, kMarkerBadEUID);
        return failedExit(kHelperExitRefused);
      }
      Logr::log(kLogDetails, processLine, "Helper running with administrative privileges");
    }
    // The command is published through the switchboard; none answering shows when
    // the helper serves it.
    installSwitchboardWhenAnswering();
    registerRemoteMetadataRoad();
    // The command is over once the process begins to end: nothing may keep it past that.
    VarnixHelperTimings timings;
    timings.endDeadline = std::chrono::seconds(30);
    auto helper = std::make_shared<VarnixHelper>(makePublishedCommandVendor, timings);
    VarnixHelper::setSharedHelper(helper);
    helper->runHelperWithCommand(handshake->commandName, handshake->identifier);
  } catch (const std::exception& e) {
    VarnixHelper::setSharedHelper(nullptr);
    const KLException* failure = asKLException(e);
    Logr::logMessageWithExceptionDetails(kLogFailure, nullptr, "Helper did not start", failure);
    if (!failure) Logr::log(kLogFailure, e);
    std::string description = failure ? failure->description() : std::string(e.what());
    writeLine(1, kMarkerError + asciiDescription(description));
    return failedExit(kHelperExitError);
  }
  VarnixHelper::setSharedHelper(nullptr);
  Logr::logStopProcess(kHelperVersion, 0);
  ::sleep(1);
  Logr::closeSharedLogger();
  // The command and its archive are closed and the log is written: nothing is left for
  // the exit handlers but to take down, under threads that may still run (connection
  // readers, the switchboard's watcher), what those threads use, and an instrumented
  // build spends tens of seconds there with its sockets still open.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

bool toolRunsCommandInProcess() { return runsInProcess.load(); }

bool installSwitchboardWhenAnswering() {
  // Never freed: its watcher thread and the connection serve until the process exits.
  static auto* kept = new std::optional<InstalledSwitchboard>();
  if (*kept) return true;
  InstalledSwitchboard installed = installSocketSwitchboardConnection();
  if (installed.connection->ping()) {
    *kept = std::move(installed);
    return true;
  }
  SwitchboardNotifications::install(nullptr);
  KLSwitchboardConnection::setShared(nullptr);
  KLConnection::setSharedSwitchboardConnection(nullptr);
  installed.connection->disconnect();
  return false;
}
void setToolRunsCommandInProcess(bool on) { runsInProcess.store(on); }

HelperRoleChoice chooseHelperRole(const char* programPath, const char* toolVariable) {
  if (toolVariable) {
    // Leading digits, as a C library number reading takes them (blanks and a sign first).
    char* end = nullptr;
    errno = 0;
    long long number = std::strtoll(toolVariable, &end, 10);
    if (end != toolVariable && number > 0) {
      if (errno == ERANGE) number = LLONG_MAX;
      return {true, (number & 2) != 0};
    }
    if (strcasecmp(toolVariable, "yes") == 0 || strcasecmp(toolVariable, "true") == 0) return {true, std::nullopt};
    return {false, std::nullopt};
  }
  if (!programPath) return {false, std::nullopt};
  const char* slash = std::strrchr(programPath, '/');
  const char* base = slash ? slash + 1 : programPath;
  return {std::strcmp(base, "kavrell") == 0, std::nullopt};
}

int HelperProcessMain(int argc, char** argv, ToolEntry runTool) {
  // Started set-user-ID, the program would trust the environment of the user who ran it
  // (where its log, settings and local root are) while acting with another's rights.
  if (::getauxval(AT_SECURE) != 0) {
    writeLine(2, "kavrell must not be installed set-user-ID");
    return kHelperExitRefused;
  }
  HelperRoleChoice role = chooseHelperRole(argc > 0 && argv ? argv[0] : nullptr, std::getenv("KLHELPER_CMD_TOOL"));
  if (role.tool) {
    if (role.runsCommandInProcess) setToolRunsCommandInProcess(*role.runsCommandInProcess);
    return runTool(argc, argv);
  }
  return runEngine(argc, argv);
}

}  // namespace kavrell
