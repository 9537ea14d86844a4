// Command: life cycle, protocol operations, logging and listeners. The hold, pause and
// cancel controls are in CommandControls.cpp, the scripts in CommandScripts.cpp.
#include "commands/Command.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "status/CommandStatus.h"
#include "foundation/AlertInfo.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/RedirectFileLogr.h"
#include "foundation/SwitchboardNotifications.h"
#include "ipc/CommandStatusMonitor.h"
#include "ipc/ListenerDirectConnection.h"
#include "platform/Utf8.h"

namespace kavrell {

namespace {

constexpr const char* kAutoconnectObserver = "autoconnect";
constexpr const char* kMonitorServiceName = "com.kavrell.monitor";

// Hooks shared by all commands of the process. Users copy a hook out under the mutex and call it
// after releasing the lock, so a hook may take its time or set hooks itself without a deadlock.
struct HostHooks {
  std::mutex mutex;
  Command::MonitorListenerProvider monitorProvider;
  Command::PublishedListenerFactory listenerFactory;
};

HostHooks& hostHooks() {
  // Allocated once and not freed, so the hooks stay valid for detached command threads that still
  // run while static objects are destroyed.
  static auto* hooks = new HostHooks();
  return *hooks;
}

// The operations of the base protocol, by the name of their first keyword.
const std::set<std::string>& baseOperations() {
  static const std::set<std::string> names = {
      "barrierWithCompletion", "queryComponentVersionWithReply", "queryBuildNumberWithReply",
      "didInstallComponent", "willUninstallComponent", "querySupportsProperty", "queryNameWithReply",
      "queryHumanReadableNameWithReply", "setActionUUID", "queryActionUUIDWithReply", "setCustomDescription",
      "queryCustomDescriptionWithReply", "queryDisplayDescriptionWithReply", "queryProcessIdentifierWithReply",
      "setPrologScriptPath", "setEpilogScriptPath", "setScriptsNeedUI", "addListenerToPublishedService",
      "removeListenerWithIdentifier", "setMonitorAutoconnect", "queryRunStateWithReply", "queryIsRunningWithReply",
      "queryIsFinishedWithReply", "queryIsHeldWithReply", "holdWithReason", "releaseHold", "run", "runWithReply",
      "queryExecutionExceptionDataWithReply", "cancelFrom", "queryCanCancelWithReply", "pauseFor", "resume",
      "queryIsPausedWithReply", "queryCanPauseWithReply", "queryIsPrivilegedWithReply",
      "setRootCommandLogRecordClassification", "redirectLogPathToFile", "setPerilousMode"};
  return names;
}

// Spaces and tabs off both ends; line ends stay.
std::string trimSpacesAndTabs(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  // Text of blanks only, or none, ends here; substr would throw for a start of npos.
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The longest prefix of whole characters that takes at most limit UTF-16 units. Bytes
// that are not well-formed UTF-8 count as one unit each.
std::string prefixOfUTF16Length(const std::string& text, size_t limit) {
  size_t units = 0;
  size_t at = 0;
  while (at < text.size()) {
    uint32_t codePoint = 0;
    size_t length = utf8CharacterLength(text, at, &codePoint);
    size_t width = 1;
    // A length of 0 marks a byte that begins no well-formed character. Stepping over that single
    // byte keeps the loop moving.
    if (length == 0) {
      length = 1;
    } else if (codePoint > 0xFFFF) {
      // Characters beyond 0xFFFF take a surrogate pair in UTF-16.
      width = 2;
    }
    // Tested before advancing, so a pair that would straddle the limit is left out whole: with a
    // limit of 3, "ab" followed by an emoji needs 4 units and gives "ab".
    if (units + width > limit) break;
    units += width;
    at += length;
  }
  return text.substr(0, at);
}

// The form in which an exception is archived, told to listeners and reported: itself
// when it is a KLException, else a "Bug" exception with its text.
std::optional<KLException> reportableException(const std::exception_ptr& exception) {
  if (!exception) return std::nullopt;
  try {
    // Rethrowing is how the type inside an exception_ptr is found. The KLException handler must
    // stay first, since a KLException is also a std::exception and would otherwise be turned into
    // a "Bug".
    std::rethrow_exception(exception);
  } catch (const KLException& e) {
    return e;
  } catch (const std::exception& e) {
    return KLException(KLException::Bug, e.what());
  } catch (...) {
    return KLException(KLException::Bug, "unknown exception");
  }
}

int classificationForAlertStyle(unsigned style) {
  switch (style) {
    case kAlertStyleWarning:
      return kLogWarning;
    case kAlertStyleCritical:
      return kLogFailure;
    default:
      return kLogPlain;
  }
}

}  // namespace

std::string Command::cancelSourceText(int32_t source) {
  static const char* const kTexts[] = {"no one", "user", "another action", "scheduler",
                                       "quit signal", "script", "itself"};
  // The bound goes with the seven entries of the table; a new text needs a higher bound here.
  if (source < 0 || source > 6) return "unknown";
  return kTexts[source];
}

void Command::setMonitorListenerProvider(MonitorListenerProvider provider) {
  std::lock_guard<std::mutex> lock(hostHooks().mutex);
  hostHooks().monitorProvider = std::move(provider);
}

void Command::setPublishedListenerFactory(PublishedListenerFactory factory) {
  std::lock_guard<std::mutex> lock(hostHooks().mutex);
  hostHooks().listenerFactory = std::move(factory);
}

std::shared_ptr<Command> Command::commandForName(const std::string& name) {
  // Null comes back for a name without a maker and also when the maker itself yields nothing, so
  // callers need just one test.
  Maker maker = classForCommandName(name);
  if (!maker) return nullptr;
  std::shared_ptr<Command> command = maker();
  if (command) command->statusMonitor_->setPermanentValue("name", command->name());
  return command;
}

Command::Command()
    : statusMonitor_(CommandStatusMonitor::make()), timerQueue_(DispatchQueue::serial("command.timers")) {
  // The monitor names itself by its own address; compare against both of its faces.
  const void* monitorAddress = statusMonitor_.get();
  // Converting to a base class can shift a pointer, so one monitor may be known by two different
  // addresses.
  const void* monitoringAddress = static_cast<const CommandStatusMonitoring*>(statusMonitor_.get());
  // The block captures a raw this, because weak_from_this() is still empty inside a constructor.
  // That makes the removal in the destructor mandatory.
  rolesObserver_ = NotificationCenter::defaultCenter().addObserver(
      kListenerCategoriesChangedNotification, {}, [this, monitorAddress, monitoringAddress](const Notification& n) {
        const void* const* object = std::get_if<const void*>(&n.object);
        // Changes posted for the monitor of another command, or without an address, are dropped
        // here.
        if (!object || (*object != monitorAddress && *object != monitoringAddress)) return;
        statusMonitorListenerRolesChanged(n.userInfo);
      });
}

Command::~Command() {
  // Comes first so that role changes caused by the teardown below no longer reach a half-destroyed
  // command.
  NotificationCenter::defaultCenter().removeObserver(rolesObserver_);
  // The monitor holds its current status, which may have been made by anyone: let it go
  // with the command that owns the monitor.
  statusMonitor_->makeActiveStatus(nullptr);
  bool autoconnect = false;
  {
    std::lock_guard<std::mutex> lock(autoconnectMutex_);
    // Repeats the "off" half of setMonitorAutoconnect() for a command that was never run, since a
    // run switches autoconnect off at its end. The timer and switchboard blocks hold weak
    // pointers, which can no longer be locked by now, so one that fires late does nothing.
    autoconnect = monitorAutoconnect_;
    if (lonelyTimer_) lonelyTimer_.cancel();
  }
  if (autoconnect) {
    SwitchboardNotifications::shared()->removeObserver(switchboardObserverName(kAutoconnectObserver));
  }
}

// ---- Protocol operations ----

void Command::barrierWithCompletion(const std::function<void()>& completion) {
  if (completion) completion();
}

void Command::queryComponentVersionWithReply(const Reply<std::string>& reply) { reply(kHelperComponentVersion); }

void Command::queryBuildNumberWithReply(const Reply<uint32_t>& reply) { reply(kComponentBuildNumber); }

bool Command::supportsOperation(const std::string& operation) const {
  return baseOperations().count(operation) != 0;
}

void Command::querySupportsPropertyWithReply(const std::string& operation, const Reply<bool>& reply) {
  // Cuts the name at its first colon: "pauseFor:reason:" is looked up as "pauseFor". Without a
  // colon find gives npos and the whole name is used.
  reply(supportsOperation(operation.substr(0, operation.find(':'))));
}

void Command::queryNameWithReply(const Reply<std::string>& reply) { reply(name()); }

void Command::queryHumanReadableNameWithReply(const Reply<std::string>& reply) { reply(humanReadableName()); }

void Command::setActionUUID(std::optional<std::string> uuid) {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  actionUUID_ = std::move(uuid);
}

void Command::queryActionUUIDWithReply(const Reply<std::optional<std::string>>& reply) { reply(actionUUID()); }

void Command::setCustomDescription(const std::optional<std::string>& description) {
  std::optional<std::string> stored;
  if (description) {
    std::string trimmed = trimSpacesAndTabs(*description);
    // Missing, empty and blank descriptions are all stored as none, which makes
    // displayDescription() and logDescription() fall back on the functional description. Trimming
    // before cutting keeps leading blanks from using up the limit.
    if (!trimmed.empty()) stored = prefixOfUTF16Length(trimmed, kMaxCustomDescriptionLength);
  }
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  customDescription_ = std::move(stored);
}

void Command::queryCustomDescriptionWithReply(const Reply<std::optional<std::string>>& reply) {
  reply(customDescription());
}

void Command::queryDisplayDescriptionWithReply(const Reply<std::string>& reply) { reply(displayDescription()); }

void Command::queryProcessIdentifierWithReply(const Reply<std::string>& reply) { reply(processIdentifier()); }

void Command::setPrologScriptPath(std::shared_ptr<WBPath> path) {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  prologScriptPath_ = std::move(path);
}

void Command::setEpilogScriptPath(std::shared_ptr<WBPath> path) {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  epilogScriptPath_ = std::move(path);
}

void Command::setScriptsNeedUI(bool needUI) { scriptsNeedUI_.store(needUI); }

void Command::addListenerToPublishedService(const std::string& serviceName) {
  addListenerToPublishedService(serviceName, nullptr);
}

void Command::removeListenerWithIdentifier(const std::string& identifier) {
  statusMonitor_->removeListenerConnectionForIdentifier(identifier);
}

void Command::queryRunStateWithReply(const std::function<void(bool, bool, bool)>& reply) {
  reply(running(), finished(), held());
}

void Command::queryIsRunningWithReply(const Reply<bool>& reply) { reply(running()); }

void Command::queryIsFinishedWithReply(const Reply<bool>& reply) { reply(finished()); }

void Command::queryHasListenersWithReply(const Reply<bool>& reply) { reply(statusMonitor_->hasListeners()); }

void Command::queryEndTakenWithReply(const Reply<bool>& reply) { reply(statusMonitor_->endTaken()); }

void Command::queryIsHeldWithReply(const Reply<bool>& reply) { reply(held()); }

void Command::run() { runWithReply(nullptr); }

void Command::runWithReply(ExceptionDataReply reply) {
  // A command runs once; a second run would race the first on every field.
  if (started_.exchange(true)) {
    Logr::log(kLogWarning, "run ignored: the command has been run already");
    return;
  }
  statusMonitor_->setPermanentValue("name", name());  // also for commands not made by name
  // The thread owns a share of the command and keeps it alive until execution ends, even if the
  // caller lets go at once. This requires the command to be held by a shared_ptr already;
  // otherwise shared_from_this() throws.
  std::shared_ptr<Command> self = shared_from_this();
  std::thread thread([self, reply = std::move(reply)] {
    pthread_setname_np(pthread_self(), "command");
    self->executeWithCompletionBlock(reply);
  });
  thread.detach();
}

void Command::queryExecutionExceptionDataWithReply(const ExceptionDataReply& reply) {
  // Asking after the end counts as having collected the result; asking during the run does not.
  if (finished()) statusMonitor_->noteEndTaken();
  std::optional<KLException> reportable = reportableException(executionException());
  // An empty reply means that no exception is stored, which is true both of a command that ended
  // well and of one still under way. The caller has to ask for the finished state to tell them
  // apart.
  if (!reportable) {
    reply(std::nullopt);
    return;
  }
  reply(dataForException(*reportable));
}

void Command::queryCanCancelWithReply(const Reply<bool>& reply) { reply(canCancel()); }

void Command::queryIsPausedWithReply(const Reply<bool>& reply) { reply(paused()); }

void Command::queryCanPauseWithReply(const Reply<bool>& reply) { reply(canPause()); }

void Command::queryIsPrivilegedWithReply(const Reply<bool>& reply) { reply(isPrivileged()); }

void Command::setRootCommandLogRecordClassification(int32_t classification) {
  rootLineClassification_.store(classification);
}

void Command::redirectLogPathToFile(int fd) {
  Logr::debugMessage("redirectLogPathToFile: redirecting log output");
  // The shared logger is replaced for the whole process, so lines logged by other code go to the
  // descriptor too. The message above still goes to the previous logger.
  Logr::setSharedLogger(RedirectFileLogr::makeWithFileDescriptor(fd));
}

void Command::setPerilousMode(bool on) { setPerilousExceptionsMode(on); }

// ---- Properties ----

std::string Command::name() const { return commandName().value_or(""); }

std::string Command::humanReadableName() const { return humanReadableNameForCommandName(name()); }

std::string Command::functionalDescriptionBrief(bool brief) const {
  (void)brief;
  return "Nothing";
}

PlistDictionary Command::listenerRequestInfo() const { return {{"name", name()}}; }

std::string Command::displayDescription() const {
  std::optional<std::string> custom = customDescription();
  return custom ? *custom : functionalDescriptionBrief(false);
}

std::string Command::logDescription() const {
  std::optional<std::string> custom = customDescription();
  return custom ? *custom : functionalDescriptionBrief(true);
}

std::optional<std::string> Command::customDescription() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return customDescription_;
}

std::optional<std::string> Command::actionUUID() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return actionUUID_;
}

