/*
 * Reads and writes typed values in property-list arrays and dictionaries, and formats, walks and
 * sorts such data. The typed getters share one lookup and turn what they find into the wanted
 * type, parsing texts leniently and answering zero or false for a missing key. An absent object is
 * stored as a none PlistValue, so its position or key remains, and the object getters turn it back
 * into a null pointer. Pointers handed out refer into the caller's container and last only as long
 * as the element does.
 */
#include "foundation/CollectionAdditions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/KLException.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

// Raises Bug with the index and the count as details. It does not return, so callers can use the
// index right after the check.
[[noreturn]] void indexBeyondBounds(size_t index, size_t count) {
  throw KLException(KLException::Bug, "index beyond bounds")
      .setDetail(PlistValue(uint64_t(index)), "index")
      .setDetail(PlistValue(uint64_t(count)), "count");
}

// The result points into the text and must not outlive it. The terminating zero is no white space,
// so a blank or empty text ends the loop there.
const char* skipSpace(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  return p;
}

// A text's numeric value: leading white space skipped, the longest number read, 0 when none.
double textDouble(const std::string& text) {
  const char* p = skipSpace(text);
  // from_chars reads a minus but refuses a plus, so the plus is stepped over here.
  if (*p == '+') ++p;
  // from_chars leaves the value alone when it finds no number, so this 0 becomes the answer. Text
  // after a number is ignored: "12.5 kg" gives 12.5.
  double value = 0;
  std::from_chars(p, text.c_str() + text.size(), value);
  return value;
}

