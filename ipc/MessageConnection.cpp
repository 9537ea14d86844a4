/*
 * Runs one socket connection that carries calls and replies in both directions. A reader thread
 * turns incoming bytes into messages, checks them and posts their handlers to a serial queue,
 * while outgoing messages are written on the sending thread and replies are matched to calls by
 * serial number. mutex_ guards the object and call tables and the closed flag, readerMutex_ the
 * frame reader, and writeMutex_ keeps frames whole on the socket. Failed reads, failed writes and
 * refused messages all end in closeFor, which takes effect once.
 */
#include "ipc/MessageConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "foundation/KLException.h"
#include "foundation/Logr.h"

namespace kavrell {
namespace {

std::mutex& limitsMutex() {
  static std::mutex mutex;
  return mutex;
}
ConnectionLimits& sharedLimits() {
  static ConnectionLimits limits;
  return limits;
}

constexpr size_t kReadChunk = 64 * 1024;

// Whether the peer has not hung up; what it sent before is still readable either way.
bool peerStillConnected(int socket) {
  // Only the hang-up event is asked for, so unread data does not make poll return; POLLHUP and
  // POLLERR are reported unasked. The zero timeout keeps this from blocking, and a failed poll
  // counts as connected.
  pollfd entry{socket, POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return true;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

}  // namespace

ConnectionLimits ConnectionLimits::defaults() {
  std::lock_guard lock(limitsMutex());
  return sharedLimits();
}

void ConnectionLimits::setDefaults(const ConnectionLimits& limits) {
  std::lock_guard lock(limitsMutex());
  sharedLimits() = limits;
}

// start() and receive() use shared_from_this, which needs a shared_ptr that already owns the
// object. make_shared cannot reach the private constructor, hence the plain new.
std::shared_ptr<MessageConnection> MessageConnection::make(OwnedDescriptor socket, std::string label,
                                                           ConnectionLimits limits) {
  return std::shared_ptr<MessageConnection>(new MessageConnection(std::move(socket), std::move(label), limits));
}

// Members are initialised in the order the class declares them: peer_ reads socket_ and the
// queue's name reads label_, so those two must stay declared first.
MessageConnection::MessageConnection(OwnedDescriptor socket, std::string label, ConnectionLimits limits)
    : socket_(std::move(socket)),
      label_(std::move(label)),
      limits_(limits),
      peer_(UnixSocket::peerCredentials(socket_.get())),
      queue_(DispatchQueue::serial("connection " + label_)) {
  // A plain this is enough because reader_ is a member; a shared_ptr would form a cycle. The
  // reader calls this while readLoop holds readerMutex_, so mutex_ is taken inside readerMutex_
  // and nesting them the other way round could deadlock.
  reader_.setPeerPresent([this] { return !isClosed() && peerStillConnected(socket_.get()); });
}

MessageConnection::~MessageConnection() = default;

void MessageConnection::setRootObject(ExportedObject object) {
  allowClasses(object.protocol->classes());
  std::lock_guard lock(mutex_);
  objects_[0] = std::move(object);
}

// Numbers start at 1 and only grow, so the first two exports get 1 and 2 and slot 0 stays with the
// root object.
uint64_t MessageConnection::exportObject(ExportedObject object) {
  allowClasses(object.protocol->classes());
  std::lock_guard lock(mutex_);
  uint64_t number = nextObject_++;
  objects_[number] = std::move(object);
  return number;
}

// closeFor takes the handler out once, so a handler stored after the connection has closed is not
// run.
void MessageConnection::setCloseHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  closeHandler_ = std::move(handler);
}

void MessageConnection::allowClasses(const std::set<std::string>& classes) {
  std::lock_guard lock(readerMutex_);
  reader_.allowClasses(classes);
}

void MessageConnection::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || closed_) return;
    started_ = true;
  }
  std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
}

void MessageConnection::send(uint64_t target, const MethodDeclaration& method, PlistArray arguments,
                             std::vector<int> descriptors) {
  if (method.reply) throw KLException(KLException::Bug, "a method with a reply sent one-way");
  Message message = Message::call(target, method.name, std::move(arguments));
  // Checked here as the peer will check it: a call that does not fit would only close the link.
  ProtocolDeclaration("", {}, {method}).checkCall(message);
  // The placeholders give the message the right number of descriptors without an OwnedDescriptor
  // taking over the caller's; write gets the real ones.
  for (size_t i = 0; i < descriptors.size(); ++i) message.descriptors.emplace_back(-1);
  write(message, descriptors);
}

