/*
 * Reads, compares and prints the variant behind PlistValue. The numeric accessors switch on the
 * kind, converting among the number kinds and answering the caller's fallback for others. Equality
 * builds on those reads, and both equality and description recurse through arrays and
 * dictionaries. Reals pass through two saturating helpers before becoming integers. Malformed
 * input is reported by a replaceable function that throws.
 */
#include "platform/PlistValue.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace kavrell {

namespace {

// Reals from outside (property lists) can hold any value: out-of-range ones saturate and
// NaN reads as 0 instead of converting with undefined behaviour.
int64_t saturatingInteger(double value) {
  if (std::isnan(value)) return 0;
  // The bound is 2^63 because INT64_MAX itself has no exact double. -2^63 does have one, so the
  // lower test is strict and that value converts normally.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value < -9223372036854775808.0) return INT64_MIN;
  return int64_t(value);
}

uint64_t saturatingUnsigned(double value) {
  // Goes through the signed conversion, so -2.9 truncates to -2 and reads as 2^64 - 2, the same as
  // the integer -2. NaN fails this comparison and is caught by the next line.
  if (value < 0) return uint64_t(saturatingInteger(value));  // as a negative integer would
  if (std::isnan(value)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(value);
}

}  // namespace

bool PlistValue::boolValue(bool fallback) const {
  if (!isNumber()) return fallback;
  if (auto b = std::get_if<bool>(&value_)) return *b;
  return realValue() != 0;
}

int64_t PlistValue::intValue(int64_t fallback) const {
  switch (kind()) {
    case Kind::Boolean: return std::get<bool>(value_) ? 1 : 0;
    case Kind::Integer: return std::get<int64_t>(value_);
    case Kind::Unsigned: return int64_t(std::get<uint64_t>(value_));
    case Kind::Real: return saturatingInteger(std::get<double>(value_));
    default: return fallback;
  }
}

uint64_t PlistValue::unsignedValue(uint64_t fallback) const {
  switch (kind()) {
    case Kind::Unsigned: return std::get<uint64_t>(value_);
    case Kind::Real: return saturatingUnsigned(std::get<double>(value_));
    // Booleans and integers go through the signed read, so -1 wraps to 2^64 - 1.
    default: return isNumber() ? uint64_t(intValue()) : fallback;
  }
}

double PlistValue::realValue(double fallback) const {
  switch (kind()) {
    case Kind::Boolean: return std::get<bool>(value_) ? 1 : 0;
    case Kind::Integer: return double(std::get<int64_t>(value_));
    case Kind::Unsigned: return double(std::get<uint64_t>(value_));
    case Kind::Real: return std::get<double>(value_);
    default: return fallback;
  }
}

std::string PlistValue::stringValue(const std::string& fallback) const {
  if (auto s = string()) return *s;
  return fallback;
}

// Lookups can be chained without checks, since a missing key or a non-dictionary yields a shared
// None value instead of failing. A found value is a reference into this dictionary and lasts no
// longer than its entry.
const PlistValue& PlistValue::operator[](const std::string& key) const {
  // Never destroyed: threads still at work while the process exits use it.
  static const PlistValue& none = *new PlistValue;
  if (auto d = dictionary()) {
    auto it = d->find(key);
    if (it != d->end()) return it->second;
  }
  return none;
}

namespace {

std::string describeDate(const PlistDate& date) {
  time_t t = std::chrono::system_clock::to_time_t(date);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buffer[40];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buffer;
}

std::string describeData(const PlistData& data) {
  std::string text = "{length = " + std::to_string(data.size()) + ", bytes = 0x";
  char hex[3];
  // At most 32 bytes are printed, while the length above is the full one: 40 bytes give length =
  // 40, 64 hex digits and an ellipsis.
  for (size_t i = 0; i < data.size() && i < 32; ++i) {
    snprintf(hex, sizeof hex, "%02x", data[i]);
    text += hex;
  }
  if (data.size() > 32) text += "...";
  return text + "}";
}

std::string describeReal(double v) {
  char buffer[32];
  // Seventeen significant digits let a double be read back exactly, at the price of 0.1 printing
  // as 0.10000000000000001.
  snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

}  // namespace

std::string PlistValue::description() const {
  switch (kind()) {
    case Kind::None: return "(null)";
    case Kind::Boolean: return std::get<bool>(value_) ? "1" : "0";
    case Kind::Integer: return std::to_string(std::get<int64_t>(value_));
    case Kind::Unsigned: return std::to_string(std::get<uint64_t>(value_));
    case Kind::Real: return describeReal(std::get<double>(value_));
    case Kind::String: return std::get<std::string>(value_);
    case Kind::Data: return describeData(std::get<PlistData>(value_));
    case Kind::Date: return describeDate(std::get<PlistDate>(value_));
    case Kind::Array: {
      std::string text = "(";
      const char* separator = "";
      for (const auto& item : std::get<PlistArray>(value_)) {
        text += separator + item.description();
        separator = ", ";
      }
      return text + ")";
    }
    case Kind::Dictionary: {
      std::string text = "{";
      const char* separator = "";
      // The map is ordered by key, so the text does not depend on insertion order.
      for (const auto& [key, item] : std::get<PlistDictionary>(value_)) {
        text += separator + key + " = " + item.description();
        separator = "; ";
      }
      return text + "}";
    }
    case Kind::Object: {
      const auto& object = std::get<PlistObjectRef>(value_);
      return object ? object->description() : "(null)";
    }
  }
  return {};
}

bool PlistValue::operator==(const PlistValue& other) const {
  if (isNumber() && other.isNumber()) {
    if (kind() == Kind::Real || other.kind() == Kind::Real) return realValue() == other.realValue();
    if (kind() == Kind::Unsigned && other.kind() == Kind::Unsigned) return unsignedValue() == other.unsignedValue();
    // The sign is checked before the cast; otherwise -1 would equal 2^64 - 1.
    if (kind() == Kind::Unsigned) return other.intValue() >= 0 && uint64_t(other.intValue()) == unsignedValue();
    if (other.kind() == Kind::Unsigned) return intValue() >= 0 && uint64_t(intValue()) == other.unsignedValue();
    return intValue() == other.intValue();
  }
  if (kind() != other.kind()) return false;
  if (kind() == Kind::Object) {
    const auto& a = std::get<PlistObjectRef>(value_);
    const auto& b = std::get<PlistObjectRef>(other.value_);
    // Two null references are equal and a null one differs from an object; isEqual is reached with
    // both present.
    if (!a || !b) return a == b;
    return a->isEqual(*b);
  }
  // Both sides hold the same kind here. Arrays and dictionaries compare item by item with this
  // same operator, so an array of 1 equals an array of 1.0.
  return value_ == other.value_;
}

// Weak: a program that links the foundation replaces it with the KLException form.
__attribute__((weak)) void raisePlistFailure(const std::string& name, const std::string& reason,
                                             PlistDictionary details) {
  throw PlistError(name, reason, std::move(details));
}

}  // namespace kavrell
