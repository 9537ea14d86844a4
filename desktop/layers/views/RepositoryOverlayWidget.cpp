/*
 * Keeps a mouse-transparent widget on top of another one and paints prompts and item timelines on
 * it. Prompt events change prompts_, and showPrompts then brings the label, the fade timer and the
 * painting into line. displayTimelines matches the given places with timelines_, lays them out and
 * starts move_, whose progress paintTimeline uses to blend old and new positions. close()
 * unregisters the observers and the event filter, and later calls that would change the overlay
 * return at once.
 */
#include "desktop/layers/views/RepositoryOverlayWidget.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "catalog/layer/IndexSet.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/LayerMembership.h"
#include "desktop/browser/model/TimelineNotificationCenter.h"
#include "desktop/layers/model/TimelineHistoryLine.h"

namespace kavrell {
namespace {

constexpr int kMoveMilliseconds = 800;

// The timelines' fill: the highlight's hue turned half way round, saturation and
// brightness pulled toward the middle; selected ones brighter.
QColor timelineFill(const QColor& highlight, bool selected) {
  float h = 0, s = 0, v = 0, a = 0;
  highlight.getHsvF(&h, &s, &v, &a);
  // Qt reports hue -1 for greys, which the half turn below would leave negative.
  if (h < 0) h = 0;
  h = h <= 0.5f ? h + 0.5f : h - 0.5f;
  // A highlight with hue 0.6, saturation 0.9 and value 0.9 gives hue 0.1, saturation 0.825 and
  // value 0.575. Selection then halves the value's distance to 0.5, giving 0.5375.
  s = (s + 0.75f) / 2;
  v = v <= 0.5f ? (v + 0.75f) / 2 : (v + 0.25f) / 2;
  if (selected) v = (v + 0.5f) / 2;
  return QColor::fromHsvF(h, s, v, 1);
}

}  // namespace

RepositoryOverlayWidget::RepositoryOverlayWidget(QWidget* over, std::shared_ptr<BrowserDataModel> dataModel,
                                                 QWidget* window)
    : QWidget(window), over_(over), dataModel_(std::move(dataModel)) {
  setObjectName(QStringLiteral("repositoryOverlay"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  over_->installEventFilter(this);
  fadeTimer_.setInterval(OverlayPrompts::kTickMilliseconds);
  connect(&fadeTimer_, &QTimer::timeout, this, [this] {
    // showPrompts runs even after the last tick, so the final alpha or the label's removal still
    // takes effect.
    if (!prompts_.tick()) fadeTimer_.stop();
    showPrompts();
  });
  move_.setDuration(kMoveMilliseconds);
  move_.setStartValue(0.0);
  move_.setEndValue(1.0);
  connect(&move_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    moveProgress_ = value.toDouble();
    update();
  });
  follow();
}

// close() returns early if it already ran, so an explicit close before destruction is fine.
RepositoryOverlayWidget::~RepositoryOverlayWidget() { close(); }

void RepositoryOverlayWidget::follow() {
  if (!over_ || closed_) return;
  // mapTo needs the parent to be an ancestor of over_. The result is in the parent's coordinates,
  // as setGeometry expects.
  const QPoint origin = over_->mapTo(parentWidget(), QPoint(0, 0));
  // An unset topInset counts as 0, and the clamp keeps the height from going negative. With a
  // height of 400 and an inset of 30, the overlay starts 30 lower and is 370 high.
  const int inset = topInset ? std::clamp(topInset(), 0, over_->height()) : 0;
  if (over_->width() == 0 || over_->height() == 0) return;
  setGeometry(origin.x(), origin.y() + inset, over_->width(), over_->height() - inset);
  raise();
}

bool RepositoryOverlayWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == over_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move ||
                           event->type() == QEvent::LayoutRequest)) {
    follow();
  }
  // Returning false lets over_ handle the event as usual.
  return false;
}

// ---- Prompts ----

