#include "tool/CommandWrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "commands/ArchiveCommandSettings.h"
#include "commands/Command.h"
#include "commands/CommandInfo.h"
#include "commands/ReindexAfterUpgrade.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "ipc/CommandInHelper.h"
#include "ipc/CommandInNewThread.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandListenerServiceVendor.h"
#include "ipc/CommandMessaging.h"
#include "ipc/CommandStatusMonitor.h"
#include "ipc/HelperProcessEntry.h"
#include "ipc/KLSwitchboardConnection.h"
#include "platform/Dispatch.h"
#include "processing/LeftOutItems.h"
#include "tool/SliceFailureText.h"
#include "tool/ToolMessages.h"

namespace kavrell {

namespace {

// The cancel source of a quit signal.
constexpr int32_t kQuitSignalSource = 4;
// How often the main queue looks at the signal flag and the listener.
constexpr auto kRunLoopCheckInterval = std::chrono::milliseconds(50);
constexpr auto kEngineCheckInterval = std::chrono::seconds(1);

// Set by the SIGINT/SIGTERM handler; the main queue turns it into sendCancel.
std::atomic<bool> gQuitSignalled{false};

extern "C" void recordQuitSignal(int) { gQuitSignalled.store(true); }

void installQuitSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = recordQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGHUP, SIG_IGN);
}

void logCurious(const std::string& message) { Logr::log(kLogCurious, LogLine(), message); }

// An item's path as one line of a terminal: control characters and backslashes escaped
// (a name may hold a line end or an escape sequence).
std::string printablePath(const std::string& path) {
  static const char* const kHex = "0123456789abcdef";
  std::string text;
  text.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    const bool c1 = byte == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(path[i + 1]) <= 0x9F;
    if (byte == '\\') {
      text += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      text += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF];
    } else if (c1) {
      const auto next = static_cast<unsigned char>(path[++i]);
      text += std::string("\\xc2\\x") + kHex[next >> 4] + kHex[next & 0xF];
    } else {
      text.push_back(char(byte));
    }
  }
  return text;
}

}  // namespace

const ToolOptionTable& CommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'l', "logfile", true, 'l', toolOption(&CommandWrapper::logRedirectOption)},
      {'q', "quiet", false, 'q', toolOption(&CommandWrapper::quietOption)},
      {0, "unquiet", false, 0, toolOption(&CommandWrapper::unquietOption)},
      {'m', "monitor", false, 'm', toolOption(&CommandWrapper::monitorOption)},
      {0, "async", false, 0, toolOption(&CommandWrapper::asyncOption)},
      {0, "title", true, 0, toolOption(&CommandWrapper::titleOption)},
      {0, "prolog", true, 0, toolOption(&CommandWrapper::prologOption)},
      {0, "epilog", true, 0, toolOption(&CommandWrapper::epilogOption)},
      {0, "scriptUI", false, 0, toolOption(&CommandWrapper::needsUIOption)},
      {0, "perilous", false, 0, toolOption(&CommandWrapper::perilousOption)},
  };
  return table;
}

CommandWrapper::CommandWrapper(const ToolVerbProfile& profile) : ToolWrapper(profile) {}

CommandWrapper::~CommandWrapper() = default;

void CommandWrapper::initCommandProcess() {
  if (auto engine = engineConnection()) {
    setConnection(std::move(engine));
    return;
  }
  setConnection(CommandInNewThread::make(commandName()));
  Logr::debugFormat("%s created local instance of command '%s'", "-[CommandWrapper initCommandProcess]",
                    commandName().c_str());
}

std::shared_ptr<CommandTaskConnection> CommandWrapper::engineConnection() {
  if (toolRunsCommandInProcess() || !archiveCommandRunsInEngine(commandName())) return nullptr;
  auto switchboard = KLSwitchboardConnection::shared();
  if (!switchboard || !switchboard->ping()) return nullptr;
  const bool needsPrivileges = CommandInfo::commandNeedsPrivileges(commandName());
  try {
    return CommandInPrivilegedHelper::connectionWithCommandName(commandName(), {}, needsPrivileges);
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "no helper process for the command", &e);
  }
  if (!needsPrivileges) return nullptr;
  // No hoist started an engine for this user: an engine of the user's own reads no more
  // than this process would, and it is served where the activity monitor can follow it.
  try {
    return CommandInHelper::connectionWithCommandName(commandName(), {});
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "no engine of the user's own for the command", &e);
    return nullptr;
  }
}