void MessageConnection::call(uint64_t target, const MethodDeclaration& method, PlistArray arguments,
                             ReplyHandler onReply, std::vector<int> descriptors) {
  // The empty close callback means that a close drops onReply silently. Pending keeps the address
  // of method, so the declaration must outlive the call.
  enqueueCall(target, method, std::move(arguments), Pending{&method, std::move(onReply), {}, false},
              std::move(descriptors));
}

uint64_t MessageConnection::enqueueCall(uint64_t target, const MethodDeclaration& method, PlistArray arguments,
                                        Pending pending, std::vector<int> descriptors) {
  if (!method.reply) throw KLException(KLException::Bug, "a method without reply called for one");
  // Serial 1 only marks the message as wanting a reply, so that the check accepts it; the real
  // number is assigned under the lock below.
  Message message = Message::call(target, method.name, std::move(arguments), 1);
  ProtocolDeclaration("", {}, {method}).checkCall(message);
  {
    // The entry is stored before anything is written, since the reader thread may see the reply
    // before write returns. Testing closed_ under the same lock keeps an entry from being added
    // after closeFor has emptied the table.
    std::lock_guard lock(mutex_);
    if (closed_) throw KLException(KLException::IPC, "connection closed");
    message.serial = nextSerial_++;
    pending_.emplace(message.serial, std::move(pending));
  }
  uint64_t serial = message.serial;
  for (size_t i = 0; i < descriptors.size(); ++i) message.descriptors.emplace_back(-1);
  write(message, descriptors);
  return serial;
}

Message MessageConnection::callSync(uint64_t target, const MethodDeclaration& method, PlistArray arguments,
                                    std::optional<std::chrono::milliseconds> limit, std::vector<int> descriptors) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Message> reply;
    bool closed = false;
  };
  // Shared with both callbacks, because one of them may still run after the caller has timed out
  // and left this function.
  auto wait = std::make_shared<Wait>();
  // A caller on the connection's own queue blocks the task that a queued reply would wait behind,
  // so direct lets the reader thread hand that reply over itself.
  Pending pending{&method,
                  [wait](Message& reply) {
                    std::lock_guard lock(wait->mutex);
                    wait->reply = std::move(reply);
                    wait->done.notify_all();
                  },
                  [wait] {
                    std::lock_guard lock(wait->mutex);
                    wait->closed = true;
                    wait->done.notify_all();
                  },
                  queue_.isCurrent()};
  enqueueCall(target, method, std::move(arguments), std::move(pending), std::move(descriptors));
  std::unique_lock lock(wait->mutex);
  bool answered = wait->done.wait_for(lock, limit.value_or(limits_.call), [&] { return wait->reply || wait->closed; });
  // The reply is looked at before the closed flag, so an answer that came just ahead of a close is
  // still returned.
  if (wait->reply) return std::move(*wait->reply);
  // closeFor may run this call's own onClose, which locks wait->mutex; keeping the lock here would
  // deadlock.
  lock.unlock();
  if (!answered) {
    closeFor("message timed out");
    throw KLException(KLException::IPC, "message timed out");
  }
  throw KLException(KLException::IPC, "connection closed");
}

void MessageConnection::write(const Message& message, const std::vector<int>& descriptors) {
  PlistData frame = encodeMessageFrame(message);
  std::lock_guard lock(writeMutex_);
  if (isClosed()) throw KLException(KLException::IPC, "connection closed");
  auto deadline = UnixSocket::Clock::now() + limits_.call;
  if (!UnixSocket::sendAll(socket_.get(), frame.data(), frame.size(), descriptors, deadline)) {
    // errno is saved first because the shutdown and logging in closeFor may change it. Part of the
    // frame may already be out, and the peer would take a later frame for its rest, so the link
    // cannot go on.
    int error = errno;
    closeFor(error == ETIMEDOUT ? "peer does not read" : "write failed");
    throw KLException(KLException::IPC, "connection closed").setPOSIXErr(error);
  }
}

