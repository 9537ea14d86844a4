// ItemNameMarking: how an item's name shows what the search and the filters say of it,
// as text-layout formats over the name (UTF-16 positions, as QString and the view
// criteria's match ranges count them). While searching, the matched ranges are
// underlined in red and a name that does not match is greyed whole; an excluded name
// is struck through. The icon, list and column views' cells lay names out with these.
//
// Plain functions, main thread (they read nodes and criteria that live there).
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <string_view>

class QFontMetricsF;
class QPainter;

namespace kavrell {

class ItemBrowserNode;
class RepositoryViewCriteria;

using TextFormats = QList<QTextLayout::FormatRange>;

// The criteria's match ranges of the name (UTF-8, as nodes hold it) as formats over
// QString::fromUtf8 of it: each range underlined, single, in red. No match: the whole
// name in the dimmed colour. Ranges past the end of the text are cut off.
TextFormats searchMatchFormats(const RepositoryViewCriteria& criteria, std::string_view name,
                               const QColor& dimmed = QColor(Qt::gray));

// The formats of a node's name in an item view: strike-through over the whole name when
// the node is excluded and strikeExcluded is set (the icon view draws its own strike
// line), then the search marking when the node's search state is 1 or 2 (criteria
// given). Empty for an ordinary name.
TextFormats itemNameFormats(const ItemBrowserNode& node, const RepositoryViewCriteria* criteria,
                            bool strikeExcluded = true, const QColor& dimmed = QColor(Qt::gray));

// A text with its formats.
struct MarkedText {
  QString text;
  TextFormats formats;
};

// The text cut in the middle with "…" to fit the width (as elidedText does), its formats
// moved with the characters they cover; what falls in the cut is dropped.
MarkedText elideMarkedTextMiddle(const MarkedText& marked, const QFontMetricsF& metrics, double width);

// Draws one line of marked text in the rectangle with the painter's pen as the default
// colour, vertically centred and aligned as asked (left, right or centre).
void drawMarkedText(QPainter& painter, const QRectF& rect, const MarkedText& marked, const QFont& font,
                    Qt::Alignment alignment = Qt::AlignLeft);

}  // namespace kavrell