void RepositoryOverlayWidget::repositoryDidOpen() {
  if (closed_) return;
  prompts_.repositoryDidOpen(dataModel_->hasItems());
  showPrompts();
}

void RepositoryOverlayWidget::draggingEntered() {
  if (closed_) return;
  prompts_.draggingEntered();
  showPrompts();
}

void RepositoryOverlayWidget::draggingExited() {
  if (closed_) return;
  // The open test comes first, so hasItems() is not asked while the model is closed.
  prompts_.draggingExited(dataModel_->isOpen() && dataModel_->hasItems());
  showPrompts();
}

void RepositoryOverlayWidget::showPrompts() {
  if (prompts_.showEmptyPrompt()) {
    if (emptyPrompt_ == nullptr) {
      emptyPrompt_ = new QLabel(QString::fromUtf8(OverlayPrompts::kEmptyPromptText), this);
      emptyPrompt_->setObjectName(QStringLiteral("emptyRepositoryPrompt"));
      emptyPrompt_->setAlignment(Qt::AlignCenter);
      QFont font = emptyPrompt_->font();
      font.setPointSize(14);
      emptyPrompt_->setFont(font);
    }
    // Set on every call, so the label is centred again after a resize only once showPrompts runs:
    // at height 400 it takes y 184 to 216.
    emptyPrompt_->setGeometry(0, height() / 2 - 16, width(), 32);
    QColor color = palette().color(QPalette::WindowText);
    color.setAlphaF(float(prompts_.emptyPromptAlpha()));
    QPalette labelPalette = emptyPrompt_->palette();
    labelPalette.setColor(QPalette::WindowText, color);
    emptyPrompt_->setPalette(labelPalette);
    emptyPrompt_->show();
    // Started only when idle, because start() on an active timer would begin its interval anew.
    if (prompts_.fading() && !fadeTimer_.isActive()) fadeTimer_.start();
  } else if (emptyPrompt_ != nullptr) {
    delete emptyPrompt_;
    emptyPrompt_ = nullptr;
    fadeTimer_.stop();
  }
  update();
}

// ---- Timelines ----

void RepositoryOverlayWidget::removeTimeline(Timeline& timeline) {
  // An observer of 0 means none is registered, so a second call does nothing. The map entry itself
  // is left to the caller.
  if (timeline.observer != 0) sharedTimelineNotificationCenter().removeObserver(timeline.observer);
  timeline.observer = 0;
}

