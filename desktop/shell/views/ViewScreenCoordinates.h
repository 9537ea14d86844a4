// ViewScreenCoordinates: converting points and rectangles between a widget, the screen
// and widgets of other windows, and whether a widget lies inside another.
// Threads: GUI thread.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSinglePointEvent>
#include <QWidget>

namespace kavrell {

// The event's position in the receiver, by way of the screen.
QPointF mouseLocationForEvent(const QWidget& receiver, const QSinglePointEvent& event);
QPointF convertScreenToLocalPoint(const QWidget& receiver, QPointF point);
QPointF convertLocalToScreenPoint(const QWidget& receiver, QPointF point);
// A point or rectangle of a widget of any window, in the receiver's coordinates. A
// missing widget gives the zero rectangle (and the point unchanged through the screen).
QPointF convertPointFromForeignView(const QWidget& receiver, QPointF point, const QWidget* view);
QRectF convertRectFromForeignView(const QWidget& receiver, QRectF rect, const QWidget* view);

// True when the view lies below the receiver in the same window. The window itself (or
// no view) lies below nothing; the walk up stops at the window unless the receiver is it.
bool containsSubview(const QWidget* receiver, const QWidget* view);

}  // namespace kavrell
