/*
 * Converts by way of global screen coordinates, so the two widgets need not share a window or an
 * ancestor.
 */
#include "desktop/shell/views/ViewScreenCoordinates.h"

namespace kavrell {

QPointF mouseLocationForEvent(const QWidget& receiver, const QSinglePointEvent& event) {
  return receiver.mapFromGlobal(event.globalPosition());
}

QPointF convertScreenToLocalPoint(const QWidget& receiver, QPointF point) { return receiver.mapFromGlobal(point); }

QPointF convertLocalToScreenPoint(const QWidget& receiver, QPointF point) { return receiver.mapToGlobal(point); }

QPointF convertPointFromForeignView(const QWidget& receiver, QPointF point, const QWidget* view) {
  QPointF screen = view != nullptr ? view->mapToGlobal(point) : point;
  return receiver.mapFromGlobal(screen);
}

QRectF convertRectFromForeignView(const QWidget& receiver, QRectF rect, const QWidget* view) {
  if (view == nullptr) return {};
  // Only the top-left corner is mapped; the size is carried over as given.
  return QRectF(receiver.mapFromGlobal(view->mapToGlobal(rect.topLeft())), rect.size());
}

bool containsSubview(const QWidget* receiver, const QWidget* view) {
  if (receiver == nullptr || view == nullptr) return false;
  const QWidget* content = view->window();
  if (receiver->window() != content || view == content) return false;
  // Starting at the parent means a view does not contain itself. The receiver is compared before
  // the window, so a receiver that is the window still gives true.
  for (const QWidget* above = view->parentWidget(); above != nullptr; above = above->parentWidget()) {
    if (above == receiver) return true;
    if (above == content) return false;
  }
  return false;
}

}  // namespace kavrell