// Entries still wanted move from timelines_ to `next` with their membership, observer and drawn
// position. What remains in the old map belongs to items no longer shown and is unregistered. A
// null `from` therefore removes every timeline.
void RepositoryOverlayWidget::displayTimelines(const TimelineMap& places, QWidget* from,
                                               const std::vector<std::string>& selected) {
  if (closed_) return;
  std::map<std::string, Timeline> next;
  std::vector<TimelinePlacement> items;
  for (const auto& place : places) {
    if (!place.identifier || from == nullptr) continue;
    const std::string key = place.identifier->description();
    // The first of two equal identifiers wins. Without this test the second would register another
    // observer, and emplace would then drop the entry that holds its number.
    if (next.count(key) != 0) continue;
    Timeline timeline;
    if (auto it = timelines_.find(key); it != timelines_.end()) {
      timeline = std::move(it->second);
      timelines_.erase(it);
      // A layout during a move starts the next move where the timeline is drawn now.
      const double t = moveProgress_;
      const TimelinePlacement& was = timeline.placement;
      // Must run before the placement is overwritten below. A move from 100 to 200 interrupted at
      // a quarter restarts from 125.
      timeline.fromCoord += (was.historyCoord - timeline.fromCoord) * t;
      timeline.fromDot += (QPointF(was.dotPoint.x, was.dotPoint.y) - timeline.fromDot) * t;
    } else {
      timeline.membership = LayerMembership::scanMembershipForItem(place.identifier, *dataModel_);
      QPointer<RepositoryOverlayWidget> self(this);
      timeline.observer = sharedTimelineNotificationCenter().addObserver(
          LayerMembership::kChangedNotification, static_cast<const void*>(timeline.membership.get()),
          [self](const Notification&) {
            // Queued, so the repaint is requested later from the widget's own event loop; closed_
            // is tested on delivery because close() may come in between.
            QMetaObject::invokeMethod(
                self.data(), [self] { if (self && !self->closed_) self->update(); }, Qt::QueuedConnection);
          });
    }
    // Converts from the source widget to the parent and then to the overlay: a point at (120, 90)
    // in the parent, with the overlay at (20, 50), becomes (100, 40).
    const QPoint topLeft = from->mapTo(parentWidget(), QPoint(int(place.rect.x), int(place.rect.y))) - pos();
    timeline.placement.identifier = key;
    timeline.placement.itemRect = TimelineLayout::insetItemRect(
        {double(topLeft.x()), double(topLeft.y()), place.rect.width, place.rect.height});
    timeline.selected = std::find(selected.begin(), selected.end(), key) != selected.end();
    items.push_back(timeline.placement);
    next.emplace(key, std::move(timeline));
  }
  for (auto& [key, old] : timelines_) removeTimeline(old);
  timelines_ = std::move(next);
  const History h = history ? history() : History{};
  for (const auto& placed :
       TimelineLayout::layout(items, {h.rect.x(), h.rect.y(), h.rect.width(), h.rect.height()})) {
    // at() throws for an unknown key, so the layout must return only identifiers it was given.
    Timeline& timeline = timelines_.at(placed.identifier);
    timeline.placement = placed;
    // A new timeline appears where it belongs; a known one moves there.
    if (!timeline.placed) {
      timeline.fromCoord = placed.historyCoord;
      timeline.fromDot = {placed.dotPoint.x, placed.dotPoint.y};
      timeline.placed = true;
    }
  }
  // start() does nothing on a running animation, so the stop is needed to begin again from 0.
  move_.stop();
  moveProgress_ = 0;
  move_.start();
  update();
}

void RepositoryOverlayWidget::redrawTimelines() {
  if (!closed_) update();
}

// Gives the places the timelines are heading for, not where they are drawn during a move.
std::vector<TimelinePlacement> RepositoryOverlayWidget::timelinePlacements() const {
  std::vector<TimelinePlacement> placements;
  for (const auto& [key, timeline] : timelines_) placements.push_back(timeline.placement);
  return placements;
}

void RepositoryOverlayWidget::close() {
  if (closed_) return;
  closed_ = true;
  fadeTimer_.stop();
  move_.stop();
  for (auto& [key, timeline] : timelines_) removeTimeline(timeline);
  timelines_.clear();
  prompts_.close();
  delete emptyPrompt_;
  emptyPrompt_ = nullptr;
  if (over_) over_->removeEventFilter(this);
  // Releases the callback together with whatever it captured.
  history = nullptr;
  hide();
}

