#include "desktop/layers/model/SpiralLayerDistribution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "desktop/layers/model/SpiralLayout.h"

namespace kavrell {
namespace {

using Layers = std::shared_ptr<const std::vector<WayBackLayerInfo>>;

Layers layersAt(const std::vector<double>& dates) {
  auto layers = std::make_shared<std::vector<WayBackLayerInfo>>();
  for (size_t k = 0; k < dates.size(); ++k) layers->push_back({int64_t(k), dates[k], {}});
  return layers;
}

SpiralLayerDistribution fitted(const Layers& layers, size_t rings, int scale, std::vector<unsigned> maximums) {
  SpiralLayerDistribution distribution(layers);
  distribution.setRingMaximiums(std::move(maximums));
  distribution.setRings(rings);
  distribution.setScale(scale);
  distribution.score();
  return distribution;
}

void expectSound(SpiralLayerDistribution& distribution) {
  ASSERT_TRUE(distribution.usable());
  const auto& positions = distribution.positions();
  ASSERT_EQ(positions.size(), distribution.layers().size());
  for (size_t k = 0; k < positions.size(); ++k) {
    ASSERT_TRUE(std::isfinite(positions[k])) << k;
    if (k > 0) {
      ASSERT_LE(positions[k - 1], positions[k]) << k;
    }
  }
  EXPECT_LE(positions.back(), double(distribution.rings()) + 1e-9);
}

TEST(SpiralLayerDistributionTest, SingleLayerSitsAtOneOnEveryScale) {
  for (int scale = 0; scale <= 3; ++scale) {
    auto distribution = fitted(layersAt({5e8}), 1, scale, {40});
    EXPECT_EQ(distribution.positions(), std::vector<double>{1.0});
    EXPECT_EQ(distribution.rings(), 1u);
    EXPECT_EQ(distribution.score(), 0);
  }
  auto choice = chooseSpiralDistribution(layersAt({5e8}), {40});
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->scale(), SpiralLayerDistribution::kLinear);
}

TEST(SpiralLayerDistributionTest, NearlyFullRingsAreSpreadEvenly) {
  // 9 layers, capacity 10 <= 9*9/8: dates play no part. The few layers of the innermost
  // ring are then squeezed towards its newer end by f = (5 - 1)(10 - 9) * 3/200.
  auto distribution = fitted(layersAt({0, 1, 2, 3, 4, 5, 6, 7, 1000}), 1, 0, {10});
  expectSound(distribution);
  const double f = 0.06;
  for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(distribution.positions()[k], f + (1 - f) * k / 8.0, 1e-9) << k;
  EXPECT_LT(distribution.score(), 0);
}

TEST(SpiralLayerDistributionTest, CrowdedNeighboursMoveApartToOneMark) {
  // Capacity 20: a gap below 0.95/20 widens to 1/20; the newest layer keeps its place.
  auto distribution = fitted(layersAt({0, 500, 1000, 1001}), 1, 0, {20});
  expectSound(distribution);
  const auto& p = distribution.positions();
  const double f = (5 - 1) * (10 - 4) * 3 / 200.0;  // the squeeze of a ring of four
  EXPECT_NEAR(p[3] - p[2], (1 - f) / 20, 1e-9);
  EXPECT_GT(p[2] - p[1], 0.3);
  EXPECT_DOUBLE_EQ(p[3], 1);
}

TEST(SpiralLayerDistributionTest, BurstWithoutRoomLosesInsteadOfRunningAway) {
  // Every gap of the ring is crowded and none gives room.
  std::vector<double> dates;
  for (int k = 0; k < 30; ++k) dates.push_back(k);
  auto crowded = fitted(layersAt(dates), 1, 0, {40});
  expectSound(crowded);  // evenly spaced: nothing to relax
  // One layer months later on two rings: the burst fills the inner ring, whose gaps are
  // all crowded, and no gap there gives room.
  dates.push_back(1e7);
  auto burst = fitted(layersAt(dates), 2, 0, {40, 40});
  EXPECT_FALSE(burst.usable());
  EXPECT_EQ(burst.score(), -INFINITY);
  auto choice = chooseSpiralDistribution(layersAt(dates), {40, 40});
  ASSERT_TRUE(choice);
  expectSound(*choice);
}

TEST(SpiralLayerDistributionTest, LogarithmicScalesDifferOnlyInTheirBonus) {
  const auto layers = layersAt({1e8, 2e8, 2.1e8, 4e8, 6e8});
  auto log2 = fitted(layers, 2, 1, {30, 20});
  auto log10 = fitted(layers, 2, 3, {30, 20});
  ASSERT_EQ(log2.rings(), log10.rings());
  for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(log2.positions()[k], log10.positions()[k], 1e-9);
  EXPECT_NEAR(log2.score() - log10.score(), 4, 1e-9);
}

TEST(SpiralLayerDistributionTest, DatesWithoutALogarithmOrAtAllAreHandled) {
  // 1904 lies before the reference date: no logarithm, so only the linear scale fits.
  auto oldDates = layersAt({-3.1e9, -3.0e9, 3e9});
  EXPECT_FALSE(fitted(oldDates, 1, 1, {30}).usable());
  auto choice = chooseSpiralDistribution(oldDates, {30});
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->scale(), 0);
  expectSound(*choice);

