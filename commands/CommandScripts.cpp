// Command: prologue and epilogue scripts, run here through the script executor or in
// the user's session by the activity monitor (switchboard "RunCommandScript" and its
// "CommandScriptStatus" answers).
#include <unistd.h>

#include "commands/Command.h"
#include "commands/SessionPeerWatch.h"
#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBPath.h"
#include "ipc/CommandScriptExecutor.h"
#include "ipc/CommandStatusMonitor.h"

namespace kavrell {

namespace {

constexpr const char* kScriptObserver = "script";
constexpr const char* kCommandSource = "Command";

}  // namespace

// The state one wait for the user's session shares with its observer and its timer.
struct Command::ScriptWait {
  ConditionLock lock{0};  // 1: an answer came or the time-out fired
  std::mutex mutex;       // the fields below
  DispatchTimer timer;
  bool answered = false;
  bool answer = false;

  // Ends the wait with the answer, unless it is over already; false when it was.
  bool settle(bool success) {
    lock.lock();
    const bool open = lock.condition() == 0;
    if (open) {
      std::lock_guard<std::mutex> guard(mutex);
      answered = true;
      answer = success;
    }
    lock.unlockWithCondition(1);
    return open;
  }
};

std::shared_ptr<WBPath> Command::prologScriptPath() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return prologScriptPath_;
}

std::shared_ptr<WBPath> Command::epilogScriptPath() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return epilogScriptPath_;
}

void Command::runPrologScript() {
  std::shared_ptr<WBPath> path = prologScriptPath();
  if (!path) return;
  statusMonitor_->startRunTimeBroadcasting();
  ScriptEnvironment environment;
  composePrologEnvironment(environment);
  if (!runScript(path, environment, kPrologueScript)) {
    cancelWithMessage("Prologue script canceled action", kCancelSourceScript);
  }
}

// Runs while the command's result is settled, possibly while its exception travels on:
// nothing escapes from here.
void Command::runEpilogScript() {
  try {
    std::shared_ptr<WBPath> path = epilogScriptPath();
    if (!path) return;
    ScriptEnvironment environment;
    composePrologEnvironment(environment);
    composeEpilogEnvironment(environment);
    runScript(path, environment, kEpilogueScript);
  } catch (const std::exception& e) {
    log(kLogFailure, std::string("Epilog script failed"), &e);
  } catch (...) {
    Logr::log(kLogFailure, "Epilog script failed");
  }
}

void Command::composePrologEnvironment(ScriptEnvironment& environment) {
  environment["KL_PROCESS_ID"] = std::to_string(static_cast<long>(getpid()));
  environment["KL_COMMAND_ID"] = processIdentifier();
  environment["KL_COMMAND_TYPE"] = name();
  environment["KL_COMMAND_TYPE_DISPLAY"] = humanReadableNameForCommandName(name());
  environment["KL_COMMAND_TITLE"] = displayDescription();
  environment["KL_COMMAND_FUNCTIONAL_TITLE"] = functionalDescriptionBrief(false);
  if (std::optional<std::string> uuid = actionUUID()) environment["KL_ACTION_ID"] = *uuid;
}

void Command::composeEpilogEnvironment(ScriptEnvironment& environment) {
  if (std::shared_ptr<KLException> cancel = cancelException()) {
    auto source = cancel->details().find("source");
    if (source != cancel->details().end()) {
      environment["KL_COMMAND_CANCELED"] = std::to_string(source->second.intValue());
    }
  }
  std::exception_ptr exception = executionException();
  bool failed = false;
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const KLException& e) {
      environment["KL_COMMAND_EXCEPTION"] = e.description();
      failed = e.isHard();
    } catch (const std::exception& e) {
      // A program exception is a failure, whatever its kind.
      environment["KL_COMMAND_EXCEPTION"] = e.what();
      failed = true;
    } catch (...) {
      environment["KL_COMMAND_EXCEPTION"] = "unknown exception";
      failed = true;
    }
  }
  environment["KL_COMMAND_SUCCESS"] = failed ? "0" : "1";
}

bool Command::runScript(const std::shared_ptr<WBPath>& path, const ScriptEnvironment& environment, ScriptType type) {
  std::string kind = CommandScriptExecutor::readableScriptType(static_cast<int32_t>(type));
  statusMonitor_->setStatusWithDescription(kind + " running");
  {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    scriptExecutor_.reset();
    scriptCancelRequested_ = false;
  }
  const void* self = this;
  NotificationCenter::Observer canceledObserver = NotificationCenter::defaultCenter().addObserver(
      kCommandWasCanceledNotification, self, [this](const Notification&) { cancelScriptNotification(); });
  struct StopObserving {
    NotificationCenter::Observer observer;
    ~StopObserving() { NotificationCenter::defaultCenter().removeObserver(observer); }
  } stopObserving{canceledObserver};

  if (scriptsNeedUI()) {
    if (std::optional<bool> answer = runScriptInUserSession(path, environment, type)) return *answer;
  }

  auto executor = std::make_shared<CommandScriptExecutor>(path->path(), static_cast<int32_t>(type));
  executor->setEnvironment(environment);
  {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    if (scriptCancelRequested_) return false;  // canceled before the script could start
    scriptExecutor_ = executor;
  }
  executor->execute();
  bool success = executor->success();
  std::lock_guard<std::mutex> lock(scriptMutex_);
  scriptExecutor_.reset();
  return success;
}

