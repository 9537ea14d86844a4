// SpiralLayerDistribution: spreads the rewind spiral's layers over rings. Each layer gets
// a position; ring i (0 the innermost, oldest) holds the positions in (i, i+1]. A fit
// tries one ring count on one time scale and scores the result; the caller keeps the
// best (see chooseSpiralDistribution).
//
// A fit that cannot be made sound (a date that is not finite on its scale, crowding
// that leaves no room, relaxation that does not settle within one pass per layer) is
// not usable and scores minus infinity; every usable fit has finite, ascending positions.
// Plain value; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/layers/model/WayBackLayerInfo.h"

namespace kavrell {

class SpiralLayerDistribution {
 public:
  enum Scale : int { kLinear = 0, kLog2 = 1, kNaturalLog = 2, kLog10 = 3 };
  struct RingRange {
    size_t first = 0;
    size_t count = 0;
  };

  explicit SpiralLayerDistribution(std::shared_ptr<const std::vector<WayBackLayerInfo>> layers);

  // Capacity of each ring, outermost first; the last entry serves every further ring.
  void setRingMaximiums(std::vector<unsigned> maximums) { ringMaximiums_ = std::move(maximums); }
  void setRings(size_t rings) { rings_ = rings; }
  void setScale(int scale) { scale_ = scale; }

  // Fits on first use.
  double score();
  bool usable();
  size_t rings();
  const std::vector<double>& positions();
  const std::vector<WayBackLayerInfo>& layers() const { return *layers_; }
  int scale() const { return scale_; }

  // First index and count of the layers of each ring from the innermost; the outermost
  // ring takes every layer left.
  std::vector<RingRange> findRingRanges(size_t rings) const;

 private:
  void fit();
  bool transformDates();
  void normalise();
  void distributeLinearlyAtIndex(size_t index, size_t count, double from, double to);
  unsigned capacityOfRing(size_t fromOutermost) const;
  bool relaxCrowding();
  void squeezeInnermostRing();
  void dropEmptyRings();
  void lose();

  std::shared_ptr<const std::vector<WayBackLayerInfo>> layers_;
  std::vector<unsigned> ringMaximiums_;
  size_t rings_ = 1;
  int scale_ = kLinear;
  std::vector<double> positions_;
  double score_ = 0;
  bool fitted_ = false;
  bool usable_ = true;
};

// The controller's choice: ring counts 1 ... min(n/2, 11) (1 below two layers) on each
// scale; a fit using more than kMaximumRings ends that scale's ring counts; the highest
// score wins, the earlier of equal ones stays. None when no layer or no usable fit.
std::optional<SpiralLayerDistribution> chooseSpiralDistribution(
    std::shared_ptr<const std::vector<WayBackLayerInfo>> layers, const std::vector<unsigned>& ringMaximiums);

inline constexpr size_t kSpiralMaximumRings = 6;

}  // namespace kavrell