  auto equal = fitted(layersAt({7, 7, 7, 7}), 2, 0, {30, 20});
  expectSound(equal);
  EXPECT_FALSE(fitted(layersAt({NAN, 1}), 1, 0, {30}).usable());
  EXPECT_FALSE(chooseSpiralDistribution(layersAt({}), {30}));
  auto unordered = fitted(layersAt({5, 1, 9}), 1, 0, {30});
  expectSound(unordered);
}

TEST(SpiralLayerDistributionTest, EmptyInnerRingsAreDropped) {
  // Three rings over dates that leave the middle ring empty.
  auto distribution = fitted(layersAt({0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 3000}), 3, 0, {100, 100, 100});
  expectSound(distribution);
  EXPECT_EQ(distribution.rings(), 2u);
  EXPECT_DOUBLE_EQ(distribution.positions().back(), 2);
  const auto ranges = distribution.findRingRanges(distribution.rings());
  for (const auto& range : ranges) EXPECT_GT(range.count, 0u);
}

// Random date sets: bursts minutes apart, a layer months later, equal dates, 1 to 3,000
// layers. The choice ends; positions are finite and ordered; the segments are finite.
TEST(SpiralLayerDistributionTest, RandomDateSetsGiveSoundSpirals) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  SpiralLayout layout;
  layout.setBounds({0, 0, 1000, 1000});
  layout.setSizesForSide(1000);
  const auto maximums = layout.maximumLayersWithRings(kSpiralMaximumRings);
  const size_t sizes[] = {1, 2, 3, 5, 17, 60, 250, 700, 3000};
  for (size_t size : sizes) {
    std::vector<double> dates;
    double date = std::uniform_real_distribution<double>(-1e9, 1e9)(random);
    for (size_t k = 0; k < size; ++k) {
      switch (random() % 4) {
        case 0: break;                                                        // equal
        case 1: date += 60.0 * (1 + random() % 30); break;                    // burst
        case 2: date += 86400.0 * (1 + random() % 40); break;                 // days
        default: date += k + 1 == size ? 86400.0 * 150 : 3600.0 * (random() % 48);  // months later
      }
      dates.push_back(date);
    }
    layout.setAnchorAngle(std::uniform_real_distribution<double>(-179, 180)(random));
    auto choice = chooseSpiralDistribution(layersAt(dates), maximums);
    ASSERT_TRUE(choice) << size;
    expectSound(*choice);
    ASSERT_LE(choice->rings(), kSpiralMaximumRings);
    layout.layoutSegmentsWithDistribution(*choice);
    ASSERT_EQ(layout.layerSegments().size(), size);
    for (const LayerSegment& segment : layout.layerSegments()) {
      ASSERT_TRUE(std::isfinite(segment.arc()));
      ASSERT_TRUE(segment.layerMarkPath().isFinite());
      for (const SpiralSegment& piece : segment.segments()) ASSERT_TRUE(piece.path.isFinite());
    }
  }
}

}  // namespace
}  // namespace kavrell
