// The common header of every component file of an archive package (the data file and
// the index files): one data envelope at position 0 whose content is a value list of
// big-endian integers, written without segment coding. Subclasses of the component-file
// controller append their own fields behind the base fields, in the same coding.
//
// Packed build versions: major in bits 16 and up, minor in bits 12-15, patch in bits
// 8-11, build in bits 0-7.
#pragma once

#include <cstdint>
#include <string>

namespace kavrell {

// The program's own version (3.0.7 build 7): written as the last client version, and
// the highest earliest-read or earliest-change version this program accepts.
constexpr uint32_t kComponentFileClientVersion = 198407;
// The floor (3.0.0 build 100): the lowest earliest read and change version ever written.
constexpr uint32_t kComponentFileVersionFloor = 196708;
// The lowest format version ever written, and a new file's in the base controller.
constexpr uint16_t kComponentFileMinimumFormatVersion = 2;

// Most content bytes a header envelope may hold.
constexpr uint64_t kComponentHeaderMaxContentLength = 512;

// Offsets of the base fields within the header envelope's content.
constexpr uint64_t kComponentHeaderRecordedLengthOffset = 0;     // u64
constexpr uint64_t kComponentHeaderContentPositionOffset = 8;    // u64
constexpr uint64_t kComponentHeaderSequenceOffset = 16;          // u16
constexpr uint64_t kComponentHeaderFormatVersionOffset = 18;     // u16
constexpr uint64_t kComponentHeaderLastClientOffset = 20;        // u32
constexpr uint64_t kComponentHeaderEarliestReadOffset = 24;      // u32
constexpr uint64_t kComponentHeaderEarliestChangeOffset = 28;    // u32
constexpr uint64_t kComponentHeaderBaseLength = 32;

// Sequence numbers: 0 marks a file being changed in place (or never committed); a
// commit always yields at least this.
constexpr uint16_t kFirstValidSequence = 4;

// "3.0.7 (7)": the three numbers joined by points, the build in parentheses when not 0.
inline std::string ReadableBuildVersion(uint32_t packed) {
  std::string text = std::to_string(packed >> 16) + "." + std::to_string((packed >> 12) & 0xF) + "." +
                     std::to_string((packed >> 8) & 0xF);
  if ((packed & 0xFF) != 0) text += " (" + std::to_string(packed & 0xFF) + ")";
  return text;
}

}  // namespace kavrell
