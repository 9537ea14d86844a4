// Typed reads of the fields of an action document's objects. A field that is present
// with a value of another type fails the whole document ("Data" "invalid action
// field"), so a damaged or hostile document is refused instead of read with defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/layer/IndexSet.h"
#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell::actioncoding {

// Raises "Data" "invalid action field" naming the class, the key and what was expected.
[[noreturn]] void refuseField(const KeyedUnarchiver& coder, const std::string& key, const std::string& expected);

// How a yes-or-no field may be stored: verbs and items also read older documents that
// stored it as a number; schedules never did.
enum class BoolForm { BooleanOrInteger, BooleanOnly };
// false when absent.
bool decodeBool(KeyedUnarchiver& coder, const std::string& key, BoolForm form = BoolForm::BooleanOrInteger);
// 0 when absent.
int64_t decodeInteger(KeyedUnarchiver& coder, const std::string& key);
// None when absent; refused outside the signed 32-bit range.
std::optional<int32_t> decodeInt32(KeyedUnarchiver& coder, const std::string& key);
// None when absent or stored as nil.
std::optional<std::string> decodeString(KeyedUnarchiver& coder, const std::string& key);
// The object under key, of one of the allowed classes; null when absent or nil.
PlistObjectRef decodeObject(KeyedUnarchiver& coder, const std::string& key, const KeyedUnarchiver::ClassSet& allowed);
// None when absent or stored as nil.
std::optional<PlistDate> decodeDate(KeyedUnarchiver& coder, const std::string& key);
// Empty when absent or stored as nil.
IndexSet decodeIndexSet(KeyedUnarchiver& coder, const std::string& key);
// A property-list dictionary of standard values; none when absent or stored as nil.
std::optional<PlistDictionary> decodeDictionary(KeyedUnarchiver& coder, const std::string& key);

}  // namespace kavrell::actioncoding
