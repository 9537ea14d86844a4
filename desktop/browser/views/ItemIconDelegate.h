// ItemIconDelegate: draws one item of the icon view: the rounded selection background
// or the deleted stripes behind the icon, the icon (dimmed when a search runs and the
// name does not match), the name on one line or broken over two (search matches
// underlined, excluded items struck through, a selected name on a text background),
// the extra line, a folder's search progress and hits badge, and, for the "Collating…"
// placeholder of a folder still loading, a pie of its progress.
//
// The name's layout is also what hit testing uses (labelLayout), so a click lands on
// exactly the lines that are drawn.
//
// Threads: main thread. The view owns its delegate and outlives it.
#pragma once

#include <QStyledItemDelegate>
#include <memory>

#include "desktop/browser/views/IconViewGeometry.h"

namespace kavrell {

class FontAide;
class ItemBrowserNode;
class ItemIconView;
class ItemSizeFormatter;
class ResizableDateFormatter;

// Where an item's name goes, in the item's coordinates (y downward).
struct ItemIconLabelLayout {
  QString firstLine;     // the whole name when it fits on one line
  QString secondLine;    // empty for a one-line name; truncated in the middle
  PlacedTextLine first;
  PlacedTextLine second;
  bool twoLines = false;
  // The rectangles hits may land on (the second is empty for one line).
  ItemViewRect labelTextRect() const { return first.rect; }
  ItemViewRect labelTextRect2() const { return twoLines ? second.rect : ItemViewRect{}; }
};

// The name an item shows: its display name, or "?" when it has none.
QString ItemIconNameOf(const ItemBrowserNode& node);

class ItemIconDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit ItemIconDelegate(ItemIconView& view);

  // The name's layout in an item of the view's geometry, measured with the aide.
  static ItemIconLabelLayout labelLayout(const QString& name, const FontAide& label, const IconViewGeometry& geometry,
                                         const FontLineMetrics& extra);
  // The placeholder's pie of a loading progress in an item of the size: empty at 1 or
  // more, the whole disc at 0 or less.
  static QPainterPath placeholderPie(const QSizeF& bounds, double progress);
  // One date formatter per font-size class (sizes 9 to 13 apart, smaller with 9,
  // larger with 14), made with the aide's widths on first use.
  static ResizableDateFormatter& dateFormatterForFontAide(const FontAide& aide);
  // The background behind a selected name: the selected-text colour, 30 % towards gray
  // while the window is not the active one.
  static QColor textBackgroundColor(bool windowIsMain);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  void drawName(QPainter& painter, ItemBrowserNode& node, bool selected, FontAide& label,
                const FontLineMetrics& extra) const;
  void drawExtraLine(QPainter& painter, ItemBrowserNode& node, FontAide& extra) const;
  void drawFolderSearch(QPainter& painter, ItemBrowserNode& node, FontAide& label) const;
  void drawTextBackground(QPainter& painter, const ItemViewRect& lines) const;

  ItemIconView& view_;
};

}  // namespace kavrell
