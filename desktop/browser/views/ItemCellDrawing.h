// ItemCellDrawing: the drawing pieces the item views' cells share: progress bars, the
// red search-hits badge, centred text, dimmed icons, the deleted-item background and
// the search decorations of a folder (progress while it is searched, then its count),
// and the client's semantic colours they use.
//
// Rectangles are in the painter's coordinates, y downward. Threads: main thread, like
// all drawing.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QRectF>
#include <QString>
#include <optional>

class QPainter;

namespace kavrell {

class ItemBrowserNode;

// ---- Colours: the first of the design's semantic colour names this platform has ----
QColor SelectedContentBackgroundColor();
QColor SelectedTextBackgroundColor();
QColor ProgressBorderColor();
QColor SearchProgressFillColor();
QColor ProgressBackgroundColor();

// ---- Progress bars ----
// The bar's rectangle: the rectangle inset by the horizontal inset and vertically by
// (height - 5) / 2, made integral, 5 high and at least 20 wide.
QRectF ProgressBarRect(double inset, const QRectF& rect);
// Draws a rounded progress bar: the background (when given and progress < 1), the
// filled part (progress > 0), then the border. Answers the bar's rectangle, shortened
// to the filled part when the progress is above 0.
QRectF DrawProgressBar(QPainter& painter, const QColor& border, const QColor& fill,
                       const std::optional<QColor>& background, double inset, double progress, const QRectF& rect);
// A cell's progress bar in its highlight colour, the frame shortened by a right margin
// above 3 (less 3), inset 3.
QRectF DrawCellProgress(QPainter& painter, double progress, const QRectF& frame, double rightMargin,
                        const QColor& highlight);
// A cell's search progress bar, with the same frame rule.
QRectF DrawCellSearchProgress(QPainter& painter, double progress, const QRectF& frame, double rightMargin);

// ---- Text and badge ----
// Draws the text so that its measured size is centred in the rectangle.
void DrawCenteredText(QPainter& painter, const QString& text, const QFont& font, const QColor& color,
                      const QRectF& rect);
// The badge of a text of this width at a size: ceil(1.8 size) high, ceil(width + size)
// wide but at least as wide as high, 1 point inside the cell's corner at its right and,
// with atTop, its top (the icon view), else its bottom (list and column rows).
QRectF SearchHitsBadgeRect(double textWidth, double size, const QRectF& cellRect, bool atTop);
// The red badge with the number of search hits, in white text of the size.
void DrawSearchHitsBadge(QPainter& painter, const QString& text, double size, const QRectF& cellRect, bool atTop);
// The font of badges and of the "searching" word.
QFont ControlContentFont(double size);

// ---- Icons ----
// A copy of the image washed over with 85 % white at two thirds strength where it is
// opaque: the icon of an item that does not match the search.
QImage DimmedImage(const QImage& image);

// ---- Deleted items ----
// The highlight colour itself for an ordinary item (backgroundSelector 0); else the
// stripes laid over it (mirrored for 2).
QBrush DeletedItemPatternOverHighlightColor(int backgroundSelector, const QColor& highlight);
// A cell's deleted-item background: highlighted, the rectangle filled with the stripes
// over the highlight colour; otherwise, for a deleted item, the stripes alone.
void DrawDeletedItemBackground(QPainter& painter, const QRectF& rect, int backgroundSelector, bool highlighted,
                               const QColor& highlight);

// ---- Folders being searched ----
// For a folder whose container search state is not 0: while it is being searched a
// search progress bar across the cell (right margin 8) with "searching" in 7-point white
// centred in the cell; and, when it has search hits or holds matches, the badge with its
// count at size 8.
void DrawFolderSearchDecorations(QPainter& painter, const ItemBrowserNode& node, const QRectF& cellRect);

}  // namespace kavrell
