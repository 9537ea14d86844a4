// WayBackWindow: the rewind spiral's round, click-through window: a dark translucent
// disc, the spiral's band and marks, the pointer and the date (and time) under it. A
// frameless top-level window with a round mask, transparent for input and never taking
// focus; it paints what its dial holds (unflipped model coordinates, flipped here).
//
// Ownership: its controller owns it and the dial it shows; the dial outlives it.
#pragma once

#include <QWidget>

#include "desktop/layers/model/WayBackDial.h"

namespace kavrell {

class WayBackWindow : public QWidget {
  Q_OBJECT

 public:
  explicit WayBackWindow(const WayBackDial& dial);

  // Places the window (screen coordinates) and sizes its round mask.
  void placeAt(const QRect& frame);
  void setPointer(double angleDegrees, double diameter);
  void setTexts(const QString& date, const QString& time, double pointSize);
  const QString& dateText() const { return date_; }
  const QString& timeText() const { return time_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paintSpiral(QPainter& painter) const;
  void paintPointer(QPainter& painter) const;

  const WayBackDial& dial_;
  double pointerAngle_ = 0;
  double pointerDiameter_ = 0;
  QString date_;
  QString time_;
  double pointSize_ = 12;
};

}  // namespace kavrell
