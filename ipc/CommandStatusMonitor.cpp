#include "ipc/CommandStatusMonitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "status/CommandStatus.h"
#include "foundation/Logr.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

}  // namespace

std::shared_ptr<CommandStatusMonitor> CommandStatusMonitor::make() { return make(Options{}); }

std::shared_ptr<CommandStatusMonitor> CommandStatusMonitor::make(Options options) {
  return std::make_shared<CommandStatusMonitor>(std::move(options));
}

CommandStatusMonitor::CommandStatusMonitor(Options options)
    : clock_(std::move(options.clock)),
      useTimer_(options.broadcastTimer),
      queue_(DispatchQueue::serial("status.broadcast")) {}

CommandStatusMonitor::~CommandStatusMonitor() {
  if (broadcastTimer_) broadcastTimer_.cancel();
}

double CommandStatusMonitor::secondsSinceReferenceDate() {
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(sinceEpoch).count() - kReferenceDateOffset;
}

double CommandStatusMonitor::now() const { return clock_ ? clock_() : secondsSinceReferenceDate(); }

// ---- status objects ----

void CommandStatusMonitor::makeActiveStatus(const std::shared_ptr<CommandStatus>& status) {
  std::lock_guard<std::mutex> guard(lock_);
  if (status == currentStatus_) return;
  if (currentStatus_) currentStatus_->clearFlags();
  currentStatus_ = status;
  if (status) status->setActiveFlags();
  statusReplaced_ = true;
}

std::shared_ptr<CommandStatus> CommandStatusMonitor::currentStatus() {
  std::lock_guard<std::mutex> guard(lock_);
  return currentStatus_;
}

std::weak_ptr<CommandStatusMonitor> CommandStatusMonitor::weakMonitor() {
  return std::static_pointer_cast<CommandStatusMonitor>(shared_from_this());
}

// ---- run time and pauses ----

void CommandStatusMonitor::startRunTimeBroadcasting() {
  std::lock_guard<std::mutex> guard(lock_);
  if (startTime_ != 0) return;
  startTime_ = now();
  permanentValues_["start"] = startTime_;
  nextRunTime_ = 0;
  setEventValueLocked("wake", true);
}

double CommandStatusMonitor::runTimeLocked(double at) const { return startTime_ == 0 ? 0 : at - startTime_; }

double CommandStatusMonitor::runTime() const {
  std::lock_guard<std::mutex> guard(lock_);
  return runTimeLocked(now());
}

void CommandStatusMonitor::beginPauseFor(double seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  if (pauseStartTime_ != 0) return;
  pauseDuration_ = seconds;
  pauseStartTime_ = now();
  nextRunTime_ = 0.1;
}

void CommandStatusMonitor::endPause() {
  std::lock_guard<std::mutex> guard(lock_);
  if (pauseStartTime_ == 0) return;
  const double at = now();
  if (startTime_ != 0) {
    // The pause is left out of the run time, but the start never moves past now.
    startTime_ = std::min(at, startTime_ + (at - pauseStartTime_));
    permanentValues_["start"] = startTime_;
  }
  nextRunTime_ = 1;
  pauseStartTime_ = 0;
  setEventValueLocked("wake", true);
}

double CommandStatusMonitor::pauseTime() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pauseStartTime_ == 0 ? 0 : now() - pauseStartTime_;
}

// ---- values ----

PlistDictionary CommandStatusMonitor::permanentValues() const {
  std::lock_guard<std::mutex> guard(lock_);
  return permanentValues_;
}

void CommandStatusMonitor::setPermanentValue(const std::string& key, const PlistValue& value) {
  std::lock_guard<std::mutex> guard(lock_);
  permanentValues_[key] = value;
  changedGlobalValues_ = true;
}

void CommandStatusMonitor::setPermanentValues(const std::optional<PlistDictionary>& values) {
  std::lock_guard<std::mutex> guard(lock_);
  permanentValues_ = values ? *values : PlistDictionary{};
  changedGlobalValues_ = true;
}

