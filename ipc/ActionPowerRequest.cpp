/*
 * Turns scheduled power events into values that can be ordered, compared and sent in two coded
 * forms. Kind numbers are looked up in one table, which supplies both the readable text and the
 * event type. Both decoders check the shape of their input, raise "IPC" through one helper when it
 * is wrong, and then build the value through make, so a missing date or kind 0 ends as none rather
 * than as an error. The list decoder adds a last filter that drops kinds without an event type.
 */
#include "ipc/ActionPowerRequest.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "foundation/KLException.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

// Either text may be null, which the lookups report as none.
struct Kind {
  const char* description;
  const char* type;
};

// Kinds 1 to 6; 3 stands for no event.
constexpr Kind kKinds[] = {{"Wake", "wake"},       {"Wake or Power Up", "wakepoweron"},
                           {nullptr, nullptr},     {"Sleep", "sleep"},
                           {"Restart", "restart"}, {"Shutdown", "shutdown"}};

// Kind 1 is entry 0 and kind 6 is entry 5. Null for anything outside 1 to 6, so callers must test
// the pointer before using it.
const Kind* kindOf(int32_t request) {
  if (request < 1 || request > 6) return nullptr;
  return &kKinds[request - 1];
}

// Never returns, so callers go on to use the checked value without an else branch.
[[noreturn]] void malformed(const std::string& reason) {
  throw KLException(KLException::IPC, "power request malformed: " + reason);
}

// The date as a date's description reads: "2026-01-02 03:04:05 +0000".
std::string dateText(const PlistDate& date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

// Pushes the highest of the size bytes first and drops any bits above them: 0x1234 with size 2
// shifts by 8, then by 0, and gives 0x12, 0x34.
void appendBigEndian(std::vector<uint8_t>& bytes, uint64_t value, int size) {
  for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) bytes.push_back(uint8_t(value >> shift));
}

// Reads the sequential form front to back. It keeps a reference, so the bytes must outlive the
// reader.
class SequentialReader {
 public:
  explicit SequentialReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t bigEndian(size_t size) {
    // Compares with what is left instead of adding to the position: position_ never passes the
    // size, so the subtraction cannot wrap, and a huge size cannot overflow a sum.
    if (bytes_.size() - position_ < size) malformed("truncated");
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | bytes_[position_++];
    return value;
  }
  std::string text(size_t size) {
    if (bytes_.size() - position_ < size) malformed("truncated");
    std::string value(bytes_.begin() + long(position_), bytes_.begin() + long(position_ + size));
    position_ += size;
    return value;
  }
  bool atEnd() const { return position_ == bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t position_ = 0;
};

}  // namespace

// Checks only for a missing date and kind 0. Kinds such as 3, 9 or -1 are accepted and simply have
// no description or type.
std::optional<ActionPowerRequest> ActionPowerRequest::make(std::optional<PlistDate> date, int32_t request,
                                                           std::optional<std::string> actionID) {
  if (!date || request == 0) return std::nullopt;
  return ActionPowerRequest(*date, request, std::move(actionID));
}

std::optional<std::string> ActionPowerRequest::requestDescription(int32_t request) {
  const Kind* kind = kindOf(request);
  if (!kind || !kind->description) return std::nullopt;
  return std::string(kind->description);
}

std::optional<std::string> ActionPowerRequest::IOPMTypeOf(int32_t request) {
  const Kind* kind = kindOf(request);
  if (!kind || !kind->type) return std::nullopt;
  return std::string(kind->type);
}

std::string ActionPowerRequest::IOPMIdentifier() const {
  if (!actionUUID_) return kSchedulerIdentifier;
  return std::string(kSchedulerIdentifier) + ".action." + *actionUUID_;
}

bool ActionPowerRequest::operator==(const ActionPowerRequest& other) const {
  return date_ == other.date_ && request_ == other.request_ && actionUUID_ == other.actionUUID_;
}

// Built from the same three fields as operator==, so equal requests hash alike. An absent action
// counts as 0.
size_t ActionPowerRequest::hash() const {
  size_t dateHash = std::hash<int64_t>()(date_.time_since_epoch().count());
  size_t actionHash = actionUUID_ ? std::hash<std::string>()(*actionUUID_) : 0;
  return (dateHash ^ actionHash) + size_t(uint32_t(request_));
}

// Answers 0 only when all three fields match, in agreement with operator==. At one date a restart
// (5) comes before a wake (1).
int ActionPowerRequest::compare(const ActionPowerRequest& other) const {
  if (date_ != other.date_) return date_ < other.date_ ? -1 : 1;
  if (request_ != other.request_) return request_ > other.request_ ? -1 : 1;
  if (actionUUID_ == other.actionUUID_) return 0;
  if (!actionUUID_) return -1;
  if (!other.actionUUID_) return 1;
  return actionUUID_->compare(*other.actionUUID_) < 0 ? -1 : 1;
}

