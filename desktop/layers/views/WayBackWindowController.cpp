/*
 * Runs one rewind gesture from press to release. startAt shows the window and starts the dial;
 * once the scanners are complete, layerMembershipChanged lays the layers out on it, trackAt feeds
 * it pointer positions, and endAt turns its answer into the data model's visible range. The date
 * text and the popover follow from observations of the dial, with timers delaying the popover's
 * opening and closing. detach ends each gesture and clears the scanners, so setSelection is needed
 * again before the next startAt.
 */
#include "desktop/layers/views/WayBackWindowController.h"

#include <array>
#include <cmath>

#include <QDateTime>
#include <QLocale>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/TimelineNotificationCenter.h"
#include "desktop/browser/views/ItemIconImage.h"
#include "desktop/layers/model/SpiralAngles.h"
#include "desktop/layers/model/WayBackInfoContent.h"
#include "desktop/layers/views/WayBackInfoPopover.h"
#include "desktop/layers/views/WayBackWindow.h"

namespace kavrell {
namespace {

// Relies on PlistDate's clock counting from the Unix epoch; anything finer than a millisecond is
// dropped. The result is in local time.
QDateTime qtDate(PlistDate date) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

}  // namespace

// The window keeps a reference to dial_, so dial_ has to stay declared before window_: it is then
// built first and destroyed last.
WayBackWindowController::WayBackWindowController(BrowserDataModel& dataModel, QObject* parent)
    : QObject(parent), dataModel_(&dataModel), window_(std::make_unique<WayBackWindow>(dial_)) {
  shadeScrollTimer_.setSingleShot(true);
  shadeScrollTimer_.setInterval(400);
  connect(&shadeScrollTimer_, &QTimer::timeout, this, [this] { dial_.shadeScrollTime(); });
  // Starting a running timer restarts it, so a burst of requests ends in one shadeScrollTime call,
  // 400 ms after the last of them.
  dial_.setShadeScrollRequest([this] { shadeScrollTimer_.start(); });
  popOverTimer_.setSingleShot(true);
  popOverTimer_.setInterval(kPopOverMs);
  connect(&popOverTimer_, &QTimer::timeout, this, [this] {
    // A popover still on screen goes at once, which also stops popAwayTimer_; left running, that
    // timer would close the popover opened next.
    dismissInfoQuickly(true);
    presentInfo();
  });
  popAwayTimer_.setSingleShot(true);
  popAwayTimer_.setInterval(kPopAwayMs);
  connect(&popAwayTimer_, &QTimer::timeout, this, [this] { dismissInfoQuickly(false); });
}

WayBackWindowController::~WayBackWindowController() { detach(); }

// Null items are skipped. If none remain, scanners_ is empty and layerMembershipChanged does not
// lay out the dial.
void WayBackWindowController::setSelection(const std::vector<FullyQualifiedIdentifierRef>& items) {
  scanners_.clear();
  if (!dataModel_) return;
  for (const auto& item : items) {
    if (item) scanners_.push_back(LayerMembership::scanMembershipForItem(item, *dataModel_));
  }
}

// The angle runs counterclockwise from the right, in degrees from -180 to 180. In a window 400
// high with its centre at (200, 200), the local point (200, 100) gives dx 0 and dy (400 - 100) -
// 200 = 100, so 90 degrees at distance 100.
std::pair<double, double> WayBackWindowController::angleAndDistance(QPoint global) const {
  const QPoint local = window_->mapFromGlobal(global);
  const PlanePoint centre = dial_.layout().centre();
  // Model coordinates grow upward.
  const double dx = local.x() - centre.x;
  const double dy = (window_->height() - local.y()) - centre.y;
  return {DegreesFromRadians(std::atan2(dy, dx)), std::hypot(dx, dy)};
}

void WayBackWindowController::startAt(QPoint global, QRect screen, std::shared_ptr<WayBackShadeHost> calendarShades,
                                      std::shared_ptr<WayBackShadeHost> layerShades) {
  if (!dataModel_) return;
  // Screen coordinates grow downward; the frame's rule is symmetric in y.
  const PlaneRect frame = SpiralLayout::frameForPoint({double(global.x()), double(global.y())},
                                                      {double(screen.x()), double(screen.y()),
                                                       double(screen.width()), double(screen.height())});
  window_->placeAt(QRect(int(frame.x), int(frame.y), int(frame.width), int(frame.height)));
  SpiralLayout& layout = dial_.layout();
  // The layout works in the window's own coordinates, so its bounds start at zero wherever the
  // frame lies on the screen.
  layout.setBounds({0, 0, frame.width, frame.height});
  layout.setSizesForSide(frame.height);
  dial_.start(std::move(calendarShades), std::move(layerShades));
  window_->setTexts(QString::fromUtf8(WayBackDial::kScanningText), {}, SpiralLayout::fieldPointSize(frame.height));
  window_->show();
  // Comes after dial_.start because trackAt ignores positions while the dial is not tracking.
  trackAt(global);
  // A second start without an end would otherwise overwrite the old observer's number and leave it
  // registered.
  removeMembershipObservation();
  membershipObserver_ = sharedTimelineNotificationCenter().addObserver(
      LayerMembership::kChangedNotification, {}, [this](const auto&) { layerMembershipChanged(); });
  dialDateObservation_ = dial_.observe("dialDate", [this](const KeyValueChange&) { showDial(); });
  atMarkerObservation_ = dial_.observe("atMarker", [this](const KeyValueChange&) { atMarkerChanged(); });
  dialSegmentObservation_ = dial_.observe("dialSegment", [this](const KeyValueChange&) { dialSegmentChanged(); });
  // The scans may have completed before the observer was added, and then no further notice need
  // come, so the state is checked once directly.
  layerMembershipChanged();
}

// A notice says only that something changed, so every scanner is checked: with three of them,
// nothing is laid out until the last is complete. The laidOut check keeps it to one layout per
// gesture.
void WayBackWindowController::layerMembershipChanged() {
  if (!dial_.tracking() || dial_.laidOut() || scanners_.empty() || !dataModel_) return;
  for (const auto& scanner : scanners_) {
    if (!scanner->complete()) return;
  }
  removeMembershipObservation();
  const WayBackDial::VisibleRange range{dataModel_->firstLayer(), dataModel_->lastLayer(),
                                        dataModel_->isFirstLayerFirst(), dataModel_->isLastLayerLast()};
  if (dial_.layOut(WayBackLayerInfo::infoWithItems(scanners_, *dataModel_), range)) showDial();
  window_->update();
}

// Without a dial date the present text stays, such as the scanning text set by startAt. A hidden
// time field is passed on as an empty string.
void WayBackWindowController::showDial() {
  const auto date = dial_.dialDate();
  if (!date) return;
  const QDateTime shown = qtDate(*date);
  const QLocale locale;
  const QString time = dial_.timeFieldVisible() ? locale.toString(shown.time(), QLocale::ShortFormat) : QString();
  window_->setTexts(locale.toString(shown.date(), QLocale::LongFormat), time,
                    SpiralLayout::fieldPointSize(window_->height()));
}

void WayBackWindowController::trackAt(QPoint global) {
  if (!dial_.tracking()) return;
  const auto [angle, distance] = angleAndDistance(global);
  // When the dial answers no pointer, the window keeps the last one.
  if (const auto pointer = dial_.track(angle, distance)) window_->setPointer(pointer->angle, pointer->diameter);
  window_->update();
}

// Returns true only after setting a range. The dial is asked before detach, which ends the gesture
// whether or not there is a range to commit.
bool WayBackWindowController::endAt(QPoint global) {
  if (!dial_.tracking()) return false;
  const auto [angle, distance] = angleAndDistance(global);
  const auto commit = dial_.end(angle, distance);
  detach();
  if (!commit || !dataModel_) return false;
  // The data model clamps the range to what it holds.
  dataModel_->setFirstLayer(commit->firstLayer, commit->lastLayer);
  return true;
}

void WayBackWindowController::cancel() {
  dial_.cancel();
  detach();
}

void WayBackWindowController::atMarkerChanged() {
  if (dial_.atMarker()) {
    overSegment_ = dial_.dialSegment();
    movedToMark();
  } else {
    overSegment_.reset();
    movedOffMark();
  }
}

// Covers a pointer that passes from one mark to another while atMarker stays true. Entering a
// first mark is left to atMarkerChanged, which fills overSegment_; each new segment restarts the
// full opening delay.
void WayBackWindowController::dialSegmentChanged() {
  const auto segment = dial_.dialSegment();
  if (!segment || !dial_.atMarker() || !overSegment_ || overSegment_ == segment) return;
  overSegment_ = segment;
  movedToMark();
}

void WayBackWindowController::movedToMark() { popOverTimer_.start(); }

// A pending close keeps its first deadline. If the pointer leaves a mark at 0 ms and reaches
// another at 300 ms, the new popover opens at 550 ms and the old one goes then, before its 800 ms
// are up. Stopping popOverTimer_ means a mark merely crossed opens nothing.
void WayBackWindowController::movedOffMark() {
  if (!popAwayTimer_.isActive() && popover_ && popover_->isVisible()) popAwayTimer_.start();
  popOverTimer_.stop();
}

void WayBackWindowController::dismissInfoQuickly(bool quickly) {
  if (!popover_ || !popover_->isVisible()) return;
  popover_->dismiss(quickly);
  popAwayTimer_.stop();
}

void WayBackWindowController::presentInfo() {
  if (!overSegment_ || !dataModel_ || !dial_.laidOut()) return;
  const auto& segments = dial_.layout().layerSegments();
  if (*overSegment_ >= segments.size()) return;
  const LayerSegment& segment = segments[*overSegment_];
  // The nodes need a shared_ptr to the model, but dataModel_ is a plain pointer. The lock yields
  // null when no shared_ptr owns the model, and no popover is shown.
  const std::shared_ptr<BrowserDataModel> model = dataModel_->weak_from_this().lock();
  if (!model) return;
  std::vector<ItemBrowserNode::Ref> nodes;
  std::vector<WayBackInfoContent::Item> items;
  for (const auto& layerNode : segment.layer().items) {
    ItemBrowserNode::Ref node = ItemBrowserNode::browserNodeForLayerNode(layerNode, nullptr, model);
    // Skipped in both lists: nodes and items must stay parallel, because the indexes in
    // content->icons are used on nodes below.
    if (!node) continue;
    items.push_back({node->displayName(), node->kind(), node->aggregateSize(), node->modifyDate(),
                     node->iconPackageNumber()});
    nodes.push_back(std::move(node));
  }
  const auto content = WayBackInfoContent::make(items);
  if (!content) return;
  std::array<QImage, WayBackInfoContent::kSlots> icons;
  for (size_t k = 0; k < icons.size(); ++k)
    if (const auto index = content->icons[k]) icons[k] = ItemIconImage(*nodes[*index], content->iconDimension);
  if (!popover_) popover_ = std::make_unique<WayBackInfoPopover>();
  popover_->setContent(*content, icons);
  // The mark's bounds in the spiral window, whose model coordinates grow upward.
  const auto bounds = segment.layerMarkPath().bounds();
  if (!bounds) return;
  // Flips y: in a window 400 high, a mark whose maxY is 120 has its top edge at 400 - 120 = 280.
  const QRect local(int(std::floor(bounds->x)), int(std::floor(window_->height() - bounds->maxY())),
                    int(std::ceil(bounds->width)), int(std::ceil(bounds->height)));
  popover_->presentAbove(QRect(window_->mapToGlobal(local.topLeft()), local.size()));
}

// Zero means no observer is registered, so repeated calls do nothing.
void WayBackWindowController::removeMembershipObservation() {
  if (membershipObserver_ != 0) sharedTimelineNotificationCenter().removeObserver(membershipObserver_);
  membershipObserver_ = 0;
}

void WayBackWindowController::detach() {
  dismissInfoQuickly(true);
  removeMembershipObservation();
  // The observations end before dial_.detach, so changes the dial makes while detaching do not
  // call back into this controller.
  dialDateObservation_.invalidate();
  atMarkerObservation_.invalidate();
  dialSegmentObservation_.invalidate();
  shadeScrollTimer_.stop();
  popOverTimer_.stop();
  popAwayTimer_.stop();
  overSegment_.reset();
  dial_.detach();
  scanners_.clear();
  if (window_) window_->hide();
}

}  // namespace kavrell
