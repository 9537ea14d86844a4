/*
 * Turns a Message into one length-prefixed archive, and a received byte stream back into Messages.
 * encodeMessageFrame builds a dictionary, archives it and puts the length in front.
 * MessageFrameReader queues bytes and descriptors separately; next() finds a complete frame among
 * the bytes, and decode() checks it and moves its descriptors into the result. File handles travel
 * as an index, so a handle means something only beside the message that holds its descriptor.
 */
#include "ipc/MessageFormat.h"

#include <cstring>
#include <mutex>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

// Declared as never returning, so code after a failed check can rely on that check: decodeEndpoint
// dereferences text straight after its test.
[[noreturn]] void malformed() { throw KLException(KLException::IPC, "malformed message"); }

PlistObjectRef decodeFileHandle(KeyedUnarchiver& coder) {
  int64_t index = coder.decodeInt64("index");
  // Accepts 0 to 15. How many descriptors this frame brought is not known yet, so checkFileHandles
  // compares the index again once decode() has read "fds".
  if (index < 0 || size_t(index) >= kMaxMessageDescriptors) malformed();
  return std::make_shared<MessageFileHandle>(uint32_t(index));
}

PlistObjectRef decodeRemoteObject(KeyedUnarchiver& coder) {
  int64_t number = coder.decodeInt64("object");
  // Zero is refused because target 0 already means the object the connection serves.
  if (number <= 0) malformed();
  return std::make_shared<MessageRemoteObject>(uint64_t(number));
}

PlistObjectRef decodeEndpoint(KeyedUnarchiver& coder) {
  PlistValue name = coder.decodeObject("name");
  int64_t owner = coder.decodeInt64("owner");
  int64_t folderUser = coder.decodeInt64("folder");
  // text points into name, so name has to stay alive until the endpoint has its own copy.
  const std::string* text = name.string();
  // A bare name in its folder: nothing that could lead out of it.
  if (!text || text->empty() || text->size() > 64 || text->find('/') != std::string::npos || *text == "." ||
      *text == ".." || owner < 0 || owner > int64_t(UINT32_MAX) || folderUser < 0 || folderUser > int64_t(UINT32_MAX)) {
    malformed();
  }
  // The range test above makes these casts exact: 4294967296 would otherwise become 0, root's user
  // id. The folder's user comes before the owner here, and as both are uint32_t, swapping them
  // would still compile.
  return std::make_shared<MessageEndpoint>(*text, uint32_t(folderUser), uint32_t(owner));
}

// A number field of the frame's dictionary: absent is 0; anything but a non-negative
// integer is malformed.
uint64_t frameNumber(const PlistDictionary& frame, const char* key) {
  auto found = frame.find(key);
  if (found == frame.end()) return 0;
  const PlistValue& value = found->second;
  if (value.kind() != PlistValue::Kind::Integer && value.kind() != PlistValue::Kind::Unsigned) malformed();
  if (value.kind() == PlistValue::Kind::Integer && value.intValue() < 0) malformed();
  return value.unsignedValue();
}

// Every file handle among the arguments names one of the frame's descriptors.
void checkFileHandles(const PlistValue& value, uint64_t descriptorCount) {
  // Handles can sit at any depth of nested arrays and dictionaries, hence the recursion. With a
  // count of 2, indexes 0 and 1 pass and 2 is malformed.
  if (const auto* object = value.object()) {
    if (const auto* handle = dynamic_cast<const MessageFileHandle*>(object->get())) {
      if (handle->index() >= descriptorCount) malformed();
    }
  } else if (const auto* array = value.array()) {
    for (const auto& item : *array) checkFileHandles(item, descriptorCount);
  } else if (const auto* dictionary = value.dictionary()) {
    for (const auto& [key, item] : *dictionary) checkFileHandles(item, descriptorCount);
  }
}

}  // namespace

std::string MessageFileHandle::description() const { return "<file handle " + std::to_string(index_) + ">"; }
void MessageFileHandle::encodeWithCoder(KeyedArchiver& coder) const { coder.encodeInt64(index_, "index"); }
// Compares the index alone, so handles from two messages can be equal while their descriptors
// differ.
bool MessageFileHandle::isEqual(const PlistObject& other) const {
  const auto* handle = dynamic_cast<const MessageFileHandle*>(&other);
  return handle && handle->index_ == index_;
}

