/*
 * Turns a command's messages into hooks on the main queue and keeps the start time, stop time and
 * exception that those hooks record. One mutex guards this state, the observers and the weak link
 * to the service, and it is let go before observers or the service are called, as they may call
 * back in. Start and progress mark the listener active with its service, which spares it from the
 * next cull; the end records its result and then unregisters the listener.
 */
#include "ipc/CommandListener.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/DispatchElastic.h"
#include "foundation/Logr.h"
#include "ipc/CommandListenerService.h"

namespace kavrell {

// ---- Messages ----

void CommandListener::commandPrepare() {
  // The captured pointer keeps the listener alive until the hook has run. It also means a listener
  // not owned by a shared_ptr throws std::bad_weak_ptr here.
  auto self = shared_from_this();
  ExecuteOnMain([self] { self->commandWillStart(); });
}

// The messages that do not wait run their hook at once when they already arrive on the
// main queue (as from a direct connection): queued again, a hook would fall behind the
// messages that follow, and an end could be handled before the start.
void CommandListener::commandStarted() {
  auto self = shared_from_this();
  CompelOnMain([self] { self->commandDidStart(); });
}

void CommandListener::progressUpdate(const PlistDictionary& update) {
  auto self = shared_from_this();
  // The update is captured by value because the hook may run after this call has returned and the
  // caller's dictionary is gone.
  CompelOnMain([self, update] { self->commandProgressDidUpdate(update); });
}

void CommandListener::commandStoppedWithExceptionData(const std::optional<PlistData>& exceptionData) {
  std::optional<KLException> exception;
  if (exceptionData) {
    // Data that does not hold an exception still ends the listener, as a failure: a
    // listener left waiting for an end that never comes would hold its program forever.
    try {
      exception = exceptionFromData(*exceptionData);
    } catch (const KLException& unreadable) {
      exception = unreadable;
    }
  }
  auto self = shared_from_this();
  // The exception can be captured by reference because this call waits for the hook, so the local
  // outlives its use.
  ExecuteOnMain([self, &exception] { self->commandDidStopWithException(exception); });
}

void CommandListener::doNothingButReply(const std::function<void()>& reply) {
  if (reply) reply();
}

// ---- Registration ----

void CommandListener::stopListening() {
  // listenerService() releases mutex_ before the removal begins. That matters because
  // removeListener calls back wasRemovedFromService, which locks the same non-recursive mutex.
  if (auto service = listenerService()) service->removeListener(*this);
}

void CommandListener::disconnect() { stopListening(); }

void CommandListener::willBeAddedToService(const std::shared_ptr<CommandListenerService>& service) {
  std::lock_guard<std::mutex> guard(mutex_);
  service_ = service;
}

void CommandListener::wasRemovedFromService(const std::shared_ptr<CommandListenerService>& service) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Only the service that held it lets it go.
  if (service_.lock() == service) service_.reset();
}

bool CommandListener::shouldBeCulledFromService(CommandListenerService&) { return true; }

// ---- Hooks ----

void CommandListener::commandDidStart() {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A repeated start still clears the exception, but it keeps the first start time and sends
    // observers nothing.
    exception_.reset();
    first = !startTime_;
  }
  if (first) {
    const std::vector<std::string> keys = {kStartedKey, kStartTimeKey, kCommandIsRunningKey};
    // Observers are told outside the lock so that they can read the state: during this prior
    // notice hasStarted() is still false, and in the notice after the change it is true.
    notifyObservers(keys, true);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      startTime_ = std::chrono::system_clock::now();
    }
    notifyObservers(keys, false);
  }
  if (auto service = listenerService()) service->didUpdateStatusForListener(*this);
}

void CommandListener::commandProgressDidUpdate(const PlistDictionary&) {
  if (auto service = listenerService()) service->didUpdateStatusForListener(*this);
}

void CommandListener::commandDidStopWithException(const std::optional<KLException>& exception) {
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    first = !stopTime_;
  }
  const std::vector<std::string> keys = {kStoppedKey, kStopTimeKey, kCommandIsRunningKey};
  if (first) notifyObservers(keys, true);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A second end keeps the first stop time but replaces the exception, even with none.
    if (!stopTime_) stopTime_ = std::chrono::system_clock::now();
    exception_ = exception;
  }
  if (first) notifyObservers(keys, false);
  if (exception) Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "command returned exception", &*exception);
  // Unregistering comes last, so whoever is told of the removal already finds the stop time and
  // exception in place.
  stopListening();
}

// ---- State ----

bool CommandListener::hasStarted() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return startTime_.has_value();
}

bool CommandListener::hasStopped() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopTime_.has_value();
}

bool CommandListener::commandIsRunning() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return startTime_ && !stopTime_;
}

std::optional<PlistDate> CommandListener::startTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return startTime_;
}

std::optional<PlistDate> CommandListener::stopTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopTime_;
}

double CommandListener::runTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!startTime_) return 0;
  // A start at 10.0 s and a stop at 12.5 s give 2.5; without a stop time the result grows with
  // each call. The system clock is used, so a clock change during the run shifts the result.
  const PlistDate end = stopTime_ ? *stopTime_ : std::chrono::system_clock::now();
  return std::chrono::duration<double>(end - *startTime_).count();
}

std::optional<KLException> CommandListener::exception() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return exception_;
}

std::shared_ptr<CommandListenerService> CommandListener::listenerService() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return service_.lock();
}

uint64_t CommandListener::addPropertyObserver(PropertyObserver observer) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Tokens count up from 1 and are not reused, so removing with an old token cannot hit a later
  // observer.
  const uint64_t token = nextObserver_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void CommandListener::removePropertyObserver(uint64_t token) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void CommandListener::notifyObservers(const std::vector<std::string>& keys, bool prior) {
  std::vector<PropertyObserver> observers;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Works on a copy so that an observer may add or remove observers while being called. One
    // removed during the round still hears the rest of it.
    for (const auto& entry : observers_) observers.push_back(entry.second);
  }
  if (observers.empty()) return;
  // Keys form the outer loop: every observer hears "started" before any hears "startTime".
  for (const auto& key : keys) {
    for (const auto& observer : observers) observer(key, prior);
  }
}

}  // namespace kavrell
