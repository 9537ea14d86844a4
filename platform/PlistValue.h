// PlistValue: the one variant value type of the system. Exception details,
// property lists, status dictionaries and preference values are all built from it;
// it is read and written as binary or XML property lists (PropertyList.h) and
// inside keyed archives (KeyedArchiver.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kavrell {

class PlistValue;
class KeyedArchiver;

using PlistArray = std::vector<PlistValue>;
using PlistDictionary = std::map<std::string, PlistValue>;
using PlistData = std::vector<uint8_t>;
using PlistDate = std::chrono::system_clock::time_point;

// An object of the system's own that can stand inside a value (an exception held
// as a "Cause" detail, an error value, a log line identifier...). It is keyed-archived
// by class name; decoders accept only the classes their caller allows.
class PlistObject {
 public:
  virtual ~PlistObject() = default;
  virtual std::string className() const = 0;
  virtual std::string description() const = 0;
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
  virtual bool isEqual(const PlistObject& other) const { return this == &other; }
};
using PlistObjectRef = std::shared_ptr<const PlistObject>;

class PlistValue {
 public:
  enum class Kind { None, Boolean, Integer, Unsigned, Real, String, Data, Date, Array, Dictionary, Object };

  PlistValue() = default;
  PlistValue(std::nullptr_t) {}
  PlistValue(bool v) : value_(v) {}
  PlistValue(int v) : value_(int64_t(v)) {}
  PlistValue(long v) : value_(int64_t(v)) {}
  PlistValue(long long v) : value_(int64_t(v)) {}
  PlistValue(unsigned v) : value_(uint64_t(v)) {}
  PlistValue(unsigned long v) : value_(uint64_t(v)) {}
  PlistValue(unsigned long long v) : value_(uint64_t(v)) {}
  PlistValue(double v) : value_(v) {}
  PlistValue(const char* v) : value_(std::string(v)) {}
  PlistValue(std::string v) : value_(std::move(v)) {}
  PlistValue(PlistData v) : value_(std::move(v)) {}
  PlistValue(PlistDate v) : value_(v) {}
  PlistValue(PlistArray v) : value_(std::move(v)) {}
  PlistValue(PlistDictionary v) : value_(std::move(v)) {}
  PlistValue(PlistObjectRef v) : value_(std::move(v)) {}

  Kind kind() const { return Kind(value_.index()); }
  bool isNone() const { return kind() == Kind::None; }
  bool isNumber() const { return kind() >= Kind::Boolean && kind() <= Kind::Real; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isDictionary() const { return kind() == Kind::Dictionary; }

  // Numeric reads convert between the number kinds (as a number object would);
  // a value of another kind answers the fallback.
  bool boolValue(bool fallback = false) const;
  int64_t intValue(int64_t fallback = 0) const;
  uint64_t unsignedValue(uint64_t fallback = 0) const;
  double realValue(double fallback = 0) const;

  // Typed access: nullptr when the value is of another kind.
  const std::string* string() const { return std::get_if<std::string>(&value_); }
  const PlistData* data() const { return std::get_if<PlistData>(&value_); }
  const PlistDate* date() const { return std::get_if<PlistDate>(&value_); }
  const PlistArray* array() const { return std::get_if<PlistArray>(&value_); }
  PlistArray* array() { return std::get_if<PlistArray>(&value_); }
  const PlistDictionary* dictionary() const { return std::get_if<PlistDictionary>(&value_); }
  PlistDictionary* dictionary() { return std::get_if<PlistDictionary>(&value_); }
  const PlistObjectRef* object() const { return std::get_if<PlistObjectRef>(&value_); }

  std::string stringValue(const std::string& fallback = {}) const;
  // The value of key in a dictionary value; None when absent or not a dictionary.
  const PlistValue& operator[](const std::string& key) const;

  // One-line text of the value, as a description method would give it.
  std::string description() const;

  // Numbers compare by value across kinds; objects by isEqual.
  bool operator==(const PlistValue& other) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, PlistData, PlistDate,
               PlistArray, PlistDictionary, PlistObjectRef>
      value_;
};

// The platform layer reports a malformed property list or archive through this
// routine: name ("Data", "Bug"), reason and details. Programs that carry the
// foundation get a KLException from it (foundation/KLException.cpp defines it);
// the platform layer alone throws a PlistError.
class PlistError : public std::exception {
 public:
  PlistError(std::string name, std::string reason, PlistDictionary details)
      : name_(std::move(name)), reason_(std::move(reason)), details_(std::move(details)) {}
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const PlistDictionary& details() const { return details_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  PlistDictionary details_;
};

[[noreturn]] void raisePlistFailure(const std::string& name, const std::string& reason,
                                    PlistDictionary details);

}  // namespace kavrell
