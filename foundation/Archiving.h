// Archiving: keyed archives of values and objects as KLExceptions see them, the
// conversions that make a dictionary or array fit for a property list and back, and
// typed secure decoding for the decoders of the system's archived classes.
// Archiving failures raise "Bug" "cannot encode object"; secure unarchiving failures
// raise "Bug" "invalid archive data"; both carry an error value (".Error").
// All functions are reentrant.
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>

#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell {

// Domain of the error values carried by archiving failures; codes below.
constexpr const char* kArchivingErrorDomain = "KeyedArchiving";
enum ArchivingErrorCode : int64_t { kArchivingEncodeError = 1, kArchivingDecodeError = 2 };

PlistData dataForRootObject(const PlistValue& object, bool requiresSecureCoding = false);
// The root object with every registered class allowed; malformed data raises "Data".
PlistValue archivedObject(const PlistData& data);
PlistValue archivedObjectOfClass(const PlistData& data, const std::string& className);
PlistValue archivedObjectOfClasses(const PlistData& data, const std::set<std::string>& classNames);

// Property-list conversions.
// Values other than texts, data, dates, numbers, arrays and dictionaries become their
// description; nested arrays and dictionaries are taken over unchanged.
PlistDictionary dictionaryStringifyingNonSerializableObjects(const PlistDictionary& dict);
PlistArray arrayStringifyingNonSerializableObjects(const PlistArray& array);
// Arrays and dictionaries converted recursively, texts, dates and numbers kept, every
// other value (data included, and texts that are not valid UTF-8) replaced by its keyed archive.
PlistDictionary dictionaryEncodingNonSerializableObjects(const PlistDictionary& dict);
PlistArray arrayEncodingNonSerializableObjects(const PlistArray& array);
// The reverse: each data value replaced by its archived object; a value that does not
// unarchive stays data (logged at "#debug#" for dictionary values).
PlistDictionary dictionaryDecodingSerializableObjects(const PlistDictionary& dict);
PlistArray arrayDecodingSerializedObjects(const PlistArray& array);

// Typed secure decoding: the value under key, with only the named classes allowed;
// nothing when the key is absent. A value of another class raises "Data" "class not allowed".
std::optional<std::string> decodeStringObjectForKey(KeyedUnarchiver& coder, const std::string& key);
std::optional<PlistDate> decodeDateObjectForKey(KeyedUnarchiver& coder, const std::string& key);
std::optional<PlistData> decodeDataObjectForKey(KeyedUnarchiver& coder, const std::string& key);
PlistValue decodeObjectForKey(KeyedUnarchiver& coder, const std::string& key,
                              std::initializer_list<std::string> allowingClasses);

}  // namespace kavrell
