/*
 * Keeps this process's side of the switchboard: its observers and published endpoints, which
 * outlive any single link. Both are stored locally first and then sent if the link gives a proxy;
 * when a new link comes up, setupProxy() replays them. barrier() and endpointForName() block in
 * awaitReply() until an answer, a lost link or the time limit ends the wait, while the other
 * requests are sent without waiting for a reply. Each waiting call carries the number of its link,
 * so a late report of loss spares calls on the newer one. Objects come from make(), which also
 * installs the link's handlers.
 */
#include "ipc/KLSwitchboardConnection.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "foundation/Logr.h"
#include "foundation/Process.h"

namespace kavrell {

namespace {

// Bounds the calls that wait in awaitReply(), at half a minute unless setCallLimit() changes it.
constexpr std::chrono::milliseconds kDefaultCallLimit{30000};

// The process-wide counter of generated observer IDs; the first is 1.
std::atomic<unsigned long> anonymousObserverCounter{0};

// The increment is atomic and comes first, so the IDs run ".anon.1", ".anon.2" and two threads do
// not get the same one.
std::string anonymousObserverID() { return ".anon." + std::to_string(++anonymousObserverCounter); }

// A notification whose "id" is absent or not a string counts as being about another name.
bool announcesName(const PlistDictionary& userInfo, const std::string& name) {
  auto it = userInfo.find("id");
  return it != userInfo.end() && it->second.string() && *it->second.string() == name;
}

// Never destroyed: a worker thread may still reach it while the process exits.
struct SharedConnectionSlot {
  std::mutex mutex;
  std::shared_ptr<KLSwitchboardConnection> connection;
};

SharedConnectionSlot& sharedConnectionSlot() {
  static auto* slot = new SharedConnectionSlot();
  return *slot;
}

}  // namespace

// One synchronous wait for the switchboard's answer.
struct KLSwitchboardConnection::PendingReply {
  // Guards answered, lost and endpoint; link is atomic because failPendingReplies() reads it
  // without this mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool lost = false;
  // The link the call went out on (0 while it is still being sent).
  std::atomic<uint64_t> link{0};
  std::shared_ptr<ComponentEndpoint> endpoint;

