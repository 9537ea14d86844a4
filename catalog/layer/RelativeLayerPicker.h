// RelativeLayerPicker: picks the layers between two ends, each an offset from a reference
// (the oldest or newest layer, the other end, the start of today or now) counted in layers
// (scale 0) or in a calendar unit (scales 1 hour ... 5 year; offsets in minutes are not
// possible, 0 counts layers). The defaults pick every layer.
#pragma once

#include <cstdint>
#include <memory>

#include "catalog/layer/LayerPicker.h"

namespace kavrell {

class RelativeLayerPicker : public LayerPicker {
 public:
  static constexpr const char* kClassName = "RelativeLayerPicker";
  static constexpr const char* kFromOffsetKey = "fOffset";
  static constexpr const char* kFromScaleKey = "fScale";
  static constexpr const char* kFromReferenceKey = "fRef";
  static constexpr const char* kThroughOffsetKey = "tOffset";
  static constexpr const char* kThroughScaleKey = "tScale";
  static constexpr const char* kThroughReferenceKey = "tRef";

  // Reference codes.
  enum Reference : uint32_t {
    kOldestLayer = 1,
    kFromLayer = 2,
    kThroughLayer = 3,
    kNewestLayer = 4,
    kStartOfToday = 5,
    kNow = 6,
  };

  RelativeLayerPicker() = default;

  int32_t fromOffset() const { return fromOffset_; }
  void setFromOffset(int32_t offset) { fromOffset_ = offset; }
  uint32_t fromScale() const { return fromScale_; }
  void setFromScale(uint32_t scale) { fromScale_ = scale; }
  uint32_t fromWhat() const { return fromWhat_; }
  void setFromWhat(uint32_t reference) { fromWhat_ = reference; }
  int32_t throughOffset() const { return throughOffset_; }
  void setThroughOffset(int32_t offset) { throughOffset_ = offset; }
  uint32_t throughScale() const { return throughScale_; }
  void setThroughScale(uint32_t scale) { throughScale_ = scale; }
  uint32_t throughWhat() const { return throughWhat_; }
  void setThroughWhat(uint32_t reference) { throughWhat_ = reference; }

  // The layer index that offset (in units of scale) from reference designates. The result
  // may lie outside the layers (-1 or the layer count) after a date search; picking cuts
  // it to them. Invalid or circular references raise "Bug".
  int64_t layerIndexWithOffset(int64_t offset, uint32_t scale, uint32_t reference) const;

  // Circular references raise "Bug" "Circular layer reference".
  void pickLayers() override;
  // No unless both ends are the same.
  bool preflightIsGo() const override;
  LayerPickerRef copy() const override { return std::make_shared<RelativeLayerPicker>(*this); }

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 private:
  int64_t indexWithOffset(int64_t offset, uint32_t scale, uint32_t reference, int depth) const;
  int64_t referenceIndex(uint32_t reference, int depth) const;
  int64_t dateSearch(int64_t offset, uint32_t scale, uint32_t reference, int depth) const;

  int32_t fromOffset_ = 0;
  uint32_t fromScale_ = 0;
  uint32_t fromWhat_ = kOldestLayer;
  int32_t throughOffset_ = 0;
  uint32_t throughScale_ = 0;
  uint32_t throughWhat_ = kNewestLayer;
};

}  // namespace kavrell
