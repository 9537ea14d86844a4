/*
 * Connects the layer list, the overlay and the item browser of one window through notifications
 * keyed by the window's address. Changes in the list or browser are reported to
 * TimelineNotificationQueue under that key, and the two observers answer present requests for the
 * same key. One observer hands the overlay a fresh map of timelines, the other just has it redraw.
 * The overlay fetches the list's geometry itself through the callbacks set in the constructor.
 * presentTimelines() does nothing until setBrowser() has supplied an ItemBrowserView, and
 * closeOverlay() ends the exchange.
 */
#include "desktop/app/views/RepositoryWindowLayers.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowController.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/LayerRowItem.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/TimelineNotificationCenter.h"
#include "desktop/browser/views/ItemBrowserView.h"
#include "desktop/layers/model/TimelineNotificationQueue.h"
#include "desktop/layers/views/LayerListWidget.h"
#include "desktop/layers/views/RepositoryOverlayWidget.h"

namespace kavrell {
namespace {

constexpr int kLayerListHeight = 150;

}  // namespace

// The window must already have its controller, layer-browser slot and split view, because they are
// used here without a check.
RepositoryWindowLayers::RepositoryWindowLayers(RepositoryWindow& window) : QObject(&window), window_(window) {
  RepositoryWindowController* controller = window_.controller();
  LayerListWidget::Commands commands;
  // The commands live in the list widget, so they look the window up at each call and do nothing
  // once it or its controller has gone.
  QPointer<RepositoryWindow> weakWindow(&window_);
  commands.mergeLayers = [weakWindow](LayerSpan layers) {
    if (weakWindow && weakWindow->controller()) weakWindow->controller()->mergeLayersInRange(layers.commandRange());
  };
  commands.deleteLayers = [weakWindow](LayerSpan layers) {
    if (weakWindow && weakWindow->controller()) weakWindow->controller()->deleteLayersInRange(layers.commandRange());
  };
  layerList_ = new LayerListWidget(controller->dataModel(), controller->viewCriteria(), commands);
  auto* layout = new QVBoxLayout(window_.layerBrowserSlot());
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout gives the list to the slot as its parent, so the list can be destroyed before this
  // object. That is why layerList_ is a QPointer and is tested before use.
  layout->addWidget(layerList_);
  QSplitter* split = window_.browserSplitView();
  // A split 600 high gives 150 and 450. One that has no height yet would give a negative second
  // size, so the minimum makes it 150 and 150, and QSplitter scales the pair to the space it has.
  split->setSizes({kLayerListHeight, std::max(split->height() - kLayerListHeight, kLayerListHeight)});

  overlay_ = new RepositoryOverlayWidget(split, controller->dataModel(), &window_);
  // Read on demand, so the inset follows the list as it is shown or hidden: the height of the
  // table header while visible, otherwise 0.
  overlay_->topInset = [this] {
    if (!window_.layerBrowserVisible() || !layerList_) return 0;
    return layerList_->table()->horizontalHeader()->height();
  };
  // Describes the visible part of the layer table in the overlay's coordinates. It is worked out
  // anew at each call, since scrolling, resizing and column changes all move it.
  overlay_->history = [this] {
    RepositoryOverlayWidget::History history;
    RepositoryWindowController* owner = window_.controller();
    if (!layerList_ || !overlay_ || owner == nullptr) return history;
    history.lastLayer = owner->dataModel()->maxLayer();
    QTableView* table = layerList_->table();
    QWidget* viewport = table->viewport();
    const int firstColumn = table->columnWidth(0);
    // Both points are relative to the window, so their difference is the viewport's place within
    // the overlay. A viewport at y 80 under an overlay at y 50 gives 30.
    const QPoint origin = viewport->mapTo(&window_, QPoint(0, 0)) - overlay_->pos();
    const int height = window_.layerBrowserVisible() ? viewport->height() : 0;
    history.rect = QRectF(origin.x() + firstColumn, origin.y(), viewport->width() - firstColumn, height);
    // With the list hidden, the last layer and a rectangle of no height are still returned; just
    // the rows are left out.
    if (height == 0) return history;
    const QRect visible = layerList_->visibleContentRect();
    // At least 1, because it divides the scroll offset below.
    const int rowHeight = std::max(1, table->verticalHeader()->defaultSectionSize());
    const int rows = table->model() ? table->model()->rowCount() : 0;
    const int first = std::clamp(visible.y() / rowHeight, 0, rows);
    // Rounds up so that a partly visible last row counts. With rows 20 high, an offset of 45 and a
    // height of 100, first is 2 and last is 164 / 20 = 8, so rows 2 to 7 are built. The lower
    // bound of first keeps the count from going negative.
    const int last = std::clamp((visible.y() + visible.height() + rowHeight - 1) / rowHeight, first, rows);
    auto dataModel = owner->dataModel();
    // Items are matched to table rows by index. A row beyond the end, or one with a null item,
    // falls back to its own index as the layer number.
    const auto items = dataModel->visibleLayerItems();
    history.rows = TimelineHistoryRows::build(
        {{double(visible.x()), double(visible.y()), double(visible.width()), double(visible.height())}, first,
         last - first},
        [this](int64_t row) {
          const QRect r = layerList_->rectOfRow(int(row));
          return PlaneRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
        },
        [&items](int64_t row) { return size_t(row) < items.size() && items[size_t(row)] ? items[size_t(row)]->number() : row; },
        [origin, visible](PlaneRect r) {
          // Takes off the vertical scroll and adds the viewport's place: a row at 60 with an
          // offset of 45 and an origin of 30 lands at 45.
          return PlaneRect{r.x + origin.x(), r.y - visible.y() + origin.y(), r.width, r.height};
        });
    return history;
  };

  // Posting and observing must use the same key, or this window's requests would not come back to
  // it.
  const void* key = windowKey();
  connect(layerList_, &LayerListWidget::layersChanged, this, [key] {
    TimelineNotificationQueue::timelineHistoryChangedIn(key);
    TimelineNotificationQueue::timelinePositionsChangedIn(key);
  });
  // The shared center holds the callbacks, so they carry a guarded pointer in place of a bare
  // this.
  QPointer<RepositoryWindowLayers> self(this);
  presentObserver_ = sharedTimelineNotificationCenter().addObserver(
      TimelineNotificationQueue::kPresentTimelines, key, [self](const Notification&) {
        if (self) self->presentTimelines();
      });
  historyObserver_ = sharedTimelineNotificationCenter().addObserver(
      TimelineNotificationQueue::kPresentTimelineHistory, key, [self](const Notification&) {
        if (self && self->overlay_) self->overlay_->redrawTimelines();
      });
}

// Repeats the closing for a window that never called it. A second run is harmless because the
// observer ids are back at 0.
RepositoryWindowLayers::~RepositoryWindowLayers() { closeOverlay(); }

LayerListWidget* RepositoryWindowLayers::layerList() const { return layerList_.data(); }
RepositoryOverlayWidget* RepositoryWindowLayers::overlay() const { return overlay_.data(); }

// Serves as an identity to compare; nothing here reads through it.
const void* RepositoryWindowLayers::windowKey() const { return static_cast<const void*>(&window_); }

// A widget of another kind is remembered but not connected, and presentTimelines() then returns
// early for it.
void RepositoryWindowLayers::setBrowser(QWidget* browser) {
  browser_ = browser;
  auto* itemBrowser = qobject_cast<ItemBrowserView*>(browser);
  if (itemBrowser == nullptr) return;
  const void* key = windowKey();
  connect(itemBrowser, &ItemBrowserView::timelinePlacesChanged, this,
          [key] { TimelineNotificationQueue::timelinePositionsChangedIn(key); });
  connect(itemBrowser, &ItemBrowserView::timelineRangeChanged, this,
          [key] { TimelineNotificationQueue::timelineHistoryChangedIn(key); });
}

// Answers a present request: asks the browser's model for the timeline places, then passes them to
// the overlay with the selection and the viewport they belong to. Requests that arrive after the
// overlay has closed are dropped.
void RepositoryWindowLayers::presentTimelines() {
  RepositoryWindowController* controller = window_.controller();
  auto* itemBrowser = qobject_cast<ItemBrowserView*>(browser_.data());
  if (!overlay_ || overlay_->closed() || controller == nullptr || itemBrowser == nullptr) return;
  auto& model = itemBrowser->controller();
  const bool showing = controller->viewCriteria()->showingTimeslines();
  const TimelineMap places = model.timelineMapToPresent(showing, window_.layerBrowserVisible());
  std::vector<std::string> selected;
  // Empty references are skipped, and the overlay receives the selection as identifier
  // descriptions.
  for (const auto& identifier : model.selectedTimelineIdentifiers())
    if (identifier) selected.push_back(identifier->description());
  QAbstractItemView* view = itemBrowser->currentItemView();
  overlay_->displayTimelines(places, view != nullptr ? view->viewport() : nullptr, selected);
}

// The list is attached before the positions are reported, so that a layout prompted by the report
// finds it filled from the open archive.
void RepositoryWindowLayers::didOpenRepository() {
  if (layerList_) layerList_->attach();
  if (overlay_) overlay_->repositoryDidOpen();
  TimelineNotificationQueue::timelinePositionsChangedIn(windowKey());
}

// Leaves the overlay and the observers in place, so the window can take a reopened archive through
// didOpenRepository().
void RepositoryWindowLayers::willCloseRepository() {
  if (layerList_) layerList_->detach();
}

// The timelines' observers go with the overlay, before the window's data model does.
void RepositoryWindowLayers::closeOverlay() {
  // An id of 0 means no observer is registered.
  if (presentObserver_ != 0) sharedTimelineNotificationCenter().removeObserver(presentObserver_);
  if (historyObserver_ != 0) sharedTimelineNotificationCenter().removeObserver(historyObserver_);
  presentObserver_ = historyObserver_ = 0;
  if (overlay_) overlay_->close();
  if (layerList_) layerList_->detach();
}

void RepositoryWindowLayers::draggingEntered() {
  if (overlay_) overlay_->draggingEntered();
}

void RepositoryWindowLayers::draggingExited() {
  if (overlay_) overlay_->draggingExited();
}

// An empty result means the action is not a layer command or the list has gone, which differs from
// false, a known command that is disabled. Names must match in full, including the colon.
std::optional<bool> RepositoryWindowLayers::validates(const std::string& action, long tag) {
  static const std::vector<std::string> actions = {"revealAllLayers:", "rewindToLayer:", "hideUnselectedLayers:",
                                                   "mergeSelectedLayers:", "deleteSelectedLayers:"};
  if (!layerList_ || std::find(actions.begin(), actions.end(), action) == actions.end()) return std::nullopt;
  return layerList_->controller().validate(tag);
}

// Does not consult the names in validates(); the list's controller decides whether it knows the
// action.
bool RepositoryWindowLayers::perform(const std::string& action) {
  return layerList_ && layerList_->controller().perform(action);
}

}  // namespace kavrell

namespace kavrell {

// ---- The window's layer commands ----

std::optional<bool> RepositoryWindow::layerListValidates(const std::string& action, long tag) {
  // Until the layers object exists, the window gives the same empty answer as for a foreign
  // action.
  return layers_ != nullptr ? layers_->validates(action, tag) : std::nullopt;
}

bool RepositoryWindow::performLayerListCommand(const std::string& action) {
  return layers_ != nullptr && layers_->perform(action);
}

}  // namespace kavrell
