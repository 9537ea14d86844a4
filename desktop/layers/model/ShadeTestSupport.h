// Shade fixtures for the layer navigation tests: a layer range that clamps as the data
// model does, and a five-row layer list with its shades and their controller.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "desktop/layers/model/LayerListShadeDelegate.h"
#include "desktop/layers/model/LayerRange.h"
#include "desktop/layers/model/ShadeRangeController.h"

namespace kavrell::testing {

inline PlistDate hourDate(int h) { return PlistDate{} + std::chrono::hours(400000 + h); }

// Layers as the data model keeps them: a range clamped on every change.
class FakeRange : public ShadeRangeSource {
 public:
  explicit FakeRange(int count) {
    for (int i = 0; i < count; ++i) dates.push_back(hourDate(i));
  }
  explicit FakeRange(std::vector<ShadeDate> layerDates) : dates(std::move(layerDates)) {}
  size_t layerCount() override { return dates.size(); }
  ShadeDate layerDate(size_t index) override { return dates.at(index); }
  size_t visibleLayerCount() override { return dates.size(); }
  int64_t firstLayer() override { return first; }
  int64_t lastLayer() override { return last == -1 ? maxLayer() : last; }
  int64_t maxLayer() override { return int64_t(dates.size()) - 1; }
  bool setFirstLayer(int64_t f, int64_t l) override {
    calls.push_back({f, l});
    f = std::clamp<int64_t>(f, 0, std::max<int64_t>(maxLayer(), 0));
    if (l != -1) l = std::max(l, f) >= maxLayer() ? -1 : std::max(l, f);
    if (f == first && l == last) return false;
    first = f;
    last = l;
    return true;
  }
  LayerSpan span() { return {firstLayer(), lastLayer()}; }

  std::vector<ShadeDate> dates;
  int64_t first = 0;
  int64_t last = -1;
  std::vector<LayerSpan> calls;
};

// Five rows of 20 points in a list 200 wide: the top shade's tab at rest spans x 74-106
// below y 0, the bottom one's x 94-126 above y 100.
struct ListFixture {
  explicit ListFixture(int count = 5) : range(count) {
    std::vector<ShadeDate> dates(range.dates.begin(), range.dates.end());
    delegate.setRowDates(dates);
    delegate.setGeometry(20, 200, 0);
    host.setBounds(delegate.bounds());
    controller.didChangeLayers();
  }
  FakeRange range;
  LayerListShadeDelegate delegate;
  ShadeHost host{delegate};
  ShadeRangeController controller{host, range, nullptr};
  ShadeDragTracker& tracker() { return controller.tracker(); }
  void drag(PlanePoint from, std::vector<PlanePoint> moves, PlanePoint to) {
    ASSERT_TRUE(tracker().press(from));
    for (auto p : moves) tracker().move(p);
    tracker().release(to);
  }
};

}  // namespace kavrell::testing
