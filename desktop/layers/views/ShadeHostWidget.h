// ShadeHostWidget: paints a ShadeHost's two shades over a layer view and feeds the
// shade-drag tracker from the mouse. It is a child of the view it covers, transparent for
// the mouse; it watches the view's presses through an event filter and takes only those
// that grab a shade, so every other click reaches the view. The model's points are the
// view's content coordinates: `contentOffset` (the scroll position) converts.
// Placements that the model marks as animated slide over 0.25 s; others jump. While a
// shade is held near an edge the view autoscrolls every 50 ms through `autoscroll`.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

#include "desktop/layers/model/ShadeRangeController.h"

namespace kavrell {

class ShadeHostWidget : public QWidget {
  Q_OBJECT

 public:
  ShadeHostWidget(QWidget* over, ShadeRangeController& controller, QWidget* parent = nullptr);
  ~ShadeHostWidget() override;

  std::function<QPointF()> contentOffset;
  // The host is a child of `parent` (by default of `over`), laid exactly over `over`.
  // Scrolls the view toward the pointer (view coordinates); answers whether it moved.
  std::function<bool(QPoint)> autoscroll;

  ShadeRangeController& controller() { return controller_; }
  // The point in the model's coordinates for a point of the covered view.
  PlanePoint modelPoint(QPointF viewPoint) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void followGeometry();
  void shadeMoved(const LayerShade& shade, bool animated);
  void paintShade(QPainter& painter, const LayerShade& shade, double slide);

  QPointer<QWidget> over_;
  ShadeRangeController& controller_;
  // The painted offset of each shade from its model position while it slides.
  double topSlide_ = 0;
  double bottomSlide_ = 0;
  double lastTopY_ = 0;
  double lastBottomY_ = 0;
  QVariantAnimation topAnimation_;
  QVariantAnimation bottomAnimation_;
  QTimer autoscrollTimer_;
  QPoint lastPointer_;
};

}  // namespace kavrell
