// Finding layer rows by date: the nearest row with its order, shade edges, shade limits
// and opposite dates, and the bound on how many dates a look-up in a long list reads.
#include "desktop/browser/model/LayerDateLookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace kavrell {
namespace {

using Order = LayerDateLookup::Order;
constexpr size_t kNone = LayerDateLookup::kNotFound;

PlistDate at(int64_t minutes) { return PlistDate(std::chrono::minutes(1000000 + minutes)); }

// Rows at the given minutes; counts every date read.
struct CountingRows {
  std::vector<int64_t> minutes;
  mutable size_t reads = 0;
  LayerDateLookup::DateAt dates() const {
    return [this](size_t i) -> std::optional<PlistDate> {
      ++reads;
      return at(minutes.at(i));
    };
  }
};

// The nearest row by brute force: the smallest distance; among equals the one the
// walk keeps is checked separately, so here ties are left out of the random lists.
size_t bruteNearest(const std::vector<int64_t>& minutes, int64_t target) {
  size_t best = 0;
  for (size_t i = 1; i < minutes.size(); ++i)
    if (std::llabs(minutes[i] - target) < std::llabs(minutes[best] - target)) best = i;
  return best;
}

TEST(LayerDateLookupTest, NearestRowTable) {
  const CountingRows rows{{0, 10, 20, 30, 40}};
  struct Case {
    const char* name;
    int64_t minute;
    size_t index;
    Order order;
  };
  const std::vector<Case> cases = {
      {"exact middle", 20, 2, Order::Same},
      {"exact first", 0, 0, Order::Same},
      {"exact last", 40, 4, Order::Same},
      {"before the first row", -100, 0, Order::Descending},
      {"after the last row", 500, 4, Order::Ascending},
      {"nearer the earlier row", 12, 1, Order::Ascending},
      {"nearer the later row", 18, 2, Order::Descending},
      {"nearer the later row, walking up", 29, 3, Order::Descending},
      // Ties keep the row the walk came from: it starts at row 2 and walks down to 1 ...
      {"tie below the start", 5, 1, Order::Descending},
      // ... or stays at row 2 when walking up.
      {"tie above the start", 25, 2, Order::Ascending},
  };
  for (const auto& c : cases) {
    const auto found = LayerDateLookup::nearest(at(c.minute), rows.minutes.size(), rows.dates());
    EXPECT_EQ(found.index, c.index) << c.name;
    EXPECT_EQ(found.order, c.order) << c.name;
  }
}

TEST(LayerDateLookupTest, NothingToFind) {
  const CountingRows empty{{}};
  const CountingRows some{{0, 10}};
  for (const auto& found : {LayerDateLookup::nearest(at(3), 0, empty.dates()),
                            LayerDateLookup::nearest(std::nullopt, 2, some.dates())}) {
    EXPECT_EQ(found.index, kNone);
    EXPECT_EQ(found.order, Order::Same);
  }
  EXPECT_EQ(LayerDateLookup::shadedIndex(std::nullopt, true, 2, some.dates()), kNone);
  EXPECT_EQ(LayerDateLookup::shadedIndex(at(3), false, 0, empty.dates()), kNone);
}

// Random sorted lists of every size around the bisection's threshold and far beyond:
// the answer is the nearest row, and a list of 10,000 rows is answered from few dates.
TEST(LayerDateLookupTest, LongListsAgreeWithBruteForceAndReadFewDates) {
  std::mt19937_64 random(20261217);
  for (size_t count : {1u, 2u, 9u, 10u, 11u, 19u, 20u, 64u, 1000u, 10000u, 10007u}) {
    CountingRows rows;
    int64_t minute = 0;
    for (size_t i = 0; i < count; ++i) rows.minutes.push_back(minute += 4 * int64_t(1 + random() % 50));
    size_t mostReads = 0;
    for (int probe = 0; probe < 300; ++probe) {
      // Rows lie on multiples of 4, so every midpoint is even: an odd minute never ties.
      const int64_t target = int64_t(random() % uint64_t(minute + 200)) * 2 - 100 + 1;
      rows.reads = 0;
      const auto found = LayerDateLookup::nearest(at(target), count, rows.dates());
      mostReads = std::max(mostReads, rows.reads);
      ASSERT_EQ(found.index, bruteNearest(rows.minutes, target)) << "count " << count << " target " << target;
      const int64_t row = rows.minutes[found.index];
      EXPECT_EQ(found.order, row < target ? Order::Ascending : Order::Descending);
    }
    if (count >= 10000) {
      EXPECT_LE(mostReads, 40u) << "count " << count;
    }
  }
}

// Rows 3 and 4 of eight, a date between them nearer to 4: the top shade covers row 3,
// the bottom shade row 4; beyond either end the shades find nothing or the end row.
TEST(LayerDateLookupTest, ShadeEdges) {
  const CountingRows rows{{0, 10, 20, 30, 40, 50, 60, 70}};
  struct Case {
    int64_t minute;
    bool top;
    size_t index;
  };
  const std::vector<Case> cases = {
      {38, true, 3}, {38, false, 4}, {32, true, 3}, {32, false, 4}, {40, true, 4},  {40, false, 4},
      {-5, true, kNone}, {-5, false, 0}, {75, true, 7}, {75, false, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LayerDateLookup::shadedIndex(at(c.minute), c.top, rows.minutes.size(), rows.dates()), c.index)
        << c.minute << (c.top ? " top" : " bottom");
  }
}

TEST(LayerDateLookupTest, ShadeLimitsAndOppositeDates) {
  const CountingRows one{{0}};
  const CountingRows rows{{0, 10, 20, 30, 40, 50}};
  EXPECT_EQ(LayerDateLookup::limitDate(true, 1, one.dates()), std::nullopt);
  EXPECT_EQ(LayerDateLookup::limitDate(false, 1, one.dates()), std::nullopt);
  EXPECT_EQ(LayerDateLookup::limitDate(true, 6, rows.dates()), at(40));
  EXPECT_EQ(LayerDateLookup::limitDate(false, 6, rows.dates()), at(10));

  struct Case {
    const char* name;
    int64_t minute;
    bool top;
    std::optional<PlistDate> unshaded, far;
  };
  const std::vector<Case> cases = {
      // Top shade: the nearest row to 31 is row 3, earlier, so the bottom shade's edge
      // is row 4: near 3, far 2.
      {"top, bottom edge inside", 31, true, at(30), at(20)},
      {"top, bottom edge at row 1", 10, true, at(0), std::nullopt},
      {"top, no bottom edge", 90, true, at(50), at(40)},
      // Bottom shade: the top shade's edge at 31 is row 3: near 4, far 5.
      {"bottom, top edge inside", 31, false, at(40), at(50)},
      {"bottom, top edge at row 4", 40, false, at(50), std::nullopt},
      {"bottom, no top edge", -9, false, at(0), at(10)},
  };
  for (const auto& c : cases) {
    std::optional<PlistDate> unshaded = at(-1);
    const auto far = LayerDateLookup::oppositionDate(at(c.minute), c.top, 6, rows.dates(), &unshaded);
    EXPECT_EQ(unshaded, c.unshaded) << c.name;
    EXPECT_EQ(far, c.far) << c.name;
  }
  // Too few rows for the far side: no date, and no read outside the list.
  const CountingRows two{{0, 10}};
  EXPECT_EQ(LayerDateLookup::oppositionDate(at(90), true, 1, one.dates(), nullptr), std::nullopt);
  EXPECT_EQ(LayerDateLookup::oppositionDate(at(5), false, 2, two.dates(), nullptr), std::nullopt);
}

// The row forms take any list of objects that answer date(), and absent outputs.
TEST(LayerDateLookupTest, RowObjects) {
  struct Row {
    std::optional<PlistDate> when;
    std::optional<PlistDate> date() const { return when; }
  };
  std::vector<std::shared_ptr<Row>> rows;
  for (int64_t m : {0, 10, 20}) rows.push_back(std::make_shared<Row>(Row{at(m)}));
  size_t index = 99;
  Order order = Order::Same;
  EXPECT_EQ(LayerDateLookup::layerForDate(at(12), rows, &index, &order), rows[1]);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(order, Order::Ascending);
  EXPECT_EQ(LayerDateLookup::layerForDate(at(12), rows, nullptr, nullptr), rows[1]);
  EXPECT_EQ(LayerDateLookup::shadedLayerForDate(at(-3), true, rows, &index), nullptr);
  EXPECT_EQ(index, kNone);
  EXPECT_EQ(LayerDateLookup::limitDateForTopShade(true, rows), at(10));
  EXPECT_EQ(LayerDateLookup::oppositionDate(at(20), false, rows, nullptr), std::nullopt);
  // A row without a date stands before the dated ones.
  rows[0]->when.reset();
  EXPECT_EQ(LayerDateLookup::layerForDate(at(-50), rows, &index, &order), rows[1]);
  EXPECT_EQ(order, Order::Descending);
}

}  // namespace
}  // namespace kavrell
