/*
 * Answers the shade range questions from the browser data model, passing most calls straight
 * through but keeping the layer items in items_ between calls.
 */
#include "desktop/layers/model/ShadeRangeSource.h"

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/LayerRowItem.h"

namespace kavrell {

size_t DataModelShadeSource::layerCount() {
  items_ = model_->layerItems();
  return items_.size();
}

// Reads the items stored by the last layerCount call, so that call must come first; until then, or
// for a null item, the answer is none.
ShadeDate DataModelShadeSource::layerDate(size_t index) {
  if (index >= items_.size() || !items_[index]) return std::nullopt;
  return items_[index]->date();
}

size_t DataModelShadeSource::visibleLayerCount() { return model_->visibleLayerItems().size(); }
int64_t DataModelShadeSource::firstLayer() { return model_->firstLayer(); }
int64_t DataModelShadeSource::lastLayer() { return model_->lastLayer(); }
int64_t DataModelShadeSource::maxLayer() { return model_->maxLayer(); }
bool DataModelShadeSource::setFirstLayer(int64_t first, int64_t last) { return model_->setFirstLayer(first, last); }

}  // namespace kavrell
