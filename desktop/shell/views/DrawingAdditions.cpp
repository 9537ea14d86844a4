/*
 * Redraws images at a given size, appends text and pictures at the end of a document, and measures
 * what a scroll area's bars and frame take up. The functions are independent; only the scroll bar
 * measurement keeps state between calls.
 */
#include "desktop/shell/views/DrawingAdditions.h"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QPointer>
#include <QTextDocument>
#include <QUrl>

namespace kavrell {

QImage renderedImageWithSize(const QImage& source, QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so it is cleared before painting.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Source mode replaces the target's pixels, alpha included, instead of blending with them.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRect(QPoint(0, 0), size), source);
  return image;
}

void appendString(QTextCursor& cursor, const QString& text, const QTextCharFormat& attributes) {
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text, attributes);
}

void appendImage(QTextCursor& cursor, const QImage& image, const QString& name) {
  QUrl url((name.isEmpty() ? QStringLiteral("image") : name) + QStringLiteral(".tiff"));
  // The text holds only the image's name, so the data is registered under that same name.
  cursor.document()->addResource(QTextDocument::ImageResource, url, image);
  cursor.movePosition(QTextCursor::End);
  cursor.insertImage(url.toString());
}

namespace {

QAbstractScrollArea* enclosingScrollArea(const QWidget* view) {
  for (QWidget* above = view != nullptr ? view->parentWidget() : nullptr; above != nullptr;
       above = above->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(above)) return area;
  }
  return nullptr;
}

}  // namespace

QSize scrollbarSizesForView(const QWidget* view) {
  // A guarded pointer turns null when the widget is deleted, so a new widget at the same address
  // doesn't get the old answer.
  static QPointer<const QWidget> lastView;
  static QSize lastSize;
  if (view != nullptr && lastView == view) return lastSize;
  QSize size(0, 0);
  if (QAbstractScrollArea* area = enclosingScrollArea(view)) size = area->size() - area->viewport()->size();
  lastView = view;
  lastSize = size;
  return size;
}

}  // namespace kavrell
