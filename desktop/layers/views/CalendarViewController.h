// CalendarViewController: the calendar tab of the archive window's left sidebar. It
// sets the calendar's time span from the archive's layers, supplies the layer items the
// calendar marks (and those that decide which week rows grow in stretchy mode), keeps
// the selected layers' marks scrolled into view and asks for new layouts when the
// layer rows change.
//
// Made by the window with its data model (held weakly: once it is gone the calendar has
// no layers); it makes the scroll
// view and the calendar view, which the window's sidebar takes (Qt parentage). The
// observation of the data model runs between didOpenRepository and
// willCloseRepository only. GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

#include "desktop/layers/model/CalendarShadeDelegate.h"
#include "desktop/layers/model/ShadeHost.h"
#include "desktop/layers/model/ShadeRangeController.h"
#include "desktop/layers/model/ShadeRangeSource.h"
#include "desktop/layers/model/WayBackShadeHost.h"
#include "desktop/layers/views/CalendarTimeLayerView.h"
#include "foundation/KeyValueObserving.h"
#include "platform/NotificationCenter.h"

class QScrollArea;
class QVariantAnimation;

namespace kavrell {

class BrowserDataModel;
class LayerRowItem;

class CalendarViewController : public QObject, public CalendarTimeLayerDelegate {
  Q_OBJECT

 public:
  static constexpr int kScrollDurationMs = 600;

  CalendarViewController(std::weak_ptr<BrowserDataModel> dataModel, std::shared_ptr<const CalendarEnvironment> environment,
                         QObject* parent = nullptr);
  ~CalendarViewController() override;

  // The sidebar's scroll view holding the calendar (parentless until the window takes it).
  QScrollArea* scrollView() const { return scrollView_; }
  CalendarTimeLayerView* view() const { return view_; }
  // The width of the scroll view's bar, which the sidebar keeps beside the calendar.
  int scrollbarWidth() const;

  // The calendar's shades; none before the first opening of an archive.
  ShadeRangeController* shadeController() const { return shadeController_.get(); }
  // The calendar's shades as the rewind spiral moves them; safe to keep past this
  // controller (then it does nothing).
  std::shared_ptr<WayBackShadeHost> wayBackShadeHost();

  void didOpenRepository();
  void willCloseRepository();
  // The layer list's selection changed (rows in list order).
  void selectedLayersDidChange(const std::vector<std::shared_ptr<LayerRowItem>>& selected);

  // ---- CalendarTimeLayerDelegate ----
  std::vector<CalendarLayerItem> layerItemsAfter(std::optional<double> after, std::optional<double> before) override;
  bool expandDaysAfter(double start, double end) override;

 private:
  std::vector<std::shared_ptr<LayerRowItem>> itemsAfter(std::optional<double> after, std::optional<double> before) const;
  void relayout();
  void makeShadeController(const std::shared_ptr<BrowserDataModel>& dataModel);
  void shadesFollowLayout();
  void stopObservingRange();
  void scrollToModelBottom(double y);

  std::weak_ptr<BrowserDataModel> dataModel_;
  QPointer<QScrollArea> scrollView_;
  QPointer<CalendarTimeLayerView> view_;
  QVariantAnimation* scrollAnimation_ = nullptr;
  std::vector<ObservationToken> observations_;
  std::unique_ptr<CalendarShadeDelegate> shadeDelegate_;
  std::unique_ptr<ShadeHost> shadeHost_;
  std::unique_ptr<DataModelShadeSource> shadeSource_;
  std::unique_ptr<ShadeRangeController> shadeController_;
  NotificationCenter* rangeCenter_ = nullptr;
  NotificationCenter::Observer rangeObserver_ = 0;
};

}  // namespace kavrell
