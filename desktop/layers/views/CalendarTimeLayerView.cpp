/*
 * Turns the calendar layout and the delegate's layer items into a painted widget, and passes
 * pointer drags on to the shade tracker. Changes only mark the layout or the cached items as stale
 * and queue a zero-delay timer; the layout then runs there or at the start of a paint, whichever
 * comes first. Marks are placed from the finished layout, so they are rebuilt after it, and they
 * share the order of the cached items, which is how each mark finds its tint. Shades are drawn
 * last, over everything else.
 */
#include "desktop/layers/views/CalendarTimeLayerView.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "desktop/layers/model/CalendarTimeDrawing.h"
#include "desktop/layers/model/ShadeDragTracker.h"
#include "desktop/layers/model/ShadeHost.h"
#include "desktop/layers/views/CalendarFonts.h"
#include "desktop/layers/views/PainterPathConversion.h"

namespace kavrell {

namespace {

const QColor kFallbackLabelColor = QColor::fromRgbF(0.5, 0.5, 0.9, 1);

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Clamps each channel to 0..1, so 1.7 becomes 1. A channel that is not finite becomes 0, because
// clamp would let NaN through.
QColor colorOf(const LayerTint& tint) {
  auto unit = [](double v) { return float(std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0); };
  return QColor::fromRgbF(unit(tint.red), unit(tint.green), unit(tint.blue), unit(tint.alpha));
}

}  // namespace

CalendarTimeLayerView::CalendarTimeLayerView(std::shared_ptr<const CalendarEnvironment> environment, QWidget* parent)
    : QWidget(parent), environment_(environment), layout_(environment) {
  setObjectName(QStringLiteral("calendarTimeView"));
  // The width hint is 0 and means nothing, so the horizontal policy ignores it; the height follows
  // sizeHint.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The delegate is read at each call, so a later setDelegate needs no new callback. Without a
  // delegate no week is expanded.
  layout_.setExpandDays([this](double start, double end) { return delegate_ && delegate_->expandDaysAfter(start, end); });
}

// The popover has no parent widget, so Qt does not delete it along with the view. The autoscroll
// timer is a child and needs nothing here.
CalendarTimeLayerView::~CalendarTimeLayerView() {
  if (dragInfo_) dragInfo_->deleteLater();
}

void CalendarTimeLayerView::setDelegate(CalendarTimeLayerDelegate* delegate) {
  delegate_ = delegate;
  needsLayerLayout();
}

void CalendarTimeLayerView::setAnchorDate(std::optional<double> date) {
  layout_.setAnchorDate(date);
  needsCalendarLayout();
}

void CalendarTimeLayerView::setEpochDate(std::optional<double> date) {
  layout_.setEpochDate(date);
  needsCalendarLayout();
}

void CalendarTimeLayerView::needsCalendarLayout() {
  layout_.needsCalendarLayout();
  layers_.reset();
  queueLayout();
}

// Folds the requests of one event loop turn into a single layout. The flag is cleared before the
// work, so a request raised during the layout queues another one. Passing this as the timer's
// context drops the callback if the view is destroyed first.
void CalendarTimeLayerView::queueLayout() {
  if (layoutQueued_) return;
  layoutQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    layoutQueued_ = false;
    if (layoutCalendar()) update();
  });
}

// The cached items are dropped even when a run is already queued, so that run asks the delegate
// for current ones.
void CalendarTimeLayerView::needsLayerLayout() {
  layers_.reset();
  if (layerLayoutQueued_) return;
  layerLayoutQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    layerLayoutQueued_ = false;
    layoutLayers();
    update();
  });
}

bool CalendarTimeLayerView::layoutCalendar() {
  if (!layout_.layoutCalendar(width(), height())) return false;
  // Rounding up keeps a fractional last pixel: 812.3 gives 813. The cap comes before the cast,
  // since converting a double beyond int's range is undefined.
  const int intrinsic = layout_.intrinsicHeight() ? int(std::min(std::ceil(*layout_.intrinsicHeight()), 1e7)) : 0;
  // updateGeometry makes the parent read sizeHint again, which may resize the view and queue
  // another layout. Calling it only on a change lets that cycle settle.
  if (intrinsic != intrinsicHeight_) {
    intrinsicHeight_ = intrinsic;
    updateGeometry();
  }
  layoutLayers();
  return true;
}

