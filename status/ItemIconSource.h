// ItemIconSource: where an item status finds the icon data of an icon package number
// (the open archive's icon cache). Also the one definition of the generic icon numbers,
// which name system icons and have no stored package.
//
// Threads: any thread may call iconData.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kavrell {

// The eight generic icon numbers: -255 to -248 as signed 32-bit values.
inline constexpr uint32_t kFirstGenericIconNumber = 0xFFFFFF01;
inline constexpr uint32_t kLastGenericIconNumber = 0xFFFFFF08;

constexpr bool IsGenericIconNumber(uint32_t number) {
  return number >= kFirstGenericIconNumber && number <= kLastGenericIconNumber;
}

class ItemIconSource {
 public:
  virtual ~ItemIconSource() = default;
  // The icon's data at the first icon size, or null when the icon has none.
  virtual std::shared_ptr<const std::vector<uint8_t>> iconData(uint32_t packageNumber) = 0;
};

}  // namespace kavrell