std::string MessageRemoteObject::description() const { return "<remote object " + std::to_string(number_) + ">"; }
void MessageRemoteObject::encodeWithCoder(KeyedArchiver& coder) const { coder.encodeInt64(int64_t(number_), "object"); }
bool MessageRemoteObject::isEqual(const PlistObject& other) const {
  const auto* remote = dynamic_cast<const MessageRemoteObject*>(&other);
  return remote && remote->number_ == number_;
}

std::string MessageEndpoint::description() const {
  return "<endpoint " + name_ + " of " + std::to_string(owner_) + " for " + std::to_string(folderUser_) + ">";
}
void MessageEndpoint::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(PlistValue(name_), "name");
  coder.encodeInt64(owner_, "owner");
  coder.encodeInt64(folderUser_, "folder");
}
bool MessageEndpoint::isEqual(const PlistObject& other) const {
  const auto* endpoint = dynamic_cast<const MessageEndpoint*>(&other);
  return endpoint && endpoint->name_ == name_ && endpoint->owner_ == owner_ && endpoint->folderUser_ == folderUser_;
}

void registerMessageArgumentClasses() {
  // Both encodeMessageFrame and the reader's constructor come through here, possibly on several
  // threads; the flag lets the registration run once.
  static std::once_flag once;
  std::call_once(once, [] {
    registerArchivedClass(MessageFileHandle::kClassName, {"NSObject"}, decodeFileHandle);
    registerArchivedClass(MessageRemoteObject::kClassName, {"NSObject"}, decodeRemoteObject);
    registerArchivedClass(MessageEndpoint::kClassName, {"NSObject"}, decodeEndpoint);
  });
}

OwnedDescriptor Message::takeDescriptor(const PlistValue& argument) {
  const auto* object = argument.object();
  const auto* handle = object ? dynamic_cast<const MessageFileHandle*>(object->get()) : nullptr;
  if (!handle || handle->index() >= descriptors.size() || !descriptors[handle->index()].valid()) {
    throw KLException(KLException::IPC, "file handle argument missing");
  }
  // Moving out leaves the slot in place, so the other handles keep their indexes, and a second
  // take of this one fails the valid() test above.
  return std::move(descriptors[handle->index()]);
}

Message Message::call(uint64_t target, std::string method, PlistArray arguments, uint64_t serial) {
  Message message;
  message.target = target;
  message.method = std::move(method);
  message.serial = serial;
  message.arguments = std::move(arguments);
  return message;
}

Message Message::reply(uint64_t serial, PlistArray arguments) {
  Message message;
  message.serial = serial;
  message.arguments = std::move(arguments);
  return message;
}

PlistData encodeMessageFrame(const Message& message) {
  registerMessageArgumentClasses();
  PlistDictionary frame;
  // A zero target is left out because frameNumber reads an absent key as 0.
  if (message.target) frame["target"] = PlistValue(message.target);
  // The empty method alone decides this, so a call built with an empty name would go out as a
  // reply.
  if (message.isReply()) {
    frame["reply"] = PlistValue(message.serial);
  } else {
    frame["method"] = PlistValue(message.method);
    if (message.serial) frame["serial"] = PlistValue(message.serial);
  }
  frame["args"] = PlistValue(message.arguments);
  // Only the count enters the archive; the descriptors themselves stay in message for the sender
  // to pass along with the bytes.
  if (!message.descriptors.empty()) frame["fds"] = PlistValue(uint64_t(message.descriptors.size()));
  PlistData archive = KeyedArchiver::archivedData(PlistValue(std::move(frame)), true);
  // Tested before the length is narrowed to 32 bits for the header. The limit covers the archive
  // alone, so a whole frame may be 4 bytes longer.
  if (archive.size() > kMaxMessageFrameLength || message.descriptors.size() > kMaxMessageDescriptors) {
    throw KLException(KLException::IPC, "message too long");
  }
  PlistData bytes(kMessageFrameHeaderLength + archive.size());
  storeBigEndian32(bytes.data(), uint32_t(archive.size()));
  std::memcpy(bytes.data() + kMessageFrameHeaderLength, archive.data(), archive.size());
  return bytes;
}

MessageFrameReader::MessageFrameReader(std::set<std::string> extraClasses) : allowed_(std::move(extraClasses)) {
  registerMessageArgumentClasses();
  // These are added to the caller's classes, so extraClasses can widen the accepted set but not
  // narrow it.
  for (const char* name : {KeyedArchiver::kStringClass, KeyedArchiver::kNumberClass, KeyedArchiver::kDataClass,
                           KeyedArchiver::kDateClass, KeyedArchiver::kArrayClass, KeyedArchiver::kDictionaryClass,
                           MessageFileHandle::kClassName, MessageRemoteObject::kClassName,
                           MessageEndpoint::kClassName}) {
    allowed_.insert(name);
  }
}