// Fills the cache on first use after a reset. The returned reference is good only until the items
// are next dropped, so callers should not keep it across event loop turns.
const std::vector<CalendarLayerItem>& CalendarTimeLayerView::layers() {
  if (!layers_) {
    std::vector<CalendarLayerItem> items;
    if (delegate_) items = delegate_->layerItemsAfter(std::nullopt, std::nullopt);
    // Dates that are not finite go before the sort: a NaN would break the ordering that the
    // comparison must provide. The stable sort keeps the delegate's order for equal dates.
    std::erase_if(items, [](const CalendarLayerItem& item) { return !std::isfinite(item.date); });
    std::stable_sort(items.begin(), items.end(),
                     [](const CalendarLayerItem& l, const CalendarLayerItem& r) { return l.date < r.date; });
    layers_ = std::move(items);
  }
  return *layers_;
}

// Hands over the dates in the order of layers(), so that mark i belongs to item i when drawMarks
// picks its tint.
void CalendarTimeLayerView::layoutLayers() {
  std::vector<double> dates;
  for (const CalendarLayerItem& item : layers()) dates.push_back(item.date);
  marks_ = LayerMarkLayout::make(layout_, dates);
  // This can fire from inside paintEvent, since painting lays out when needed; slots must cope
  // with that.
  emit laidOut();
}

std::optional<PlaneRect> CalendarTimeLayerView::rectOfLayerWithDate(std::optional<double> date) const {
  if (!date) return std::nullopt;
  return marks_.rectOfMarkWithDate(*date);
}

// A model rectangle's y is its lower edge, so the widget's top is the height less y and the
// rectangle's own height. In a view 600 high, y 100 with height 50 becomes top 450, bottom 500.
QRectF CalendarTimeLayerView::toWidget(const PlaneRect& rect) const {
  return {rect.x, height() - rect.y - rect.height, rect.width, rect.height};
}

QSize CalendarTimeLayerView::sizeHint() const { return {0, intrinsicHeight_}; }

void CalendarTimeLayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  queueLayout();
}

// Palette colours are read while painting, so a repaint is enough and no layout is needed.
void CalendarTimeLayerView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) update();
}

QColor CalendarTimeLayerView::weekdayColor() const {
  return dayOfWeekLabelColor_.isValid() ? dayOfWeekLabelColor_ : kFallbackLabelColor;
}

// Falls back in steps: the month colour, then the weekday colour, then the fixed fallback.
QColor CalendarTimeLayerView::monthColor() const {
  return monthLabelColor_.isValid() ? monthLabelColor_ : weekdayColor();
}

// ---- Painting ----

void CalendarTimeLayerView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(rect(), backgroundColor_.isValid() ? backgroundColor_ : palette().color(QPalette::Base));
  // A queued layout may not have run yet, and the drawing below reads rows, months and marks that
  // must fit the current size.
  layoutCalendar();
  const QRect dirty = event->rect();
  // The dirty band in model coordinates. QRect::bottom() is the last row inside, hence the extra
  // 1: in a view 600 high, a rectangle at top 100 with height 50 has bottom 149 and gives 450 to
  // 500.
  const double low = height() - dirty.bottom() - 1, high = height() - dirty.top();
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (layout_.calendarMode())
    drawCalendar(painter, low, high);
  else
    drawTimeline(painter, low, high);
  drawMarks(painter);
  drawShades(painter);
}

void CalendarTimeLayerView::drawCalendar(QPainter& painter, double low, double high) {
  const auto& rows = layout_.rows();
  if (rows.empty() || rows.front().days.empty()) return;
  // The first cell's width sets the day size for all rows, so the numbers do not vary from row to
  // row.
  const CalendarFontSizes sizes = CalendarTimeDrawing::calendarFontSizes(rows.front().days.front().frame.width);
  const auto [first, last] = layout_.rowsBetween(low, high);
  for (size_t i = first; i < last; ++i) drawCalendarRow(painter, rows[i], sizes.day);
}

