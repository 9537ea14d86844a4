// CollectionAdditions: conveniences over the system's value collections (PlistArray,
// PlistDictionary, sorted index sets): nil-tolerant access and storage (a missing
// value is stored as None, the null value, and read back as nullptr), typed getters
// and setters, identity comparison and mapping of arrays, recursive enumeration of
// nested collections, the compact one-line descriptions of log lines and exception
// details, and the sort the system prefers. Free functions; they hold no state and are
// as thread-safe as the collections passed to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

// Formats one element (or key) for a compact description.
using CompactFormatter = std::function<std::string(const PlistValue&)>;

// Arrays.
PlistArray arrayWithNonNilObjects(std::initializer_list<PlistValue> objects);
// The element, nullptr when it is None; an index out of range raises "Bug" "index beyond bounds".
const PlistValue* objectOrNilAtIndex(const PlistArray& array, size_t index);
const PlistValue* firstObjectOrNil(const PlistArray& array);
const PlistValue* lastObjectOrNil(const PlistArray& array);
// Same count and, position by position, the same objects (objects by identity, other values by value).
bool isIdenticalToArray(const PlistArray& array, const PlistArray& other);
// The block's results in order, None results left out; the block may set stop to end early.
PlistArray translateArray(const PlistArray& array,
                          const std::function<PlistValue(const PlistValue&, size_t, bool& stop)>& block);
void addObjectOrNil(PlistArray& array, const PlistValue* object);
void insertObjectOrNil(PlistArray& array, const PlistValue* object, size_t index);
void replaceObjectAtIndex(PlistArray& array, size_t index, const PlistValue* object);

// Dictionaries.
bool containsKey(const PlistDictionary& dict, const std::string& key);
// The value's number (texts are read as numbers, as a text's numeric value), else false or 0.
bool boolForKey(const PlistDictionary& dict, const std::string& key);
int64_t integerForKey(const PlistDictionary& dict, const std::string& key);
uint64_t unsignedIntegerForKey(const PlistDictionary& dict, const std::string& key);
float floatForKey(const PlistDictionary& dict, const std::string& key);
double doubleForKey(const PlistDictionary& dict, const std::string& key);
// The date doubleForKey seconds after the reference date (2001-01-01 UTC); nothing for 0,
// and for an interval no date can stand for (NaN, infinite, beyond the clock's range).
std::optional<PlistDate> dateFromIntervalForKey(const PlistDictionary& dict, const std::string& key);
const std::string* stringForKey(const PlistDictionary& dict, const std::string& key);
const PlistValue* objectOrNilForKey(const PlistDictionary& dict, const std::string& key);
void setBool(PlistDictionary& dict, bool value, const std::string& key);
void setInteger(PlistDictionary& dict, int64_t value, const std::string& key);
void setUnsignedInteger(PlistDictionary& dict, uint64_t value, const std::string& key);
void setDouble(PlistDictionary& dict, double value, const std::string& key);
// Seconds since the reference date; no date stores 0.
void setDateAsInterval(PlistDictionary& dict, const std::optional<PlistDate>& date, const std::string& key);
void setObjectOrNil(PlistDictionary& dict, const PlistValue* object, const std::string& key);

// Seconds between a date and the reference date, and back.
double intervalSinceReferenceDate(const PlistDate& date);

// Compact descriptions: elements joined by "," without spaces or brackets; dictionary
// entries as key ":" value. Default formatter: a text in double quotes, an array or
// dictionary by its compact description, anything else by its description; the default
// key formatter is the key itself.
std::string compactDescription(const PlistValue& value);
std::string compactDescription(const PlistArray& array, const CompactFormatter& formatter = nullptr);
std::string compactDescription(const PlistDictionary& dict, const CompactFormatter& keyFormatter = nullptr,
                               const CompactFormatter& valueFormatter = nullptr);

// "{ 1-3, 5, 9-10 }" for a sorted set of indexes; "{ }" when empty. Any ordered
// container of integers (std::set<uint32_t>, a sorted vector...) will do.
template <typename SortedIndexes>
std::string compactIndexDescription(const SortedIndexes& indexes) {
  std::string text = "{";
  const char* separator = " ";
  auto it = indexes.begin();
  while (it != indexes.end()) {
    long long first = static_cast<long long>(*it);
    long long last = first;
    for (++it; it != indexes.end() && static_cast<long long>(*it) == last + 1; ++it) last = *it;
    text += separator + (first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last));
    separator = ", ";
  }
  return text + " }";
}

// Recursive enumeration: the block for each element (array) or value (dictionary), and
// after it, when that is itself an array or dictionary, its own contents the same way.
// The object form also calls the block for each dictionary key, before its value.
void enumerateRecursiveCollectionValues(const PlistValue& collection,
                                        const std::function<void(const PlistValue&)>& block);
void enumerateRecursiveCollectionObjects(const PlistValue& collection,
                                         const std::function<void(const PlistValue&)>& block);

// The system's preferred sort (qsort here: there is no parallel system sort), and the
// form whose comparison function takes a context first.
void PreferredSort(void* base, size_t count, size_t elementSize, int (*compare)(const void*, const void*));
void PreferredSortWithContext(void* base, size_t count, size_t elementSize, void* context,
                              int (*compare)(void*, const void*, const void*));

}  // namespace kavrell
