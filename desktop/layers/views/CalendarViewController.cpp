#include "desktop/layers/views/CalendarViewController.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <algorithm>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/LayerRowItem.h"
#include "desktop/layers/model/CalendarLayerSpan.h"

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
  connect(bar, &QScrollBar::rangeChanged, this, [bar](int, int max) { bar->setValue(max); });
}

CalendarViewController::~CalendarViewController() {
  observations_.clear();
  if (view_) view_->setDelegate(nullptr);
  if (scrollView_ && !scrollView_->parent()) delete scrollView_.data();
}

int CalendarViewController::scrollbarWidth() const { return scrollView_->verticalScrollBar()->sizeHint().width(); }

void CalendarViewController::didOpenRepository() {
  auto dataModel = dataModel_.lock();
  if (!dataModel) return;
  if (dataModel->hasItems()) {
    const auto newest = dataModel->maxLayerDate();
    const auto oldest = dataModel->minLayerDate();
    if (newest) view_->setAnchorDate(CalendarEnvironment::secondsOf(*newest));
    if (oldest) view_->setEpochDate(CalendarEnvironment::secondsOf(*oldest));
  }
  observations_.clear();
  for (const char* key : {"layerItems", "visibleLayerItems"})
    observations_.push_back(dataModel->observe(key, [this](const KeyValueChange&) { relayout(); }));
  view_->needsCalendarLayout();
}

void CalendarViewController::willCloseRepository() {
  observations_.clear();
  if (scrollAnimation_) scrollAnimation_->stop();
  view_->needsCalendarLayout();
}

void CalendarViewController::relayout() {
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
  if (selected.empty()) return;
  view_->layoutCalendar();
  const auto r1 = view_->rectOfLayerWithDate(secondsOf(selected.front()));
  const auto r2 = view_->rectOfLayerWithDate(secondsOf(selected.back()));
  if (!r1 || !r2) return;
  const double height = view_->height();
  const QScrollBar* bar = scrollView_->verticalScrollBar();
  const double visibleHeight = scrollView_->viewport()->height();
  const PlaneRect visible{0, height - bar->value() - visibleHeight, double(view_->width()), visibleHeight};
  const auto target = CalendarLayerSpan::scrollTarget(*r1, *r2, {0, 0, double(view_->width()), height}, visible);
  if (target) scrollToModelBottom(*target);
}

void CalendarViewController::scrollToModelBottom(double y) {
  QScrollBar* bar = scrollView_->verticalScrollBar();
  const int value = std::clamp(int(std::lround(view_->height() - y - scrollView_->viewport()->height())),
                               bar->minimum(), bar->maximum());
  if (!scrollAnimation_) {
    scrollAnimation_ = new QVariantAnimation(this);
    scrollAnimation_->setDuration(kScrollDurationMs);
    scrollAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(scrollAnimation_, &QVariantAnimation::valueChanged, bar,
            [bar](const QVariant& v) { bar->setValue(v.toInt()); });
  }
  scrollAnimation_->stop();
  scrollAnimation_->setStartValue(bar->value());
  scrollAnimation_->setEndValue(value);
  scrollAnimation_->start();
}

}  // namespace kavrell
