// Value salads: groups of optional numbered values of one object, so that readers skip
// values they do not know and writers leave out values that are zero.
//
//   u16 total length (from this field through the final 0), {id, values...}*, 0
//
// A recipe lists the ingredients of one class: entries {ingredient id 1-255, value
// code, the member the value belongs to, and for codes 105/106 the value class}.
// Entries that share an id form one ingredient and stand next to each other. Members
// are named by pointer to member (saladValue, saladObject, saladObjectArray) or, for
// a plain record, by offset (saladField). Recipes are immutable and may be shared by
// every thread; the set of unknown ingredients already logged is process-wide.
//
// Storage of a member by code: 1 uint8_t, 2 uint16_t, 4 uint32_t, 6 and 8 uint64_t,
// 101 UTCDateTime, 102 std::optional<PlistDate>, 103/108 and 107
// std::optional<std::string>, 104 std::optional<PlistData>, 105 std::shared_ptr<M>,
// 106 std::optional<std::vector<std::shared_ptr<M>>>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

// Typed operations on one member's storage.
struct SaladValueOps {
  bool (*isZero)(const void* member);
  void (*write)(ByteStreamWriter& writer, const void* member);
  void (*read)(ByteStreamReader& reader, void* member);
  uint64_t (*estimate)(const void* member);
};

struct SaladEntry {
  uint8_t ingredient = 0;
  unsigned code = 0;
  void* (*locate)(void* object) = nullptr;  // by member; else by offset
  size_t offset = 0;
  const SaladValueOps* ops = nullptr;

  void* member(void* object) const { return locate ? locate(object) : static_cast<uint8_t*>(object) + offset; }
  const void* member(const void* object) const { return member(const_cast<void*>(object)); }
};

class ValueRecipe {
 public:
  // Entries with id 0, or an id whose entries are not next to each other, raise "Bug".
  ValueRecipe(std::string name, std::vector<SaladEntry> entries);
  virtual ~ValueRecipe() = default;
  const std::string& name() const { return name_; }
  const std::vector<SaladEntry>& entries() const { return entries_; }
  bool knowsIngredient(uint8_t id) const;

 private:
  std::string name_;
  std::vector<SaladEntry> entries_;
};

// A recipe for objects of class Owner.
template <class Owner>
class SaladRecipe : public ValueRecipe {
 public:
  using ValueRecipe::ValueRecipe;
};

namespace salad_detail {

template <unsigned Code>
struct Storage;
template <> struct Storage<kValueUInt8> { using type = uint8_t; };
template <> struct Storage<kValueUInt16> { using type = uint16_t; };
template <> struct Storage<kValueUInt32> { using type = uint32_t; };
template <> struct Storage<kValueUInt48> { using type = uint64_t; };
template <> struct Storage<kValueUInt64> { using type = uint64_t; };
template <> struct Storage<kValueUTCDateTime> { using type = UTCDateTime; };
template <> struct Storage<kValueDate> { using type = std::optional<PlistDate>; };
template <> struct Storage<kValueString> { using type = std::optional<std::string>; };
template <> struct Storage<kValueStringAlt> { using type = std::optional<std::string>; };
template <> struct Storage<kValueData> { using type = std::optional<PlistData>; };
template <> struct Storage<kValueCString> { using type = std::optional<std::string>; };

template <class M>
struct MemberTraits;
template <class O, class V>
struct MemberTraits<V O::*> {
  using Owner = O;
  using Value = V;
};

template <auto Member>
void* locate(void* object) {
  using Traits = MemberTraits<decltype(Member)>;
  return &(static_cast<typename Traits::Owner*>(object)->*Member);
}

// Operations of the plain codes (everything but objects and arrays).
template <unsigned Code>
struct CodeOps {
  using T = typename Storage<Code>::type;
  static const T& value(const void* member) { return *static_cast<const T*>(member); }
  static T& value(void* member) { return *static_cast<T*>(member); }

