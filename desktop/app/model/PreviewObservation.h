// PreviewObservation: keeps the archive window's preview panel in step with the item
// browser. It watches the browser's "selectedRealItems" for as long as it lives
// (one registration per window, made with the window controller) and, while a preview
// panel is controlled (between beginPreviewPanelControl and endPreviewPanelControl),
// runs the preview once per selection change with the new selection. During control
// it also follows "BDMDidChangeLayers" of the data model: a change of the layer range
// previews the current selection again, on the main queue, if the panel is still
// controlled by then. Without a controlled panel nothing is previewed.
//
// Ownership and threads: the window controller owns it; the item browser and the data
// model must outlive it. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/KeyValueObserving.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class BrowserDataModel;
class ItemBrowserControllerModel;
class ItemBrowserNode;

class PreviewObservation {
 public:
  using Nodes = std::vector<std::shared_ptr<ItemBrowserNode>>;
  // Runs one preview of the items (the selected real items).
  using Preview = std::function<void(const Nodes& items)>;

  PreviewObservation(ItemBrowserControllerModel& browser, std::shared_ptr<BrowserDataModel> dataModel,
                     Preview preview);
  ~PreviewObservation();
  PreviewObservation(const PreviewObservation&) = delete;
  PreviewObservation& operator=(const PreviewObservation&) = delete;

  // A second begin while controlling changes nothing; an end without a begin does nothing.
  void beginPreviewPanelControl();
  void endPreviewPanelControl();
  bool controlsPanel() const { return state_->controlling; }

 private:
  // Shared with blocks queued for the main queue, which must find out whether the
  // observation still exists and still controls a panel when they run.
  struct State {
    bool controlling = false;
  };

  void selectionDidChange();
  void layersDidChange(const Notification& notification);
  void stopObservingLayers();

  ItemBrowserControllerModel& browser_;
  std::shared_ptr<BrowserDataModel> dataModel_;
  Preview preview_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ObservationToken selectionObservation_;
  NotificationCenter* layerCenter_ = nullptr;
  NotificationCenter::Observer layerObserver_ = 0;
};

}  // namespace kavrell