void CalendarTimeLayerView::drawHourLines(QPainter& painter, const CalendarRow& row) {
  const double right = width() - 3;
  const QFont labelFont = calendarFont(CalendarFace::Thin, 9);
  const QFontMetricsF metrics(labelFont);
  const std::string pattern = environment_->patternForSkeleton("ha");
  QPainterPath black, grey, white;
  painter.setFont(labelFont);
  for (const HourLine& line : CalendarTimeDrawing::hourLines(row)) {
    // The half pixel puts a one-pixel pen on pixel centres when the line's y is whole; otherwise
    // antialiasing would smear it over two rows.
    const double y = toWidgetY(line.y) - 0.5;
    double end = right;
    if (line.kind == HourLine::Kind::Labelled) {
      const QString label = qtext(environment_->format(line.labelTime, pattern));
      const double textWidth = metrics.horizontalAdvance(label);
      painter.setPen(QColor(Qt::lightGray));
      // Centres the text on the line: with ascent 9 and descent 3 the baseline lies 3 below it,
      // and the text spans 6 above to 6 below.
      painter.drawText(QPointF(std::floor(right - textWidth), y + (metrics.ascent() - metrics.descent()) / 2), label);
      // The line stops short of its label. With right at 197 and a text width of 20.4, the label
      // starts at 176 and the line ends at 173.
      end = right - std::ceil(textWidth + 3);
    }
    QPainterPath& path = line.kind == HourLine::Kind::Midnight ? black
                         : line.kind == HourLine::Kind::Labelled ? grey
                                                                  : white;
    path.moveTo(row.frame.x + 4, y);
    path.lineTo(end, y);
  }
  // drawPath also fills with the current brush, so the brush is cleared before the open paths are
  // stroked.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(Qt::black, 1));
  painter.drawPath(black);
  painter.setPen(QPen(QColor(Qt::lightGray), 1));
  painter.drawPath(grey);
  painter.setPen(QPen(QColor::fromRgbF(0.85f, 0.85f, 0.85f), 1));
  painter.drawPath(white);
}

