/*
 * Keeps the process's listeners by command identifier and drops those whose commands have gone
 * silent. Adding the first listener starts a repeating timer on the main queue, and removing the
 * last one cancels it. Adding a listener or receiving its status update puts it in the active set;
 * each sweep takes the listeners missing from that set as candidates and then empties it. One
 * mutex guards the registry, the active set, the handed-out pairs and the timer, and it is
 * released before listeners or the delegate are called, since they may call back into the service.
 */
#include "ipc/CommandListenerService.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "foundation/Logr.h"

namespace kavrell {

std::shared_ptr<CommandListenerService> CommandListenerService::sharedService() {
  // Never destroyed: listeners and the cull timer may still refer to it while the
  // process exits.
  static const auto* shared = new std::shared_ptr<CommandListenerService>(make());
  return *shared;
}

std::shared_ptr<CommandListenerService> CommandListenerService::make() {
  return std::shared_ptr<CommandListenerService>(new CommandListenerService());
}

// Until a switchboard name replaces it, the identifier is built from the process id: process 4321
// gets "CommandListenerService.4321".
CommandListenerService::CommandListenerService()
    : serviceIdentifier_("CommandListenerService." + std::to_string(static_cast<unsigned>(::getpid()))) {}

CommandListenerService::~CommandListenerService() {
  if (cullTimer_) cullTimer_.cancel();
}

void CommandListenerService::setSwitchboardName(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  switchboardName_ = name;
  serviceIdentifier_ = name;
}

std::optional<std::string> CommandListenerService::switchboardName() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return switchboardName_;
}

bool CommandListenerService::published() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return switchboardName_.has_value();
}

std::string CommandListenerService::serviceIdentifier() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return serviceIdentifier_;
}

void CommandListenerService::setDelegate(const std::shared_ptr<CommandListenerServiceDelegate>& delegate) {
  std::lock_guard<std::mutex> guard(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<CommandListenerServiceDelegate> CommandListenerService::delegate() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return delegate_.lock();
}

// Answers the registered listener if there is one, otherwise asks the delegate to make one and
// registers it. The result is nullptr without a delegate or when the delegate declines.
std::shared_ptr<CommandListener> CommandListenerService::listenerForCommandIdentifier(
    const std::string& commandIdentifier, const PlistDictionary& info) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [identifier, listener] : listeners_) {
      if (identifier == commandIdentifier) return listener;
    }
  }
  // The lock is already released here: the delegate may call back into the service, and
  // addListener below takes the same mutex.
  auto maker = delegate();
  if (!maker) return nullptr;
  std::shared_ptr<CommandListener> made = maker->listenerForCommandIdentifier(commandIdentifier, info);
  if (!made) return nullptr;
  addListener(made, commandIdentifier);
  // Another thread may have registered one first; the registered one answers.
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [identifier, listener] : listeners_) {
    if (identifier == commandIdentifier) return listener;
  }
  return nullptr;
}

bool CommandListenerService::hasListenerForCommandIdentifier(const std::string& commandIdentifier) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const auto& entry) { return entry.first == commandIdentifier; });
}

void CommandListenerService::addListener(const std::shared_ptr<CommandListener>& listener,
                                         const std::string& commandIdentifier) {
  // An identifier keeps its first listener; a later one for the same identifier is ignored until
  // the first is removed.
  if (!listener || hasListenerForCommandIdentifier(commandIdentifier)) return;
  // Runs before the listener is listed, so anyone who finds it in the registry gets a listener
  // that already knows its service.
  listener->willBeAddedToService(shared_from_this());
  if (auto told = delegate()) told->willAddListener(listener);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked again: the hooks above ran without the lock.
    for (const auto& entry : listeners_) {
      if (entry.first == commandIdentifier) return;
    }
    listeners_.emplace_back(commandIdentifier, listener);
    // Must come before the insert below, because starting the timer empties the active set and
    // would wipe the new listener's mark.
    if (!cullTimer_) startCullTimerLocked();
    activeListeners_.insert(listener.get());
  }
  Logr::logFormat(kLogDebug, LogLine(), "%s added listener <%p> for command identifier %s",
                  "-[CommandListenerService addListener:forCommandIdentifier:]", static_cast<const void*>(listener.get()),
                  commandIdentifier.c_str());
}

// The caller holds mutex_. The timer's block has only a weak reference, as the service owns the
// timer and a strong one would keep the service alive for as long as the timer exists.
void CommandListenerService::startCullTimerLocked() {
  activeListeners_.clear();
  std::weak_ptr<CommandListenerService> weakSelf = weak_from_this();
  cullTimer_ = DispatchTimer::repeating(DispatchQueue::main(), cullPeriod_, cullPeriod_, [weakSelf] {
    if (auto self = weakSelf.lock()) self->cullTime();
  });
}

void CommandListenerService::removeListener(const CommandListener& listener) {
  std::shared_ptr<CommandListener> removed;
  std::string identifier;
  DispatchTimer timer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Matches by address rather than identifier, so a listener that was never registered, or was
    // already removed, ends here without any notice.
    auto found = std::find_if(listeners_.begin(), listeners_.end(),
                              [&](const auto& entry) { return entry.second.get() == &listener; });
    if (found == listeners_.end()) return;
    identifier = found->first;
    // This reference keeps the listener alive through the log line and the notices after the
    // registry has let go of it.
    removed = found->second;
    listeners_.erase(found);
    activeListeners_.erase(&listener);
    std::erase_if(handedOut_, [&](const auto& entry) { return entry.second == &listener; });
    // The last one gone stops the cull timer in the same step: a listener added after
    // the lock is let go starts a timer of its own and is never swept away with it.
    if (listeners_.empty()) {
      activeListeners_.clear();
      timer = std::exchange(cullTimer_, DispatchTimer());
    }
  }
  if (timer) timer.cancel();
  Logr::logFormat(kLogDebug, LogLine(), "%s removed listener <%p> for command identifier %s",
                  "-[CommandListenerService removeListener:]", static_cast<const void*>(removed.get()),
                  identifier.c_str());
  notifyRemovalOfListener(removed);
}

