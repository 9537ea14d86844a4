/*
 * Sets up a horizontal slider with a tick for each level and paints chosen ticks over the style's
 * own drawing. setHighlightedTicks stores the list and asks for a repaint; paintEvent then places
 * each mark through rectOfTickMarkAtIndex.
 */
#include "desktop/shell/views/RepositoryRedundancySlider.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include "desktop/shell/model/RedundancyPicker.h"

namespace kavrell {

namespace {
constexpr int kTickLength = 4;
}

RepositoryRedundancySlider::RepositoryRedundancySlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setObjectName(QStringLiteral("redundancySlider"));
  setRange(0, int(RedundancyPicker::kMaximumLevel));
  setTickInterval(1);
  setSingleStep(1);
  setPageStep(4);
  setTickPosition(QSlider::TicksBelow);
}

void RepositoryRedundancySlider::setHighlightedTicks(std::vector<unsigned> ticks) {
  highlightedTicks_ = std::move(ticks);
  QWidget::update();
}

QRect RepositoryRedundancySlider::rectOfTickMarkAtIndex(int index) const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  int span = groove.width() - handle.width();
  // The handle's centre travels over the groove less one handle width. With a groove 200 wide at 0
  // and a handle 10 wide, level 16 of 32 lies at 0 + 5 + 95 = 100.
  int x = groove.left() + handle.width() / 2 +
          QStyle::sliderPositionFromValue(minimum(), maximum(), index, span, option.upsideDown);
  return QRect(x, height() - kTickLength - 1, 1, kTickLength);
}

void RepositoryRedundancySlider::paintEvent(QPaintEvent* event) {
  // The base paints first; otherwise the slider would cover the marks.
  QSlider::paintEvent(event);
  if (highlightedTicks_.empty()) return;
  QPainter painter(this);
  QColor colour = palette().color(QPalette::Highlight);
  for (unsigned tick : highlightedTicks_) {
    painter.fillRect(rectOfTickMarkAtIndex(int(tick)).adjusted(-1, -1, 1, 1), colour);
  }
}

}  // namespace kavrell
