/*
 * Sends a command's start, reports and end to a listener in another process, over a link to that
 * process's service. connect() makes or revives the link and asks the service for the listener
 * proxy; push() sends a message through attempt() and reconnects between tries. Messages run on a
 * serial queue, so a slow listener delays that queue and not the caller. connectionLock_ guards
 * the link, the proxy and died_, and is released before connecting, disconnecting or sending. Once
 * died_ is set, nothing clears it and push() sends nothing more.
 */
#include "ipc/ListenerXPCConnection.h"

#include <unistd.h>

#include <thread>
#include <utility>

#include "foundation/Logr.h"
#include "ipc/ListenerConnectionMessaging.h"

namespace kavrell {

namespace {

// Guards defaultLimits(), which returns a plain reference: callers hold this mutex while they read
// or write it. A connection copies the limits when it is made, so later changes do not reach it.
std::mutex& limitsMutex() {
  static std::mutex mutex;
  return mutex;
}
ListenerXPCConnection::Limits& defaultLimits() {
  static ListenerXPCConnection::Limits limits;
  return limits;
}

// Pushes between two barrier round trips of one-way messages.
constexpr uint64_t kPushesPerBarrier = 32;
// The pauses before the third and fourth attempt add up to 2 x 900 ms = 1.8 s by default, besides
// the time the reconnects take.
constexpr int kAttempts = 4;

}  // namespace

ListenerXPCConnection::Limits ListenerXPCConnection::Limits::defaults() {
  std::lock_guard lock(limitsMutex());
  return defaultLimits();
}

void ListenerXPCConnection::Limits::setDefaults(const Limits& limits) {
  std::lock_guard lock(limitsMutex());
  defaultLimits() = limits;
}

std::shared_ptr<ListenerXPCConnection> ListenerXPCConnection::make(const std::string& serviceName,
                                                                   const std::string& commandIdentifier,
                                                                   const PlistDictionary& info,
                                                                   std::optional<uid_t> listenerUser) {
  return std::shared_ptr<ListenerXPCConnection>(
      new ListenerXPCConnection(serviceName, nullptr, commandIdentifier, info, listenerUser));
}

std::shared_ptr<ListenerXPCConnection> ListenerXPCConnection::make(const std::string& serviceName,
                                                                   std::shared_ptr<KLConnection> connection,
                                                                   const std::string& commandIdentifier,
                                                                   const PlistDictionary& info) {
  return std::shared_ptr<ListenerXPCConnection>(
      new ListenerXPCConnection(serviceName, std::move(connection), commandIdentifier, info, std::nullopt));
}

ListenerXPCConnection::PublishedFactory ListenerXPCConnection::publishedFactory(std::optional<uid_t> listenerUser) {
  return [listenerUser](const std::string& serviceName, const std::shared_ptr<void>& connection,
                        const std::string& commandIdentifier,
                        const PlistDictionary& info) -> std::shared_ptr<ListenerConnection> {
    // listenerUser plays no part with a link handed in; it only steers makeConnection().
    if (connection) {
      return make(serviceName, std::static_pointer_cast<KLConnection>(connection), commandIdentifier, info);
    }
    return make(serviceName, commandIdentifier, info, listenerUser);
  };
}

ListenerXPCConnection::ListenerXPCConnection(const std::string& serviceName, std::shared_ptr<KLConnection> connection,
                                             const std::string& commandIdentifier, const PlistDictionary& info,
                                             std::optional<uid_t> listenerUser)
    : ListenerConnection(serviceName, commandIdentifier),
      info_(info),
      listenerUser_(listenerUser),
      limits_(Limits::defaults()),
      queue_(DispatchQueue::serial("com.kavrell.listener-connection")),
      connection_(std::move(connection)) {}

ListenerXPCConnection::~ListenerXPCConnection() {
  std::shared_ptr<KLConnection> link;
  {
    std::lock_guard lock(connectionLock_);
    link = std::move(connection_);
    listener_.reset();
  }
  if (link) {
    link->setInvalidationHandler(nullptr);
    link->disconnect();
  }
}

std::shared_ptr<ListenerXPCConnection> ListenerXPCConnection::self() {
  return std::static_pointer_cast<ListenerXPCConnection>(shared_from_this());
}

bool ListenerXPCConnection::valid() const {
  std::lock_guard lock(connectionLock_);
  return !died_;
}

void ListenerXPCConnection::dead() {
  std::lock_guard lock(connectionLock_);
  died_ = true;
}

std::shared_ptr<KLConnection> ListenerXPCConnection::connection() {
  {
    std::lock_guard lock(connectionLock_);
    if (connection_) return connection_;
  }
  // connect() takes connectionLock_ itself and the mutex is not recursive, so the lock above has
  // to end first. The result is null when the connect fails.
  connect();
  std::lock_guard lock(connectionLock_);
  return connection_;
}

std::shared_ptr<KLConnection> ListenerXPCConnection::makeConnection() {
  const ProtocolDeclaration& protocol = listenerConnectionMessagingProtocol();
  const uid_t user = listenerUser_.value_or(::geteuid());
  std::shared_ptr<KLConnection> link;
  std::shared_ptr<KLConnection> switchboard = KLConnection::sharedSwitchboardConnection();
  if (switchboard && switchboard->ping()) {
    link = std::make_shared<KLPublishedConnection>(connectionIdentifier(), switchboardEndpointLookup(switchboard),
                                                   protocol);
  } else {
    link = std::make_shared<KLServiceConnection>(connectionIdentifier(), user, protocol);
  }
  // Changing to another user's id takes root, and a root target needs no change. With effective
  // user 0 and listenerUser 1000 the link connects as 1000; for a process of user 1000 nothing is
  // set.
  if (::geteuid() == 0 && user != 0) link->setConnectAsUser(user);
  link->setVerifyConnection(true);
  return link;
}

bool ListenerXPCConnection::connect() {
  // One connect at a time: two would make two links and ask twice.
  std::lock_guard connecting(connectLock_);
  std::shared_ptr<KLConnection> link;
  {
    std::lock_guard lock(connectionLock_);
    // Reuse needs both a connected link and a listener. With a link but no proxy, as when the
    // service had no listener for the command, the same link is kept and the service is asked
    // again.
    if (listener_ && connection_ && connection_->connected()) return true;
    listener_.reset();
    link = connection_;
  }
  const bool made = !link;
  if (made) link = makeConnection();
  link->connect();
  if (!link->connected()) {
    std::lock_guard lock(connectionLock_);
    died_ = true;
    connection_.reset();
    return false;
  }
  // A link handed in at creation is used as it is: its owner watches it.
  if (made) {
    std::weak_ptr<ListenerXPCConnection> weakSelf = self();
    std::weak_ptr<KLConnection> weakLink = link;
    // The weak pointers keep the handler from holding the link or the connection alive. The check
    // moves to the global queue, so the handler itself never waits for connectionLock_.
    link->setInvalidationHandler([weakSelf, weakLink] {
      DispatchQueue::global().async([weakSelf, weakLink] {
        auto connection = weakSelf.lock();
        if (!connection) return;
        // Declared after the shared pointer, the lock is released before it. If that pointer turns
        // out to be the last owner, the destructor can then take the same mutex.
        std::lock_guard lock(connection->connectionLock_);
        // Only the link still in use: an old one's loss says nothing about the new one.
        if (connection->connection_ && connection->connection_ == weakLink.lock()) connection->died_ = true;
      });
    });
    std::lock_guard lock(connectionLock_);
    connection_ = link;
  }
  queryListener(link);
  return true;
}

bool ListenerXPCConnection::queryListener(const std::shared_ptr<KLConnection>& link) {
  std::shared_ptr<CommandListener> answered;
  uint32_t roles = 0;
  std::optional<KLException> error;
  const std::string commandID = commandIdentifier();
  const bool exchanged = link->performSynchronousBlock(
      [&](const RemoteProxy& service) {
        service.ask("queryListenerForCommandIdentifier",
                    std::function<void(std::shared_ptr<CommandListener>, uint32_t)>(
                        [&](std::shared_ptr<CommandListener> listener, uint32_t listenerRoles) {
                          answered = std::move(listener);
                          roles = listenerRoles;
                        }),
                    commandID, info_);
      },
      &error);
  if (!exchanged) {
    if (error) Logr::log(kLogDebug, "listener query failed: " + error->reason());
    return false;
  }
  setListenerRoles(roles);
  std::lock_guard lock(connectionLock_);
  // An answer that is null or not a proxy leaves listener_ empty, and attempt() then fails without
  // sending.
  listener_ = std::dynamic_pointer_cast<CommandListenerProxy>(answered);
  return true;
}

void ListenerXPCConnection::disconnect() {
  std::shared_ptr<KLConnection> link;
  {
    std::lock_guard lock(connectionLock_);
    listener_.reset();
    // died_ is left alone, so a later connect() can make a new link.
    link = std::move(connection_);
  }
  if (!link) return;
  // The loss we cause is no death of the listener.
  link->setInvalidationHandler(nullptr);
  link->disconnect();
}

bool ListenerXPCConnection::attempt(bool asynchronous, const ListenerMessage& message) {
  std::shared_ptr<CommandListenerProxy> listener;
  std::shared_ptr<KLConnection> link;
  {
    std::lock_guard lock(connectionLock_);
    // The copies keep the proxy and the link alive if another thread disconnects meanwhile, and
    // let the message go out without the lock.
    listener = listener_;
    link = connection_;
  }
  if (!listener || !link) return false;
  std::shared_ptr<MessageConnection> current = link->currentConnection();
  if (!current || current->isClosed()) return false;
  try {
    message(*listener);
    // updateCount_ rises once per push, before the first attempt, so retries see the same number.
    // After prepare (1) and started (2), the 30th delivered report is push 32 and gets the round
    // trip, since 32 % 32 is 0.
    if (!asynchronous || updateCount_.load() % kPushesPerBarrier == 0) listener->doNothingButReplyRemote([] {});
  } catch (const KLException& e) {
    Logr::log(kLogDebug, std::string("-[ListenerXPCConnection pushAsynchronous:update:] failed; exception=") + e.reason());
    return false;
  }
  // A message that could not be written closed the link (a peer that stopped reading
  // closes it at the write limit).
  return !current->isClosed();
}

void ListenerXPCConnection::push(bool asynchronous, const ListenerMessage& message) {
  ++updateCount_;
  if (!valid()) return;
  for (int attemptNumber = 1; attemptNumber <= kAttempts; ++attemptNumber) {
    if (attemptNumber > 1) {
      if (attemptNumber > 2) std::this_thread::sleep_for(limits_.retryPause);
      // A connect() that fails ends the retries at once. One that succeeds but gets no listener
      // lets them go on, and after the fourth attempt the connection is dead.
      if (!connect() || !valid()) break;
    }
    if (attempt(asynchronous, message)) return;
  }
  dead();
}

void ListenerXPCConnection::sendCommandStarting() {
  // The captured pointer keeps the connection alive until the block has run. prepare is pushed
  // with a round trip, so started follows only once that was answered or given up.
  queue_.async([connection = self()] {
    connection->push(false, [](CommandListenerProxy& listener) { listener.commandPrepare(); });
    connection->push(true, [](CommandListenerProxy& listener) { listener.commandStarted(); });
  });
}

void ListenerXPCConnection::sendCommandStoppedWithException(const std::optional<KLException>& exception,
                                                            Completion completion) {
  std::optional<PlistData> data;
  if (exception) data = dataForException(*exception);
  // Links two blocks: the serial queue sends the end notice and a global block waits for the
  // answer, so the caller is not held.
  DispatchSemaphore confirmed(0);
  queue_.async([connection = self(), data, confirmed] {
    std::weak_ptr<ListenerXPCConnection> weakConnection = connection;
    connection->push(true, [data, confirmed, weakConnection](CommandListenerProxy& listener) {
      listener.commandStoppedWithExceptionData(data);
      // The listener answers once its end hook has run.
      listener.doNothingButReplyRemote([confirmed, weakConnection] {
        if (auto taken = weakConnection.lock()) taken->confirmEnd();
        confirmed.signal();
      });
    });
    // A dead listener confirms nothing: the end need not wait for it.
    if (!connection->valid()) confirmed.signal();
  });
  DispatchQueue::global().async([connection = self(), confirmed, completion, limit = limits_.endConfirmation] {
    // A listener whose link is gone confirms nothing more: its process ended or dropped
    // the command, so the end does not wait for it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Waits in steps of up to 50 ms so that a death is noticed between them. At the default 20 s
    // that makes about 400 steps before the deadline.
    while (!confirmed.waitFor(std::chrono::milliseconds(50)) && connection->valid() &&
           std::chrono::steady_clock::now() < deadline) {
    }
    // The completion needs a process that serves its main queue. By the time it runs, disconnect()
    // has been called.
    DispatchQueue::main().async([connection, completion] {
      connection->disconnect();
      if (completion) completion();
    });
  });
}

void ListenerXPCConnection::deliverUpdate() {
  queue_.async([connection = self()] {
    // push() runs the message before it returns, so the report can be captured by reference,
    // retries included. On a dead connection push() returns at once and the loop only empties what
    // waits.
    while (std::optional<PlistDictionary> update = connection->updateToDeliver()) {
      connection->push(true, [&update](CommandListenerProxy& listener) { listener.progressUpdate(*update); });
    }
  });
}

}  // namespace kavrell
