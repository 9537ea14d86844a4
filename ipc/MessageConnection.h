// MessageConnection: one connected stream socket carrying framed messages
// (ipc/MessageFormat.h) both ways. Each side serves objects by number: object 0 is the
// one the connection was made for, others are exported later and passed as
// MessageRemoteObject arguments. Calls to this side are checked against the protocol of
// the object they target and handled on the connection's serial queue, one at a time in
// arrival order; replies to this side's calls are checked against the method called and
// handled on the same queue.
//
// Every wait is bounded (ConnectionLimits): a synchronous call that gets no reply in
// time, a peer that leaves a frame unfinished or does not read what is written to it,
// tears the connection down, so a late reply can never answer a later call. A malformed
// or refused message closes the connection too; its arguments are never logged.
//
// Owned by shared_ptr; the reader thread keeps the connection alive until it closes, so
// an owner that drops it must close() it. Any thread may call any method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/MessageFormat.h"
#include "ipc/ProtocolDeclaration.h"
#include "platform/Dispatch.h"
#include "platform/UnixSocket.h"

namespace kavrell {

struct ConnectionLimits {
  std::chrono::milliseconds connect{10'000};  // reaching and verifying a peer
  std::chrono::milliseconds call{30'000};     // a synchronous call's reply; writing a frame
  std::chrono::milliseconds frame{30'000};    // the rest of a frame once it began

  // The limits new connections take; tests shorten them.
  static ConnectionLimits defaults();
  static void setDefaults(const ConnectionLimits& limits);
};

// Sends the reply of one call (once); its arguments must fit the method's reply.
using MessageReply = std::function<void(PlistArray arguments)>;

// An object served on a connection: the protocol its calls are checked against and the
// handler of checked calls (reply is empty for a one-way call).
struct ExportedObject {
  const ProtocolDeclaration* protocol = nullptr;
  std::function<void(Message& call, const MessageReply& reply)> handle;
};

class MessageConnection : public std::enable_shared_from_this<MessageConnection> {
 public:
  using ReplyHandler = std::function<void(Message& reply)>;

  // A connection over socket, named label in log lines. Nothing is read before start().
  static std::shared_ptr<MessageConnection> make(OwnedDescriptor socket, std::string label,
                                                 ConnectionLimits limits = ConnectionLimits::defaults());
  ~MessageConnection();

  // Object 0; set before start().
  void setRootObject(ExportedObject object);
  // Serves another object on this connection; answers its number (never 0).
  uint64_t exportObject(ExportedObject object);
  // Called once, on a thread of the connection's, when the connection closes.
  void setCloseHandler(std::function<void()> handler);
  // Lets replies and calls carry these classes besides the standard ones and those of
  // the exported objects' protocols (a caller adds its peer's protocol).
  void allowClasses(const std::set<std::string>& classes);
  void start();

  // A one-way call to the peer's object target. Raises "IPC" when the connection is
  // closed or the arguments do not fit the method.
  void send(uint64_t target, const MethodDeclaration& method, PlistArray arguments, std::vector<int> descriptors = {});
  // A call whose reply is handed to onReply (not called when the connection closes first).
  void call(uint64_t target, const MethodDeclaration& method, PlistArray arguments, ReplyHandler onReply,
            std::vector<int> descriptors = {});
  // A call waited for, at most limit (the connection's call limit when none). Raises
  // "IPC" "message timed out" (and closes the connection) or "IPC" "connection closed".
  Message callSync(uint64_t target, const MethodDeclaration& method, PlistArray arguments,
                   std::optional<std::chrono::milliseconds> limit = std::nullopt, std::vector<int> descriptors = {});

  void close();
  bool isClosed() const;
  const std::optional<PeerCredentials>& peer() const { return peer_; }
  const std::string& label() const { return label_; }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  struct Pending {
    const MethodDeclaration* method;
    ReplyHandler onReply;
    std::function<void()> onClose;
    // A synchronous caller running on this connection's queue is answered at once;
    // any other reply waits behind the replies and calls that came before it.
    bool direct = false;
  };

  MessageConnection(OwnedDescriptor socket, std::string label, ConnectionLimits limits);
  uint64_t enqueueCall(uint64_t target, const MethodDeclaration& method, PlistArray arguments, Pending pending,
                       std::vector<int> descriptors);
  void write(const Message& message, const std::vector<int>& descriptors);
  void readLoop();
  void receive(Message& message);
  void receiveReply(Message& reply);
  void receiveCall(Message& call);
  MessageReply replySender(uint64_t serial, const MethodDeclaration& method);
  void closeFor(const std::string& reason);

  OwnedDescriptor socket_;
  std::string label_;
  ConnectionLimits limits_;
  std::optional<PeerCredentials> peer_;
  DispatchQueue queue_;
  std::mutex readerMutex_;
  MessageFrameReader reader_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  bool started_ = false;
  uint64_t nextSerial_ = 1;
  uint64_t nextObject_ = 1;
  std::map<uint64_t, ExportedObject> objects_;
  std::map<uint64_t, Pending> pending_;
  std::function<void()> closeHandler_;
  std::mutex writeMutex_;
};

}  // namespace kavrell
