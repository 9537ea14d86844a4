/*
 * Paints one part of a vertical stack: a plain background with a one pixel divider along the
 * bottom edge, left out for the part at the bottom of its parent. Whether the part is lowest is
 * worked out from geometry, and wasLowest_ holds the last answer so that moves and resizes repaint
 * only when it changes.
 */
#include "desktop/shell/views/StackedPartView.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>

#include "desktop/shell/views/SemanticColors.h"

namespace kavrell {

StackedPartView::StackedPartView(QWidget* parent) : QWidget(parent) {
  // A parent that grows or shrinks changes the gap below this part without moving it, so its
  // resizes are watched too.
  if (parent != nullptr) parent->installEventFilter(this);
  wasLowest_ = isLowest();
}

QColor StackedPartView::backgroundColor() const { return background_.value_or(frostableWindowBackgroundColor()); }

void StackedPartView::setBackgroundColor(std::optional<QColor> color) {
  background_ = color;
  update();
}

void StackedPartView::setHideDivider(bool hide) {
  hideDivider_ = hide;
  update();
}

void StackedPartView::setBackgroundColorSemanticList(const QString& names) {
  setBackgroundColor(bestSemanticColorList(names));
}

bool StackedPartView::isLowest() const {
  QWidget* parent = parentWidget();
  if (parent == nullptr) return true;
  // QRect's bottom is the last row inside it, hence the - 1: a part at y 100 with height 100 in a
  // parent 200 high gives 200 - 199 - 1 = 0.
  return parent->height() - geometry().bottom() - 1 < kLowestPartMargin;
}

bool StackedPartView::drawsDivider() const { return !hideDivider_ && !isLowest(); }

QList<QColor> StackedPartView::gradientColors() const {
  QColor separator = separatorColor();
  // A translucent separator colour is made opaque, so the middle of the divider shows at full
  // strength.
  separator.setAlphaF(1.0);
  return {backgroundColor(), separator, backgroundColor()};
}

QLinearGradient StackedPartView::gradient() const {
  QLinearGradient gradient(0, 0, width(), 0);
  QList<QColor> colors = gradientColors();
  for (qsizetype i = 0; i < colors.size(); ++i) {
    // Three colours land at 0, 0.5 and 1, so the line fades into the background at both ends. A
    // single colour would otherwise divide by zero.
    gradient.setColorAt(colors.size() == 1 ? 0 : double(i) / double(colors.size() - 1), colors[i]);
  }
  return gradient;
}

void StackedPartView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(rect(), backgroundColor());
  QRect divider(0, height() - 1, width(), 1);
  if (drawsDivider() && divider.intersects(event->rect())) painter.fillRect(divider, gradient());
}

void StackedPartView::updateIfLowestChanged() {
  bool lowest = isLowest();
  if (lowest == wasLowest_) return;
  wasLowest_ = lowest;
  update();
}

void StackedPartView::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  updateIfLowestChanged();
}

void StackedPartView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateIfLowestChanged();
}

bool StackedPartView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) updateIfLowestChanged();
  // The parent's event is only observed and goes on to the base.
  return QWidget::eventFilter(watched, event);
}

}  // namespace kavrell