// With 30 bytes held and 20 of them consumed, a read of 50 leaves 60 in the buffer and consumed_
// at 0.
void MessageFrameReader::append(const uint8_t* bytes, size_t size) {
  // Decoded frames leave once per append, not once each: many small frames in one read
  // would otherwise move the rest of the buffer once per frame.
  buffer_.erase(buffer_.begin(), buffer_.begin() + long(consumed_));
  consumed_ = 0;
  buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void MessageFrameReader::appendDescriptors(std::vector<OwnedDescriptor>&& descriptors) {
  // Up to 32 descriptors may wait after this; a 33rd is malformed.
  for (auto& descriptor : descriptors) descriptors_.push_back(std::move(descriptor));
  descriptors.clear();
  // Descriptors ride with the first byte of their frame, so more than one frame's worth
  // never waits unclaimed.
  if (descriptors_.size() > 2 * kMaxMessageDescriptors) malformed();
}

std::optional<Message> MessageFrameReader::next() {
  const size_t available = buffer_.size() - consumed_;
  if (available < kMessageFrameHeaderLength) return std::nullopt;
  const uint8_t* frame = buffer_.data() + consumed_;
  uint32_t length = loadBigEndian32(frame);
  // Judged from the header alone, before waiting for the body; otherwise bytes would pile up for a
  // frame that can never be accepted.
  if (length == 0 || length > kMaxMessageFrameLength) malformed();
  // For a length of 10 with 12 bytes available, 12 - 4 = 8 is too few, so nothing is consumed and
  // a later call starts again at the same header. The first test keeps this subtraction from
  // wrapping.
  if (available - kMessageFrameHeaderLength < length) return std::nullopt;
  Message message = decode(frame + kMessageFrameHeaderLength, length);
  // Advanced only once decode() has returned; if it throws, the bad frame stays at the front.
  consumed_ += kMessageFrameHeaderLength + length;
  return message;
}

Message MessageFrameReader::decode(const uint8_t* archive, size_t size) {
  PlistValue root;
  try {
    root = KeyedUnarchiver::unarchivedValue(PlistData(archive, archive + size), allowed_,
                                            KeyedUnarchiver::Limits{kMaxMessageValues, peerPresent_});
  } catch (const std::exception&) {
    // Whatever the unarchiver throws, including for a limit reached, becomes the same error, and
    // its own text is dropped.
    malformed();
  }
  const PlistDictionary* frame = root.dictionary();
  if (!frame) malformed();
  Message message;
  message.target = frameNumber(*frame, "target");
  const PlistValue& method = (*root.dictionary()).count("method") ? frame->at("method") : PlistValue();
  bool isReply = frame->count("reply") != 0;
  // True when both keys are there or both are missing, so a frame must be either a call or a
  // reply. With only "reply", the left side is true and the right false, and the frame passes.
  if (isReply == !method.isNone()) malformed();
  if (isReply) {
    message.serial = frameNumber(*frame, "reply");
    // Serial 0 marks a one-way call, which no reply can answer.
    if (message.serial == 0) malformed();
  } else {
    if (!method.string() || method.string()->empty()) malformed();
    message.method = *method.string();
    message.serial = frameNumber(*frame, "serial");
  }
  if (frame->count("args")) {
    const PlistArray* arguments = frame->at("args").array();
    if (!arguments) malformed();
    message.arguments = *arguments;
  }
  uint64_t descriptorCount = frameNumber(*frame, "fds");
  // Descriptors must be appended before next() reaches their frame: one claiming 2 while 1 is
  // queued is malformed, not left to wait.
  if (descriptorCount > kMaxMessageDescriptors || descriptorCount > descriptors_.size()) malformed();
  for (const auto& argument : message.arguments) checkFileHandles(argument, descriptorCount);
  // Order of arrival ties descriptors to frames. With 3 queued and "fds" at 2, this message gets
  // the first two and the third stays for a later frame. Moving starts after the checks, so a
  // refused frame claims none.
  for (uint64_t i = 0; i < descriptorCount; ++i) message.descriptors.push_back(std::move(descriptors_[i]));
  descriptors_.erase(descriptors_.begin(), descriptors_.begin() + long(descriptorCount));
  return message;
}

}  // namespace kavrell
