/*
 * Links the data model to the calendar view and its shades. Opening an archive sets the calendar's
 * first and last dates, makes the shades once and starts the observations; a change of rows then
 * asks the view for a layout. The view calls back through the delegate methods for its items, and
 * after each layout laidOut hands the fresh dates and bounds to the shades. A selection takes its
 * own path: it lays the calendar out at once and animates the scroll bar. The widgets are held by
 * QPointer, since their Qt parent may delete them first.
 */
#include "desktop/layers/views/CalendarViewController.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/LayerRowItem.h"
#include "desktop/layers/model/CalendarLayerSpan.h"
#include "desktop/layers/model/ShadeControllerWayBackHost.h"

namespace kavrell {

namespace {

std::optional<double> secondsOf(const std::shared_ptr<LayerRowItem>& item) {
  const auto date = item->date();
  if (!date) return std::nullopt;
  return CalendarEnvironment::secondsOf(*date);
}

}  // namespace

CalendarViewController::CalendarViewController(std::weak_ptr<BrowserDataModel> dataModel,
                                               std::shared_ptr<const CalendarEnvironment> environment,
                                               QObject* parent)
    : QObject(parent), dataModel_(std::move(dataModel)) {
  // The scroll view starts without a parent. Until one takes it, the destructor here has to delete
  // it.
  scrollView_ = new QScrollArea;
  scrollView_->setObjectName(QStringLiteral("calendar"));
  scrollView_->setWidgetResizable(true);
  scrollView_->setFrameShape(QFrame::NoFrame);
  scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The bar always shows, so the calendar's width is the sidebar's less a fixed bar.
  scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view_ = new CalendarTimeLayerView(std::move(environment));
  view_->setIndicateToday(true);
  view_->setDelegate(this);
  scrollView_->setWidget(view_);
  // The newest moment lies at the bottom: a taller calendar keeps the bottom in view.
  QScrollBar* bar = scrollView_->verticalScrollBar();
  // Any change of range moves the bar to its end, so a resize that alters the range also returns
  // to the newest days.
  connect(bar, &QScrollBar::rangeChanged, this, [bar](int, int max) { bar->setValue(max); });
  connect(view_, &CalendarTimeLayerView::laidOut, this, [this] { shadesFollowLayout(); });
}

// The widgets may live on under their Qt parent, so the view must drop its pointers to this
// delegate and to the shades before the members are destroyed.
CalendarViewController::~CalendarViewController() {
  observations_.clear();
  stopObservingRange();
  if (view_) {
    view_->setDelegate(nullptr);
    view_->setShades(nullptr, nullptr);
  }
  if (scrollView_ && !scrollView_->parent()) delete scrollView_.data();
}

int CalendarViewController::scrollbarWidth() const {
  // The size hint is used rather than the current width, so the answer does not depend on the bar
  // having been laid out.
  return scrollView_ ? scrollView_->verticalScrollBar()->sizeHint().width() : 0;
}

void CalendarViewController::didOpenRepository() {
  auto dataModel = dataModel_.lock();
  if (!dataModel || !view_) return;
  // Without items neither date is set, and the view keeps the anchor and epoch it already has.
  if (dataModel->hasItems()) {
    const auto newest = dataModel->maxLayerDate();
    const auto oldest = dataModel->minLayerDate();
    if (newest) view_->setAnchorDate(CalendarEnvironment::secondsOf(*newest));
    if (oldest) view_->setEpochDate(CalendarEnvironment::secondsOf(*oldest));
  }
  // A later opening reuses the shade controller, so pointers to it stay valid between archives.
  if (!shadeController_) makeShadeController(dataModel);
  // Dropping the earlier observations first keeps a second opening without a close from asking for
  // each layout twice.
  observations_.clear();
  for (const char* key : {"layerItems", "visibleLayerItems"})
    observations_.push_back(dataModel->observe(key, [this](const KeyValueChange&) { relayout(); }));
  // This must come before rangeCenter_ is replaced, because the old observer has to be removed
  // from the centre it was added to.
  stopObservingRange();
  rangeCenter_ = dataModel->notificationCenter();
  if (rangeCenter_ != nullptr)
    rangeObserver_ = rangeCenter_->addObserver(BrowserDataModel::kDidChangeLayersNotification, {},
                                               [this](const Notification&) {
                                                 if (view_) shadeController_->didChangeLayers();
                                               });
  view_->needsCalendarLayout();
}

// Builds the chain from the inside out: the host refers to the delegate, and the controller to the
// host and the source. Each must exist before the next is made.
void CalendarViewController::makeShadeController(const std::shared_ptr<BrowserDataModel>& dataModel) {
  shadeDelegate_ = std::make_unique<CalendarShadeDelegate>(view_->layout());
  shadeDelegate_->onDragRevealsDate = [this](std::optional<double> date) {
    if (view_) view_->dragRevealsDate(date);
  };
  shadeHost_ = std::make_unique<ShadeHost>(*shadeDelegate_);
  shadeHost_->onShadeMoved = [this](const LayerShade&, bool) {
    if (view_) view_->update();
  };
  shadeSource_ = std::make_unique<DataModelShadeSource>(dataModel);
  shadeController_ = std::make_unique<ShadeRangeController>(*shadeHost_, *shadeSource_, [this](std::function<void()> work) {
    // The shades read the view's layout: a placement left for after the view is gone is dropped.
    QTimer::singleShot(0, this, [this, work = std::move(work)] {
      if (view_) work();
    });
  });
  view_->setShades(shadeHost_.get(), &shadeController_->tracker());
}

// After each layout the shades take the new bounds and dates and are placed again.
void CalendarViewController::shadesFollowLayout() {
  // The view can lay itself out before the first opening, when there are no shades to place yet.
  if (!shadeController_ || !view_) return;
  std::vector<double> dates;
  for (const CalendarLayerItem& item : view_->layers()) dates.push_back(item.date);
  shadeDelegate_->setLayers(std::move(dates), view_->marks().markDiameter());
  shadeHost_->setBounds({0, 0, double(view_->width()), double(view_->height())});
  shadeController_->didChangeDimensions();
}

std::shared_ptr<WayBackShadeHost> CalendarViewController::wayBackShadeHost() {
  QPointer<CalendarViewController> self(this);
  ShadeControllerWayBackHost::Scrolling scrolling;
  scrolling.visibleHeight = [self] {
    return self && self->scrollView_ ? double(self->scrollView_->viewport()->height()) : 0.0;
  };
  // The shades' points are the calendar view's own.
  scrolling.scrollRectToVisible = [self](const PlaneRect& rect) {
    if (!self || !self->scrollView_ || !self->view_) return;
    const QPoint centre(int(std::lround(rect.x + rect.width / 2)), int(std::lround(rect.y + rect.height / 2)));
    // The margins are half the rectangle, rounded up, so the whole of it comes into view and not
    // just its centre. With y 100 and height 31 the centre is 116 and the margin 16, which covers
    // 100 to 132.
    self->scrollView_->ensureVisible(centre.x(), centre.y(), int(std::ceil(rect.width / 2)),
                                     int(std::ceil(rect.height / 2)));
  };
  return std::make_shared<ShadeControllerWayBackHost>(
      [self]() -> ShadeRangeController* { return self && self->view_ ? self->shadeController_.get() : nullptr; },
      std::move(scrolling));
}

// Can be called repeatedly: the null centre records that no observer is registered.
void CalendarViewController::stopObservingRange() {
  if (rangeCenter_ != nullptr) rangeCenter_->removeObserver(rangeObserver_);
  rangeCenter_ = nullptr;
}

void CalendarViewController::willCloseRepository() {
  observations_.clear();
  stopObservingRange();
  if (scrollAnimation_) scrollAnimation_->stop();
  if (view_) view_->needsCalendarLayout();
}

void CalendarViewController::relayout() {
  if (!view_) return;
  // In stretchy mode the layers decide which rows grow, so the whole calendar is laid out again.
  // Otherwise the rows stand and placing the layers is enough.
  if (view_->layout().stretchyMode())
    view_->needsCalendarLayout();
  else
    view_->needsLayerLayout();
}

std::vector<std::shared_ptr<LayerRowItem>> CalendarViewController::itemsAfter(std::optional<double> after,
                                                                             std::optional<double> before) const {
  auto dataModel = dataModel_.lock();
  if (!dataModel) return {};
  const auto visible = dataModel->visibleLayerItems();
  std::vector<std::optional<double>> dates;
  dates.reserve(visible.size());
  // Items without a date stay in the list as empty entries, so that each position found below also
  // fits visible.
  for (const auto& item : visible) dates.push_back(secondsOf(item));
  std::vector<std::shared_ptr<LayerRowItem>> items;
  for (size_t position : CalendarLayerSpan::itemsAfter(dates, after, before)) items.push_back(visible[position]);
  return items;
}

std::vector<CalendarLayerItem> CalendarViewController::layerItemsAfter(std::optional<double> after,
                                                                       std::optional<double> before) {
  std::vector<CalendarLayerItem> items;
  for (const auto& item : itemsAfter(after, before)) {
    const auto date = secondsOf(item);
    if (date) items.push_back({*date, item->tintColor()});
  }
  return items;
}

bool CalendarViewController::expandDaysAfter(double start, double end) {
  const auto items = itemsAfter(start, end);
  return std::any_of(items.begin(), items.end(), [](const auto& item) { return item->includesRootItem(); });
}

void CalendarViewController::selectedLayersDidChange(const std::vector<std::shared_ptr<LayerRowItem>>& selected) {
  if (selected.empty() || !view_ || !scrollView_) return;
  // Runs any outstanding layout now, since the rectangles and the height read below must belong to
  // the current rows.
  view_->layoutCalendar();
  const auto r1 = view_->rectOfLayerWithDate(secondsOf(selected.front()));
  const auto r2 = view_->rectOfLayerWithDate(secondsOf(selected.back()));
  if (!r1 || !r2) return;
  const double height = view_->height();
  const QScrollBar* bar = scrollView_->verticalScrollBar();
  const double visibleHeight = scrollView_->viewport()->height();
  // Here y counts upward from the calendar's bottom, while the bar counts down from the top. With
  // height 1000 and 400 visible, a bar at 600 gives y 0 and a bar at 0 gives y 600.
  const PlaneRect visible{0, height - bar->value() - visibleHeight, double(view_->width()), visibleHeight};
  const auto target = CalendarLayerSpan::scrollTarget(*r1, *r2, {0, 0, double(view_->width()), height}, visible);
  if (target) scrollToModelBottom(*target);
}

void CalendarViewController::scrollToModelBottom(double y) {
  QScrollBar* bar = scrollView_->verticalScrollBar();
  // Turns the upward y back into a bar value: height 1000, y 0 and 400 visible give 600. The clamp
  // keeps the animation from running toward a value the bar cannot take.
  const int value = std::clamp(int(std::lround(view_->height() - y - scrollView_->viewport()->height())),
                               bar->minimum(), bar->maximum());
  if (!scrollAnimation_) {
    scrollAnimation_ = new QVariantAnimation(this);
    scrollAnimation_->setDuration(kScrollDurationMs);
    scrollAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(scrollAnimation_, &QVariantAnimation::valueChanged, bar,
            [bar](const QVariant& v) { bar->setValue(v.toInt()); });
  }
  // A selection made during a scroll starts again from where the bar stands now, so the calendar
  // does not jump.
  scrollAnimation_->stop();
  scrollAnimation_->setStartValue(bar->value());
  scrollAnimation_->setEndValue(value);
  scrollAnimation_->start();
}

}  // namespace kavrell
