/*
 * Checks both forms that make can answer: a line for each item, and the summary with its total,
 * latest date and icon choice. The summary cases are tables run through one loop, so a new case is
 * a new row.
 */
#include "desktop/layers/model/WayBackInfoContent.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kavrell {
namespace {

using Item = WayBackInfoContent::Item;
using Slots = std::array<std::optional<size_t>, WayBackInfoContent::kSlots>;

// Only the distance between two days matters; the base of 8000 just keeps them all well after the
// clock's epoch.
PlistDate day(int d) { return PlistDate{} + std::chrono::hours(24 * (8000 + d)); }

TEST(WayBackInfoContent, UpToThreeItemsShowEachWithUnknownSizesLeftOut) {
  EXPECT_FALSE(WayBackInfoContent::make({}).has_value());
  const auto content = WayBackInfoContent::make({{"a.txt", "Text", 12, day(1), 5}, {"b", "Folder", -1, {}, 6}});
  ASSERT_TRUE(content.has_value());
  EXPECT_FALSE(content->summary);
  EXPECT_EQ(content->iconDimension, WayBackInfoContent::kItemIconDimension);
  ASSERT_EQ(content->lines.size(), 2u);
  EXPECT_EQ(content->lines[0].name, "a.txt");
  EXPECT_EQ(content->lines[0].size, 12);
  EXPECT_EQ(content->lines[1].kind, "Folder");
  EXPECT_EQ(content->lines[1].size, std::nullopt);
  // With two items the third slot stays empty; here slots fill from the first, unlike in the
  // summary.
  EXPECT_EQ(content->icons, (Slots{0, 1, std::nullopt}));
}

TEST(WayBackInfoContent, MoreItemsAreSummedWithTheLatestDate) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::optional<int64_t> size;
    std::optional<PlistDate> modified;
  };
  // In the first row the latest date is on the second item and one item has none, so taking the
  // first or last date would fail. The second row has a single unknown size, which must void the
  // total.
  const std::vector<Case> cases = {
      {"sizes known", {{"a", "", 1, day(3), 0}, {"b", "", 2, day(9), 0}, {"c", "", 3, {}, 0}, {"d", "", 4, day(1), 0}},
       10, day(9)},
      {"one size unknown", {{"a", "", 1, {}, 0}, {"b", "", -1, {}, 0}, {"c", "", 3, {}, 0}, {"d", "", 4, {}, 0}},
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message inside the loop.
    SCOPED_TRACE(c.name);
    const auto content = WayBackInfoContent::make(c.items);
    ASSERT_TRUE(content.has_value());
    EXPECT_TRUE(content->summary);
    EXPECT_EQ(content->iconDimension, WayBackInfoContent::kSummaryIconDimension);
    ASSERT_EQ(content->lines.size(), 1u);
    EXPECT_EQ(content->lines[0].name, "4 items");
    EXPECT_EQ(content->lines[0].size, c.size);
    EXPECT_EQ(content->lines[0].modified, c.modified);
  }
}

// Icons fill from the last slot: new icons first, repeats only when the items left
// would otherwise leave a slot empty.
TEST(WayBackInfoContent, SummaryIconsPreferDistinctOnesAndFillTheSlots) {
  struct Case {
    std::vector<int32_t> packages;
    Slots expected;
  };
  // In the second row item 0 takes slot 2, item 1 is passed over with 3 items left for 2 slots,
  // and items 2 and 3 fill slots 1 and 0. In the third row the slots are full after three items,
  // so the last two are not looked at.
  const std::vector<Case> cases = {
      {{7, 7, 7, 8, 9}, {4, 3, 0}},
      {{7, 7, 7, 7}, {3, 2, 0}},
      {{7, 8, 9, 10, 11}, {2, 1, 0}},
      {{7, 7, 7, 7, 7, 7, 8}, {6, 5, 0}},
  };
  for (const auto& c : cases) {
    std::vector<Item> items;
    // Only the package number differs between items, so nothing else can steer the choice of
    // icons.
    for (int32_t package : c.packages) items.push_back({"x", "", 1, {}, package});
    const auto content = WayBackInfoContent::make(items);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->icons, c.expected) << ::testing::PrintToString(c.packages);
  }
}

}  // namespace
}  // namespace kavrell
