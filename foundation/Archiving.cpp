/*
 * Converts values to keyed archives and back, and makes whole dictionaries and arrays fit for a
 * property list. The dictionary and array functions call each other through the per-value helpers,
 * so nesting is followed to its full depth, except when stringifying, which stays at the top
 * level. Encoding also archives plain data, because decoding treats each data value it meets as a
 * possible archive; the two directions must change together. Encoding failures and
 * class-restricted decoding failures are re-raised as "Bug" with an error value, while
 * unrestricted decoding lets the unarchiver's exception through.
 */
#include "foundation/Archiving.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/Logr.h"
#include "platform/PropertyList.h"

namespace kavrell {

namespace {

// The archiver's failure as the error value the exception carries.
ErrorValue archivingError(const KLException& failure, ArchivingErrorCode code) {
  // The description is the failure's reason, followed by its explanation if it has one: reason "x"
  // with explanation "y" gives "x: y".
  ErrorValue error;
  error.domain = kArchivingErrorDomain;
  error.code = code;
  std::string text = failure.reason();
  auto explanation = failure.details().find("Explanation");
  if (explanation != failure.details().end()) text += ": " + explanation->second.stringValue();
  error.userInfo[ErrorValue::kLocalizedDescriptionKey] = text;
  return error;
}

// The failure re-raised under the given name and reason, keeping its details.
[[noreturn]] void reraise(const KLException& failure, ArchivingErrorCode code, const char* reason) {
  ErrorValue error = archivingError(failure, code);
  KLException e = KLException::error(&error, KLException::Bug, reason);
  // Only keys the new exception lacks are copied, so the error value and anything else it was
  // created with win over the old details. The old reason is kept in the error value's
  // description.
  for (const auto& [key, value] : failure.details())
    if (!e.details().count(key)) e.details()[key] = value;
  throw e;
}

// Looks at the kind only, not at the contents: an array holding objects still counts, and so does
// a string with bytes that are not text. encoded() therefore makes its own, stricter checks.
bool isSerializable(const PlistValue& value) {
  switch (value.kind()) {
    case PlistValue::Kind::String:
    case PlistValue::Kind::Data:
    case PlistValue::Kind::Date:
    case PlistValue::Kind::Boolean:
    case PlistValue::Kind::Integer:
    case PlistValue::Kind::Unsigned:
    case PlistValue::Kind::Real:
    case PlistValue::Kind::Array:
    case PlistValue::Kind::Dictionary: return true;
    default: return false;
  }
}

PlistValue stringified(const PlistValue& value) {
  return isSerializable(value) ? value : PlistValue(value.description());
}

// Containers come first so that they stay readable structure in the property list and only their
// leaves are archived. Data falls through to the last line although a property list could hold it,
// since decoding could not tell raw bytes from an archive.
PlistValue encoded(const PlistValue& value) {
  if (auto array = value.array()) return arrayEncodingNonSerializableObjects(*array);
  if (auto dict = value.dictionary()) return dictionaryEncodingNonSerializableObjects(*dict);
  // A text that a property list cannot hold losslessly (raw file-name bytes) is archived.
  if (value.isString() && isPropertyListText(*value.string())) return value;
  if (value.isNumber() || value.date()) return value;
  return dataForRootObject(value);
}

// The archived object of a data value, or nothing when it does not unarchive.
std::optional<PlistValue> decoded(const PlistData& data, std::string* failure) {
  // An unarchiving failure becomes nullopt, leaving the caller to keep the original value.
  // Exceptions other than KLException pass through. The failure pointer may be null when the
  // reason is not wanted.
  try {
    return archivedObject(data);
  } catch (const KLException& e) {
    if (failure) *failure = e.description();
    return std::nullopt;
  }
}

const char* kDecodingOperation =
    "-[NSDictionary(SerializableDictionaryAdditions) dictionaryDecodingSerializableObjects]";

}  // namespace

PlistData dataForRootObject(const PlistValue& object, bool requiresSecureCoding) {
  try {
    return KeyedArchiver::archivedData(object, requiresSecureCoding);
  } catch (const KLException& e) {
    // reraise is declared noreturn, so no return value is needed after the catch.
    reraise(e, kArchivingEncodeError, "cannot encode object");
  }
}

// nullopt passes no class restriction. Nothing is caught here, so damaged bytes raise the
// unarchiver's own "Data" exception, unlike the class-restricted functions below, which turn it
// into "Bug".
PlistValue archivedObject(const PlistData& data) { return KeyedUnarchiver::unarchivedValue(data, std::nullopt); }

PlistValue archivedObjectOfClass(const PlistData& data, const std::string& className) {
  return archivedObjectOfClasses(data, {className});
}

PlistValue archivedObjectOfClasses(const PlistData& data, const std::set<std::string>& classNames) {
  try {
    return KeyedUnarchiver::unarchivedValue(data, classNames);
  } catch (const KLException& e) {
    reraise(e, kArchivingDecodeError, "invalid archive data");
  }
}

PlistDictionary dictionaryStringifyingNonSerializableObjects(const PlistDictionary& dict) {
  PlistDictionary result;
  for (const auto& [key, value] : dict) result[key] = stringified(value);
  return result;
}

PlistArray arrayStringifyingNonSerializableObjects(const PlistArray& array) {
  PlistArray result;
  result.reserve(array.size());
  for (const auto& value : array) result.push_back(stringified(value));
  return result;
}

// The keys are kept and each value goes through encoded(), which calls back here for nested
// dictionaries.
PlistDictionary dictionaryEncodingNonSerializableObjects(const PlistDictionary& dict) {
  PlistDictionary result;
  for (const auto& [key, value] : dict) result[key] = encoded(value);
  return result;
}

PlistArray arrayEncodingNonSerializableObjects(const PlistArray& array) {
  PlistArray result;
  result.reserve(array.size());
  for (const auto& value : array) result.push_back(encoded(value));
  return result;
}

PlistDictionary dictionaryDecodingSerializableObjects(const PlistDictionary& dict) {
  PlistDictionary result;
  for (const auto& [key, value] : dict) {
    // Containers are searched recursively and only data is tried as an archive; texts, numbers and
    // dates are copied as they are.
    if (auto array = value.array()) {
      result[key] = arrayDecodingSerializedObjects(*array);
    } else if (auto nested = value.dictionary()) {
      result[key] = dictionaryDecodingSerializableObjects(*nested);
    } else if (auto data = value.data()) {
      std::string failure;
      if (auto object = decoded(*data, &failure)) {
        // The object is stored as unarchived, without another pass over its contents, which
        // matches encoded() archiving each leaf once. Any data that unarchives is replaced, so the
        // input should come from the encoding counterpart.
        result[key] = std::move(*object);
      } else {
        Logr::logFormat(kLogDebug, nullptr, "%s unable to decode data object of length %lu for key '%s', reason=%s",
                        kDecodingOperation, static_cast<unsigned long>(data->size()), key.c_str(), failure.c_str());
        // Data that is not an archive keeps its bytes, so one foreign value does not fail the
        // whole dictionary.
        result[key] = value;
      }
    } else {
      result[key] = value;
    }
  }
  return result;
}

PlistArray arrayDecodingSerializedObjects(const PlistArray& array) {
  PlistArray result;
  result.reserve(array.size());
  for (const auto& value : array) {
    if (auto nested = value.array()) {
      result.push_back(arrayDecodingSerializedObjects(*nested));
    } else if (auto dict = value.dictionary()) {
      result.push_back(dictionaryDecodingSerializableObjects(*dict));
    } else if (auto data = value.data()) {
      // No reason is collected because nothing is logged for array elements. A failed element
      // keeps its value and its place, so length and order match the input.
      auto object = decoded(*data, nullptr);
      result.push_back(object ? std::move(*object) : value);
    } else {
      result.push_back(value);
    }
  }
  return result;
}

// nullopt means that the key is absent; a value of another class raises inside decodeObject before
// the conversion is tried. The date and data variants work the same way.
std::optional<std::string> decodeStringObjectForKey(KeyedUnarchiver& coder, const std::string& key) {
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kStringClass});
  if (auto text = value.string()) return *text;
  return std::nullopt;
}

std::optional<PlistDate> decodeDateObjectForKey(KeyedUnarchiver& coder, const std::string& key) {
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kDateClass});
  if (auto date = value.date()) return *date;
  return std::nullopt;
}

std::optional<PlistData> decodeDataObjectForKey(KeyedUnarchiver& coder, const std::string& key) {
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kDataClass});
  if (auto data = value.data()) return *data;
  return std::nullopt;
}

// Several classes may be allowed here, so the value is returned unconverted and the caller has to
// check its kind.
PlistValue decodeObjectForKey(KeyedUnarchiver& coder, const std::string& key,
                              std::initializer_list<std::string> allowingClasses) {
  return coder.decodeObject(key, KeyedUnarchiver::ClassSet(allowingClasses));
}

}  // namespace kavrell
