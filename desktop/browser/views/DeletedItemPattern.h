// DeletedItemPattern: the red stripes behind items that no longer exist in the newest
// layer of the range. One 32 by 32 tile of six steep lines, plain or mirrored; cells
// fill their background with it, over the highlight colour when selected.
//
// Threads: the tiles and brushes are made once per orientation and kept; main thread
// only, like all drawing.
#pragma once

#include <QBrush>
#include <QColor>
#include <QImage>
#include <QRectF>

class QPainter;

namespace kavrell {

// The tile (32 by 32, transparent where there is no stripe).
QImage deletedItemPatternTile(bool mirrored);

// A brush that repeats the tile, laid over the background colour when one is given.
// As before, the first request of an orientation fixes its background: later requests
// of that orientation get the kept brush whatever colour they pass.
QBrush deletedItemPatternBrush(bool mirrored, const QColor& background = QColor());

// Fills the rectangle with the stripes, clipped to a rounded rectangle when the corner
// radius is above zero. The pattern starts at the painter's origin, so neighbouring
// cells line up.
void drawDeletedItemPattern(QPainter& painter, bool mirrored, double cornerRadius, const QRectF& rect);

}  // namespace kavrell