void MessageConnection::readLoop() {
  std::vector<uint8_t> chunk(kReadChunk);
  auto frameStart = UnixSocket::Clock::now();
  bool inFrame = false;
  while (!isClosed()) {
    // An idle connection may wait without end. Once part of a frame is held, the deadline counts
    // from the frame's start, so a slow trickle of bytes does not extend it.
    auto deadline = inFrame ? frameStart + limits_.frame : UnixSocket::Clock::time_point::max();
    if (!UnixSocket::waitReadable(socket_.get(), deadline)) {
      if (errno == ETIMEDOUT) return closeFor("unfinished frame timed out");
      if (errno != EINTR) return closeFor("wait failed");
      continue;
    }
    std::vector<OwnedDescriptor> descriptors;
    ssize_t received = UnixSocket::receive(socket_.get(), chunk.data(), chunk.size(), descriptors);
    if (received == 0) return closeFor("");
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return closeFor(errno == EPROTO ? "descriptors cut off" : "read failed");
    }
    try {
      std::vector<Message> messages;
      {
        std::lock_guard lock(readerMutex_);
        if (!reader_.inFrame()) frameStart = UnixSocket::Clock::now();
        reader_.append(chunk.data(), size_t(received));
        reader_.appendDescriptors(std::move(descriptors));
        while (auto message = reader_.next()) messages.push_back(std::move(*message));
        // Bytes left over after a whole frame begin a new one, which gets its own time. With a 30
        // s limit, a frame that took 20 s must not leave its successor only 10 s.
        if (!messages.empty() && reader_.inFrame()) frameStart = UnixSocket::Clock::now();
        inFrame = reader_.inFrame();
      }
      for (auto& message : messages) receive(message);
    } catch (const KLException& e) {
      return closeFor(e.reason());
    }
  }
}

void MessageConnection::receive(Message& message) {
  message.origin = shared_from_this();
  if (peer_) message.senderUser = peer_->uid;
  if (message.isReply()) {
    receiveReply(message);
  } else {
    receiveCall(message);
  }
}

void MessageConnection::receiveReply(Message& reply) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(reply.serial);
    // Serials are never reused, so a reply nobody waits for is the peer's fault.
    if (found == pending_.end()) throw KLException(KLException::IPC, "reply to no call");
    pending = std::move(found->second);
    pending_.erase(found);
  }
  ProtocolDeclaration::checkReply(*pending.method, reply);
  if (pending.direct) {
    // This runs on the reader thread, so nothing more is read until it returns; callSync's handler
    // only stores the reply and wakes the caller.
    pending.onReply(reply);
    return;
  }
  auto shared = std::make_shared<Message>(std::move(reply));
  queue_.async([self = shared_from_this(), handler = std::move(pending.onReply), shared] {
    try {
      handler(*shared);
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, e);
    }
  });
}

void MessageConnection::receiveCall(Message& call) {
  ExportedObject object;
  {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(call.target);
    if (found == objects_.end()) throw KLException(KLException::IPC, "unknown object");
    object = found->second;
  }
  const MethodDeclaration& method = object.protocol->checkCall(call);
  MessageReply reply = method.reply ? replySender(call.serial, method) : MessageReply();
  auto shared = std::make_shared<Message>(std::move(call));
  queue_.async([self = shared_from_this(), object = std::move(object), shared, reply = std::move(reply)] {
    try {
      object.handle(*shared, reply);
    } catch (const KLException& e) {
      // A call the served object could not take (an argument it cannot use) ends the link
      // like any other refused message; the object's own failures are its business.
      if (e.name() == KLException::IPC) {
        self->closeFor(e.reason());
      } else {
        Logr::log(kLogDebug, e);
      }
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, e);
    }
  });
}

MessageReply MessageConnection::replySender(uint64_t serial, const MethodDeclaration& method) {
  std::weak_ptr<MessageConnection> weak = shared_from_this();
  // Copies of the reply function share this flag, and exchange lets only the first use through
  // even when two threads answer together.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  return [weak, serial, &method, sent](PlistArray arguments) {
    if (sent->exchange(true)) return;
    auto self = weak.lock();
    if (!self || self->isClosed()) return;
    Message reply = Message::reply(serial, std::move(arguments));
    ProtocolDeclaration::checkReply(method, reply);
    try {
      self->write(reply, {});
    } catch (const KLException&) {
      // The connection closed meanwhile: nobody is left to answer.
    }
  };
}

void MessageConnection::close() { closeFor(""); }

bool MessageConnection::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void MessageConnection::closeFor(const std::string& reason) {
  std::map<uint64_t, Pending> pending;
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // The callbacks are taken out under the lock but run after it, because they may call back into
    // the connection and mutex_ is not recursive.
    pending.swap(pending_);
    handler = std::move(closeHandler_);
  }
  // Wakes the reader; the descriptor itself is closed with the connection object.
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (!reason.empty()) Logr::log(kLogDebug, "connection " + label_ + " closed: " + reason);
  // Synchronous callers are woken from this thread and not through the queue, which one of them
  // may be blocking.
  for (auto& [serial, entry] : pending) {
    if (entry.onClose) entry.onClose();
  }
  if (handler) queue_.async([handler = std::move(handler)] { handler(); });
}

}  // namespace kavrell