std::string CommandWrapper::toolServiceName() { return "com.kavrell.tool." + std::to_string(::getpid()); }

void CommandWrapper::vendToolOnMachPort(bool) {
  if (toolVendor_) return;
  toolVendor_ = std::make_unique<CommandListenerServiceVendor>(CommandListenerService::sharedService(), toolServiceName());
  // The publication is a one-way message; the engine looks the name up over a link of its
  // own as soon as it hears of the listener, and a name not yet known there makes it give
  // the listener up. The switchboard handles a link's messages in order, so a round trip
  // after the publication returns once the name is known.
  if (auto switchboard = KLSwitchboardConnection::shared()) switchboard->ping();
}

void CommandWrapper::shutdownToolVendor() { toolVendor_.reset(); }

bool CommandWrapper::engineLost(bool listenerFollows) {
  if (engineFailure_) return true;
  const auto taskConnection = connection();
  if (!taskConnection || !taskConnection->isRemote()) return false;
  // A round trip now and then: a command whose engine has gone never reports its end.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastEngineCheck_ < kEngineCheckInterval) return false;
  lastEngineCheck_ = now;
  try {
    bool finished = false, listened = true;
    taskConnection->performOnCommand([&finished, &listened, listenerFollows](CommandMessaging& command) {
      command.queryIsFinishedWithReply([&finished](bool answer) { finished = answer; });
      if (listenerFollows) command.queryHasListenersWithReply([&listened](bool answer) { listened = answer; });
    });
    if (finished && !listened) takeEndFromCommand(*taskConnection);
  } catch (const KLException& e) {
    engineFailure_ = e;
    return true;
  }
  return false;
}

// The listener confirms the end only once its hook has run on this (the main) thread,
// which is busy here: a command that ended and holds no link to the listener any more
// lost it before the end reached it. Its end is read from the command (the engine keeps
// it for a reader) and handed to the listener.
void CommandWrapper::takeEndFromCommand(CommandTaskConnection& taskConnection) {
  CommandMessaging::ExceptionData data;
  bool read = false;
  taskConnection.performOnCommand([&data, &read](CommandMessaging& command) {
    command.queryExecutionExceptionDataWithReply([&data, &read](const CommandMessaging::ExceptionData& answer) {
      data = answer;
      read = true;
    });
  });
  if (!read) return;
  Logr::debugMessage("the command ended without reaching its listener; its end was read from the command");
  listener()->commandStoppedWithExceptionData(data);
}

std::string CommandWrapper::commandName() const { return profile().commandName.value_or(std::string()); }

std::shared_ptr<CommandTaskConnection> CommandWrapper::connection() const {
  return listener_ ? listener_->connection() : nullptr;
}

void CommandWrapper::setConnection(std::shared_ptr<CommandTaskConnection> connection) {
  listener()->setConnection(std::move(connection));
}

const std::shared_ptr<ToolStatusListener>& CommandWrapper::listener() {
  if (!listener_) listener_ = std::make_shared<ToolStatusListener>();
  return listener_;
}

std::shared_ptr<CommandMessaging> CommandWrapper::commandObject() const {
  const auto taskConnection = connection();
  return taskConnection ? taskConnection->command() : nullptr;
}

void CommandWrapper::performOnArchiveCommand(const std::function<void(ArchiveCommandSettings&)>& block) {
  if (auto engine = std::dynamic_pointer_cast<CommandOnXPCConnection>(connection())) {
    engine->performOnLink([&block](const std::shared_ptr<MessageConnection>& link) {
      RemoteArchiveCommandSettings settings(link);
      block(settings);
    });
    return;
  }
  performOnCommand([&block](CommandMessaging& command) {
    LocalArchiveCommandSettings settings(command);
    block(settings);
  });
}