  // May run after the caller has given up: the reply block shares ownership, so the object is
  // still there and the answer goes unread.
  void answer(std::shared_ptr<ComponentEndpoint> value = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    answered = true;
    endpoint = std::move(value);
    changed.notify_all();
  }
  void fail() {
    std::lock_guard<std::mutex> lock(mutex);
    lost = true;
    changed.notify_all();
  }
};

// The name is fixed at the first call; a later change of the effective user does not alter it.
std::string KLSwitchboardConnection::userSwitchboardServiceName() {
  // Never destroyed: asked by threads that may outlive the exit handlers.
  static const auto* name = new std::string(userSwitchboardServiceName(geteuid(), Process::userID()));
  return *name;
}

// A root process uses the name of its working user: effective 0 with working 501 ends in ".501",
// while effective 502 gives ".502" whatever the working user is.
std::string KLSwitchboardConnection::userSwitchboardServiceName(uid_t effectiveUser, uid_t workingUser) {
  uid_t user = effectiveUser == 0 ? workingUser : effectiveUser;
  return std::string(kSystemServiceName) + "." + std::to_string(user);
}

std::shared_ptr<KLSwitchboardConnection> KLSwitchboardConnection::make(std::shared_ptr<SwitchboardLink> link,
                                                                       uint32_t user, std::string userServiceName) {
  std::shared_ptr<KLSwitchboardConnection> connection(
      new KLSwitchboardConnection(std::move(link), user, std::move(userServiceName)));
  // The handlers need weak_from_this(), which is still empty inside the constructor, so they are
  // installed once a shared_ptr owns the object.
  connection->installHandlers();
  return connection;
}

KLSwitchboardConnection::KLSwitchboardConnection(std::shared_ptr<SwitchboardLink> link, uint32_t user,
                                                 std::string userServiceName)
    : link_(std::move(link)),
      user_(user),
      userServiceName_(std::move(userServiceName)),
      callLimitMilliseconds_(kDefaultCallLimit.count()) {}

// The link tears itself down when it goes; it may be destroyed on one of its own threads
// (the last holder let go in a handler), so nothing here waits on it.
KLSwitchboardConnection::~KLSwitchboardConnection() { link_->setHandlers({}); }

std::shared_ptr<KLSwitchboardConnection> KLSwitchboardConnection::shared() {
  SharedConnectionSlot& slot = sharedConnectionSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Copied under the lock, so the caller's connection stays alive if setShared() replaces it
  // meanwhile.
  return slot.connection;
}

void KLSwitchboardConnection::setShared(std::shared_ptr<KLSwitchboardConnection> connection) {
  SharedConnectionSlot& slot = sharedConnectionSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.connection = std::move(connection);
}

void KLSwitchboardConnection::installHandlers() {
  // This object holds the link, so a strong pointer in the link's handlers would close a cycle and
  // keep both alive. A handler that runs too late fails to lock and does nothing.
  std::weak_ptr<KLSwitchboardConnection> weak = weak_from_this();
  SwitchboardLink::Handlers handlers;
  handlers.newLink = [weak](SwitchboardCalls& calls) {
    if (auto self = weak.lock()) self->setupProxy(calls);
  };
  handlers.forwardToObserver = [weak](const std::string& observerID, const std::string& name,
                                      const std::optional<std::string>& source, const PlistDictionary& userInfo) {
    if (auto self = weak.lock()) self->subscriber_.forwardToObserver(observerID, name, source, userInfo);
  };
  handlers.lost = [weak] {
    if (auto self = weak.lock()) self->linkLost();
  };
  link_->setHandlers(std::move(handlers));
}

// A new link knows nothing of this process: tell it the user, then everything kept here.
void KLSwitchboardConnection::setupProxy(SwitchboardCalls& calls) {
  // Raised before anything is sent, so calls stamped from here on can be told from those of the
  // link before.
  ++linkNumber_;
  calls.setUser(user_);
  subscriber_.reregisterObserversWithSwitchboard(calls);
  std::map<std::string, std::shared_ptr<ComponentEndpoint>> published;
  {
    // Copied so that publishing and redacting on other threads need not wait for the sends below.
    std::lock_guard<std::mutex> lock(publishedLock_);
    published = published_;
  }
  for (const auto& [name, endpoint] : published) calls.publishEndpoint(endpoint, name);
}

// The loss of an earlier link may be reported after a new one is up: it ends only the
// calls that went out on an earlier link, never those waiting on the new one.
void KLSwitchboardConnection::linkLost() {
  if (!link_->connected()) {
    failPendingReplies();
    return;
  }
  // With link 4 up when the loss of link 3 is reported, a call stamped 3 fails, one stamped 4 goes
  // on waiting, and so does one stamped 0.
  failPendingReplies([current = linkNumber_.load()](const PendingReply& pending) {
    const uint64_t link = pending.link.load();
    return link != 0 && link != current;
  });
}

bool KLSwitchboardConnection::connected() const { return link_->connected(); }

std::string KLSwitchboardConnection::identifier() const {
  std::string name = link_->serviceName();
  return name.empty() ? userServiceName_ : name;
}

std::shared_ptr<SwitchboardCalls> KLSwitchboardConnection::switchboardProxy() { return link_->proxy(); }

void KLSwitchboardConnection::disconnect() {
  link_->disconnect();
  // Ends the waits directly, without relying on the link to report a loss that was asked for.
  failPendingReplies();
}

void KLSwitchboardConnection::setCallLimit(std::chrono::milliseconds limit) { callLimitMilliseconds_ = limit.count(); }

// The send function must hand pending to its reply block, whose answer() wakes this thread.
// Returns only with an answer; an unreachable switchboard, a lost link and a timeout each throw
// KLException.
std::shared_ptr<KLSwitchboardConnection::PendingReply> KLSwitchboardConnection::awaitReply(
    const std::function<void(SwitchboardCalls&, const std::shared_ptr<PendingReply>&)>& send, const char* what) {
  auto pending = std::make_shared<PendingReply>();
  {
    // Registered before the link is asked for, so a loss from then on ends the wait.
    std::lock_guard<std::mutex> lock(pendingLock_);
    // Finished calls leave expired entries behind; clearing them here keeps the list from growing
    // with each call.
    std::erase_if(pending_, [](const std::weak_ptr<PendingReply>& p) { return p.expired(); });
    pending_.push_back(pending);
  }
  std::shared_ptr<SwitchboardCalls> calls = link_->proxy();
  if (!calls) throw KLException(KLException::IPC, "switchboard not reachable");
  // Read after proxy(), which may have brought up a new link and raised the number, and set before
  // send(), so a loss during sending can already be matched to this call.
  pending->link = linkNumber_.load();
  send(*calls, pending);

  std::unique_lock<std::mutex> lock(pending->mutex);
  // The predicate is tested before sleeping, so an answer or loss that came during send() is not
  // missed. The result is false only when time ran out with neither.
  bool ended = pending->changed.wait_for(lock, std::chrono::milliseconds(callLimitMilliseconds_.load()),
                                         [&] { return pending->answered || pending->lost; });
  // Tested before the loss, so an answer that arrived along with it still counts.
  if (pending->answered) return pending;
  // On a timeout, disconnect() fails every pending call, this one included, and fail() locks this
  // same mutex; keeping it would deadlock.
  lock.unlock();
  if (ended) throw KLException(KLException::IPC, std::string("connection to switchboard lost during ") + what);
  // An answer after this must not be taken for the answer to a later call.
  disconnect();
  throw KLException(KLException::IPC, std::string("switchboard did not answer ") + what + " in time");
}

// Fails the calls that the predicate selects, or all of them when it is empty, and takes them off
// the list so that each is failed once.
void KLSwitchboardConnection::failPendingReplies(const std::function<bool(const PendingReply&)>& which) {
  std::vector<std::shared_ptr<PendingReply>> failing;
  {
    std::lock_guard<std::mutex> lock(pendingLock_);
    std::erase_if(pending_, [&](const std::weak_ptr<PendingReply>& weak) {
      auto pending = weak.lock();
      if (!pending) return true;
      if (which && !which(*pending)) return false;
      failing.push_back(std::move(pending));
      return true;
    });
  }
  // Done after pendingLock_ is released, so it is not held together with a call's own mutex; the
  // strong pointers gathered above keep the calls alive until then.
  for (const auto& pending : failing) pending->fail();
}

// A ping that times out has already dropped the link in awaitReply(). The error is written only on
// failure.
bool KLSwitchboardConnection::ping(std::optional<KLException>* error) {
  try {
    barrier();
    return true;
  } catch (const KLException& e) {
    if (error) *error = e;
    return false;
  }
}

void KLSwitchboardConnection::barrier() {
  awaitReply([](SwitchboardCalls& calls,
                const std::shared_ptr<PendingReply>& pending) { calls.barrierWithCompletion([pending] { pending->answer(); }); },
             "the barrier");
}

std::string KLSwitchboardConnection::addObserver(const std::optional<std::string>& observerID, const std::string& name,
                                                 const std::optional<std::string>& source, ObserverBlock block) {
  // A generated ID is the only handle on such an observer, so the caller has to keep the returned
  // value to remove it.
  std::string id = observerID ? *observerID : anonymousObserverID();
  subscriber_.addObserver(id, std::make_shared<LocalObserver>(name, source, std::move(block)));
  // Without a switchboard the observer stays here and reaches the next one.
  if (auto calls = link_->proxy()) calls->addProxyObserver(id, name, source);
  return id;
}

std::string KLSwitchboardConnection::addObserver(const std::optional<std::string>& observerID, const std::string& name,
                                                 ObserverBlock block) {
  return addObserver(observerID, name, std::nullopt, std::move(block));
}

void KLSwitchboardConnection::removeObserver(const std::string& observerID) {
  // Forgotten locally first, or a link that comes up now would register it again.
  subscriber_.removeLocalObserver(observerID);
  if (auto calls = link_->proxy()) calls->removeObserver(observerID);
}

// Compares plain text: "panel" also removes "panel2->store.didPublish", while "panel->" does not.
// Each match is withdrawn with its own message.
void KLSwitchboardConnection::removeObserversWithPrefix(const std::string& prefix) {
  for (const std::string& id : subscriber_.registeredObserverIDs()) {
    if (id.starts_with(prefix)) removeObserver(id);
  }
}

void KLSwitchboardConnection::removeAllObservers() {
  subscriber_.removeAllLocalObservers();
  if (auto calls = link_->proxy()) calls->removeAllObservers();
}

// Watches one name through two ordinary observers: "panel" and "store" give
// "panel->store.didPublish" and "panel->store.wasRedacted". An empty block leaves its observer
// out.
void KLSwitchboardConnection::addObserver(const std::string& observerID, const std::string& whenName,
                                          PublicationBlock published, PublicationBlock redacted) {
  const std::string base = observerID + "->" + whenName;
  if (redacted) {
    addObserver(base + ".wasRedacted", kRedactedNotification, std::string(kSwitchboardSource),
                [whenName, redacted](const std::optional<std::string>&, const PlistDictionary& info) {
                  if (announcesName(info, whenName)) redacted();
                });
  }
  if (published) {
    addObserver(base + ".didPublish", kPublishedNotification, std::string(kSwitchboardSource),
                [whenName, published](const std::optional<std::string>&, const PlistDictionary& info) {
                  if (announcesName(info, whenName)) published();
                });
    // Covers a name published before now. Asked after the observer is in place, so a publication
    // in between is not missed; published may then run twice for it and has to bear that.
    queryEndpoint(whenName, [published](std::shared_ptr<ComponentEndpoint> endpoint) {
      if (endpoint) published();
    });
  }
}

void KLSwitchboardConnection::removePublishedObserver(const std::string& observerID, const std::string& name) {
  // Has to build the same IDs as the adding method, so the two change together.
  const std::string base = observerID + "->" + name;
  removeObserver(base + ".wasRedacted");
  removeObserver(base + ".didPublish");
}

void KLSwitchboardConnection::postNotification(const std::string& name, const std::optional<std::string>& source,
                                               const PlistDictionary& userInfo) {
  // Notifications are not kept: without a link this one is dropped, where observers and
  // publications wait for the next.
  if (auto calls = link_->proxy()) calls->postNotificationName(name, source, userInfo);
}

void KLSwitchboardConnection::publishEndpoint(std::shared_ptr<ComponentEndpoint> endpoint, const std::string& name) {
  if (!endpoint) {
    redactEndpoint(name);
    return;
  }
  {
    // Kept before sending, so a link that comes up in between replays it; the switchboard may then
    // get the same publication twice.
    std::lock_guard<std::mutex> lock(publishedLock_);
    published_[name] = endpoint;
  }
  if (auto calls = link_->proxy()) calls->publishEndpoint(endpoint, name);
}

void KLSwitchboardConnection::redactEndpoint(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(publishedLock_);
    // Names not published through this object are left alone and nothing is sent. Erasing first
    // also keeps a new link from publishing the name again.
    if (published_.erase(name) == 0) return;
  }
  if (auto calls = link_->proxy()) calls->redactEndpointForIdentifier(name);
}

