/*
 * Reads single fields from a keyed unarchiver and checks that each has the expected type. The
 * decoders share one path: a missing key gives the default at once, a present value is decoded and
 * its kind tested, and a mismatch goes to refuseField, which throws. Object reads also pass the
 * class names they accept to the unarchiver, and treat a stored nil like a missing key.
 */
#include "actions/ActionTypedDecoding.h"

#include <limits>

#include "foundation/KLException.h"

namespace kavrell::actioncoding {

namespace {
bool isInteger(const PlistValue& value) {
  return value.kind() == PlistValue::Kind::Integer || value.kind() == PlistValue::Kind::Unsigned;
}
}  // namespace

// Never returns. The decoders depend on that: they use the value right after the check without
// testing it again.
void refuseField(const KeyedUnarchiver& coder, const std::string& key, const std::string& expected) {
  KLException failure(KLException::Data, "invalid action field");
  failure.setClass(coder.className());
  failure.setDetail(key, "Key").setExpected(expected).setFlag(".DataBad");
  throw failure;
}

bool decodeBool(KeyedUnarchiver& coder, const std::string& key, BoolForm form) {
  if (!coder.containsValue(key)) return false;
  PlistValue value = coder.decodePlainValue(key);
  // A real number is refused in both forms, even 1.0, because isInteger accepts only the two
  // integer kinds.
  const bool numberAllowed = form == BoolForm::BooleanOrInteger && isInteger(value);
  if (value.kind() != PlistValue::Kind::Boolean && !numberAllowed) refuseField(coder, key, "boolean");
  return value.boolValue();
}

int64_t decodeInteger(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return 0;
  PlistValue value = coder.decodePlainValue(key);
  if (!isInteger(value)) refuseField(coder, key, "integer");
  return value.intValue();
}

std::optional<int32_t> decodeInt32(KeyedUnarchiver& coder, const std::string& key) {
  // Tested here as well, because decodeInteger answers 0 for a missing key and that could not be
  // told from a stored 0.
  if (!coder.containsValue(key)) return std::nullopt;
  const int64_t number = decodeInteger(coder, key);
  // Compared at 64 bits before narrowing: 2147483648 is refused, where a plain cast could turn it
  // into a negative number.
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
    refuseField(coder, key, "32-bit integer");
  return int32_t(number);
}

std::optional<std::string> decodeString(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return std::nullopt;
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kStringClass});
  if (value.isNone()) return std::nullopt;  // stored as nil
  if (!value.isString()) refuseField(coder, key, "string");
  return value.stringValue();
}

PlistObjectRef decodeObject(KeyedUnarchiver& coder, const std::string& key, const KeyedUnarchiver::ClassSet& allowed) {
  if (!coder.containsValue(key)) return nullptr;
  PlistValue value = coder.decodeObject(key, allowed);
  if (value.isNone()) return nullptr;  // stored as nil
  const PlistObjectRef* object = value.object();
  // The error names the first allowed class as the expected one, so allowed must not be empty.
  if (!object || !*object) refuseField(coder, key, *allowed.begin());
  return *object;
}

std::optional<PlistDate> decodeDate(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return std::nullopt;
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kDateClass});
  if (value.isNone()) return std::nullopt;
  if (!value.date()) refuseField(coder, key, "date");
  return *value.date();
}

IndexSet decodeIndexSet(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return {};
  // The index set's decoder has to be registered before the read below can build one.
  IndexSet::registerForKeyedCoding();
  PlistValue value = coder.decodeObject(key, {IndexSet::kClassName});
  if (value.isNone()) return {};
  const PlistObjectRef* object = value.object();
  auto set = object ? std::dynamic_pointer_cast<const IndexSet>(*object) : nullptr;
  if (!set) refuseField(coder, key, IndexSet::kClassName);
  // The caller gets its own copy and may change it without touching the decoded object. It cannot
  // tell a missing key from a stored empty set.
  return *set;
}

std::optional<PlistDictionary> decodeDictionary(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return std::nullopt;
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kDictionaryClass});
  if (value.isNone()) return std::nullopt;
  if (!value.dictionary()) refuseField(coder, key, "dictionary");
  return *value.dictionary();
}

}  // namespace kavrell::actioncoding