void CommandStatusMonitor::setEventValue(const std::string& key, const PlistValue& value) {
  std::lock_guard<std::mutex> guard(lock_);
  setEventValueLocked(key, value);
}

void CommandStatusMonitor::setEventValueLocked(const std::string& key, const PlistValue& value) {
  if (!eventValues_) eventValues_.emplace();
  (*eventValues_)[key] = value;
  changedGlobalValues_ = true;
}

// ---- report cycle ----

std::optional<PlistDictionary> CommandStatusMonitor::buildUpdateLocked() {
  const double at = now();
  const bool paused = pauseStartTime_ != 0;
  const double t = paused ? at - pauseStartTime_ : runTimeLocked(at);
  const bool globalsChanged = changedGlobalValues_;
  changedGlobalValues_ = false;

  // A status that has just become current is news even before it changes (one that
  // was made current as it was made carries no changed bit).
  bool build = globalsChanged || statusReplaced_;
  if (currentStatus_) {
    // Reading the flags word is all a quiet tick costs.
    const uint32_t oldFlags = currentStatus_->clearChangedFlag();
    build = build || (oldFlags & CommandStatus::kChangedFlag) != 0 || t >= nextRunTime_;
  }
  if (!build) return std::nullopt;

  PlistDictionary report = currentStatus_ ? currentStatus_->reportStatus() : PlistDictionary{};
  for (const auto& [key, value] : permanentValues_) report[key] = value;
  std::set<std::string> activeKeys;
  for (const auto& entry : report) activeKeys.insert(entry.first);

  if (eventValues_) {
    for (const auto& [key, value] : *eventValues_) report[key] = value;
    eventValues_.reset();
  }
  if (t != 0) {
    if (paused) {
      report["paws"] = pauseDuration_ - t;
    } else {
      report["time"] = t;
    }
    nextRunTime_ = std::floor(t) + 1;
  }
  if (statusReplaced_) {
    lastActiveKeys_.insert(usedKeys_.begin(), usedKeys_.end());
    usedKeys_.clear();
    statusReplaced_ = false;
  }
  // Keys that are gone go out once as None, so listeners drop their values.
  for (const auto& key : lastActiveKeys_) {
    if (!report.count(key)) report[key] = PlistValue();
  }

  PlistDictionary update;
  if (lastStatus_) {
    for (const auto& [key, value] : report) {
      auto previous = lastStatus_->find(key);
      if (previous == lastStatus_->end() || !(previous->second == value)) update[key] = value;
    }
  } else {
    update = report;
  }
  lastStatus_ = std::move(report);
  usedKeys_.insert(activeKeys.begin(), activeKeys.end());
  lastActiveKeys_ = std::move(activeKeys);
  return update;
}

void CommandStatusMonitor::broadcastUpdateTime() {
  std::lock_guard<std::mutex> cycle(cycleLock_);
  // After the end notices nothing more goes out: the last report preceded them.
  if (stopped()) return;
  runCycle();
}

void CommandStatusMonitor::runCycle() {
  std::optional<PlistDictionary> update;
  {
    std::lock_guard<std::mutex> guard(lock_);
    update = buildUpdateLocked();
    if (!update || update->empty()) {
      if (++emptyUpdateCount_ >= kIdleTicks) setEventValueLocked("idle", true);
      return;
    }
    emptyUpdateCount_ = 0;
  }
  handOut(*update);
}

void CommandStatusMonitor::handOut(const PlistDictionary& update) {
  std::vector<std::shared_ptr<ListenerConnection>> connections;
  {
    std::lock_guard<std::mutex> guard(listenersLock_);
    for (const auto& entry : listenerConnections_) connections.push_back(entry.second);
  }
  bool anyInvalid = false;
  for (const auto& connection : connections) {
    if (connection->valid()) {
      connection->sendUpdate(update);
    } else {
      anyInvalid = true;
    }
  }
  if (!anyInvalid) return;
  std::vector<std::string> invalid;
  {
    std::lock_guard<std::mutex> guard(listenersLock_);
    for (const auto& [identifier, connection] : listenerConnections_) {
      if (!connection->valid()) invalid.push_back(identifier);
    }
  }
  for (const auto& identifier : invalid) {
    Logr::logFormat(kLogCurious, LogLine(), "Invalid listener %s", identifier.c_str());
    removeListenerConnectionForIdentifier(identifier);
  }
}

