// LayerListSource: the data model as the layer list reads and changes it: its rows (the
// visible layer items, oldest first), the visible range and the criteria's "show all
// layers". DataModelLayerListSource answers it from the browser data model.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace kavrell {

class BrowserDataModel;
class RepositoryViewCriteria;

class LayerListSource {
 public:
  virtual ~LayerListSource() = default;
  virtual bool isOpen() = 0;
  virtual int64_t rowCount() = 0;
  virtual int64_t maxLayer() = 0;
  virtual int64_t firstLayer() = 0;
  virtual int64_t lastLayer() = 0;
  // The unshaded span in rows: (location, length).
  virtual std::pair<int64_t, int64_t> visibleUnshadedRange() = 0;
  virtual int64_t layerOfRow(int64_t row) = 0;
  virtual int64_t rowOfLayer(int64_t layer) = 0;
  // last -1: through the newest layer. Answers whether the range changed.
  virtual bool setFirstLayer(int64_t first, int64_t last) = 0;
  virtual void setShowAllLayers(bool show) = 0;
};

class DataModelLayerListSource : public LayerListSource {
 public:
  DataModelLayerListSource(std::shared_ptr<BrowserDataModel> model, std::shared_ptr<RepositoryViewCriteria> criteria)
      : model_(std::move(model)), criteria_(std::move(criteria)) {}
  bool isOpen() override;
  int64_t rowCount() override;
  int64_t maxLayer() override;
  int64_t firstLayer() override;
  int64_t lastLayer() override;
  std::pair<int64_t, int64_t> visibleUnshadedRange() override;
  int64_t layerOfRow(int64_t row) override;
  int64_t rowOfLayer(int64_t layer) override;
  bool setFirstLayer(int64_t first, int64_t last) override;
  void setShowAllLayers(bool show) override;

 private:
  std::shared_ptr<BrowserDataModel> model_;
  std::shared_ptr<RepositoryViewCriteria> criteria_;
};

}  // namespace kavrell
