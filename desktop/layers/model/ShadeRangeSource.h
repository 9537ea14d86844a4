// ShadeRangeSource: the layer range as the shades read and write it: the archive's
// layers (by index, oldest first, with their dates), the visible range and its setter.
// DataModelShadeSource answers it from the browser data model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/layers/model/ShadeLayerDelegate.h"

namespace kavrell {

class BrowserDataModel;
class LayerRowItem;

class ShadeRangeSource {
 public:
  virtual ~ShadeRangeSource() = default;
  // Takes a fresh look at the layers; layerDate reads what that look found.
  virtual size_t layerCount() = 0;
  virtual ShadeDate layerDate(size_t index) = 0;
  // How many layers the layer views show (the criteria may hide unrelated ones).
  virtual size_t visibleLayerCount() = 0;
  virtual int64_t firstLayer() = 0;
  virtual int64_t lastLayer() = 0;
  virtual int64_t maxLayer() = 0;
  // last -1: through the newest layer. Answers whether the range changed.
  virtual bool setFirstLayer(int64_t first, int64_t last) = 0;
};

class DataModelShadeSource : public ShadeRangeSource {
 public:
  explicit DataModelShadeSource(std::shared_ptr<BrowserDataModel> model) : model_(std::move(model)) {}
  size_t layerCount() override;
  ShadeDate layerDate(size_t index) override;
  size_t visibleLayerCount() override;
  int64_t firstLayer() override;
  int64_t lastLayer() override;
  int64_t maxLayer() override;
  bool setFirstLayer(int64_t first, int64_t last) override;

 private:
  std::shared_ptr<BrowserDataModel> model_;
  std::vector<std::shared_ptr<LayerRowItem>> items_;
};

}  // namespace kavrell
