// Feeds arbitrary doubles to the spiral as layer dates: every candidate is fitted, the
// best is laid out, and nothing may draw from a value that is not finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop/layers/model/SpiralLayerDistribution.h"
#include "desktop/layers/model/SpiralLayout.h"

// Turns the first two bytes into a square's side (40 to 2080) and an anchor angle (from -180 up to
// just under 180), and the rest into at most 4000 dates in input order, unsorted. The layout
// supplies ring capacities to the chooser and then lays out its choice. An input with no usable
// fit ends early as a normal result; a broken rule aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 2) return 0;
  const double side = 40 + double(data[0]) * 8;
  const double anchor = double(data[1]) * 360.0 / 256 - 180;
  data += 2;
  size -= 2;
  auto layers = std::make_shared<std::vector<WayBackLayerInfo>>();
  for (size_t offset = 0; offset + sizeof(double) <= size && layers->size() < 4000; offset += sizeof(double)) {
    double date;
    // Copied bytewise because the offset into data need not be aligned for a double; trailing
    // bytes short of a full double are ignored.
    std::memcpy(&date, data + offset, sizeof date);
    layers->push_back({int64_t(layers->size()), date, {}});
  }
  SpiralLayout layout;
  layout.setBounds({0, 0, side, side});
  layout.setSizesForSide(side);
  layout.setAnchorAngle(anchor);
  auto choice = chooseSpiralDistribution(layers, layout.maximumLayersWithRings(kSpiralMaximumRings));
  if (!choice) return 0;
  const std::vector<double>& positions = choice->positions();
  for (size_t k = 0; k < positions.size(); ++k) {
    if (!std::isfinite(positions[k]) || (k > 0 && positions[k] < positions[k - 1])) std::abort();
  }
  layout.layoutSegmentsWithDistribution(*choice);
  if (layout.layerSegments().size() != layers->size()) std::abort();
  for (const LayerSegment& segment : layout.layerSegments()) {
    if (!std::isfinite(segment.arc()) || !segment.layerMarkPath().isFinite()) std::abort();
    for (const SpiralSegment& piece : segment.segments()) {
      if (!piece.path.isFinite()) std::abort();
    }
  }
  return 0;
}
