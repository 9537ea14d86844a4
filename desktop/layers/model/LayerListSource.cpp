/*
 * Answers the layer list by forwarding to the browser data model, and to the view criteria for
 * "show all layers"; no counts or ranges are kept here, so there is nothing to refresh when the
 * model changes.
 */
#include "desktop/layers/model/LayerListSource.h"

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"

namespace kavrell {

bool DataModelLayerListSource::isOpen() { return model_->isOpen(); }
// Counts visible items only, so a row number is not a layer index; layerOfRow and rowOfLayer
// convert between them.
int64_t DataModelLayerListSource::rowCount() { return int64_t(model_->visibleLayerItems().size()); }
int64_t DataModelLayerListSource::maxLayer() { return model_->maxLayer(); }
int64_t DataModelLayerListSource::firstLayer() { return model_->firstLayer(); }
int64_t DataModelLayerListSource::lastLayer() { return model_->lastLayer(); }
std::pair<int64_t, int64_t> DataModelLayerListSource::visibleUnshadedRange() { return model_->visibleUnshadedRange(); }
int64_t DataModelLayerListSource::layerOfRow(int64_t row) { return model_->layerOfRow(row); }
int64_t DataModelLayerListSource::rowOfLayer(int64_t layer) { return model_->rowOfLayer(layer); }
bool DataModelLayerListSource::setFirstLayer(int64_t first, int64_t last) { return model_->setFirstLayer(first, last); }
void DataModelLayerListSource::setShowAllLayers(bool show) {
  // The criteria may be null, and the request is then dropped; model_ has no such check and must
  // be set.
  if (criteria_) criteria_->setShowAllLayers(show);
}

}  // namespace kavrell