std::string ActionPowerRequest::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  // The object's own address is part of the text, so two equal requests describe themselves
  // differently.
  return std::string(kClassName) + "." + address + "(" + dateText(date_) + " " + IOPMType().value_or("(null)") + ") " +
         actionUUID_.value_or("anonymous");
}

PlistDictionary ActionPowerRequest::encodeKeyed() const {
  PlistDictionary coded;
  coded["date"] = PlistValue(referenceIntervalOfDate(date_));
  if (actionUUID_) coded["action"] = PlistValue(*actionUUID_);
  coded["request"] = PlistValue(int64_t(request_));
  return coded;
}

std::optional<ActionPowerRequest> ActionPowerRequest::decodeKeyed(const PlistDictionary& coded) {
  std::optional<PlistDate> date;
  int32_t request = 0;
  std::optional<std::string> action;
  // A key that is absent leaves its default, no date or kind 0, and make then answers none; only
  // unknown keys and wrong values raise.
  for (const auto& [key, value] : coded) {
    if (key == "date") {
      if (value.kind() != PlistValue::Kind::Real && value.kind() != PlistValue::Kind::Integer) malformed("date is not a number");
      date = dateFromReferenceInterval(value.realValue());
      if (!date) malformed("date out of range");
    } else if (key == "action") {
      if (!value.isString()) malformed("action is not text");
      action = *value.string();
    } else if (key == "request") {
      if (value.kind() != PlistValue::Kind::Integer && value.kind() != PlistValue::Kind::Unsigned)
        malformed("request is not an integer");
      int64_t wide = value.intValue();
      // An unsigned value is also tested in its own type, so the outcome does not rest on how
      // intValue treats one too large for it.
      if (wide < INT32_MIN || wide > INT32_MAX || (value.kind() == PlistValue::Kind::Unsigned && value.unsignedValue() > INT32_MAX))
        malformed("request out of range");
      request = int32_t(wide);
    } else {
      malformed("unknown key " + key);
    }
  }
  return make(date, request, std::move(action));
}

// With action "A" the form takes 8 + 1 + 4 + 1 + 2 = 16 bytes; without an action, 11.
std::vector<uint8_t> ActionPowerRequest::encodeSequential() const {
  std::vector<uint8_t> bytes;
  double interval = referenceIntervalOfDate(date_);
  uint64_t bits = 0;
  std::memcpy(&bits, &interval, sizeof bits);
  appendBigEndian(bytes, bits, 8);
  bytes.push_back(actionUUID_ ? 1 : 0);
  if (actionUUID_) {
    appendBigEndian(bytes, actionUUID_->size(), 4);
    bytes.insert(bytes.end(), actionUUID_->begin(), actionUUID_->end());
  }
  // The cast keeps the low 16 bits: 70000 is written as 4464 and -1 as 65535.
  appendBigEndian(bytes, uint16_t(request_), 2);
  return bytes;
}

std::optional<ActionPowerRequest> ActionPowerRequest::decodeSequential(const std::vector<uint8_t>& coded) {
  SequentialReader reader(coded);
  uint64_t bits = reader.bigEndian(8);
  double interval = 0;
  std::memcpy(&interval, &bits, sizeof interval);
  std::optional<std::string> action;
  uint64_t present = reader.bigEndian(1);
  if (present > 1) malformed("action marker");
  // The length is read first, as the argument; text then checks it against the bytes left before
  // it allocates.
  if (present) action = reader.text(reader.bigEndian(4));
  auto request = int32_t(reader.bigEndian(2));
  if (!reader.atEnd()) malformed("trailing bytes");
  auto date = dateFromReferenceInterval(interval);
  // An infinite or NaN interval that gives no date is let through, and make answers none for it.
  // The keyed form raises in that case.
  if (!date && std::isfinite(interval)) malformed("date out of range");
  return make(date, request, std::move(action));
}

// One malformed entry raises and loses the whole list, while a well-formed entry of kind 3 or 9 is
// only left out. Order and duplicates are kept.
std::vector<ActionPowerRequest> decodePowerRequests(const PlistValue& coded) {
  const PlistArray* entries = coded.array();
  if (!entries) malformed("power is not an array");
  std::vector<ActionPowerRequest> requests;
  for (const PlistValue& entry : *entries) {
    const PlistDictionary* fields = entry.dictionary();
    if (!fields) malformed("power entry is not a dictionary");
    auto request = ActionPowerRequest::decodeKeyed(*fields);
    if (request && request->IOPMType()) requests.push_back(*request);
  }
  return requests;
}

// Filters nothing: a request of kind 3 is written here and dropped by decodePowerRequests.
PlistArray encodePowerRequests(const std::vector<ActionPowerRequest>& requests) {
  PlistArray coded;
  coded.reserve(requests.size());
  for (const auto& request : requests) coded.emplace_back(request.encodeKeyed());
  return coded;
}

}  // namespace kavrell