void CommandWrapper::performOnCommand(const std::function<void(CommandMessaging&)>& block) {
  const auto taskConnection = connection();
  if (!taskConnection) throw KLException(KLException::Bug, "command wrapper has no command connection");
  taskConnection->performOnCommand(block);
}

// ---- Options ----

void CommandWrapper::logRedirectOption(const std::string& argument) {
  int fd = -1;
  if (argument == "stderr") {
    fd = ::dup(STDERR_FILENO);
  } else if (argument == "-" || argument == "stdout") {
    fd = ::dup(STDOUT_FILENO);
  } else {
    std::string path = argument;
    // The file is opened as given, never through a symbolic link in its last name: a
    // link resolved here and opened later could be swapped in between, and a link in a
    // shared folder could lead the write to a file the user may not touch.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    if (path.size() > 1 && path[0] == '!') {
      path.erase(0, 1);
      flags |= O_TRUNC;
    }
    const std::string absolute = absolutePath(path);
    fd = ::open(absolute.c_str(), flags, 0664);
    if (fd < 0) {
      const bool link = errno == ELOOP;
      KLException problem = KLException::ioErrnoWithReason(link ? "cannot open file: it is a symbolic link"
                                                                : "cannot open file");
      problem.setStrPath(absolute);
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(flags));
      problem.details()["flags"] = std::string(hex);
      throw problem;
    }
  }
  performOnCommand([fd](CommandMessaging& command) { command.redirectLogPathToFile(fd); });
}

void CommandWrapper::monitorOption() {
  // The summary line is asked for also where no status line can be kept.
  listener()->setPrintsSummary(true);
  struct stat info {};
  if (::fstat(monitorFd_, &info) != 0) {
    const KLException problem = KLException::ioErrnoWithReason("fstat failed");
    Logr::logMessageWithExceptionDetails(kLogCurious, LogLine(),
                                         "--monitor option ignored; cannot determine type of device on stdout",
                                         &problem);
    return;
  }
  if (!S_ISCHR(info.st_mode)) {
    logCurious("stdout is not a special character device; --monitor option ignored");
    return;
  }
  listener()->setOutputStatusToConsole(true);
  quietOption();
  if (async_) {
    async_ = false;
    logCurious("--monitor option disabled --async option");
  }
}

void CommandWrapper::asyncOption() {
  if (listener()->outputStatusToConsole()) {
    logCurious("--monitor option disabled --async option");
    return;
  }
  const auto taskConnection = connection();
  if (taskConnection && taskConnection->isRemote()) {
    async_ = true;
  } else {
    logCurious("--async option ignored; command is running in this process");
  }
}

void CommandWrapper::titleOption(const std::string& title) {
  if (customTitle_) invalidArgument(std::string("--title"), "Only one title can be designated");
  customTitle_ = title;
}

void CommandWrapper::prologOption(const std::string& path) {
  auto script = WBPath::pathWithPath(scriptCheck(path, "--prolog"));
  performOnCommand([script](CommandMessaging& command) { command.setPrologScriptPath(script); });
}

void CommandWrapper::epilogOption(const std::string& path) {
  auto script = WBPath::pathWithPath(scriptCheck(path, "--epilog"));
  performOnCommand([script](CommandMessaging& command) { command.setEpilogScriptPath(script); });
}

void CommandWrapper::needsUIOption() {
  performOnCommand([](CommandMessaging& command) { command.setScriptsNeedUI(true); });
}

void CommandWrapper::perilousOption() {
  performOnCommand([](CommandMessaging& command) { command.setPerilousMode(true); });
}

std::string CommandWrapper::scriptCheck(const std::string& path, const std::string& optionName) {
  const std::string resolved = WBPath::realPath(absolutePath(path))->path();
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) invalidArgument(optionName, path + " not found");
  if (!S_ISREG(info.st_mode)) invalidArgument(optionName, path + " is not a file");
  return resolved;
}

// ---- Running ----