void CalendarTimeLayerView::drawCalendarRow(QPainter& painter, const CalendarRow& row, double dayFontSize) {
  const bool stretchy = layout_.stretchyMode();
  // Hour lines come first, so the today disc, the cell fills and the numbers cover them.
  if (stretchy) drawHourLines(painter, row);
  const QFont dayFont = calendarFont(CalendarFace::Bold, dayFontSize);
  const double now = environment_->now();
  const QColor text = palette().color(QPalette::Text);
  QColor faint = palette().color(QPalette::PlaceholderText);
  if (!faint.isValid()) faint = QColor(Qt::lightGray);
  for (const CalendarDay& day : row.days) {
    const QRectF cell = toWidget(day.frame);
    if (indicateToday_ && CalendarTimeDrawing::isToday(day, now)) {
      // A square as wide as the cell, centred on its height, keeps the disc round in tall rows. A
      // cell 40 wide has an inset of 2 and a disc 36 across.
      QRectF square(cell.x(), cell.center().y() - cell.width() / 2, cell.width(), cell.width());
      const double inset = std::floor(cell.width() / 16);
      painter.setPen(Qt::NoPen);
      painter.setBrush(palette().color(QPalette::Highlight));
      painter.drawEllipse(square.adjusted(inset, inset, -inset, -inset));
    } else if (!day.inMonth && stretchy && backgroundColor_.isValid()) {
      // Covers the hour lines behind days outside the month, leaving 2 pixels free at the top and
      // bottom of the cell.
      painter.fillRect(cell.adjusted(0, 2, 0, -2), backgroundColor_);
    }
    painter.setFont(dayFont);
    painter.setPen(day.inMonth ? text : faint);
    // The number sits in the lowest dayRowHeight of the row, so in a taller row it stays at the
    // bottom instead of moving to the middle.
    const QRectF numberBox(cell.x(), toWidgetY(row.frame.y + row.dayRowHeight), cell.width(), row.dayRowHeight);
    painter.drawText(numberBox, Qt::AlignCenter, QString::number(day.day));
  }
  if (!row.drawsMonthTitle() || row.days.empty()) return;
  const CalendarFontSizes sizes = CalendarTimeDrawing::calendarFontSizes(row.days.front().frame.width);
  const QFont weekdayFont = calendarFont(CalendarFace::Thin, sizes.weekday);
  const QFontMetricsF weekdayMetrics(weekdayFont);
  painter.setFont(weekdayFont);
  painter.setPen(weekdayColor());
  // Tracks the upper edge of the weekday names, starting from the top of the day cells; the title
  // gets the space between it and the top of the row.
  double highestTop = toWidgetY(row.days.front().frame.maxY());
  for (const CalendarDay& day : row.days) {
    const QRectF cell = toWidget(day.frame);
    const QString name = qtext(environment_->format(day.span.start, "cccccc"));
    const QRectF box(cell.x(), cell.top() - weekdayMetrics.height(), cell.width(), weekdayMetrics.height());
    painter.drawText(box, Qt::AlignHCenter | Qt::AlignBottom, name);
    highestTop = std::min(highestTop, box.top());
  }
  const QFont titleFont = calendarFont(CalendarFace::CondensedBold, sizes.title);
  painter.setFont(titleFont);
  painter.setPen(monthColor());
  const QRectF rowBox = toWidget(row.frame);
  // The height is held at 0 or more in case the names reach above the row.
  const QRectF band(rowBox.x(), rowBox.top(), rowBox.width(), std::max(0.0, highestTop - rowBox.top()));
  // monthDate is dereferenced without a test of its own, so a row for which drawsMonthTitle()
  // holds must have one.
  const QString title = qtext(environment_->upperCased(environment_->format(*row.monthDate, "LLLL yyyy")));
  painter.drawText(band, Qt::AlignCenter, title);
}

// After the quarter turn anticlockwise the text reads upward: a larger x in "at" moves it up the
// screen and a larger y moves it right. The painter's state is restored for the caller.
void CalendarTimeLayerView::drawRotatedText(QPainter& painter, QPointF about, QPointF at, const QString& text,
                                            const QFont& font, const QColor& color) {
  painter.save();
  painter.translate(about);
  painter.rotate(-90);
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(at, text);
  painter.restore();
}

void CalendarTimeLayerView::drawTimeline(QPainter& painter, double low, double high) {
  if (width() < CalendarTimeLayout::kMinimumWidth) return;
  for (const TimelineMonth& month : layout_.months()) drawTimelineMonth(painter, month, low, high);
}

