// LayerListWidget: the layer list above the item browser: a table of the visible layer
// items with the two shades over it. Control-arrow keys and double clicks move the
// shades, the window's layer commands run through `controller()`, and every range change
// reaches the data model through setFirstLayer; the list, its shades and its selection
// follow "BDMDidChangeLayers". Merge and delete are handed to the window's commands,
// which confirm and run them. Made once per window; attach() after each opening of the
// archive, detach() before the archive closes. GUI thread only.
#pragma once

#include <QTableView>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/layers/model/LayerListController.h"
#include "desktop/layers/model/LayerListShadeDelegate.h"
#include "desktop/layers/model/ShadeRangeController.h"
#include "desktop/layers/model/WayBackShadeHost.h"
#include "foundation/KeyValueObserving.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class BrowserDataModel;
class LayerListTableModel;
class RepositoryViewCriteria;
class ShadeHostWidget;

class LayerListWidget : public QWidget, public LayerListWindow {
  Q_OBJECT

 public:
  struct Commands {
    std::function<void(LayerSpan)> mergeLayers;
    std::function<void(LayerSpan)> deleteLayers;
  };

  LayerListWidget(std::shared_ptr<BrowserDataModel> dataModel, std::shared_ptr<RepositoryViewCriteria> criteria,
                  Commands commands, QWidget* parent = nullptr);
  ~LayerListWidget() override;

  void attach();
  void detach();

  QTableView* table() const { return table_; }
  ShadeHostWidget* shadeHost() const { return shadeHost_; }
  LayerListController& controller() { return *controller_; }
  ShadeRangeController& shadeController() { return *shadeController_; }
  const LayerListShadeDelegate& shadeDelegate() const { return delegate_; }
  // The list's shades as the rewind spiral moves them; safe to keep past this widget
  // (then it does nothing).
  std::shared_ptr<WayBackShadeHost> wayBackShadeHost();
  // Scrolls the least that shows the content rectangle (row 0 at y 0).
  void scrollContentRectToVisible(const QRectF& rect);
  // The content rectangle of a row (row 0 at y 0) and the visible part of the content.
  QRect rectOfRow(int row) const;
  QRect visibleContentRect() const;

  // ---- LayerListWindow ----
  std::vector<int64_t> selectedRows() override;
  void scrollRowToVisible(int64_t row) override;
  void askMergeHiddenLayers(std::function<void(bool merge)> answer) override;
  void mergeLayersInRange(LayerSpan layers) override;
  void deleteLayersInRange(LayerSpan layers) override;

 signals:
  // The rows, the range or the list's geometry changed: the timelines' history follows.
  void layersChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void reload();
  void scheduleReload();
  void didChangeLayers();
  void trimSelectionToUnshaded();
  void updateGeometryOfShades();

  std::shared_ptr<BrowserDataModel> dataModel_;
  std::shared_ptr<RepositoryViewCriteria> criteria_;
  Commands commands_;
  QTableView* table_ = nullptr;
  LayerListTableModel* model_ = nullptr;
  ShadeHostWidget* shadeHost_ = nullptr;
  LayerListShadeDelegate delegate_;
  ShadeHost host_{delegate_};
  std::unique_ptr<DataModelShadeSource> shadeSource_;
  std::unique_ptr<DataModelLayerListSource> listSource_;
  std::unique_ptr<ShadeRangeController> shadeController_;
  std::unique_ptr<LayerListController> controller_;
  NotificationCenter* center_ = nullptr;
  NotificationCenter::Observer layersObserver_ = 0;
  std::vector<ObservationToken> observations_;
  bool reloadQueued_ = false;
};

}  // namespace kavrell
