// ArbitraryLayerPicker: picks an explicit set of 0-based layer indexes, one range per run
// of consecutive indexes, ascending.
#pragma once

#include <memory>

#include "catalog/layer/IndexSet.h"
#include "catalog/layer/LayerPicker.h"

namespace kavrell {

class ArbitraryLayerPicker : public LayerPicker {
 public:
  static constexpr const char* kClassName = "ArbitraryLayerPicker";
  static constexpr const char* kSetKey = "set";

  ArbitraryLayerPicker() = default;
  // The set is copied.
  explicit ArbitraryLayerPicker(IndexSet layerIndexes) : layerSet_(std::move(layerIndexes)) {}

  const IndexSet& layerSet() const { return layerSet_; }

  void pickLayers() override;
  LayerPickerRef copy() const override { return std::make_shared<ArbitraryLayerPicker>(*this); }

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 private:
  IndexSet layerSet_;
};

}  // namespace kavrell