void CalendarTimeLayerView::drawTimelineMonth(QPainter& painter, const TimelineMonth& month, double low,
                                              double high) {
  const double w = month.frame.width, x = month.frame.x;
  const QRectF frame = toWidget(month.frame);
  // The year is drawn before the visibility test below, because its text, sized by the view's
  // width, can reach far beyond its month and show while the month itself is out of sight.
  if (CalendarTimeDrawing::showsYear(layout_, month)) {
    const QFont yearFont = calendarFont(CalendarFace::Bold, std::floor(width() * 0.9));
    const QString year = qtext(environment_->format(month.date, "yyyy"));
    const double textWidth = QFontMetricsF(yearFont).horizontalAdvance(year);
    drawRotatedText(painter, {std::floor(x + w), toWidgetY(std::floor(month.frame.y))},
                    {std::floor(-textWidth / 2), 0}, year, yearFont, QColor::fromRgbF(0, 0, 0, 0.2f));
  }
  if (month.frame.maxY() < low || month.frame.y > high) return;
  const QFont monthFont = calendarFont(CalendarFace::Medium, CalendarTimeDrawing::timelineMonthFontSize(w));
  const QFontMetricsF monthMetrics(monthFont);
  // Columns wider than 60 have room for the full month name; narrower ones take the short form.
  const QString name = qtext(environment_->upperCased(environment_->format(month.date, w > 60 ? "LLLL" : "LLL")));
  drawRotatedText(painter, {std::floor((w / 2 - monthMetrics.height()) * -0.5 + x + w / 2), frame.center().y()},
                  {std::ceil(-monthMetrics.horizontalAdvance(name) / 2), monthMetrics.ascent()}, name, monthFont,
                  monthColor());

  QPainterPath black, grey, white;
  const QFont dayFont = calendarFont(CalendarFace::CondensedBold, 9);
  const QFontMetricsF dayMetrics(dayFont);
  // Height of one day in pixels, from a scale given per second.
  const double perDay = layout_.timeScale() * 86400;
  const double now = environment_->now();
  for (const TimelineDayLine& line : CalendarTimeDrawing::dayLines(layout_, month)) {
    const double y = toWidgetY(line.y) - 0.5;
    // The rank of a line shows in its length: a month start crosses the whole column, a week start
    // the right half, a day the right quarter.
    switch (line.kind) {
      case TimelineDayLine::Kind::MonthStart: black.moveTo(x, y), black.lineTo(x + w, y); break;
      case TimelineDayLine::Kind::WeekStart: grey.moveTo(x + w / 2, y), grey.lineTo(x + w, y); break;
      case TimelineDayLine::Kind::Day: white.moveTo(x + 3 * w / 4, y), white.lineTo(x + w, y); break;
    }
    if (!line.labelled) continue;
    const QString number = QString::number(line.day);
    const double textWidth = dayMetrics.horizontalAdvance(number);
    if (perDay >= 13) {
      // Later moments lie lower in the model, so noon is half a day below the line of the day's
      // start: at 14 pixels a day, 7 below it.
      const double noon = toWidgetY(line.y - perDay / 2);
      drawRotatedText(painter, {std::floor(x + w), noon}, {std::ceil(-textWidth / 2), -dayMetrics.descent()}, number,
                      dayFont, palette().color(QPalette::Text));
      if (indicateToday_ && now >= line.date && now < line.date + 86400) {
        const double f = std::ceil(dayMetrics.height() / 2);
        painter.save();
        painter.translate(std::floor(x + w), noon);
        painter.rotate(-90);
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawEllipse(QRectF(-f, -2 * f, 2 * f, 2 * f));
        painter.restore();
      }
    } else {
      // Days under 13 pixels high are too tight for a number centred on noon. It moves left by a
      // third of the column and ends 2 pixels below the line.
      drawRotatedText(painter, {std::floor(x + w - w / 3), y}, {std::floor(-2 - textWidth), 0}, number, dayFont,
                      palette().color(QPalette::Text));
    }
  }
  // Light lines first and black last, so a month start stays on top where lines crowd together.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor::fromRgbF(0.85f, 0.85f, 0.85f), 1));
  painter.drawPath(white);
  painter.setPen(QPen(QColor(Qt::lightGray), 1));
  painter.drawPath(grey);
  painter.setPen(QPen(Qt::black, 1));
  painter.drawPath(black);
}

void CalendarTimeLayerView::drawMarks(QPainter& painter) {
  const auto& items = layers();
  const auto& marks = marks_.marks();
  // Maps y to height minus y, turning the upward model paths into widget paths while the painter
  // itself stays unflipped.
  const QTransform flip(1, 0, 0, -1, 0, height());
  painter.setBrush(Qt::NoBrush);
  // Both sizes bound the loop: needsLayerLayout drops the items at once but the marks are rebuilt
  // later, so a paint in between can meet a new item list with old marks.
  for (size_t i = 0; i < marks.size() && i < items.size(); ++i) {
    const LayerMark& mark = marks[i];
    if (!mark.placed || mark.frame.maxY() < 0 || mark.frame.y > height()) continue;
    QPen pen(colorOf(items[i].tint), mark.lineWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawPath(flip.map(toPainterPath(mark.path())));
  }
}

// ---- Shades ----

void CalendarTimeLayerView::setShades(ShadeHost* host, ShadeDragTracker* tracker) {
  shades_ = host;
  tracker_ = tracker;
  update();
}

// Shade paths are used without the flip that marks need: region and edge are in widget
// coordinates, like the pointer positions given to the tracker.
void CalendarTimeLayerView::drawShades(QPainter& painter) {
  if (!shades_) return;
  const PlaneRect bounds{0, 0, double(width()), double(height())};
  QColor fill = palette().color(QPalette::Shadow);
  fill.setAlphaF(0.3f);
  const QColor edgeColor = palette().color(QPalette::Dark);
  for (const LayerShade* shade : {&shades_->topShade(), &shades_->bottomShade()}) {
    if (!shade->enabled() || !shade->hasEdge()) continue;
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(toPainterPath(shade->region(bounds)));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(edgeColor, LayerShade::kEdgeLineWidth));
    painter.drawPath(toPainterPath(shade->edge()));
  }
}

