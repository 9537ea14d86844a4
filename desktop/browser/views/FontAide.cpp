/*
 * Keeps one aide per name for the whole process and lays out single lines of text with it.
 * lockWithFontSize() comes first: it stores the size and state, drops the colour and rebuilds the
 * font and its measures. placeText() then works from those measures, and drawText() adds the
 * colour, which color() makes on first use and keeps until clear().
 */
#include "desktop/browser/views/FontAide.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <cmath>
#include <map>
#include <mutex>

namespace kavrell {

// The default font's measures serve until the first lockWithFontSize(), so metrics_ is never null.
FontAide::FontAide() : metrics_(std::make_unique<QFontMetricsF>(font_)) {}

FontAide::~FontAide() = default;

std::shared_ptr<FontAide> FontAide::registered(const std::string& name, Maker make) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<FontAide>> registry;
  std::lock_guard guard(lock);
  // The first caller's maker decides the aide's type; a later request for the name gets that aide
  // whatever type it asks for. make runs under the lock, which is not recursive, so an aide's
  // constructor must not look up another aide.
  auto& slot = registry[name];
  if (!slot) slot = make();
  return slot;
}

void FontAide::lockWithFontSize(double size, bool highlighted, bool focused) {
  if (size == size_ && highlighted == highlighted_ && focused == focused_) return;
  size_ = size;
  highlighted_ = highlighted;
  focused_ = focused;
  clear();
  font_ = newFont();
  metrics_ = std::make_unique<QFontMetricsF>(font_);
}

void FontAide::clear() {
  color_.reset();
}

QColor FontAide::color() {
  if (!color_) color_ = newColor();
  return *color_;
}

// The sizes are points of a 72-dpi screen, as the icon geometry is: one point a pixel.
QFont FontAide::newFont() const {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // setPixelSize() needs a value above zero: a size of 0.4 rounds to 0 and becomes 1, and 11.5
  // gives 12.
  font.setPixelSize(std::max(1, int(std::lround(size_))));
  return font;
}

QColor FontAide::newColor() const {
  if (!focused_) return QColor(Qt::darkGray);
  const QPalette palette = QApplication::palette();
  return highlighted_ ? palette.color(QPalette::Active, QPalette::HighlightedText)
                      : palette.color(QPalette::Active, QPalette::Text);
}

QColor IconViewExtraFontAide::newColor() const {
  if (focused()) return QColor::fromRgbF(0.2f, 0.2f, 0.9f);
  return FontAide::newColor();
}

QRectF FontAide::textRectForCellRect(const QRectF& cellRect) const {
  // A 20-point cell with a 13-point line gives d = round(3.5) = 4 and dx = 3. A cell lower than
  // its line gives a negative d, and the rectangle then grows past the cell.
  const double d = std::round((cellRect.height() - lineHeight()) / 2);
  const double dx = std::min(d, 3.0);
  return cellRect.adjusted(dx, d, -dx, -d);
}

FontAide::PlacedText FontAide::placeText(const QString& text, const QRectF& cellRect, bool truncateMiddle,
                                         Justify justify) const {
  const QRectF rect = textRectForCellRect(cellRect);
  PlacedText placed{text, {}, metrics_->horizontalAdvance(text)};
  if (truncateMiddle && placed.width > rect.width()) {
    placed.text = metrics_->elidedText(text, Qt::ElideMiddle, rect.width());
    // Measured again because right and centre alignment below need the width of the shortened
    // text.
    placed.width = metrics_->horizontalAdvance(placed.text);
  }
  double x = rect.x();
  if (justify == kRight) x += rect.width() - placed.width;
  if (justify == kCentre) x += (rect.width() - placed.width) / 2;
  placed.position = QPointF(x, rect.bottom() - metrics_->descent());
  return placed;
}

void FontAide::drawText(QPainter& painter, const QString& text, const QRectF& cellRect, bool truncateMiddle,
                        Justify justify) {
  if (text.isEmpty()) return;
  const PlacedText placed = placeText(text, cellRect, truncateMiddle, justify);
  painter.save();
  painter.setFont(font_);
  painter.setPen(color());
  painter.drawText(placed.position, placed.text);
  painter.restore();
}

ResizableDateWidths FontAide::resizableDateWidths() const {
  const QFontMetricsF& metrics = *metrics_;
  return ResizableDateFormatter::widthsMeasuredBy(
      [&metrics](const std::string& text) { return metrics.horizontalAdvance(QString::fromStdString(text)); });
}

}  // namespace kavrell
