/*
 * Turns layer dates into ring positions, fitting when a result is first asked for. The fit maps
 * the dates onto its scale, stretches them over 0 to rings_, then either spreads them evenly or
 * relaxes crowded gaps, and finally squeezes the innermost ring and removes empty ones. These
 * steps edit positions_, rings_ and score_ in place, so each builds on the one before. The chooser
 * at the end runs a fit per scale and ring count and compares the scores.
 */
#include "desktop/layers/model/SpiralLayerDistribution.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavrell {

SpiralLayerDistribution::SpiralLayerDistribution(std::shared_ptr<const std::vector<WayBackLayerInfo>> layers)
    : layers_(layers ? std::move(layers) : std::make_shared<const std::vector<WayBackLayerInfo>>()) {}

double SpiralLayerDistribution::score() {
  fit();
  return score_;
}

bool SpiralLayerDistribution::usable() {
  fit();
  return usable_;
}

size_t SpiralLayerDistribution::rings() {
  fit();
  return rings_;
}

const std::vector<double>& SpiralLayerDistribution::positions() {
  fit();
  return positions_;
}

void SpiralLayerDistribution::lose() {
  usable_ = false;
  score_ = -std::numeric_limits<double>::infinity();
}

unsigned SpiralLayerDistribution::capacityOfRing(size_t fromOutermost) const {
  if (ringMaximiums_.empty()) return 0;
  return ringMaximiums_[std::min(fromOutermost, ringMaximiums_.size() - 1)];
}

std::vector<SpiralLayerDistribution::RingRange> SpiralLayerDistribution::findRingRanges(size_t rings) const {
  std::vector<RingRange> ranges(rings);
  size_t index = 0;
  for (size_t ring = 0; ring < rings; ++ring) {
    ranges[ring].first = index;
    // A position exactly on a boundary belongs to the inner ring: 1.0 is still in ring 0.
    const bool outermost = ring + 1 == rings;
    while (index < positions_.size() && (outermost || positions_[index] <= double(ring + 1))) ++index;
    ranges[ring].count = index - ranges[ring].first;
  }
  return ranges;
}

void SpiralLayerDistribution::distributeLinearlyAtIndex(size_t index, size_t count, double from, double to) {
  for (size_t k = 0; k < count; ++k) {
    positions_[index + k] = count > 1 ? double(k) / double(count - 1) * (to - from) + from : to;
  }
}

bool SpiralLayerDistribution::transformDates() {
  positions_.clear();
  double newest = -std::numeric_limits<double>::infinity();
  for (const WayBackLayerInfo& layer : *layers_) {
    double p = layer.date;
    if (scale_ == kLog2) p = std::log2(p);
    if (scale_ == kNaturalLog) p = std::log(p);
    if (scale_ == kLog10) p = std::log10(p);
    if (!std::isfinite(p)) return false;  // a date before the reference date has no logarithm
    newest = std::max(newest, p);        // dates out of order must not unorder positions
    positions_.push_back(newest);
  }
  return true;
}

void SpiralLayerDistribution::normalise() {
  const size_t n = positions_.size();
  const double first = positions_.front();
  const double unit = (positions_.back() - first) / double(rings_);
  // Equal dates (or a span too wide for a double) have no scale: spread them evenly.
  if (!(unit > 0) || !std::isfinite(unit)) return distributeLinearlyAtIndex(0, n, 0, double(rings_));
  for (double& p : positions_) p = (p - first) / unit;
  // Division can miss rings_ by a rounding error, and dropEmptyRings would count a layer above it
  // in no ring.
  positions_.back() = double(rings_);
}

void SpiralLayerDistribution::fit() {
  // Runs once, so ring count, scale and capacities must be set before the first accessor call;
  // later changes do not refit.
  if (fitted_) return;
  fitted_ = true;
  const size_t n = layers_->size();
  if (n == 0 || rings_ == 0 || !transformDates()) return lose();
  if (n == 1) {
    positions_ = {1.0};
    rings_ = 1;
    return;
  }
  normalise();
  double capacity = 0;
  for (size_t ring = 0; ring < rings_; ++ring) capacity += capacityOfRing(ring);
  if (capacity <= 0) return lose();
  // The product is divided as integers: 9 layers give 10, so a capacity of 10 spreads them evenly
  // and scores -2 * 81 / 10 = -16.2.
  if (capacity <= double(9 * n / 8)) {
    distributeLinearlyAtIndex(0, n, 0, double(rings_));
    score_ = -2.0 * double(n) * double(n) / capacity;
  } else if (!relaxCrowding()) {
    return lose();
  }
  squeezeInnermostRing();
  dropEmptyRings();
  score_ += 2.0 * (3 - scale_);
}

