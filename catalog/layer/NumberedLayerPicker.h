// NumberedLayerPicker: picks the layers from one 1-based layer number through another.
// A negative number counts from the newest layer (-1 is the newest); 0 means none.
// Picking rewrites both numbers with their translated values, smaller first.
#pragma once

#include <cstdint>
#include <memory>

#include "catalog/layer/LayerPicker.h"

namespace kavrell {

class NumberedLayerPicker : public LayerPicker {
 public:
  static constexpr const char* kClassName = "NumberedLayerPicker";
  static constexpr const char* kStartKey = "start";
  static constexpr const char* kEndKey = "end";

  NumberedLayerPicker(int64_t startLayer, int64_t endLayer) : startLayer_(startLayer), endLayer_(endLayer) {}
  static std::shared_ptr<NumberedLayerPicker> layerPickerWithLayerNumber(int64_t start, int64_t through) {
    return std::make_shared<NumberedLayerPicker>(start, through);
  }
  // 1 through -1.
  static std::shared_ptr<NumberedLayerPicker> layerPickerWithAllLayers() { return layerPickerWithLayerNumber(1, -1); }

  int64_t startLayer() const { return startLayer_; }
  void setStartLayer(int64_t number) { startLayer_ = number; }
  int64_t endLayer() const { return endLayer_; }
  void setEndLayer(int64_t number) { endLayer_ = number; }

  // With N layers: a negative n becomes n + N + 1 (at least 1), then at most N; 0 stays 0.
  int64_t translateLayerSelection(int64_t number) const;

  void pickLayers() override;
  // Both numbers set and different.
  bool preflightIsGo() const override { return startLayer_ != 0 && endLayer_ != 0 && startLayer_ != endLayer_; }
  LayerPickerRef copy() const override { return std::make_shared<NumberedLayerPicker>(*this); }

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 private:
  int64_t startLayer_ = 0;
  int64_t endLayer_ = 0;
};

}  // namespace kavrell