std::string Command::processIdentifier() const {
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    // An identifier that was set wins. Otherwise one is made from name and process: a command
    // "copy" in process 42 gives "helper.copy.42".
    if (processIdentifier_) return *processIdentifier_;
  }
  return "helper." + name() + "." + std::to_string(static_cast<unsigned>(getpid()));
}

void Command::setProcessIdentifier(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  processIdentifier_ = std::move(identifier);
}

std::string Command::switchboardObserverName(const char* purpose) const {
  char address[32];
  // The address tells apart commands that exist at the same time and stays the same for the life
  // of this one, so the name can be rebuilt for removal instead of being stored.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("Command.") + purpose + "." + address;
}

bool Command::isPrivileged() const { return Process::isPrivileged(); }

std::shared_ptr<CommandStatusMonitoring> Command::statusMonitor() { return statusMonitor_; }

// ---- Execution ----

void Command::executeWithCompletionBlock(const ExceptionDataReply& reply) {
  holdLock_.lock();
  // In place before executeWhenReady() reaches waitOutHold(), and set under the lock that guards
  // the hold state.
  holdStatus_ = CommandStatus::make(statusMonitor_, "Starting");
  holdLock_.unlock();

  running_.store(true);
  statusMonitor_->commandStarting();

  // The exception is logged where it was caught; here it is explained once more.
  auto explain = [this](const std::exception& e) {
    // The explanation is built from the stored exception, while e supplies just the details line.
    // If there is no explanation, nothing more is logged here.
    std::shared_ptr<AlertInfo> explanation = exceptionExplanation();
    if (!explanation) return;
    LogLine line = Logr::log(classificationForAlertStyle(explanation->alertStyle()), explanation->message());
    Logr::log(kLogPlain, line, explanation->informativeText());
    if (std::optional<std::string> tag = explanation->helpTag()) Logr::log(kLogSubrosa, line, "help", *tag);
    Logr::log(kLogDetails, line, e);
  };
  try {
    // Failures of the scripts' prologue, execute() and the cleanup were stored before they were
    // rethrown, so the explanation can find them. The handlers must swallow everything: this runs
    // at the top of a thread, where an escaping exception would end the process.
    executeWhenReady();
  } catch (const std::exception& e) {
    explain(e);
  } catch (...) {
    explain(KLException(KLException::Bug, "unknown exception"));
  }

  const KLException* failure = executionKLException();
  // This shares ownership of the stored exception, which keeps the object that failure points into
  // alive until the method ends.
  std::exception_ptr ended = executionException();
  // An exception flagged ".Complete" still counts as a good end. The stop raised for a cancel
  // before execute() carries that flag and is logged as "finished"; a failure without it is logged
  // as "incomplete".
  bool finishedWell = !ended || (failure && failure->hasFlag(".Complete"));

  Process::rescindSinglePowerManagerAssertion();

  auto seconds = static_cast<long long>(statusMonitor_->runTime());
  Logr::log(kLogRoot, humanReadableName() + " " + (finishedWell ? "finished" : "incomplete") + " (" +
                          stringWithReadableDuration(seconds) + ")");
  // Done before the reply and the stop announcement, so the closing line has been written out when
  // others learn of the end.
  Logr::shared()->flush();

  if (reply) {
    // finished_ is still false at this point, so the query does not mark the end as taken by
    // itself; the call after it does. Without a reply the end stays untaken until someone asks for
    // it.
    queryExecutionExceptionDataWithReply(reply);
    statusMonitor_->noteEndTaken();
  }

  // Must precede the stop announcement: listeners that leave because of it would otherwise start
  // the lonely timer again and bring in a new monitor connection.
  setMonitorAutoconnect(false);
  statusMonitor_->commandStoppedWithException(reportableException(ended));
  Logr::debugMessage("stopped");

  // Cleared before finished_ is set, so the two flags are not true together. The notification
  // comes after both, and its observers find the final state.
  running_.store(false);
  finished_.store(true);
  NotificationCenter::defaultCenter().post(kCommandDidTerminateNotification,
                                           static_cast<const void*>(this));
}