void CalendarTimeLayerView::mousePressEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  // The tracker decides whether the press takes hold of a shade. If it declines, the event goes to
  // QWidget as usual and no timer starts.
  if (tracker_ && event->button() == Qt::LeftButton && tracker_->press({at.x(), at.y()})) {
    lastPointer_ = at.toPoint();
    if (!autoscroll_) {
      autoscroll_ = new QTimer(this);
      autoscroll_->setInterval(50);
      connect(autoscroll_, &QTimer::timeout, this, [this] { autoscroll(); });
    }
    autoscroll_->start();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void CalendarTimeLayerView::mouseMoveEvent(QMouseEvent* event) {
  if (tracker_ && tracker_->tracking()) {
    const QPointF at = event->position();
    lastPointer_ = at.toPoint();
    tracker_->move({at.x(), at.y()});
    update();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void CalendarTimeLayerView::mouseReleaseEvent(QMouseEvent* event) {
  if (tracker_ && tracker_->tracking()) {
    if (autoscroll_) autoscroll_->stop();
    const QPointF at = event->position();
    tracker_->release({at.x(), at.y()});
    update();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

// While a shade is held, the scroll view follows a pointer beyond its visible part.
void CalendarTimeLayerView::autoscroll() {
  // Covers a drag that ended without a release reaching the view, or a tracker that was cleared
  // meanwhile; otherwise the timer would run on.
  if (!tracker_ || !tracker_->tracking()) {
    if (autoscroll_) autoscroll_->stop();
    return;
  }
  for (QWidget* up = parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
      // ensureVisible expects coordinates of the scrolled widget, while lastPointer_ is in the
      // view's own, so the view must be that widget or share its origin. The margin is 20 pixels
      // vertically and none sideways.
      scroll->ensureVisible(lastPointer_.x(), lastPointer_.y(), 0, 20);
      return;
    }
  }
}

// ---- Drag information ----

QWidget* CalendarTimeLayerView::dragInfoPopover() const { return dragInfo_; }

void CalendarTimeLayerView::dragRevealsDate(std::optional<double> date) {
  // geometry() is this class's method, which hides QWidget::geometry(). A missing date, or one
  // without a rectangle, hides the popover but keeps it for the next drag.
  const auto anchorRect = date ? geometry().dragInfoRect(*date) : std::nullopt;
  if (!anchorRect) {
    if (dragInfo_) dragInfo_->hide();
    return;
  }
  if (!dragInfo_) {
    // A separate window that takes neither focus nor activation, so showing it does not disturb
    // the drag in progress.
    dragInfo_ = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    dragInfo_->setObjectName(QStringLiteral("shadeDragInfoPopover"));
    dragInfo_->setAttribute(Qt::WA_ShowWithoutActivating);
    dragInfo_->setMargin(6);
  }
  dragInfo_->setText(qtext(environment_->format(*date, environment_->patternForSkeleton("yMMMMEEEEdjmm"))));
  dragInfo_->adjustSize();
  const QRectF beside = toWidget(*anchorRect);
  // Goes 4 pixels right of the rectangle, centred on its height. This needs the label's final
  // height, so adjustSize must come first.
  const QPoint at = mapToGlobal(QPoint(int(beside.right()) + 4, int(beside.center().y() - dragInfo_->height() / 2)));
  dragInfo_->move(at);
  dragInfo_->show();
}

}  // namespace kavrell
