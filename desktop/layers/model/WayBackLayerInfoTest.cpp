/*
 * Checks how gather merges layer sets and fills in dates, using in-memory sets and lambdas in
 * place of a data model, and that reference seconds survive the conversion to a date and back.
 */
#include "desktop/layers/model/WayBackLayerInfo.h"

#include <gtest/gtest.h>

#include <map>

namespace kavrell {
namespace {

TEST(WayBackLayerInfoTest, GathersEveryLayerOfAnyItemWithUsableDates) {
  auto first = std::make_shared<IndexSet>(IndexSet{0, 2, 5});
  auto second = std::make_shared<IndexSet>(IndexSet{2, 3});
  const std::map<int64_t, double> dates = {{0, 100}, {3, 50}, {5, 400}};  // 2 has none; 3 is out of order
  std::vector<std::pair<size_t, int64_t>> asked;
  const auto infos = WayBackLayerInfo::gather(
      {first, nullptr, second},
      [&](int64_t layer) -> std::optional<PlistDate> {
        auto it = dates.find(layer);
        if (it == dates.end()) return std::nullopt;
        return WayBackLayerInfo::dateFromReferenceSeconds(it->second);
      },
      [&](size_t membership, int64_t layer) -> LayerNodeRef {
        asked.emplace_back(membership, layer);
        return nullptr;
      });
  ASSERT_EQ(infos.size(), 4u);
  const int64_t numbers[] = {0, 2, 3, 5};
  // Layer 2 has no date and borrows 100 from layer 0; layer 3's 50 is older than that and is
  // raised to 100; layer 5 keeps 400.
  const double expected[] = {100, 100, 100, 400};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(infos[k].number, numbers[k]);
    EXPECT_NEAR(infos[k].date, expected[k], 1e-6) << k;
  }
  // Each item is looked up only in the layers that hold it.
  EXPECT_EQ(asked, (std::vector<std::pair<size_t, int64_t>>{{0, 0}, {0, 2}, {2, 2}, {2, 3}, {0, 5}}));
  EXPECT_TRUE(WayBackLayerInfo::gather({}, nullptr, nullptr).empty());
  // With no date to borrow, every layer falls back to 0. The node callback is empty although
  // layers exist, so gather must test it first: calling an empty std::function throws.
  const auto undated = WayBackLayerInfo::gather({second}, [](int64_t) { return std::nullopt; }, nullptr);
  ASSERT_EQ(undated.size(), 2u);
  EXPECT_EQ(undated[0].date, 0);
}

TEST(WayBackLayerInfoTest, ReferenceDateSecondsRoundTrip) {
  for (double seconds : {-3.1e9, 0.0, 1.5e9, 3.1e9}) {
    EXPECT_NEAR(WayBackLayerInfo::secondsSinceReferenceDate(WayBackLayerInfo::dateFromReferenceSeconds(seconds)),
                seconds, 1e-6);
  }
}

}  // namespace
}  // namespace kavrell
