// CalendarTimeLayerView: the calendar sidebar's view. It paints the calendar or the
// timeline that its CalendarTimeLayout lays out, the marks of the archive's layers
// (LayerMarkLayout), and answers the shades' questions through CalendarLayerGeometry.
// While a shade is dragged a small popover beside the calendar shows the revealed date.
//
// Model coordinates run upward from the view's bottom edge (the newest moment); the view
// flips them once when it paints and when it reads points. It lays out on a later turn
// of the event loop after a size, anchor or epoch change, and before painting if needed.
//
// Its delegate (the sidebar controller) supplies the layer items; it must outlive the
// view or be cleared first. GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/browser/model/LayerRowItem.h"
#include "desktop/layers/model/CalendarLayerGeometry.h"
#include "desktop/layers/model/CalendarTimeLayout.h"
#include "desktop/layers/model/LayerMarkLayout.h"

class QLabel;
class QTimer;

namespace kavrell {

class ShadeDragTracker;
class ShadeHost;

struct CalendarLayerItem {
  double date = 0;
  LayerTint tint;
  bool operator==(const CalendarLayerItem&) const = default;
};

class CalendarTimeLayerDelegate {
 public:
  virtual ~CalendarTimeLayerDelegate() = default;
  // The dated layer items in [after, before); both none: every dated item.
  virtual std::vector<CalendarLayerItem> layerItemsAfter(std::optional<double> after,
                                                         std::optional<double> before) = 0;
  // Whether the week row covering [start, end) is made taller in stretchy mode.
  virtual bool expandDaysAfter(double start, double end) = 0;
};

class CalendarTimeLayerView : public QWidget {
  Q_OBJECT

 public:
  explicit CalendarTimeLayerView(std::shared_ptr<const CalendarEnvironment> environment, QWidget* parent = nullptr);
  ~CalendarTimeLayerView() override;

  void setDelegate(CalendarTimeLayerDelegate* delegate);
  CalendarTimeLayerDelegate* delegate() const { return delegate_; }
  void setAnchorDate(std::optional<double> date);
  void setEpochDate(std::optional<double> date);
  void setIndicateToday(bool on) { indicateToday_ = on; }
  void setBackgroundColor(QColor color) { backgroundColor_ = color; }
  void setDayOfWeekLabelColor(QColor color) { dayOfWeekLabelColor_ = color; }
  void setMonthLabelColor(QColor color) { monthLabelColor_ = color; }

  // A layout on a later turn; marks are rebuilt after it.
  void needsCalendarLayout();
  // The marks alone, on a later turn (the layer items are asked again).
  void needsLayerLayout();
  // Lays out now when needed (as painting does); whether it did.
  bool layoutCalendar();

  const CalendarTimeLayout& layout() const { return layout_; }
  const LayerMarkLayout& marks() const { return marks_; }
  const std::vector<CalendarLayerItem>& layers();
  // The shades' geometry over the current layout.
  CalendarLayerGeometry geometry() const { return CalendarLayerGeometry(layout_, marks_.markDiameter()); }
  // The frame (model coordinates) of the first mark dated exactly so; none without one.
  std::optional<PlaneRect> rectOfLayerWithDate(std::optional<double> date) const;
  // The shades laid over the calendar (painted over the marks, dragged through the
  // tracker); both must outlive the view or be cleared first.
  void setShades(ShadeHost* host, ShadeDragTracker* tracker);
  // Shows the popover with the date a shade drag reveals, or closes it (none).
  void dragRevealsDate(std::optional<double> date);
  QWidget* dragInfoPopover() const;

  // Between model and widget coordinates.
  QRectF toWidget(const PlaneRect& rect) const;
  double toWidgetY(double y) const { return height() - y; }
  PlanePoint toModel(QPointF point) const { return {point.x(), height() - point.y()}; }

  // Only the height counts: the content's own (back to the oldest layer), which a
  // resizing scroll view takes as the least height.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  // After each layout and each mark layout.
  void laidOut();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void layoutLayers();
  void queueLayout();
  void drawCalendar(QPainter& painter, double low, double high);
  void drawCalendarRow(QPainter& painter, const CalendarRow& row, double dayFontSize);
  void drawHourLines(QPainter& painter, const CalendarRow& row);
  void drawTimeline(QPainter& painter, double low, double high);
  void drawTimelineMonth(QPainter& painter, const TimelineMonth& month, double low, double high);
  void drawMarks(QPainter& painter);
  void drawShades(QPainter& painter);
  void autoscroll();
  void drawRotatedText(QPainter& painter, QPointF about, QPointF at, const QString& text, const QFont& font,
                       const QColor& color);
  QColor weekdayColor() const;
  QColor monthColor() const;

  std::shared_ptr<const CalendarEnvironment> environment_;
  CalendarTimeLayout layout_;
  LayerMarkLayout marks_;
  std::optional<std::vector<CalendarLayerItem>> layers_;
  CalendarTimeLayerDelegate* delegate_ = nullptr;
  bool indicateToday_ = false;
  QColor backgroundColor_;
  QColor dayOfWeekLabelColor_;
  QColor monthLabelColor_;
  bool layoutQueued_ = false;
  bool layerLayoutQueued_ = false;
  int intrinsicHeight_ = 0;
  QLabel* dragInfo_ = nullptr;
  ShadeHost* shades_ = nullptr;
  ShadeDragTracker* tracker_ = nullptr;
  QTimer* autoscroll_ = nullptr;
  QPoint lastPointer_;
};

}  // namespace kavrell