  static bool isZero(const void* member) {
    if constexpr (std::is_integral_v<T>) {
      return value(member) == 0;
    } else if constexpr (std::is_same_v<T, UTCDateTime>) {
      return value(member).isZero();
    } else {
      return !value(member).has_value();
    }
  }
  static void write(ByteStreamWriter& writer, const void* member) {
    const T& v = value(member);
    if constexpr (Code == kValueUInt8) writer.writeUInt8(v);
    else if constexpr (Code == kValueUInt16) writer.writeUInt16(v);
    else if constexpr (Code == kValueUInt32) writer.writeUInt32(v);
    else if constexpr (Code == kValueUInt48) writer.writeUInt48(v);
    else if constexpr (Code == kValueUInt64) writer.writeUInt64(v);
    else if constexpr (Code == kValueUTCDateTime) writer.writeUTCDateTime(v);
    else if constexpr (Code == kValueDate) writer.writeDate(v);
    else if constexpr (Code == kValueData) writer.writeData(v);
    else if constexpr (Code == kValueCString) writer.writeCString(v);
    else writer.writeString(v);
  }
  static void read(ByteStreamReader& reader, void* member) {
    T& v = value(member);
    if constexpr (Code == kValueUInt8) v = reader.readUInt8();
    else if constexpr (Code == kValueUInt16) v = reader.readUInt16();
    else if constexpr (Code == kValueUInt32) v = reader.readUInt32();
    else if constexpr (Code == kValueUInt48) v = reader.readUInt48();
    else if constexpr (Code == kValueUInt64) v = reader.readUInt64();
    else if constexpr (Code == kValueUTCDateTime) v = reader.readUTCDateTime();
    else if constexpr (Code == kValueDate) v = reader.readDate();
    else if constexpr (Code == kValueData) v = reader.readData();
    else if constexpr (Code == kValueCString) v = reader.readCString();
    else v = reader.readString();
  }
  static uint64_t estimate(const void* member) {
    if constexpr (std::is_integral_v<T>) {
      return Code;
    } else if constexpr (Code == kValueUTCDateTime || Code == kValueDate) {
      return kUTCDateTimeBytes;
    } else if constexpr (Code == kValueData) {
      return DataValueSizeEstimate(value(member));
    } else if constexpr (Code == kValueCString) {
      return value(member) ? value(member)->size() + 2 : 2;
    } else {
      return StringValueSizeEstimate(value(member));
    }
  }
  static constexpr SaladValueOps ops{&isZero, &write, &read, &estimate};
};

// Code 105: a std::shared_ptr<M> member read as ValueClass.
template <class M, class ValueClass>
struct ObjectOps {
  using T = std::shared_ptr<M>;
  static bool isZero(const void* member) { return !*static_cast<const T*>(member); }
  static void write(ByteStreamWriter& writer, const void* member) {
    writer.writeObject(static_cast<const T*>(member)->get());
  }
  static void read(ByteStreamReader& reader, void* member) {
    *static_cast<T*>(member) = reader.readObjectOfReadableClass<ValueClass>();
  }
  static uint64_t estimate(const void* member) {
    const T& object = *static_cast<const T*>(member);
    return object ? object->sizeEstimate() + 2 : 2;
  }
  static constexpr SaladValueOps ops{&isZero, &write, &read, &estimate};
};

// Code 106: a std::optional<std::vector<std::shared_ptr<M>>> member read as ElementClass.
template <class M, class ElementClass>
struct ArrayOps {
  using T = std::optional<std::vector<std::shared_ptr<M>>>;
  static bool isZero(const void* member) { return !static_cast<const T*>(member)->has_value(); }
  static void write(ByteStreamWriter& writer, const void* member) { writer.writeObjectArray(*static_cast<const T*>(member)); }
  static void read(ByteStreamReader& reader, void* member) {
    auto elements = reader.readObjectArrayOfClass<ElementClass>();
    T& value = *static_cast<T*>(member);
    if (!elements) {
      value.reset();
      return;
    }
    value.emplace(elements->begin(), elements->end());
  }
  static uint64_t estimate(const void* member) { return ObjectArrayValueSizeEstimate(*static_cast<const T*>(member)); }
  static constexpr SaladValueOps ops{&isZero, &write, &read, &estimate};
};

}  // namespace salad_detail

// A member of a plain code: saladValue<kValueUInt32, &Slice::sessionNumber_>(1).
template <unsigned Code, auto Member>
SaladEntry saladValue(uint8_t ingredient) {
  using Value = typename salad_detail::MemberTraits<decltype(Member)>::Value;
  static_assert(std::is_same_v<Value, typename salad_detail::Storage<Code>::type>,
                "the member's type does not match the value code");
  return SaladEntry{ingredient, Code, &salad_detail::locate<Member>, 0, &salad_detail::CodeOps<Code>::ops};
}

// A field of a plain record at an offset: saladField<kValueUInt16>(1, offsetof(Counters, a)).
template <unsigned Code>
SaladEntry saladField(uint8_t ingredient, size_t offset) {
  return SaladEntry{ingredient, Code, nullptr, offset, &salad_detail::CodeOps<Code>::ops};
}

// A std::shared_ptr<M> member (code 105), read as ValueClass (M itself by default).
template <auto Member, class ValueClass = void>
SaladEntry saladObject(uint8_t ingredient) {
  using Pointer = typename salad_detail::MemberTraits<decltype(Member)>::Value;
  using M = typename Pointer::element_type;
  using Read = std::conditional_t<std::is_void_v<ValueClass>, M, ValueClass>;
  return SaladEntry{ingredient, kValueObject, &salad_detail::locate<Member>, 0,
                    &salad_detail::ObjectOps<M, Read>::ops};
}

// A std::optional<std::vector<std::shared_ptr<M>>> member (code 106).
template <auto Member, class ElementClass = void>
SaladEntry saladObjectArray(uint8_t ingredient) {
  using Array = typename salad_detail::MemberTraits<decltype(Member)>::Value;
  using M = typename Array::value_type::value_type::element_type;
  using Read = std::conditional_t<std::is_void_v<ElementClass>, M, ElementClass>;
  return SaladEntry{ingredient, kValueObjectArray, &salad_detail::locate<Member>, 0,
                    &salad_detail::ArrayOps<M, Read>::ops};
}

}  // namespace kavrell
