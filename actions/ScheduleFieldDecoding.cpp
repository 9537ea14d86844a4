/*
 * Each reader follows the same steps: an absent key gives the neutral value, a present one is
 * decoded and its kind checked, and a mismatch ends in one shared exception that names the key.
 * The object readers also treat an archived empty value as absent. Nothing is converted between
 * kinds.
 */
#include "actions/ScheduleFieldDecoding.h"

#include "foundation/KLException.h"

namespace kavrell {

namespace {

// Never returns, which lets the callers use the value right after the check.
[[noreturn]] void unexpectedValue(const std::string& key) {
  throw KLException(KLException::Data, "unexpected value in schedule").setDetail(PlistValue(key), "Key");
}

}  // namespace

int64_t decodeScheduleInteger(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return 0;
  PlistValue value = coder.decodePlainValue(key);
  // Real numbers and booleans are refused rather than converted: 3.0 is an error here, not 3.
  if (value.kind() != PlistValue::Kind::Integer && value.kind() != PlistValue::Kind::Unsigned) unexpectedValue(key);
  return value.intValue();
}

bool decodeScheduleBool(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return false;
  PlistValue value = coder.decodePlainValue(key);
  // An integer 1 is refused as well; only a true boolean passes.
  if (value.kind() != PlistValue::Kind::Boolean) unexpectedValue(key);
  return value.boolValue();
}

std::optional<PlistDate> decodeScheduleDate(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return std::nullopt;
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kDateClass});
  if (value.isNone()) return std::nullopt;
  if (!value.date()) unexpectedValue(key);
  return *value.date();
}

IndexSet decodeScheduleIndexSet(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return {};
  // The class must be known to the keyed coding before the decoder meets it, so it is registered
  // ahead of the read.
  IndexSet::registerForKeyedCoding();
  PlistValue value = coder.decodeObject(key, {IndexSet::kClassName});
  if (value.isNone()) return {};
  const PlistObjectRef* object = value.object();
  // A value that is not an object and an object of another class both end as null and are refused
  // together.
  auto set = object ? std::dynamic_pointer_cast<const IndexSet>(*object) : nullptr;
  if (!set) unexpectedValue(key);
  return *set;
}

std::optional<PlistDictionary> decodeScheduleDictionary(KeyedUnarchiver& coder, const std::string& key) {
  if (!coder.containsValue(key)) return std::nullopt;
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kDictionaryClass});
  if (value.isNone()) return std::nullopt;
  if (!value.dictionary()) unexpectedValue(key);
  return *value.dictionary();
}

}  // namespace kavrell
