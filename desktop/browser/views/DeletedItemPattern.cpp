/*
 * Draws diagonal stripes from a small square tile that repeats without seams, in two mirrored
 * orientations. One painting routine feeds both the plain tiles and the brushes over a background,
 * and the results are kept in function statics, so the stripes are stroked once per orientation
 * for each use.
 */
#include "desktop/browser/views/DeletedItemPattern.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <array>
#include <optional>

namespace kavrell {

namespace {

constexpr int kTileSize = 32;

void strokeStripes(QPainter& painter, bool mirrored) {
  painter.setRenderHint(QPainter::Antialiasing);
  if (mirrored) {
    // Together these map x to 32 - x, so the mirrored stripes still land inside the tile.
    painter.translate(kTileSize, 0);
    painter.scale(-1, 1);
  }
  QPen pen(QColor(248, 147, 124, 128));
  pen.setWidthF(3);
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  // Six parallel lines 8 points apart, each rising 38 points over 19; the tile's edges
  // cut them so that the stripes continue across neighbouring tiles.
  for (int k = 0; k <= 5; ++k) {
    // Over the tile's height of 32 a line moves 16 sideways, two spacings, and the width holds
    // four, so opposite edges meet.
    painter.drawLine(QPointF(-13 + 8 * k, -3), QPointF(6 + 8 * k, 35));
  }
}

QImage makeTile(bool mirrored, const QColor& background) {
  QImage tile(kTileSize, kTileSize, QImage::Format_ARGB32_Premultiplied);
  tile.fill(background.isValid() ? background : QColor(Qt::transparent));
  QPainter painter(&tile);
  strokeStripes(painter, mirrored);
  return tile;
}

}  // namespace

// Made once per orientation: every deleted row and icon reuses it.
QImage deletedItemPatternTile(bool mirrored) {
  static const std::array<QImage, 2> tiles{makeTile(false, QColor()), makeTile(true, QColor())};
  return tiles[mirrored ? 1 : 0];
}

QBrush deletedItemPatternBrush(bool mirrored, const QColor& background) {
  static std::array<std::optional<QBrush>, 2> kept;
  auto& slot = kept[mirrored ? 1 : 0];
  if (!slot) {
    slot = QBrush(makeTile(mirrored, background));
  }
  return *slot;
}

void drawDeletedItemPattern(QPainter& painter, bool mirrored, double cornerRadius, const QRectF& rect) {
  painter.save();
  if (cornerRadius > 0) {
    QPainterPath rounded;
    rounded.addRoundedRect(rect, cornerRadius, cornerRadius);
    // Intersecting keeps a clip the caller has already set; restore() then brings it back
    // unchanged.
    painter.setClipPath(rounded, Qt::IntersectClip);
  }
  static const std::array<QBrush, 2> brushes{QBrush(deletedItemPatternTile(false)), QBrush(deletedItemPatternTile(true))};
  // The texture is anchored at the painter's brush origin, not at rect, so adjoining rectangles
  // filled under the same transform show continuous stripes.
  painter.fillRect(rect, brushes[mirrored ? 1 : 0]);
  painter.restore();
}

}  // namespace kavrell
