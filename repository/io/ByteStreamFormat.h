// ByteStreamFormat: the one definition of the byte-stream value coding shared by
// ByteStreamWriter and ByteStreamReader: the value codes, their limits and markers,
// and the size estimates that sizeEstimate implementations add up. All multi-byte
// integers of a byte stream are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/HumanReadableString.h"
#include "platform/PlistValue.h"

namespace kavrell {

class WritableContent;
// Named by both the reader and the writer of a byte stream.
class ByteStreamCoder;
class ValueRecipe;
template <class Owner>
class SaladRecipe;

// Value codes. Codes below 100 other than 1, 2, 4, 6 and 8 stand for that many bytes
// that the reader skips and the writer only advances over.
enum ByteStreamValueCode : unsigned {
  kValueEnd = 0,           // ends a value list
  kValueUInt8 = 1,
  kValueUInt16 = 2,
  kValueUInt32 = 4,
  kValueUInt48 = 6,        // u32 of bits 16-47, then u16 of bits 0-15
  kValueUInt64 = 8,
  kValueUTCDateTime = 101, // u16 high seconds, u32 low seconds, u16 fraction
  kValueDate = 102,        // as 101; eight 0xFF bytes for no date
  kValueString = 103,      // u16 n + n UTF-8 bytes, or 0xFFFD, u16 n, n UTF-16BE bytes
  kValueData = 104,        // u16 n + n bytes
  kValueObject = 105,      // u16 n + the object's own bytes
  kValueObjectArray = 106, // u16 count + count objects (code 105 each)
  kValueCString = 107,     // u16 n + n bytes, no terminator
  kValueStringAlt = 108,   // read and written as 103
};

inline constexpr unsigned kFirstObjectValueCode = 100;

// Length fields.
inline constexpr uint16_t kByteStreamNilLength = 0xFFFF;   // nil string, data, object, array, C string
inline constexpr uint16_t kByteStreamUTF16Marker = 0xFFFD; // a UTF-16 big-endian string follows
inline constexpr size_t kByteStreamMaxStringBytes = 8192;  // strings and C strings
inline constexpr size_t kByteStreamMaxDataBytes = 0xFFFE;
inline constexpr size_t kByteStreamMaxObjectBytes = 0xFFFE;
inline constexpr size_t kByteStreamMaxArrayCount = 0xFFFE;
inline constexpr size_t kByteStreamLengthBytes = 2;
inline constexpr size_t kUTCDateTimeBytes = 8;
inline constexpr uint8_t kNilDateByte = 0xFF;  // each of the eight bytes of a nil date

// Value salads: u16 total length, {id, values...}*, 0.
inline constexpr size_t kValueSaladOverhead = 3;
inline constexpr uint8_t kValueSaladEnd = 0;

// Size estimates (upper bounds of the bytes a value takes in the stream). The string
// and C-string estimates of a plain std::string / const char* are foundation's
// (HumanReadableString.h); this overload adds nil and measures the exact UTF-16 form
// of a text that is not well-formed UTF-8.
uint64_t StringValueSizeEstimate(const std::optional<std::string>& string);
uint64_t DataValueSizeEstimate(const std::optional<PlistData>& data);
uint64_t DataValueSizeEstimate(size_t length);
uint64_t StringArrayValueSizeEstimate(const std::optional<std::vector<std::string>>& strings);
// 2 + the sum over the elements of their sizeEstimate + 2.
uint64_t ObjectArrayValueSizeEstimate(const std::vector<const WritableContent*>& objects);

template <class T>
uint64_t ObjectArrayValueSizeEstimate(const std::optional<std::vector<std::shared_ptr<T>>>& objects) {
  std::vector<const WritableContent*> plain;
  if (objects) {
    plain.reserve(objects->size());
    for (const auto& object : *objects) plain.push_back(object.get());
  }
  return ObjectArrayValueSizeEstimate(plain);
}

// The UTF-16 big-endian form (code 103 after the marker 0xFFFD) of a text that is not
// well-formed UTF-8, and back. The forms round-trip every byte string: stray bytes
// travel as unpaired low surrogates 0xDC80-0xDCFF, other unpaired surrogates in their
// three-byte 8-bit form. textOfUTF16BigEndian gives nullopt for an odd byte count.
std::string utf16BigEndianOfText(const std::string& text);
std::optional<std::string> textOfUTF16BigEndian(const uint8_t* bytes, size_t length);

}  // namespace kavrell