// ---- start and end ----

void CommandStatusMonitor::commandStarting() {
  std::vector<std::shared_ptr<ListenerConnection>> connections;
  {
    // Marked before the notices go out: a connection that joins from now on is
    // caught up with the start, one in the table now gets it here, none gets it twice.
    std::lock_guard<std::mutex> guard(listenersLock_);
    started_ = true;
    for (const auto& entry : listenerConnections_) connections.push_back(entry.second);
  }
  for (const auto& connection : connections) {
    if (connection->valid()) connection->sendCommandStarting();
  }
}

void CommandStatusMonitor::commandStoppedWithException(const std::optional<KLException>& exception) {
  std::vector<std::shared_ptr<ListenerConnection>> connections;
  {
    // The last report and the stop as one step, so that no timer tick slips a report
    // in after it (the timer ends here: nothing is reported after the end).
    std::lock_guard<std::mutex> cycle(cycleLock_);
    if (!stopped()) runCycle();
    std::lock_guard<std::mutex> guard(listenersLock_);
    stopped_ = true;
    stoppedException_ = exception;
    stopTimer();
    for (const auto& entry : listenerConnections_) connections.push_back(entry.second);
  }
  for (const auto& connection : connections) {
    if (connection->valid()) {
      sendStop(connection, exception);
    } else {
      // Nobody would ever confirm its end: left in the table it would keep the command's
      // process waiting for its listeners for good.
      Logr::logFormat(kLogCurious, LogLine(), "Invalid listener %s", connection->connectionIdentifier().c_str());
      removeListenerConnectionForIdentifier(connection->connectionIdentifier());
    }
  }
}

void CommandStatusMonitor::sendStop(const std::shared_ptr<ListenerConnection>& connection,
                                    const std::optional<KLException>& exception) {
  std::weak_ptr<CommandStatusMonitor> weakSelf = weakMonitor();
  const std::string identifier = connection->connectionIdentifier();
  std::weak_ptr<ListenerConnection> weakConnection = connection;
  connection->sendCommandStoppedWithException(exception, [weakSelf, weakConnection, identifier] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (auto taken = weakConnection.lock(); taken && taken->endConfirmed()) self->noteEndTaken();
    self->removeListenerConnectionForIdentifier(identifier);
  });
}

bool CommandStatusMonitor::endTaken() const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  return endTaken_;
}

void CommandStatusMonitor::noteEndTaken() {
  std::lock_guard<std::mutex> guard(listenersLock_);
  endTaken_ = true;
}

bool CommandStatusMonitor::started() const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  return started_;
}

bool CommandStatusMonitor::stopped() const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  return stopped_;
}

// ---- listeners ----

bool CommandStatusMonitor::hasListeners() const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  return !listenerConnections_.empty();
}

std::shared_ptr<ListenerConnection> CommandStatusMonitor::listenerConnectionForIdentifier(
    const std::string& identifier) const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  auto found = listenerConnections_.find(identifier);
  return found == listenerConnections_.end() ? nullptr : found->second;
}

void CommandStatusMonitor::addListenerConnection(const std::shared_ptr<ListenerConnection>& connection) {
  if (!connection) return;
  Milestones missed;
  {
    // What the connection missed is read in the same step that puts it in the table:
    // commandStarting and commandStoppedWithException send to the connections in the
    // table when they mark the start or the end, so a connection joining meanwhile
    // gets each notice from exactly one side.
    std::lock_guard<std::mutex> guard(listenersLock_);
    listenerConnections_[connection->connectionIdentifier()] = connection;
    missed = {started_, stopped_, stoppedException_};
  }
  catchUp(connection, missed);
  updateListenerRoles();
  startTimerIfNeeded();
}