void RepositoryOverlayWidget::paintTimeline(QPainter& painter, const Timeline& timeline, const History& history) {
  const double t = moveProgress_;
  const double coord = timeline.fromCoord + (timeline.placement.historyCoord - timeline.fromCoord) * t;
  const QPointF dot(timeline.fromDot.x() + (timeline.placement.dotPoint.x - timeline.fromDot.x()) * t,
                    timeline.fromDot.y() + (timeline.placement.dotPoint.y - timeline.fromDot.y()) * t);
  if (!std::isfinite(coord) || !std::isfinite(dot.x()) || !std::isfinite(dot.y())) return;
  // Centres the lines on a pixel, so a one-pixel pen stays sharp: 40.7 becomes 40.5.
  const double hx = std::floor(coord) + 0.5;
  const QPointF p(std::floor(dot.x()) + 0.5, std::floor(dot.y()) + 0.5);
  const QColor fill = timelineFill(palette().color(QPalette::Highlight), timeline.selected);
  const QColor stroke = timeline.selected ? palette().color(QPalette::Text) : QColor::fromRgbF(0.5f, 0.5f, 0.5f);
  IndexSetRef existence, membership;
  if (timeline.membership) {
    existence = timeline.membership->layerExistence();
    membership = timeline.membership->layerMembership();
  }
  // A missing set contains nothing, and negative layers are turned away before the unsigned cast.
  auto holds = [](const IndexSetRef& set) {
    return [set](int64_t layer) { return set && layer >= 0 && set->containsIndex(uint64_t(layer)); };
  };
  // The start of the first range is the earliest layer the item exists in; -1 stands for none.
  const int64_t first = existence && !existence->empty() ? int64_t(existence->ranges().front().location) : -1;
  const double bottom = history.rect.y() + history.rect.height();
  const TimelineDrawing drawing = TimelineHistoryLine::draw(history.rows, history.rect.y(), bottom, history.lastLayer,
                                                            holds(existence), holds(membership), first);
  painter.save();
  painter.setOpacity(timeline.selected ? 0.8 : 0.4);
  QPen pen(stroke, timeline.selected ? 2 : 1);
  // Qt measures dashes in pen widths, so the 3 and 5 become 6 and 10 units for a selected
  // timeline. The pen is shared, so each part sets its style before drawing.
  auto dashed = [&pen](bool on) {
    if (on) pen.setDashPattern({3, 5});
    else pen.setStyle(Qt::SolidLine);
  };
  QPainterPath connector(p);
  if (p.x() == hx) connector.lineTo(hx, bottom);
  else connector.quadTo(QPointF(hx, p.y()), QPointF(hx, bottom));
  dashed(drawing.connectorDashed);
  painter.strokePath(connector, pen);
  if (drawing.drawsDot) {
    for (const auto& segment : drawing.segments) {
      dashed(segment.dashed);
      painter.setPen(pen);
      painter.drawLine(QPointF(hx, segment.fromY), QPointF(hx, segment.toY));
    }
    const double diameter = timeline.selected ? 11 : 7;
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(p, diameter / 2, diameter / 2);
    QPen markerPen(fill, timeline.selected ? 3 : 2);
    for (const auto& marker : drawing.markers) {
      QPainterPath shape;
      if (marker.shape == TimelineMarker::Shape::Circle) {
        shape.addEllipse(QPointF(hx, marker.y), 4, 4);
      } else {
        // Older rows lie above: the half toward them opens upward.
        const bool up = marker.shape == TimelineMarker::Shape::HalfDiscTowardOlder;
        shape.moveTo(hx - 5, marker.y);
        // Starts at the left end, where moveTo put the pen. Qt's angles grow anticlockwise, so
        // -180 passes over the top and 180 under the bottom.
        shape.arcTo(QRectF(hx - 5, marker.y - 5, 10, 10), 180, up ? -180 : 180);
        shape.closeSubpath();
      }
      painter.setCompositionMode(QPainter::CompositionMode_Clear);
      painter.fillPath(shape, Qt::transparent);
      // The clear mode has to end before the outline is stroked, or the stroke would take paint
      // away instead of adding it.
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
      painter.strokePath(shape, markerPen);
    }
  }
  painter.restore();
}

void RepositoryOverlayWidget::paintEvent(QPaintEvent*) {
  if (closed_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (prompts_.showDropPrompt()) {
    painter.save();
    painter.setOpacity(0.8);
    QPen pen(palette().color(QPalette::Highlight), 4, Qt::DashLine);
    painter.setPen(pen);
    painter.drawRoundedRect(rect().adjusted(8, 8, -8, -8), 16, 16);
    QFont font = painter.font();
    font.setPointSize(18);
    painter.setFont(font);
    painter.drawText(rect(), Qt::AlignCenter, tr("Drop to capture"));
    painter.restore();
  }
  if (timelines_.empty()) return;
  // Asked once per paint, so all the timelines are drawn against the same rows and rectangle.
  const History h = history ? history() : History{};
  painter.save();
  for (const auto& [key, timeline] : timelines_) paintTimeline(painter, timeline, h);
  painter.restore();
}

}  // namespace kavrell
