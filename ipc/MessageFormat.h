// The wire format of the messages programs send each other over their sockets, one
// definition for both sides.
//
// A frame is a 4-byte big-endian length followed by that many bytes: one keyed archive
// (platform/KeyedArchiver.h) of a dictionary
//   "target"  object number on the receiving side (0 = the object the connection serves;
//             others are objects the receiver exported earlier and sent as arguments)
//   "method"  the method name (a call), or
//   "reply"   the serial of the call this message answers (a reply)
//   "serial"  of a call that wants a reply (absent or 0 for a one-way call)
//   "args"    the arguments (of a reply: the reply's arguments)
//   "fds"     how many descriptors ride with the frame (SCM_RIGHTS on its first byte)
// An argument that is a file handle is a MessageFileHandle naming its descriptor by
// index; an object passed by reference is a MessageRemoteObject naming the sender's
// object number. A frame longer than kMaxMessageFrameLength, or any malformed frame,
// ends the connection: the reader raises "IPC" and the connection closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/OwnedDescriptor.h"
#include "platform/PlistValue.h"

namespace kavrell {

inline constexpr uint32_t kMaxMessageFrameLength = 16u * 1024 * 1024;
inline constexpr size_t kMessageFrameHeaderLength = 4;
inline constexpr size_t kMaxMessageDescriptors = 16;
// The values one frame may decode to (shared references counted each time they are
// followed): the bound on the work one message may cost its receiver.
inline constexpr uint64_t kMaxMessageValues = 1u << 20;

// A file-handle argument: the index of its descriptor among the frame's descriptors.
class MessageFileHandle : public PlistObject {
 public:
  static constexpr const char* kClassName = "NSFileHandle";
  explicit MessageFileHandle(uint32_t index) : index_(index) {}
  uint32_t index() const { return index_; }
  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;

 private:
  uint32_t index_;
};

// An object passed by reference: its number on the side that sent it. The receiver
// reaches it by sending calls with that number as target over the same connection.
class MessageRemoteObject : public PlistObject {
 public:
  static constexpr const char* kClassName = "KLRemoteObject";
  explicit MessageRemoteObject(uint64_t number) : number_(number) {}
  uint64_t number() const { return number_; }
  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;

 private:
  uint64_t number_;
};

// An endpoint argument: the name of a socket in the per-user folder of folderUser, and
// the user serving it (owner). In a call the receiver takes the owner from the sender's
// credentials, never from the message, and the folder too unless the sender is root (a
// root engine serves in the folder of the user it works for): nobody can name another
// user's socket as theirs. In a reply both are the replying server's word (the caller
// checked that server when it connected).
class MessageEndpoint : public PlistObject {
 public:
  static constexpr const char* kClassName = "KLEndpoint";
  MessageEndpoint(std::string name, uint32_t folderUser, uint32_t owner)
      : name_(std::move(name)), folderUser_(folderUser), owner_(owner) {}
  const std::string& name() const { return name_; }
  uint32_t folderUser() const { return folderUser_; }
  uint32_t owner() const { return owner_; }
  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;

 private:
  std::string name_;
  uint32_t folderUser_;
  uint32_t owner_;
};

// Registers the argument classes with the keyed unarchiver (idempotent).
void registerMessageArgumentClasses();

class MessageConnection;

struct Message {
  uint64_t target = 0;
  std::string method;  // empty for a reply
  uint64_t serial = 0;  // a call: the serial its reply will carry (0: one-way); a reply: the call's serial
  PlistArray arguments;
  std::vector<OwnedDescriptor> descriptors;
  // Of a received message: the connection it came over and the sender's user.
  std::shared_ptr<MessageConnection> origin;
  std::optional<uint32_t> senderUser;

  bool isReply() const { return method.empty(); }
  // Takes the descriptor of a MessageFileHandle argument out of the message; raises
  // "IPC" when the argument is not one or its descriptor was taken already.
  OwnedDescriptor takeDescriptor(const PlistValue& argument);

  static Message call(uint64_t target, std::string method, PlistArray arguments, uint64_t serial = 0);
  static Message reply(uint64_t serial, PlistArray arguments);
};

// The frame of a message (header and archive) and the descriptors to send with it.
// Raises "IPC" "message too long" when the archive would exceed the limit.
PlistData encodeMessageFrame(const Message& message);

// Reads frames from a byte stream. Bytes and descriptors are appended as they arrive;
// next() answers each complete message in order. Only the standard value classes, the two
// argument classes and the extra classes given at construction are decoded.
// Every malformed frame raises "IPC" "malformed message" (reason only: arguments are
// never put into the exception, since they may carry passwords), and so does a frame of
// more than kMaxMessageValues values or one whose decoding peerPresent (asked now and
// then while a large frame decodes) ends; after that the reader is spent and the
// connection must close.
class MessageFrameReader {
 public:
  explicit MessageFrameReader(std::set<std::string> extraClasses = {});
  // Lets more classes be decoded from the next frame on.
  void allowClasses(const std::set<std::string>& classes) { allowed_.insert(classes.begin(), classes.end()); }
  // Whether the sender is still there to be answered; a frame of one who has gone is not
  // decoded to its end.
  void setPeerPresent(std::function<bool()> peerPresent) { peerPresent_ = std::move(peerPresent); }

  void append(const uint8_t* bytes, size_t size);
  void appendDescriptors(std::vector<OwnedDescriptor>&& descriptors);
  std::optional<Message> next();
  // Whether part of a frame has arrived and the rest is still awaited.
  bool inFrame() const { return buffer_.size() > consumed_; }

 private:
  Message decode(const uint8_t* archive, size_t size);
  std::set<std::string> allowed_;
  std::function<bool()> peerPresent_;
  std::vector<uint8_t> buffer_;
  size_t consumed_ = 0;  // bytes of buffer_ already decoded, dropped at the next append
  std::vector<OwnedDescriptor> descriptors_;
};

}  // namespace kavrell
