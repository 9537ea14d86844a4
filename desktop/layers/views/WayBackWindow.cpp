/*
 * Draws the rewind dial as a round, translucent window that takes no input. The setters store what
 * they are given and ask for a repaint; paintEvent() then layers the disc, the spiral with its
 * marks, the pointer and finally the texts. Spiral and pointer are drawn in model coordinates with
 * y upward, the texts in ordinary widget coordinates.
 */
#include "desktop/layers/views/WayBackWindow.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include "desktop/layers/views/PainterPathConversion.h"

namespace kavrell {
namespace {

QColor colourOf(const LayerTint& tint) { return QColor::fromRgbF(float(tint.red), float(tint.green), float(tint.blue), float(tint.alpha)); }

// Radius of the pointer's round end. The texts start just below it, so changing it moves them too.
constexpr double kPointerCentreRadius = 20;

}  // namespace

WayBackWindow::WayBackWindow(const WayBackDial& dial)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowStaysOnTopHint),
      dial_(dial) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setObjectName(QStringLiteral("WayBackWindow"));
}

// The mask is in the window's own coordinates, so it starts at 0, 0 wherever the frame lies on the
// screen.
void WayBackWindow::placeAt(const QRect& frame) {
  setGeometry(frame);
  // The mask keeps the disc round without a compositor.
  setMask(QRegion(QRect(QPoint(0, 0), frame.size()), QRegion::Ellipse));
  update();
}

void WayBackWindow::setPointer(double angleDegrees, double diameter) {
  pointerAngle_ = angleDegrees;
  pointerDiameter_ = diameter;
  update();
}

void WayBackWindow::setTexts(const QString& date, const QString& time, double pointSize) {
  date_ = date;
  time_ = time;
  // A font needs a size above zero; 0, a negative size or NaN becomes 12.
  pointSize_ = pointSize > 0 ? pointSize : 12;
  update();
}

void WayBackWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgbF(0.067f, 0.067f, 0.067f, 0.75f));
  painter.drawEllipse(rect());
  painter.save();
  // Model coordinates are unflipped: y grows upward.
  painter.translate(0, height());
  // Together with the shift by the height this puts model y 0 at the bottom edge: in a window 200
  // high, model y 10 is painted at 190.
  painter.scale(1, -1);
  paintSpiral(painter);
  paintPointer(painter);
  // The flip has to be undone before the texts, which would otherwise come out mirrored.
  painter.restore();
  QFont font = painter.font();
  font.setPointSizeF(pointSize_);
  painter.setFont(font);
  painter.setPen(Qt::white);
  // In a window 200 high the date starts at 100 + 20 + 4 = 124. At 12 points the time follows 19
  // lower.
  const QRect textBox(0, height() / 2 + int(kPointerCentreRadius) + 4, width(), int(pointSize_ * 2));
  painter.drawText(textBox, Qt::AlignHCenter | Qt::AlignTop, date_);
  if (!time_.isEmpty()) painter.drawText(textBox.translated(0, int(pointSize_ * 1.6)), Qt::AlignHCenter | Qt::AlignTop, time_);
}

// Bands and marks take separate passes, so a band drawn later can't cover the mark of an earlier
// layer.
void WayBackWindow::paintSpiral(QPainter& painter) const {
  const SpiralLayout& layout = dial_.layout();
  for (const LayerSegment& segment : layout.layerSegments()) {
    const QColor fill = colourOf(segment.fillColor());
    for (const SpiralSegment& piece : segment.segments()) painter.fillPath(toPainterPath(piece.path), fill);
  }
  for (const LayerSegment& segment : layout.layerSegments()) {
    const QPainterPath mark = toPainterPath(segment.layerMarkPath());
    // The mark is a window through the band onto the disc behind it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // Source mode replaces the band's pixels, alpha included, where normal blending would let the
    // band show through. The colour must equal the disc's in paintEvent(), and the mode must be
    // back to normal before the outline is stroked.
    painter.fillPath(mark, QColor::fromRgbF(0.067f, 0.067f, 0.067f, 0.75f));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.strokePath(mark, QPen(colourOf(segment.tickColor()), std::max(1.0, layout.markLineThickness())));
  }
}

// Draws a drop shape: a half circle around the centre and a tip at half the diameter. A diameter
// of 100 puts the tip at 50, 0. At 40 or less, or NaN, the tip would not reach past the round end
// and nothing is drawn.
void WayBackWindow::paintPointer(QPainter& painter) const {
  const double half = pointerDiameter_ / 2;
  if (!(half > kPointerCentreRadius)) return;
  QPainterPath outline;
  outline.arcMoveTo(QRectF(-kPointerCentreRadius, -kPointerCentreRadius, 2 * kPointerCentreRadius, 2 * kPointerCentreRadius), -90);
  // Runs from 0, 20 through -20, 0 to 0, -20, the side away from the tip.
  outline.arcTo(QRectF(-kPointerCentreRadius, -kPointerCentreRadius, 2 * kPointerCentreRadius, 2 * kPointerCentreRadius), -90, -180);
  outline.lineTo(half, 0);
  outline.closeSubpath();
  painter.save();
  const PlanePoint centre = dial_.layout().centre();
  // Moving to the centre before rotating makes the pointer turn about the centre. In the flipped
  // coordinates angle 0 points right and 90 points up.
  painter.translate(centre.x, centre.y);
  painter.rotate(pointerAngle_);
  painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.8f));
  QPen pen(Qt::black, 4);
  // A mitre join keeps the tip sharp under the wide pen.
  pen.setJoinStyle(Qt::MiterJoin);
  painter.setPen(pen);
  painter.drawPath(outline);
  painter.restore();
}

}  // namespace kavrell
