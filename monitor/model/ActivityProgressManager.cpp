#include "monitor/model/ActivityProgressManager.h"

#include "foundation/Logr.h"
#include "ipc/CommandMessaging.h"
#include "monitor/model/MonitorApplicationDelegate.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "processing/LeftOutItems.h"

namespace kavrell {

void ActivityProgressManager::fireWakeUpNotification() { NotificationCenter::defaultCenter().post(kWakeUpNotification); }

std::shared_ptr<ActivityProgressManager> ActivityProgressManager::make(
    const std::string& commandName, std::weak_ptr<MonitorApplicationDelegate> application) {
  if (!MonitorApplicationDelegate::canMonitorCommandName(commandName)) return nullptr;
  return std::make_shared<ActivityProgressManager>(commandName, std::move(application));
}

ActivityProgressManager::ActivityProgressManager(std::string commandName,
                                                 std::weak_ptr<MonitorApplicationDelegate> application)
    : commandName_(std::move(commandName)), application_(std::move(application)) {}

void ActivityProgressManager::notify(NoticeKind kind, const PlistDictionary& info) {
  auto application = application_.lock();
  if (!application) return;
  application->notifyUser(kind, humanReadableCommandName(), displayTitle(), actionUUIDReturningCachedValue(true), info);
}

void ActivityProgressManager::beginProgress() {
  ProgressManager::beginProgress();
  notify(kStarted, {});
}

void ActivityProgressManager::afterEnd(bool failed) {
  progressEnded_ = true;
  endedWithFailure_ = failed;
  fireWakeUpNotification();
  if (auto application = application_.lock()) {
    application->commandDidEnd(commandIdentifier_);
    application->updateHistoryNotification();
  }
}

void ActivityProgressManager::endProgress() {
  ProgressManager::endProgress();
  afterEnd(false);
  notify(kComplete, {});
}

void ActivityProgressManager::endProgressWithException(const KLException& exception) {
  // A command that ended by the null exception ended without failure, unless items were
  // left out on the way (a capture of a folder that is gone): the tool calls that
  // incomplete, and so does the notice.
  if (exception.hasFlag(".Null") && LeftOutItems::countIn(exception) == 0) {
    endProgress();
    return;
  }
  ProgressManager::endProgressWithException(exception);
  afterEnd(true);
  notify(kIncomplete, exception.details());
}

void ActivityProgressManager::commandDidStart() {
  liveStatusStale_ = true;
  ProgressManager::commandDidStart();
  fireWakeUpNotification();
}

void ActivityProgressManager::commandProgressDidUpdate(const PlistDictionary& update) {
  if (stopTime()) {
    // A late report after the end: the pane and the listener go.
    std::weak_ptr<CommandListener> weak = weak_from_this();
    DispatchQueue::main().async([weak] {
      auto self = std::static_pointer_cast<ActivityProgressManager>(weak.lock());
      if (!self) return;
      auto current = self->connection();
      Logr::logFormat(kLogDebug, LogLine(), "%s received post-mortum: discarding dead monitor for connection %s",
                      "commandProgressDidUpdate",
                      current && current->connectionName() ? current->connectionName()->c_str() : "(none)");
      self->resign();
    });
    return;
  }
  liveStatusStale_ = true;
  ProgressManager::commandProgressDidUpdate(update);
  if (update.count("wake")) fireWakeUpNotification();
}

void ActivityProgressManager::commandDidStopWithException(const std::optional<KLException>& exception) {
  // A listener attached as the command ends hears the end twice, pushed and caught up:
  // one end, one notice.
  if (stopHeard_.exchange(true)) return;
  liveStatusStale_ = true;
  ProgressManager::commandDidStopWithException(exception);
  std::weak_ptr<CommandListener> weak = weak_from_this();
  DispatchQueue::main().async([weak] {
    auto self = std::static_pointer_cast<ActivityProgressManager>(weak.lock());
    if (!self) return;
    self->stopListening();
    NotificationCenter::defaultCenter().post(kProgressDidEndNotification, static_cast<const void*>(self.get()));
  });
}

ActivityProgressManager::LiveStatus ActivityProgressManager::liveStatus() {
  if (!liveStatusStale_) return liveStatus_;
  LiveStatus status;
  status.isRunning = commandIsRunning();
  if (status.isRunning) {
    // Each question is bounded by the connection's reply limit; one that goes unanswered
    // leaves its flag clear (and the next ones are not asked until the command reports).
    bool canCancel = false;
    bool held = false;
    // All or nothing: a half-answered round leaves every flag clear.
    if (askCommand("live status query failed", [&](CommandMessaging& command) {
          command.queryCanCancelWithReply([&](bool answer) { canCancel = answer; });
          command.queryRunStateWithReply([&](bool, bool, bool isHeld) { held = isHeld; });
        })) {
      status.canCancel = canCancel;
      status.isHeld = held;
    }
    status.isPaused = commandPaused();
    status.canReschedule = status.canCancel && actionUUIDReturningCachedValue(true).has_value();
  }
  liveStatus_ = status;
  liveStatusStale_ = false;
  return liveStatus_;
}

void ActivityProgressManager::resign() {
  if (resigned_) return;
  resigned_ = true;
  stopListening();
  if (resignHandler_) {
    auto handler = std::move(resignHandler_);
    handler(*this);
  }
}

}  // namespace kavrell