void CommandListenerService::removeAllListeners() {
  std::vector<std::pair<std::string, std::shared_ptr<CommandListener>>> all;
  DispatchTimer timer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The swap empties the registry in one step under the lock; the removal notices then work from
    // the private list, so callbacks see a service with no listeners.
    all.swap(listeners_);
    activeListeners_.clear();
    handedOut_.clear();
    timer = std::exchange(cullTimer_, DispatchTimer());
  }
  if (timer) timer.cancel();
  for (const auto& entry : all) notifyRemovalOfListener(entry.second);
}

void CommandListenerService::notifyRemovalOfListener(const std::shared_ptr<CommandListener>& listener) {
  if (!listener) return;
  // The listener drops its link to the service first, so by the time the delegate hears of the
  // removal the two are already apart.
  listener->wasRemovedFromService(shared_from_this());
  if (auto told = delegate()) told->didRemoveListener(listener);
}

void CommandListenerService::didUpdateStatusForListener(const CommandListener& listener) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Only registered listeners count: their addresses cannot be taken by another object.
  if (!cullTimer_) return;
  for (const auto& entry : listeners_) {
    if (entry.second.get() == &listener) {
      activeListeners_.insert(&listener);
      return;
    }
  }
}

// Picks the listeners that have shown no activity since the last sweep. With a period of 10 s and
// sweeps at 10, 20 and 30 s, a listener last heard at 12 s is spared at 20 and becomes a candidate
// at 30, after 18 s of silence. A silent listener therefore lasts between one and two periods.
void CommandListenerService::cullTime() {
  std::vector<std::pair<std::string, std::shared_ptr<CommandListener>>> candidates;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : listeners_) {
      if (!activeListeners_.contains(entry.second.get())) candidates.push_back(entry);
    }
    // Emptied in the same locked step as the selection, so an update arriving just afterwards
    // counts for the next period and is not lost.
    activeListeners_.clear();
  }
  std::weak_ptr<CommandListenerService> weakSelf = weak_from_this();
  for (const auto& candidate : candidates) {
    const auto& identifier = candidate.first;
    const auto& listener = candidate.second;
    Logr::logFormat(kLogDebug, LogLine(), "%s culling dead listener for command identifier %s",
                    "-[CommandListenerService cullTime:]", identifier.c_str());
    // The question may wait on the command's link: ask it off the main thread.
    DispatchQueue::global(DispatchPriority::Low).async([weakSelf, listener] {
      auto self = weakSelf.lock();
      if (!self || !listener->shouldBeCulledFromService(*self)) return;
      // Removal goes back to the main queue. The captured pointer keeps the listener's address
      // valid until then, and if it was removed in the meantime, removeListener finds nothing and
      // returns.
      DispatchQueue::main().async([weakSelf, listener] {
        if (auto service = weakSelf.lock()) service->removeListener(*listener);
      });
    });
  }
}

void CommandListenerService::listenerWasHandedOut(const CommandListener& listener,
                                                  const std::shared_ptr<MessageConnection>& connection) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Both addresses are stored only to be compared later, so an entry keeps neither the
    // connection nor the listener alive.
    handedOut_.emplace_back(connection.get(), &listener);
  }
  std::weak_ptr<CommandListenerService> weakSelf = weak_from_this();
  // The handler gets a plain pointer, since a shared one held inside the connection's own handler
  // would keep the connection alive.
  const MessageConnection* link = connection.get();
  // One handler per connection serves every listener handed out over it.
  connection->setCloseHandler([weakSelf, link] {
    if (auto self = weakSelf.lock()) self->connectionClosed(link);
  });
  // Covers a connection that closed before the handler was set. Should both paths run, the second
  // finds the pairs already erased and changes nothing.
  if (connection->isClosed()) connectionClosed(link);
}

void CommandListenerService::connectionClosed(const MessageConnection* connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::erase_if(handedOut_, [&](const auto& entry) {
    if (entry.first != connection) return false;
    // Only a listener still registered is touched: a gone one's address may be reused.
    for (const auto& registered : listeners_) {
      // Only the active mark is taken away; the listener stays registered. Unless it reports
      // again, the next sweep makes it a candidate without granting it the rest of a period.
      if (registered.second.get() == entry.second) activeListeners_.erase(entry.second);
    }
    return true;
  });
}

std::vector<std::pair<std::string, std::shared_ptr<CommandListener>>> CommandListenerService::listeners() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Returns a copy, so the caller can walk it without the lock and its entries keep their
  // listeners alive.
  return listeners_;
}

bool CommandListenerService::cullTimerRunning() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<bool>(cullTimer_);
}

bool CommandListenerService::isActive(const CommandListener& listener) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return activeListeners_.contains(&listener);
}

void CommandListenerService::setCullPeriod(DispatchClock::duration period) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Applies from the next timer start; a timer already running keeps the period it was created
  // with.
  cullPeriod_ = period;
}

}  // namespace kavrell