void CommandStatusMonitor::catchUpConnection(const std::shared_ptr<ListenerConnection>& connection) {
  if (!connection) return;
  Milestones passed;
  {
    std::lock_guard<std::mutex> guard(listenersLock_);
    passed = {started_, stopped_, stoppedException_};
  }
  catchUp(connection, passed);
}

void CommandStatusMonitor::catchUp(const std::shared_ptr<ListenerConnection>& connection,
                                   const Milestones& milestones) {
  std::optional<PlistDictionary> report;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (currentStatus_) {
      // The status's own report and the permanent values: a listener that joins late
      // learns the command's lasting values (name, archive, start) at once.
      report = currentStatus_->reportStatus();
      for (const auto& [key, value] : permanentValues_) (*report)[key] = value;
    }
  }
  if (milestones.started) connection->sendCommandStarting();
  if (report) connection->sendUpdate(*report);
  if (milestones.stopped) sendStop(connection, milestones.exception);
}

void CommandStatusMonitor::removeListenerConnectionForIdentifier(const std::string& identifier) {
  // A connection learns its listener's roles only once it reached the listener, after it
  // joined: take them in before it goes, so its leaving changes the roles it had.
  updateListenerRoles();
  {
    std::lock_guard<std::mutex> guard(listenersLock_);
    if (listenerConnections_.empty()) return;
    listenerConnections_.erase(identifier);
    if (listenerConnections_.empty()) stopTimer();
  }
  updateListenerRoles();
}

void CommandStatusMonitor::updateListenerRoles() {
  uint32_t roles = 0;
  uint32_t changed = 0;
  {
    std::lock_guard<std::mutex> guard(listenersLock_);
    for (const auto& entry : listenerConnections_) roles |= entry.second->listenerRoles();
    changed = roles ^ listenerRoles_;
    listenerRoles_ = roles;
  }
  if (changed) postRolesChanged(roles, changed);
}

uint32_t CommandStatusMonitor::listenerRoles() const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  return listenerRoles_;
}

void CommandStatusMonitor::postRolesChanged(uint32_t roles, uint32_t changed) {
  const void* object = this;
  // A monitor gone before the notice leaves its queue posts nothing: its address may
  // already name a new monitor, whose observers would take the notice as theirs.
  std::weak_ptr<CommandStatusMonitor> weakSelf = weakMonitor();
  queue_.async([object, weakSelf, roles, changed] {
    if (weakSelf.expired()) return;
    PlistDictionary info{{"roles", PlistValue(uint64_t(roles))}, {"changed", PlistValue(uint64_t(changed))}};
    NotificationCenter::defaultCenter().post(kListenerCategoriesChangedNotification, object, info);
  });
}

bool CommandStatusMonitor::broadcasting() const {
  std::lock_guard<std::mutex> guard(listenersLock_);
  return bool(broadcastTimer_);
}

void CommandStatusMonitor::startTimerIfNeeded() {
  std::lock_guard<std::mutex> guard(listenersLock_);
  if (!useTimer_ || broadcastTimer_ || stopped_ || listenerConnections_.empty()) return;
  std::weak_ptr<CommandStatusMonitor> weakSelf = weakMonitor();
  auto interval = std::chrono::duration_cast<DispatchClock::duration>(std::chrono::duration<double>(kBroadcastInterval));
  broadcastTimer_ = DispatchTimer::repeating(queue_, DispatchClock::duration::zero(), interval, [weakSelf] {
    if (auto self = weakSelf.lock()) self->broadcastUpdateTime();
  });
}

// Called with listenersLock_ held.
void CommandStatusMonitor::stopTimer() {
  if (!broadcastTimer_) return;
  broadcastTimer_.cancel();
  broadcastTimer_ = DispatchTimer();
}

}  // namespace kavrell