void CommandWrapper::sendCancel() {
  DispatchQueue::main().async([this] {
    try {
      performOnCommand([](CommandMessaging& command) { command.cancelFrom(kQuitSignalSource); });
    } catch (const std::exception& e) {
      Logr::log(kLogCaution, e);
    }
  });
}

bool CommandWrapper::commandCanCancel() {
  bool canCancel = false;
  try {
    performOnCommand([&canCancel](CommandMessaging& command) {
      command.queryCanCancelWithReply([&canCancel](bool answer) { canCancel = answer; });
    });
  } catch (const std::exception& e) {
    Logr::log(kLogCaution, e);
    return true;  // the cancel itself will say what is wrong
  }
  return canCancel;
}

std::string CommandWrapper::absolutePath(const std::string& path) {
  std::error_code ignored;
  const auto absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.lexically_normal().string();
}

void CommandWrapper::serveMainQueueUntil(const std::function<bool()>& done, bool cancelOnQuitSignal) {
  if (done()) return;
  // The timer's handler runs on the main queue, between the blocks that the command and
  // the listener send there: it is where a recorded quit signal becomes a cancel.
  //
  // A command refuses a cancel while it cannot stop (opening its archive, say): the quit
  // request is held until the command can take it, so a Ctrl-C is never lost.
  bool quitPending = false;
  DispatchTimer check = DispatchTimer::repeating(
      DispatchQueue::main(), kRunLoopCheckInterval, kRunLoopCheckInterval, [this, &done, &quitPending,
                                                                              cancelOnQuitSignal] {
        if (cancelOnQuitSignal && gQuitSignalled.exchange(false)) quitPending = true;
        if (quitPending && commandCanCancel()) {
          quitPending = false;
          sendCancel();
        }
        if (done()) stopMainQueue();
      });
  runMainQueueUntilStopped();
  check.cancel();
}

std::optional<KLException> CommandWrapper::runAndWaitForReply() {
  struct ReplyState {
    std::mutex mutex;
    bool replied = false;
    std::optional<KLException> exception;
  };
  auto state = std::make_shared<ReplyState>();
  performOnCommand([state](CommandMessaging& command) {
    command.runWithReply([state](const CommandMessaging::ExceptionData& data) {
      std::optional<KLException> exception;
      if (data) exception = exceptionFromData(*data);
      std::lock_guard<std::mutex> guard(state->mutex);
      state->exception = std::move(exception);
      state->replied = true;
    });
  });
  // The command loads its layers through the main queue: serve it while waiting.
  serveMainQueueUntil(
      [this, state] {
        {
          std::lock_guard<std::mutex> guard(state->mutex);
          if (state->replied) return true;
        }
        // Not under the lock: the reply must be free to come in while the engine is asked.
        return engineLost();
      },
      false);
  std::lock_guard<std::mutex> guard(state->mutex);
  // The check that found the engine gone can take seconds of retries, and the reply may
  // have come in meanwhile, sent before the engine ended: then the command's own end stands.
  if (state->replied) {
    engineFailure_.reset();
    return state->exception;
  }
  return engineFailure_;
}