std::optional<bool> Command::runScriptInUserSession(const std::shared_ptr<WBPath>& path,
                                                    const ScriptEnvironment& environment, ScriptType type) {
  std::string kind = CommandScriptExecutor::readableScriptType(static_cast<int32_t>(type));
  std::string identifier = processIdentifier();
  auto wait = std::make_shared<ScriptWait>();
  rescheduleScriptTimeout(wait);
  {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    scriptInUserSession_ = true;
  }

  std::shared_ptr<SwitchboardNotifications> switchboard = SwitchboardNotifications::shared();
  std::weak_ptr<Command> weak = weak_from_this();
  const std::string observerName = switchboardObserverName(kScriptObserver);
  switchboard->addObserver(observerName, "CommandScriptStatus", "",
                           [weak, wait, identifier, kind](const PlistDictionary& userInfo) {
    auto commandID = userInfo.find("CommandID");
    if (commandID == userInfo.end() || !commandID->second.string() || *commandID->second.string() != identifier) {
      return;
    }
    auto success = userInfo.find("ScriptSuccess");
    if (success == userInfo.end()) {  // still running: the time-out starts again
      if (std::shared_ptr<Command> self = weak.lock()) self->rescheduleScriptTimeout(wait);
      return;
    }
    wait->lock.lock();
    if (wait->lock.condition() != 0) {
      Logr::debugMessage("bad news: received script result after the time-out fired");
    } else {
      bool value = success->second.boolValue();
      Logr::debugFormat("%s %s script success=%u", "runScriptInUserSession", kind.c_str(), value ? 1u : 0u);
      std::lock_guard<std::mutex> lock(wait->mutex);
      wait->answered = true;
      wait->answer = value;
    }
    wait->lock.unlockWithCondition(1);
  });

  // A monitor that goes away never answers. It may have started the script already, so
  // running it here as well could run it twice: the script failed, and the wait ends now
  // instead of at its time-out.
  std::weak_ptr<ScriptWait> watchedWait = wait;
  std::shared_ptr<void> peerWatch = watchSessionPeer([watchedWait, kind] {
    std::shared_ptr<ScriptWait> open = watchedWait.lock();
    if (open && open->settle(false)) {
      Logr::log(kLogWarning, kind + " failed: the activity monitor running it in the UI session went away");
    }
  });

  PlistDictionary request = {
      {"CommandID", identifier},
      {"ScriptType", static_cast<unsigned>(type)},
      {"ScriptPath", dataForRootObject(PlistValue(path->path()), true)},
      {"ScriptEnvironment", PlistDictionary(environment.begin(), environment.end())},
  };
  switchboard->postNotification("RunCommandScript", kCommandSource, request);

  wait->lock.lockWhenCondition(1);
  wait->lock.unlock();
  {
    std::lock_guard<std::mutex> lock(wait->mutex);
    if (wait->timer) wait->timer.cancel();
  }
  switchboard->removeObserver(observerName);
  peerWatch.reset();
  {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    scriptInUserSession_ = false;
  }

  std::lock_guard<std::mutex> lock(wait->mutex);
  if (wait->answered) return wait->answer;
  Logr::log(kLogWarning, kind + " could not be executed in a UI session; will execute in helper session");
  return std::nullopt;
}

// (Re)starts the time-out of a wait for the user's session.
void Command::rescheduleScriptTimeout(const std::shared_ptr<ScriptWait>& wait) {
  std::lock_guard<std::mutex> lock(wait->mutex);
  if (wait->timer) wait->timer.cancel();
  if (wait->lock.condition() != 0) return;  // the wait is over
  // The timer is held by the wait, so its handler holds the wait weakly.
  std::weak_ptr<ScriptWait> weakWait = wait;
  wait->timer = DispatchTimer::oneShot(timerQueue_, timings_.scriptResultTimeout, [weakWait] {
    if (std::shared_ptr<ScriptWait> expired = weakWait.lock()) {
      expired->lock.lock();
      expired->lock.unlockWithCondition(1);
    }
  });
}

// On "CommandWasCanceled": stops the script being run for this command.
void Command::cancelScriptNotification() {
  std::shared_ptr<CommandScriptExecutor> executor;
  bool inUserSession = false;
  {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    scriptCancelRequested_ = true;
    executor = scriptExecutor_;
    inUserSession = scriptInUserSession_;
  }
  if (executor) {
    executor->cancel();
  } else if (inUserSession) {
    SwitchboardNotifications::shared()->postNotification("CancelCommandScript", kCommandSource,
                                                         {{"CommandID", processIdentifier()}});
  }
}

}  // namespace kavrell