void KLSwitchboardConnection::queryEndpoint(const std::string& name, SwitchboardCalls::EndpointReply reply) {
  // Without a link the reply is not called at all; endpointForName() throws in that case.
  if (auto calls = link_->proxy()) calls->queryEndpointForIdentifier(name, reply);
}

std::shared_ptr<ComponentEndpoint> KLSwitchboardConnection::endpointForName(const std::string& name) {
  auto pending = awaitReply(
      [&name](SwitchboardCalls& calls, const std::shared_ptr<PendingReply>& pending) {
        calls.queryEndpointForIdentifier(
            name, [pending](std::shared_ptr<ComponentEndpoint> endpoint) { pending->answer(std::move(endpoint)); });
      },
      "the look-up");
  // A null endpoint here is the switchboard's own answer, since a failed call has thrown before
  // this point.
  std::lock_guard<std::mutex> lock(pending->mutex);
  return pending->endpoint;
}

void KLSwitchboardConnection::switchboardDidStart(const std::string& serviceName) {
  if (serviceName != userServiceName_ && serviceName != kSystemServiceName) return;
  // Taken before the ping, which may bring up a link itself; if that link answers, it is left in
  // place.
  const bool hadConnection = link_->connected();
  // When the system switchboard starts while the user's own is in use, an answered ping changes
  // nothing, because the second test requires the user's service name.
  if (!ping()) {
    disconnect();
  } else if (hadConnection && serviceName == userServiceName_ && link_->serviceName() != serviceName) {
    // On the system switchboard while the user's own has started: move there.
    disconnect();
  }
  switchboardProxy();
  if (!link_->connected()) Logr::log(kLogWarning, "cannot connect with switchboard");
}

}  // namespace kavrell
