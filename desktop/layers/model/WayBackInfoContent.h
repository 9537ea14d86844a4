// WayBackInfoContent: what the rewind spiral's info popover shows for the layer the
// pointer rests on: each of up to three items (name, kind, size, modification date and a
// 48-point icon), or, for more, one summary line ("%lu items", the summed size, the
// latest modification) with up to three 32-point icons. A plain value made from the
// items' values; the view draws it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

struct WayBackInfoContent {
  static constexpr size_t kSlots = 3;
  static constexpr double kItemIconDimension = 48;
  static constexpr double kSummaryIconDimension = 32;

  struct Item {
    std::string name;
    std::string kind;
    // -1: unknown.
    int64_t size = -1;
    std::optional<PlistDate> modified;
    int32_t iconPackageNumber = 0;
  };
  struct Line {
    std::string name;
    std::string kind;
    std::optional<int64_t> size;
    std::optional<PlistDate> modified;
  };

  // One line per item, or the one summary line.
  std::vector<Line> lines;
  // Slot k (0-2) shows the icon of item icons[k]; none leaves it empty.
  std::array<std::optional<size_t>, kSlots> icons{};
  double iconDimension = kItemIconDimension;
  bool summary = false;

  // None for no items.
  static std::optional<WayBackInfoContent> make(const std::vector<Item>& items);
};

}  // namespace kavrell
