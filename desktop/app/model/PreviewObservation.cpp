/*
 * Turns two sources of events into calls of the preview callback: the browser's selection,
 * observed from construction on, and the data model's layer notifications, registered only during
 * panel control. Both paths test the controlling flag and then read the selection afresh. A
 * selection change previews at once, a layer change through the main queue.
 */
#include "desktop/app/model/PreviewObservation.h"

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "platform/Dispatch.h"

namespace kavrell {

PreviewObservation::PreviewObservation(ItemBrowserControllerModel& browser, std::shared_ptr<BrowserDataModel> dataModel,
                                       Preview preview)
    : browser_(browser), dataModel_(std::move(dataModel)), preview_(std::move(preview)) {
  selectionObservation_ = browser_.observe("selectedRealItems", [this](const KeyValueChange& change) {
    // The prior announcement comes before the change; taking it too would preview twice, first
    // with the old selection.
    if (!change.isPrior) selectionDidChange();
  });
}

PreviewObservation::~PreviewObservation() { stopObservingLayers(); }

void PreviewObservation::beginPreviewPanelControl() {
  if (state_->controlling) return;
  state_->controlling = true;
  layerCenter_ = dataModel_ ? dataModel_->notificationCenter() : nullptr;
  if (layerCenter_)
    layerObserver_ =
        layerCenter_->addObserver(BrowserDataModel::kDidChangeLayersNotification, dataModel_->notificationObject(),
                                  [this](const Notification& notification) { layersDidChange(notification); });
}

void PreviewObservation::endPreviewPanelControl() {
  if (!state_->controlling) return;
  stopObservingLayers();
  state_->controlling = false;
}

void PreviewObservation::stopObservingLayers() {
  // The center pointer marks a live registration, so clearing it lets the destructor run
  // harmlessly after an end.
  if (layerCenter_) layerCenter_->removeObserver(layerObserver_);
  layerCenter_ = nullptr;
  layerObserver_ = 0;
}

void PreviewObservation::selectionDidChange() {
  if (state_->controlling) preview_(browser_.selectedRealItems());
}

void PreviewObservation::layersDidChange(const Notification& notification) {
  auto layers = notification.userInfo.find(BrowserDataModel::kLayersKey);
  if (layers == notification.userInfo.end() || !layers->second.boolValue()) return;
  // The range change is still being announced to the views: preview once they follow it.
  std::weak_ptr<State> alive = state_;
  // The state dies with the observation, so this is touched only after the weak pointer locks.
  DispatchQueue::main().async([this, alive] {
    auto state = alive.lock();
    if (state && state->controlling) preview_(browser_.selectedRealItems());
  });
}

}  // namespace kavrell
