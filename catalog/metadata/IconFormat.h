// IconFormat: the icon sizes, the generic icon numbers and the layout of an icon data
// record, shared by everything that writes or reads icons.
//
// Icon data of one size: pixels x pixels x 4 bytes, rows top to bottom, 8 bits per
// component in the order red, green, blue, alpha, alpha premultiplied. Its length
// alone tells its size.
//
// Icon data record: an ordinary data record whose bytes are one entry per stored size,
// in increasing size order: a big-endian u16 size code (size index + 1, 1 to 4), then
// that size's icon data.
//
// Package numbers 0xFFFFFF01-0xFFFFFF08 name generic (system) icons and are never
// stored; 0 means no icon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "status/ItemIconSource.h"

namespace kavrell {

// Four icon sizes, indexed 0-3.
inline constexpr unsigned kIconSizeCount = 4;
inline constexpr unsigned kIconPixels[kIconSizeCount] = {16, 32, 64, 128};
inline constexpr size_t kIconDataLength[kIconSizeCount] = {1024, 4096, 16384, 65536};
// Bytes of the size code in front of each entry of an icon data record.
inline constexpr size_t kIconSizeCodeLength = 2;

// The size index of icon data of this length, or none.
constexpr std::optional<unsigned> IconSizeIndexForDataLength(size_t length) {
  for (unsigned index = 0; index < kIconSizeCount; ++index)
    if (kIconDataLength[index] == length) return index;
  return std::nullopt;
}

// Four-character system icon types.
constexpr uint32_t FourCharCode(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}
inline constexpr uint32_t kGenericFolderIconType = FourCharCode("fldr");
inline constexpr uint32_t kGenericDocumentIconType = FourCharCode("docu");
inline constexpr uint32_t kComputerIconType = FourCharCode("root");
inline constexpr uint32_t kGenericHardDiskIconType = FourCharCode("hdsk");
inline constexpr uint32_t kUnknownFSObjectIconType = FourCharCode("unfs");

// Generic icon numbers (the range and IsGenericIconNumber come from ItemIconSource.h).
inline constexpr unsigned kGenericIconCount = 8;
inline constexpr uint32_t kGenericFolderIconNumber = 0xFFFFFF01;
inline constexpr uint32_t kGenericDocumentIconNumber = 0xFFFFFF02;
inline constexpr uint32_t kComputerIconNumber = 0xFFFFFF03;
inline constexpr uint32_t kGenericHardDiskIconNumber = 0xFFFFFF04;
inline constexpr uint32_t kUnknownFSObjectIconNumber = 0xFFFFFF05;
// The generic numbers item records accept (0xFFFFFF01-0xFFFFFF05).
inline constexpr uint32_t kLastItemGenericIconNumber = 0xFFFFFF05;

// The system icon type of each generic number, in number order.
inline constexpr uint32_t kGenericIconTypes[kGenericIconCount] = {
    kGenericFolderIconType,   kGenericDocumentIconType, kComputerIconType,         kGenericHardDiskIconType,
    kUnknownFSObjectIconType, kGenericFolderIconType,   kGenericDocumentIconType, kGenericHardDiskIconType};

// The system icon type of a generic number, or 0 for any other number.
constexpr uint32_t GenericIconTypeForNumber(uint32_t number) {
  return IsGenericIconNumber(number) ? kGenericIconTypes[number - kFirstGenericIconNumber] : 0;
}

// The readable form of a type: its four characters with the punctuation at either end
// trimmed ("fldr"); "/" and bytes outside printable ASCII are written as \xHH, so the
// form is safe inside a file name.
std::string IconTypeName(uint32_t type);

}  // namespace kavrell