void CommandWrapper::doIt() {
  if (customTitle_) {
    const std::string title = *customTitle_;
    performOnCommand([title](CommandMessaging& command) { command.setCustomDescription(title); });
  }
  const auto statusListener = listener();
  const auto taskConnection = connection();
  if (!quiet_ && canMonitorViaStatus() && taskConnection->isRemote()) {
    performOnCommand([](CommandMessaging& command) { command.setMonitorAutoconnect(true); });
  }

  // A person at a terminal sees what the command did; a script reading a pipe gets
  // nothing it did not ask for.
  if (::isatty(monitorFd_)) statusListener->setPrintsSummary(true);

  if (!canMonitorViaStatus()) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<KLException> result = runAndWaitForReply();
    if (async_) return;
    if (!result) {
      statusListener->printSummary(publishedSummary(),
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    judgeResult(result);
    return;
  }

  // Started and left to its engine: nobody follows it.
  if (async_) {
    statusListener->runCommand();
    return;
  }
  installQuitSignalHandlers();
  // An engine's command finds the tool's listener through the tool's service.
  if (taskConnection->isRemote()) vendToolOnMachPort(false);
  // The listener attaches before the command starts, so that it sees the start and the
  // end even of a command that ends at once.
  statusListener->connectToCommand(taskConnection);
  statusListener->runCommand();
  serveMainQueueUntil([this, statusListener] { return statusListener->hasStopped() || engineLost(true); }, true);
  // As with a reply: an end that arrived while the engine check ran into its exit stands,
  // also one already handed to this thread and not yet taken.
  if (engineFailure_) drainMainQueue();
  if (statusListener->hasStopped()) engineFailure_.reset();
  if (!engineFailure_) {
    // An engine that went away just after the end cannot be told; the end stands.
    try {
      taskConnection->disconnectFromListener();
    } catch (const KLException& e) {
      Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "listener not detached from the command", &e);
    }
  }
  shutdownToolVendor();
  // The closing frame of the status line is printed before the verdict.
  statusListener->waitForPendingReprint();
  judgeResult(engineFailure_ ? engineFailure_ : statusListener->exception());
}

// A command that upgraded the archive may have started a reindex of it in this process:
// the tool waits for it and says how it ended, before the command's own verdict.
void CommandWrapper::reportReindexAfterUpgrade() {
  if (!ReindexAfterUpgrade::anyStarted()) return;
  for (const auto& outcome : ReindexAfterUpgrade::waitForAll([] { drainMainQueue(); })) {
    if (outcome.failure) {
      ToolMessage("The reindex of " + outcome.archive + " after its upgrade failed: " + outcome.failure->reason());
    } else {
      Logr::log(kLogDetails, "Archive reindexed after its upgrade");
      ToolConsoleLine("The archive " + outcome.archive + " was reindexed after its upgrade");
    }
  }
}

std::vector<std::string> CommandWrapper::leftOutItemLines(const KLException& exception) {
  std::vector<std::string> lines;
  const std::vector<LeftOutItems::Item> items = LeftOutItems::named(exception);
  for (const auto& item : items) {
    lines.push_back(item.reason.empty() ? printablePath(item.path) : printablePath(item.path) + ": " + item.reason);
  }
  const uint64_t count = std::max<uint64_t>(LeftOutItems::countIn(exception), items.size());
  if (count > items.size()) lines.push_back("and " + std::to_string(count - items.size()) + " more; see the log");
  return lines;
}

std::optional<CommandSummary> CommandWrapper::publishedSummary() const {
  if (const auto taskConnection = connection(); !taskConnection || taskConnection->isRemote()) return std::nullopt;
  auto command = std::dynamic_pointer_cast<Command>(commandObject());
  auto monitor = command ? std::dynamic_pointer_cast<CommandStatusMonitor>(command->statusMonitor()) : nullptr;
  if (!monitor) return std::nullopt;
  const PlistDictionary values = monitor->permanentValues();
  auto found = values.find(CommandSummary::kStatusKey);
  return found == values.end() ? std::nullopt : CommandSummary::fromValue(found->second);
}

void CommandWrapper::judgeResult(const std::optional<KLException>& exception) {
  reportReindexAfterUpgrade();
  if (!exception) {
    Logr::debugMessage("command task finished");
    return;
  }
  const bool complete = exception->hasFlag(".Complete");
  Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(),
                                       complete ? "command task finished" : "command task stopped with exception",
                                       &*exception);
  if (!exception->isSoft()) {
    if (!complete) commandFailure(failureTextNamingSlice(*exception), leftOutItemLines(*exception));
    return;
  }
  // What the command says (nothing captured, problems with some items, stopped) is shown:
  // silence would read as a full success.
  if (!complete || !exception->reason().empty()) commandIncomplete(exception->reason());
  ToolMessageLines(leftOutItemLines(*exception));
  // A cancel the user asked for is no fault of the run; anything else left work undone,
  // which a script must be able to tell from a full success.
  if (exception->name() != KLException::Cancel) ToolExit(kToolStatusItemsLeftOut);
}

}  // namespace kavrell