std::optional<KLException> Command::amendedFailure(const KLException&) const { return std::nullopt; }

void Command::executeWhenReady() {
  // The hold comes first, so neither the description is logged nor a script started before the
  // wait is over.
  waitOutHold();
  logCommandDescriptionWithClassification(rootLineClassification());

  // The epilogue runs last on every path, also while an exception travels on.
  struct EpilogueLast {
    Command* command;
    // Declared outside the try below, so it fires after the handlers have stored the exception,
    // and the epilogue can look at the outcome. It may run during unwinding and destructors are
    // noexcept by default, so runEpilogScript() must let no exception out.
    ~EpilogueLast() { command->runEpilogScript(); }
  } epilogue{this};
  try {
    // Made up front because both cancel tests throw the same stop.
    KLException stop(KLException::Cancel, humanReadableName() + " stopped");
    stop.setSoft(true).setFlag(".Null").setFlag(".Complete");
    if (canceled()) throw stop;
    runPrologScript();
    // Tested again because a cancel can arrive while the prologue script runs. Without this,
    // execute() would begin work that has already been called off; once it has begun, no further
    // test is made here.
    if (canceled()) throw stop;
    Logr::debugMessage("executing");
    execute();
    // Reached only when execute() returns normally; a throw skips it and goes to the handlers.
    executionCleanup();
  } catch (KLException& e) {
    // Caught by non-const reference, so the detail is added to the exception in flight, the very
    // object stored further down.
    e.setDetail(name(), ".Command");
    if (std::optional<KLException> amended = amendedFailure(e)) {
      log(kLogDebug, std::string("caught exception"), &*amended);
      storeExecutionException(std::make_exception_ptr(*amended));
      // The amended exception takes the place of the original for callers as well. Throwing the
      // stored one passes on the copy that was stamped with the log line, and the handlers next to
      // this one do not catch it again.
      std::rethrow_exception(executionException());
    }
    log(kLogDebug, std::string("caught exception"), &e);
    storeExecutionException(std::current_exception());
    throw;
  } catch (const std::exception& e) {
    log(kLogFailure, std::string("Program exception"), &e);
    storeExecutionException(std::current_exception());
    throw;
  } catch (...) {
    KLException unknown(KLException::Bug, "unknown exception");
    log(kLogFailure, std::string("Program exception"), &unknown);
    // What is stored is the original exception of unknown type. The KLException above serves the
    // log line alone; reportableException() makes its own when the end is reported.
    storeExecutionException(std::current_exception());
    throw;
  }
}