// Reads the leading digits only: " 42abc" gives 42, "3.9" gives 3, and a text without digits gives
// 0. A number too large for 64 bits becomes the nearest limit.
int64_t textInteger(const std::string& text) {
  const char* p = skipSpace(text);
  const char* end = text.c_str() + text.size();
  // Noted before parsing, because an out-of-range result leaves the value at 0 and so says nothing
  // about which limit applies.
  bool negative = *p == '-';
  if (*p == '+') ++p;
  int64_t value = 0;
  auto [rest, error] = std::from_chars(p, end, value);
  if (error == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return value;
}

// True for a text beginning (after white space, a sign and zeros) with Y, y, T, t or 1-9.
bool textBool(const std::string& text) {
  const char* p = skipSpace(text);
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0') ++p;
  // With the zeros skipped, "007" is true by its 7, while "0", "no" and "0.5" are false; in the
  // last the point ends the scan.
  return *p == 'Y' || *p == 'y' || *p == 'T' || *p == 't' || (*p >= '1' && *p <= '9');
}

// Null means the key is absent. A stored none value still gives a pointer, so callers that treat
// the two alike must test for none themselves.
const PlistValue* valueFor(const PlistDictionary& dict, const std::string& key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

// Only texts get quotes, which tells "1" from 1. Nested collections get no brackets: an array
// holding 1 and the array 2, 3 reads 1,2,3, so the text is for display and cannot be parsed back.
std::string defaultFormat(const PlistValue& value) {
  if (value.isString()) return "\"" + *value.string() + "\"";
  if (value.isArray() || value.isDictionary()) return compactDescription(value);
  return value.description();
}

bool isCollection(const PlistValue& value) { return value.isArray() || value.isDictionary(); }

// Carries the caller's context and comparison through qsort_r, whose own callback takes the
// context as its last argument instead of its first.
struct ContextCompare {
  void* context;
  int (*compare)(void*, const void*, const void*);
};

int compareWithContext(const void* a, const void* b, void* adapter) {
  auto* c = static_cast<ContextCompare*>(adapter);
  return c->compare(c->context, a, b);
}

}  // namespace

// Arrays

PlistArray arrayWithNonNilObjects(std::initializer_list<PlistValue> objects) {
  PlistArray array;
  for (const auto& object : objects)
    if (!object.isNone()) array.push_back(object);
  return array;
}

// An index past the end raises, while a none element inside the bounds answers null.
const PlistValue* objectOrNilAtIndex(const PlistArray& array, size_t index) {
  if (index >= array.size()) indexBeyondBounds(index, array.size());
  return array[index].isNone() ? nullptr : &array[index];
}

const PlistValue* firstObjectOrNil(const PlistArray& array) {
  return array.empty() ? nullptr : objectOrNilAtIndex(array, 0);
}

const PlistValue* lastObjectOrNil(const PlistArray& array) {
  // The empty case must come first: size() - 1 would wrap to the largest size_t and raise.
  return array.empty() ? nullptr : objectOrNilAtIndex(array, array.size() - 1);
}

// Stricter than equality: elements that hold an object must share the very same one, and the
// others must agree in value and in kind.
bool isIdenticalToArray(const PlistArray& array, const PlistArray& other) {
  if (array.size() != other.size()) return false;
  for (size_t i = 0; i < array.size(); ++i) {
    auto a = array[i].object();
    auto b = other[i].object();
    // When only one side holds an object the arrays differ, so both pointers are tested before
    // either is used.
    if (a || b) {
      if (!a || !b || a->get() != b->get()) return false;
    } else if (!(array[i] == other[i]) || array[i].kind() != other[i].kind()) {
      return false;
    }
  }
  return true;
}

// Builds an array from the block's answers, leaving out none values, so the result can be shorter
// than the source. The index passed is the one in the source.
PlistArray translateArray(const PlistArray& array,
                          const std::function<PlistValue(const PlistValue&, size_t, bool& stop)>& block) {
  PlistArray result;
  bool stop = false;
  for (size_t i = 0; i < array.size() && !stop; ++i) {
    PlistValue value = block(array[i], i, stop);
    // stop is tested only after this line, so a value returned together with stop is still kept.
    if (!value.isNone()) result.push_back(std::move(value));
  }
  return result;
}

void addObjectOrNil(PlistArray& array, const PlistValue* object) {
  // The conditional makes a copy before the array grows, so object may point at an element of this
  // same array.
  array.push_back(object ? *object : PlistValue());
}

void insertObjectOrNil(PlistArray& array, const PlistValue* object, size_t index) {
  // An index equal to the size is allowed and appends; replacing needs an element that exists.
  if (index > array.size()) indexBeyondBounds(index, array.size());
  array.insert(array.begin() + ptrdiff_t(index), object ? *object : PlistValue());
}

void replaceObjectAtIndex(PlistArray& array, size_t index, const PlistValue* object) {
  if (index >= array.size()) indexBeyondBounds(index, array.size());
  array[index] = object ? *object : PlistValue();
}

// Dictionaries

bool containsKey(const PlistDictionary& dict, const std::string& key) { return dict.count(key) != 0; }

// Texts go through textBool rather than the value's own conversion, so "NO" and "0" are false and
// "yes" is true.
bool boolForKey(const PlistDictionary& dict, const std::string& key) {
  auto value = valueFor(dict, key);
  if (!value) return false;
  if (value->isString()) return textBool(*value->string());
  return value->boolValue();
}

int64_t integerForKey(const PlistDictionary& dict, const std::string& key) {
  auto value = valueFor(dict, key);
  if (!value) return 0;
  if (value->isString()) return textInteger(*value->string());
  if (value->kind() == PlistValue::Kind::Real) {
    // Out-of-range conversions are undefined: saturate instead.
    double d = value->realValue();
    // NaN fails both comparisons below, so it has to be caught first.
    if (std::isnan(d)) return 0;
    // The constant is 2^63, one more than the largest int64_t, which a double cannot hold exactly.
    // The comparison therefore includes equality.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  }
  return value->intValue();
}

// Texts have no unsigned value: they answer 0 here.
uint64_t unsignedIntegerForKey(const PlistDictionary& dict, const std::string& key) {
  auto value = valueFor(dict, key);
  if (!value || !value->isNumber()) return 0;
  if (value->kind() == PlistValue::Kind::Real) {
    double d = value->realValue();
    // Written as a negation so that NaN comes in here too and gives 0. A negative real goes
    // through the signed conversion and wraps: -1.0 becomes 18446744073709551615.
    if (!(d > 0)) return d < 0 ? uint64_t(integerForKey(dict, key)) : 0;
    // The constant is 2^64, the first double above the unsigned range.
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
  }
  return value->unsignedValue();
}

double doubleForKey(const PlistDictionary& dict, const std::string& key) {
  auto value = valueFor(dict, key);
  if (!value) return 0;
  if (value->isString()) return textDouble(*value->string());
  return value->realValue();
}

float floatForKey(const PlistDictionary& dict, const std::string& key) { return float(doubleForKey(dict, key)); }

double intervalSinceReferenceDate(const PlistDate& date) {
  return referenceIntervalOfDate(date);
}

std::optional<PlistDate> dateFromIntervalForKey(const PlistDictionary& dict, const std::string& key) {
  double interval = doubleForKey(dict, key);
  // 0 stands for no date, matching what setDateAsInterval stores. A missing key and a text without
  // a number give 0 as well and end here.
  if (interval == 0) return std::nullopt;
  return dateFromReferenceInterval(interval);
}

const std::string* stringForKey(const PlistDictionary& dict, const std::string& key) {
  auto value = valueFor(dict, key);
  return value ? value->string() : nullptr;
}

// Answers null both for a missing key and for a stored none; containsKey tells the two apart.
const PlistValue* objectOrNilForKey(const PlistDictionary& dict, const std::string& key) {
  auto value = valueFor(dict, key);
  return value && !value->isNone() ? value : nullptr;
}

void setBool(PlistDictionary& dict, bool value, const std::string& key) { dict[key] = value; }
void setInteger(PlistDictionary& dict, int64_t value, const std::string& key) { dict[key] = value; }
void setUnsignedInteger(PlistDictionary& dict, uint64_t value, const std::string& key) { dict[key] = value; }
void setDouble(PlistDictionary& dict, double value, const std::string& key) { dict[key] = value; }

void setDateAsInterval(PlistDictionary& dict, const std::optional<PlistDate>& date, const std::string& key) {
  dict[key] = date ? intervalSinceReferenceDate(*date) : 0.0;
}

// A null object does not remove the key: the entry stays with a none value, and containsKey still
// answers true for it.
void setObjectOrNil(PlistDictionary& dict, const PlistValue* object, const std::string& key) {
  dict[key] = object ? *object : PlistValue();
}

// Compact descriptions

std::string compactDescription(const PlistValue& value) {
  if (auto array = value.array()) return compactDescription(*array);
  if (auto dict = value.dictionary()) return compactDescription(*dict);
  return value.description();
}

std::string compactDescription(const PlistArray& array, const CompactFormatter& formatter) {
  std::string text;
  const char* separator = "";
  for (const auto& element : array) {
    // An empty formatter selects the default one. The separator is empty for the first element, so
    // no comma leads or trails.
    text += separator + (formatter ? formatter(element) : defaultFormat(element));
    separator = ",";
  }
  return text;
}

std::string compactDescription(const PlistDictionary& dict, const CompactFormatter& keyFormatter,
                               const CompactFormatter& valueFormatter) {
  std::string text;
  const char* separator = "";
  for (const auto& [key, value] : dict) {
    // Without a formatter keys appear bare while text values are quoted, as in name:"x",size:3.
    // Pairs follow the dictionary's own order.
    std::string keyText = keyFormatter ? keyFormatter(PlistValue(key)) : key;
    text += separator + keyText + ":" + (valueFormatter ? valueFormatter(value) : defaultFormat(value));
    separator = ",";
  }
  return text;
}

// Recursive enumeration

void enumerateRecursiveCollectionValues(const PlistValue& collection,
                                        const std::function<void(const PlistValue&)>& block) {
  // The block sees a collection before its contents. The outermost one is never passed itself, and
  // a value that is no collection yields no calls.
  auto visit = [&](const PlistValue& value) {
    block(value);
    if (isCollection(value)) enumerateRecursiveCollectionValues(value, block);
  };
  if (auto array = collection.array())
    for (const auto& element : *array) visit(element);
  if (auto dict = collection.dictionary())
    for (const auto& [key, value] : *dict) visit(value);
}

void enumerateRecursiveCollectionObjects(const PlistValue& collection,
                                         const std::function<void(const PlistValue&)>& block) {
  // Differs from the walk above by also passing keys: for a dictionary with key a and an array
  // holding 1, the block gets "a", the array, then 1.
  auto visit = [&](const PlistValue& value) {
    block(value);
    if (isCollection(value)) enumerateRecursiveCollectionObjects(value, block);
  };
  if (auto array = collection.array())
    for (const auto& element : *array) visit(element);
  if (auto dict = collection.dictionary())
    for (const auto& [key, value] : *dict) {
      // The key is wrapped in a temporary that ends with this call, so the block must copy it to
      // keep it.
      visit(PlistValue(key));
      visit(value);
    }
}

// Sorting: Linux has no parallel system sort; qsort is always present.

void PreferredSort(void* base, size_t count, size_t elementSize, int (*compare)(const void*, const void*)) {
  // With fewer than two elements nothing is called, so base may then be null. qsort does not
  // promise to keep the order of equal elements.
  if (count > 1) qsort(base, count, elementSize, compare);
}

void PreferredSortWithContext(void* base, size_t count, size_t elementSize, void* context,
                              int (*compare)(void*, const void*, const void*)) {
  // The adapter can live on the stack because qsort_r is done with it when it returns.
  ContextCompare adapter{context, compare};
  if (count > 1) qsort_r(base, count, elementSize, compareWithContext, &adapter);
}

}  // namespace kavrell