// Widens crowded gaps to one mark and shrinks the roomy ones in proportion, until no
// examined gap is crowded. Ring g is measured against the capacity of its own radius,
// and every gap of a ring is examined, so no two marks of a ring end up on each other.
bool SpiralLayerDistribution::relaxCrowding() {
  const size_t n = positions_.size();
  std::vector<double> need(n, 0);
  std::vector<bool> needy(n, false);
  for (size_t pass = 0;; ++pass) {
    const std::vector<RingRange> ranges = findRingRanges(rings_);
    double adjust = 0, spacing = 0, fill = 0;
    size_t needs = 0;
    std::fill(needy.begin(), needy.end(), false);
    for (size_t g = 0; g < rings_; ++g) {
      const double c = double(ranges[g].count);
      const double capacity = capacityOfRing(rings_ - 1 - g);
      // Peaks at 16 layers: 16 count as 16, 22 as 14. The sum reaches the score only in the pass
      // that finds nothing crowded.
      fill += c <= 16 ? c : 16 - (c - 16) / 3;
      if (c > capacity) score_ -= 2 * (c - capacity);
      if (ranges[g].count <= 1 || capacity <= 0) continue;
      const double minGap = 1 / capacity;
      const double threshold = 0.95 * minGap;
      const size_t first = ranges[g].first;
      for (size_t k = std::max<size_t>(first, 1); k < first + ranges[g].count; ++k) {
        const double d = positions_[k] - positions_[k - 1];
        // The gap leading in from the previous ring counts as room, however narrow it is.
        if (k == first || d >= threshold) {
          spacing += d;
        } else {
          need[k] = minGap - d;
          needy[k] = true;
          adjust += need[k];
          ++needs;
        }
      }
    }
    if (adjust == 0) {
      score_ += fill;
      return true;
    }
    const double ratio = adjust / spacing;
    // No room to give, or more taken than there is: the candidate cannot be laid out.
    if (!(spacing > 0) || !(ratio < 1) || pass >= n) return false;
    double shift = 0;
    // Walks from the newest layer, which stays put, and carries the shift to older ones;
    // positions_[k - 1] is still unmoved when its gap is read. With 0, 0.4995, 0.999, 1 and
    // capacity 20, the last gap needs 0.049, so the third mark moves to 0.95, and the two wide
    // gaps each give up half of that.
    for (size_t k = n - 1; k >= 1; --k) {
      const double old = positions_[k];
      positions_[k] += shift;
      shift += needy[k] ? -need[k] : (old - positions_[k - 1]) * ratio;
    }
    for (size_t k = 1; k < n; ++k) {
      if (!std::isfinite(positions_[k]) || positions_[k] < positions_[k - 1]) return false;
    }
    adjust += 2;
    score_ -= double(needs) * adjust;
  }
}

void SpiralLayerDistribution::squeezeInnermostRing() {
  const std::vector<RingRange> ranges = findRingRanges(rings_);
  const size_t g = ranges[0].count;
  if (g > 9 || rings_ > 4) return;
  // Position 1 maps to itself, so the ring's outer boundary holds. Four layers on one ring give f
  // = 0.36, which moves 0 to 0.36.
  const double f = double(5 - rings_) * double(10 - g) * 3 / 200;
  for (size_t k = 0; k < g; ++k) positions_[k] = positions_[k] * (1 - f) + f;
}

void SpiralLayerDistribution::dropEmptyRings() {
  const size_t n = positions_.size();
  for (size_t guard = 0; rings_ > 1 && guard <= rings_ * rings_ + n; ++guard) {
    // Counted without folding the rest into the outermost ring.
    std::vector<RingRange> ranges(rings_);
    size_t index = 0;
    for (size_t ring = 0; ring < rings_; ++ring) {
      ranges[ring].first = index;
      while (index < n && positions_[index] <= double(ring + 1)) ++index;
      ranges[ring].count = index - ranges[ring].first;
    }
    if (ranges[rings_ - 1].count == 0 && index == n) {
      --rings_;
      continue;
    }
    size_t empty = rings_;
    for (size_t ring = 0; ring + 1 < rings_; ++ring) {
      if (ranges[ring].count == 0) {
        empty = ring;
        break;
      }
    }
    if (empty == rings_) return;
    // Closes the gap by one ring without changing order; a later pass then finds the outermost
    // ring empty and drops it. Positions 0.5, 2.4, 3 on three rings become 0.5, 1.4, 2 on two.
    for (size_t k = ranges[empty].first; k < n; ++k) positions_[k] -= 1;
  }
}

std::optional<SpiralLayerDistribution> chooseSpiralDistribution(
    std::shared_ptr<const std::vector<WayBackLayerInfo>> layers, const std::vector<unsigned>& ringMaximiums) {
  if (!layers || layers->empty()) return std::nullopt;
  const size_t n = layers->size();
  const size_t maxRings = n < 2 ? 1 : std::min<size_t>(n / 2, 11);
  std::optional<SpiralLayerDistribution> best;
  for (int scale = SpiralLayerDistribution::kLinear; scale <= SpiralLayerDistribution::kLog10; ++scale) {
    for (size_t rings = 1; rings <= maxRings; ++rings) {
      SpiralLayerDistribution candidate(layers);
      candidate.setRingMaximiums(ringMaximiums);
      candidate.setRings(rings);
      candidate.setScale(scale);
      const double score = candidate.score();
      if (!candidate.usable()) continue;
      // Tests the count left after empty rings were dropped, so a request for 8 rings that shrinks
      // to 5 still competes.
      if (candidate.rings() > kSpiralMaximumRings) break;
      if (!best || score > best->score()) best = std::move(candidate);
    }
  }
  return best;
}

}  // namespace kavrell