// The root log line is made once per process, so it is stamped as the exception is
// stored: the stored exception is never changed afterwards and any thread may read it.
void Command::storeExecutionException(std::exception_ptr exception) {
  try {
    // Rethrown to reach the object inside. The handler binds by reference, so the detail lands in
    // the exception about to be stored; other types cannot take one and are stored as they are.
    std::rethrow_exception(exception);
  } catch (KLException& e) {
    if (LogLine root = Logr::rootLogLine()) e.setDetail(root->description(), ".LogLine");
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  executionException_ = std::move(exception);
}

std::exception_ptr Command::executionException() {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return executionException_;
}

// The pointer is borrowed from the stored exception: it must not be used once the command is gone
// or another exception has been stored, unless the caller holds the exception_ptr as well. Null
// means no exception or one of another type.
const KLException* Command::executionKLException() {
  std::exception_ptr exception = executionException();
  if (!exception) return nullptr;
  try {
    std::rethrow_exception(exception);
  } catch (const KLException& e) {
    return &e;  // lives in the stored exception
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<AlertInfo> Command::exceptionExplanation() {
  std::exception_ptr exception = executionException();
  if (!exception) return nullptr;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    // The explanation for a cancel is tried first and the general one is the fallback, so a cancel
    // is not presented as an ordinary failure. The result can still be null.
    std::shared_ptr<AlertInfo> info = AlertInfoForCanceledCommand(&e);
    if (!info) info = AlertInfoForAnyCommand(&e);
    return info;
  } catch (...) {
    return nullptr;
  }
}

// ---- Logging ----

LogLine Command::log(int classification, const std::optional<std::string>& message, const std::exception* exception) {
  const KLException* kl = exception ? asKLException(*exception) : nullptr;
  if (classification == -1) {
    // A classification of -1 leaves the choice to the exception; without one the line counts as a
    // failure.
    classification = exception ? KLException::preferredLogClassForException(*exception) : kLogFailure;
  }
  std::string text;
  if (message) {
    text = *message;
  } else if (kl && kl->isSoft()) {
    // Used only when no message was given. A soft exception reads "Problems encountered" if the
    // work was completed and "Interrupted" if not; the rest read "Failed".
    text = kl->hasFlag(".Complete") ? "Problems encountered" : "Interrupted";
  } else {
    text = "Failed";
  }
  LogLine line = Logr::log(classification, text);
  if (exception) {
    if (kl && kl->name() == KLException::Cancel) Logr::log(kLogPlain, line, "Action canceled");
    Logr::log(kLogDetails, line, *exception);
  }
  return line;
}

void Command::logCommandDescriptionWithClassification(int classification) {
  LogLine line;
  bool first = false;
  {
    // The lock covers just the choice of the line. logDescription() and actionUUID() take the same
    // non-recursive mutex, so calling them inside this block would deadlock.
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    if (!commandDescriptionLogLine_) {
      // Pinned on the first call and reused afterwards, so later descriptions are attached to the
      // same line. The action ID is logged with the first one only.
      commandDescriptionLogLine_ = Logr::rootLogLine()->pinned();
      first = true;
    }
    line = commandDescriptionLogLine_;
  }
  Logr::log(classification, line, logDescription());
  if (first) {
    if (std::optional<std::string> uuid = actionUUID()) Logr::log(kLogSubrosa, nullptr, "actionID", *uuid);
  }
}

LogLine Command::commandDescriptionLogLine() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return commandDescriptionLogLine_;
}

// ---- Listeners ----

std::string Command::addDirectListener(const std::shared_ptr<CommandListener>& listener) {
  auto connection = std::make_shared<ListenerDirectConnection>(listener, processIdentifier());
  statusMonitor_->addListenerConnection(connection);
  // The caller needs this identifier to take the listener off again with
  // removeListenerWithIdentifier().
  return connection->connectionIdentifier();
}

void Command::addListenerToPublishedService(const std::string& serviceName, const std::shared_ptr<void>& connection) {
  std::shared_ptr<ListenerConnection> existing = statusMonitor_->listenerConnectionForIdentifier(serviceName);
  // A service that is already connected is brought up to date instead of being connected twice. A
  // direct listener that happens to bear the service's name does not count, and a connection is
  // still made.
  if (existing && !std::dynamic_pointer_cast<ListenerDirectConnection>(existing)) {
    statusMonitor_->catchUpConnection(existing);
    return;
  }
  PublishedListenerFactory factory;
  {
    std::lock_guard<std::mutex> lock(hostHooks().mutex);
    factory = hostHooks().listenerFactory;
  }
  std::shared_ptr<ListenerConnection> made =
      factory ? factory(serviceName, connection, processIdentifier(), listenerRequestInfo()) : nullptr;
  if (!made) {
    Logr::debugMessage("no listener connection for published service " + serviceName);
    return;
  }
  statusMonitor_->addListenerConnection(made);
}

void Command::catchUpListenerWithIdentifier(const std::string& identifier) {
  if (std::shared_ptr<ListenerConnection> connection = statusMonitor_->listenerConnectionForIdentifier(identifier)) {
    statusMonitor_->catchUpConnection(connection);
  }
}

// ---- Monitor auto-connect ----

bool Command::monitorAutoconnect() const {
  std::lock_guard<std::mutex> lock(autoconnectMutex_);
  return monitorAutoconnect_;
}

void Command::setMonitorAutoconnect(bool on) {
  {
    std::lock_guard<std::mutex> lock(autoconnectMutex_);
    // Returning on no change avoids a second observer and makes the switch-off at the end of a run
    // harmless when autoconnect was never on.
    if (monitorAutoconnect_ == on) return;
    // Set before the timer is scheduled, because scheduleLonelyTimer() gives up while the flag is
    // off. The lock ends with this block since that method takes it again.
    monitorAutoconnect_ = on;
  }
  std::shared_ptr<SwitchboardNotifications> switchboard = SwitchboardNotifications::shared();
  const std::string observerName = switchboardObserverName(kAutoconnectObserver);
  if (on) {
    // The monitor's publication of its service name reaches us as a notification of that name.
    std::weak_ptr<Command> weak = weak_from_this();
    switchboard->addObserver(observerName, kMonitorServiceName, "", [weak](const PlistDictionary&) {
      if (std::shared_ptr<Command> self = weak.lock()) {
        // Moved to the serial timer queue so that it takes turns with the lonely timer's block.
        // The weak pointer is locked a second time because the command may be gone by the time the
        // queue gets there.
        self->timerQueue_.async([weak] {
          if (std::shared_ptr<Command> command = weak.lock()) command->monitorProcessStatusDidStart();
        });
      }
    });
    bool progressShown = (statusMonitor_->listenerRoles() & kRoleShowsProgress) != 0;
    // With progress already shown somewhere, the first look can wait a full interval; otherwise it
    // comes without delay.
    scheduleLonelyTimer(progressShown ? timings_.lonelyInterval : std::chrono::milliseconds(0));
  } else {
    switchboard->removeObserver(observerName);
    std::lock_guard<std::mutex> lock(autoconnectMutex_);
    if (lonelyTimer_) lonelyTimer_.cancel();
    // An empty timer makes the later tests of lonelyTimer_ see that none is active.
    lonelyTimer_ = DispatchTimer();
  }
}

void Command::scheduleLonelyTimer(std::chrono::milliseconds firstDelay) {
  std::weak_ptr<Command> weak = weak_from_this();
  std::lock_guard<std::mutex> lock(autoconnectMutex_);
  // Tested under the lock that also guards the timer. A late call from the queue or from a role
  // change therefore cannot start a timer after autoconnect has been switched off.
  if (!monitorAutoconnect_) return;
  // The old timer must go first, or both would keep firing; rescheduling thus restarts the wait.
  if (lonelyTimer_) lonelyTimer_.cancel();
  // The timer repeats until it is cancelled, so a failed attempt to reach the monitor is tried
  // again at the next interval.
  lonelyTimer_ = DispatchTimer::repeating(timerQueue_, firstDelay, timings_.lonelyInterval, [weak] {
    if (std::shared_ptr<Command> self = weak.lock()) self->statusMonitorLonely();
  });
}

void Command::statusMonitorLonely() {
  // The timer keeps running while progress is shown, and this return makes those firings cheap.
  if (statusMonitor_->listenerRoles() & kRoleShowsProgress) return;
  MonitorListenerProvider provider;
  {
    std::lock_guard<std::mutex> lock(hostHooks().mutex);
    provider = hostHooks().monitorProvider;
  }
  std::shared_ptr<ListenerConnection> connection = provider ? provider(*this) : nullptr;
  if (!connection) return;
  // The provider may hand over a connection for a listener that is already known. The existing
  // connection is then caught up and the new one dropped, so the identifier is not registered
  // twice.
  if (std::shared_ptr<ListenerConnection> existing =
          statusMonitor_->listenerConnectionForIdentifier(connection->connectionIdentifier())) {
    statusMonitor_->catchUpConnection(existing);
  } else {
    statusMonitor_->addListenerConnection(connection);
  }
}

// Gives the monitor a delay of its own after it appears, in place of whatever was left of the
// running interval.
void Command::monitorProcessStatusDidStart() { scheduleLonelyTimer(timings_.lonelyAfterMonitorStart); }

void Command::statusMonitorListenerRolesChanged(const PlistDictionary& userInfo) {
  // Without autoconnect a lost listener changes nothing here, and a hold stays in force too.
  if (!monitorAutoconnect()) return;
  auto number = [&userInfo](const char* key) -> uint64_t {
    auto found = userInfo.find(key);
    // A missing key reads as 0; without "changed" no role counts as lost.
    return found == userInfo.end() ? 0 : found->second.unsignedValue();
  };
  uint64_t roles = number("roles");
  uint64_t changed = number("changed");
  // A role has just been lost when its bit is set in changed and clear in roles. Going from roles
  // 3 to 1 gives changed 2, so only the role of bit 2 is treated as gone.
  if ((changed & kRoleShowsProgress) && !(roles & kRoleShowsProgress)) {
    scheduleLonelyTimer(timings_.lonelyAfterProgressLeft);
  }
  // A held command goes on when the last listener with this role leaves, instead of waiting for a
  // release that listener can no longer give.
  if ((changed & kRoleRunningAction) && !(roles & kRoleRunningAction) && held()) releaseHold();
}

}  // namespace kavrell
