/*
 * Draws the decorations of a browser cell: progress bars, the search hits badge, dimmed icons and
 * the background of deleted items. Colours are looked up by name in the application palette or a
 * few fixed values, and the bar and badge rectangles come from functions of their own that the
 * drawing calls use. DrawFolderSearchDecorations ties the parts together by choosing bar, text and
 * badge from a folder's search state. The module keeps no drawing state, and the drawing functions
 * restore the caller's painter settings after changing them.
 */
#include "desktop/browser/views/ItemCellDrawing.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <cmath>
#include <map>
#include <string>

#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/views/DeletedItemPattern.h"
#include "desktop/shell/model/InterfaceUtilities.h"

namespace kavrell {

namespace {

// The design's colour names this platform answers, from the application's palette.
std::optional<QColor> namedColor(const std::string& name) {
  // The palette is read on each call while the static table holds only group and role, so a
  // changed application palette takes effect at the next drawing. An unknown name gives nullopt,
  // which semanticColor uses to test candidates.
  const QPalette palette = QApplication::palette();
  static const std::map<std::string, std::pair<QPalette::ColorGroup, QPalette::ColorRole>> roles = {
      {"selectedContentBackgroundColor", {QPalette::Active, QPalette::Highlight}},
      {"selectedTextBackgroundColor", {QPalette::Active, QPalette::Highlight}},
      {"secondaryLabelColor", {QPalette::Active, QPalette::PlaceholderText}},
      {"underPageBackgroundColor", {QPalette::Active, QPalette::Mid}},
  };
  if (auto found = roles.find(name); found != roles.end())
    return palette.color(found->second.first, found->second.second);
  if (name == "systemRedColor") return QColor(255, 59, 48);
  if (name == "darkGrayColor") return QColor(Qt::darkGray);
  if (name == "grayColor") return QColor(Qt::gray);
  return std::nullopt;
}

QColor semanticColor(const std::vector<std::string>& names) {
  // The chosen name is looked up again and dereferenced without a check, so the candidate list
  // must contain at least one name that namedColor answers.
  std::string name = BestSemanticColorName(names, [](const std::string& n) { return namedColor(n).has_value(); });
  return *namedColor(name);
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

QRectF integral(const QRectF& rect) {
  // Rounds outward to whole pixels, so the result covers the given rectangle: a span from 10.4 to
  // 20.2 becomes 10 to 21.
  const double left = std::floor(rect.left());
  const double top = std::floor(rect.top());
  return QRectF(QPointF(left, top), QPointF(std::ceil(rect.right()), std::ceil(rect.bottom())));
}

QRectF shortenedByMargin(const QRectF& frame, double rightMargin) {
  QRectF shortened = frame;
  // The bars are inset by 3 later on, so only the part of the margin beyond 3 is taken off here.
  // With a margin of 8 the frame loses 5 and the inset adds 3, leaving 8 free at the right.
  if (rightMargin > 3) shortened.setWidth(frame.width() - (rightMargin - 3));
  return shortened;
}

}  // namespace

QColor SelectedContentBackgroundColor() { return semanticColor(SelectedBackgroundColorNames()); }
QColor SelectedTextBackgroundColor() { return semanticColor({"selectedTextBackgroundColor"}); }
QColor ProgressBorderColor() { return semanticColor(ProgressBorderColorNames()); }
QColor SearchProgressFillColor() { return semanticColor(SearchProgressFillColorNames()); }
QColor ProgressBackgroundColor() { return semanticColor({"underPageBackgroundColor"}); }

QRectF ProgressBarRect(double inset, const QRectF& rect) {
  const double dy = (rect.height() - 5) / 2;
  // Centres a bar 5 high. In a rectangle 20 high, dy is 7.5 and the span 7.5 to 12.5 rounds out to
  // 7 to 13, so the height is set back to 5 afterwards. The minimum width of 20 grows to the right
  // and can pass the edge of a narrow cell.
  QRectF bar = integral(rect.adjusted(inset, dy, -inset, -dy));
  bar.setHeight(5);
  if (bar.width() < 20) bar.setWidth(20);
  return bar;
}

QRectF DrawProgressBar(QPainter& painter, const QColor& border, const QColor& fill,
                       const std::optional<QColor>& background, double inset, double progress, const QRectF& rect) {
  QRectF bar = ProgressBarRect(inset, rect);
  const QPainterPath path = roundedPath(bar, 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (progress < 1 && background) painter.fillPath(path, *background);
  if (progress > 0) {
    // The path was made from the full bar, so narrowing the rectangle now only moves the clip: the
    // left end stays round and the fill stops at a straight edge. Rounding up gives any progress
    // above zero at least one pixel. This narrowed rectangle is also what the function returns.
    bar.setWidth(std::ceil(progress * bar.width()));
    painter.save();
    painter.setClipRect(bar, Qt::IntersectClip);
    painter.fillPath(path, fill);
    // The clip is dropped before the border is stroked, or the border would end where the fill
    // does.
    painter.restore();
  }
  QPen pen(border);
  pen.setWidthF(2);
  painter.strokePath(path, pen);
  painter.restore();
  return bar;
}

QRectF DrawCellProgress(QPainter& painter, double progress, const QRectF& frame, double rightMargin,
                        const QColor& highlight) {
  return DrawProgressBar(painter, ProgressBorderColor(), highlight, std::nullopt, 3, progress,
                         shortenedByMargin(frame, rightMargin));
}

QRectF DrawCellSearchProgress(QPainter& painter, double progress, const QRectF& frame, double rightMargin) {
  return DrawProgressBar(painter, ProgressBorderColor(), SearchProgressFillColor(), ProgressBackgroundColor(), 3,
                         progress, shortenedByMargin(frame, rightMargin));
}

QFont ControlContentFont(double size) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // The size is in pixels, so it does not vary with the screen's resolution setting. Qt accepts
  // only sizes above zero, hence the lower limit of 1.
  font.setPixelSize(std::max(1, int(std::lround(size))));
  return font;
}

void DrawCenteredText(QPainter& painter, const QString& text, const QFont& font, const QColor& color,
                      const QRectF& rect) {
  const QFontMetricsF metrics(font);
  const double width = metrics.horizontalAdvance(text);
  const double height = metrics.height();
  const QPointF origin(rect.x() + (rect.width() - width) / 2, rect.y() + (rect.height() - height) / 2);
  painter.save();
  painter.setFont(font);
  painter.setPen(color);
  // drawText takes the baseline, not the top edge, so the ascent is added to the centred top. Text
  // wider than the rectangle is not cut and sticks out equally on both sides.
  painter.drawText(QPointF(origin.x(), origin.y() + metrics.ascent()), text);
  painter.restore();
}

QRectF SearchHitsBadgeRect(double textWidth, double size, const QRectF& cellRect, bool atTop) {
  const double height = std::ceil(size * 1.8);
  // The width never falls below the height, so a short number gets a round badge. At size 8 the
  // height is 15; text 5 wide would need 13 and gets 15, text 20 wide gets 28.
  const double width = std::max(std::ceil(textWidth + size), height);
  const double x = cellRect.right() - width - 1;
  const double y = atTop ? cellRect.top() + 1 : cellRect.bottom() - height - 1;
  return QRectF(x, y, width, height);
}

void DrawSearchHitsBadge(QPainter& painter, const QString& text, double size, const QRectF& cellRect, bool atTop) {
  const QFont font = ControlContentFont(size);
  const QRectF badge = SearchHitsBadgeRect(QFontMetricsF(font).horizontalAdvance(text), size, cellRect, atTop);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(roundedPath(badge, size), QColor::fromRgbF(0.8f, 0, 0, 1));
  painter.restore();
  DrawCenteredText(painter, text, font, Qt::white, badge);
}

QImage DimmedImage(const QImage& image) {
  QImage dimmed = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&dimmed);
  // SourceAtop paints the grey only where the image has content and keeps its alpha, so
  // transparent surroundings stay transparent. The caller's image is untouched, as the painter
  // works on a converted copy.
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(dimmed.rect(), QColor::fromRgbF(0.85f, 0.85f, 0.85f, 0.667f));
  return dimmed;
}

QBrush DeletedItemPatternOverHighlightColor(int backgroundSelector, const QColor& highlight) {
  if (backgroundSelector == 0) return QBrush(highlight);
  return deletedItemPatternBrush(backgroundSelector == 2, highlight);
}

void DrawDeletedItemBackground(QPainter& painter, const QRectF& rect, int backgroundSelector, bool highlighted,
                               const QColor& highlight) {
  // A highlighted cell is filled even for selector 0, then with the plain highlight colour.
  // Without the highlight, selector 0 draws nothing and leaves what is already there.
  if (highlighted) {
    painter.fillRect(rect, DeletedItemPatternOverHighlightColor(backgroundSelector, highlight));
  } else if (backgroundSelector != 0) {
    drawDeletedItemPattern(painter, backgroundSelector == 2, 0, rect);
  }
}

void DrawFolderSearchDecorations(QPainter& painter, const ItemBrowserNode& node, const QRectF& cellRect) {
  if (!node.isFolder()) return;
  auto* folder = dynamic_cast<const ItemBrowserContainer*>(&node);
  if (!folder || folder->containerSearchState() == ItemBrowserContainer::kContainerNotSearching) return;
  if (folder->containerSearchState() == ItemBrowserContainer::kNotKnownYet) {
    DrawCellSearchProgress(painter, folder->searchProgress(), cellRect, 8);
    DrawCenteredText(painter, QStringLiteral("searching"), ControlContentFont(7), Qt::white, cellRect);
  }
  // Tested separately from the state above, so a folder still being searched can show its bar and
  // the hits found so far together. A folder known to hold matches gets the badge even while its
  // own count is 0.
  if (folder->searchHits() != 0 || folder->containerSearchState() == ItemBrowserContainer::kHoldsMatches)
    DrawSearchHitsBadge(painter, QString::fromStdString(folder->displaySearchHits()), 8, cellRect, false);
}

}  // namespace kavrell
