/*
 * Paints the two shades over a view and turns the view's mouse events into shade drags. Events
 * caught by the filter are converted to model points and given to the controller's tracker; the
 * model reports new placements through onShadeMoved, which sets a slide offset for painting and,
 * if animated, lets it run to 0. The autoscroll timer runs from a press that grabs a shade to the
 * release. The controller is used up to the destructor, so it must outlive the widget.
 */
#include "desktop/layers/views/ShadeHostWidget.h"

#include <QMouseEvent>
#include <QPainter>

#include "desktop/layers/views/PainterPathConversion.h"

namespace kavrell {
namespace {

constexpr int kSlideMilliseconds = 250;
constexpr int kAutoscrollMilliseconds = 50;

// Being disabled outranks being active: a disabled shade is grey in both cases.
QColor fillColor(const LayerShade& shade) {
  if (!shade.enabled()) return QColor::fromRgbF(0.7f, 0.7f, 0.7f, 0.25f);
  if (shade.active()) return QColor::fromHsvF(0.05f, 0.4f, 0.7f, 0.4f);
  return QColor::fromHsvF(0.43f, 0.667f, 0.333f, 0.6f);
}

}  // namespace

ShadeHostWidget::ShadeHostWidget(QWidget* over, ShadeRangeController& controller, QWidget* parent)
    : QWidget(parent != nullptr ? parent : over), over_(over), controller_(controller) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setObjectName(QStringLiteral("shadeHost"));
  over_->installEventFilter(this);
  followGeometry();
  for (auto* animation : {&topAnimation_, &bottomAnimation_}) {
    animation->setDuration(kSlideMilliseconds);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
  }
  connect(&topAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    topSlide_ = v.toDouble();
    update();
  });
  connect(&bottomAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    bottomSlide_ = v.toDouble();
    update();
  });
  // The callback captures this widget, which is why the destructor clears it.
  controller_.host().onShadeMoved = [this](const LayerShade& shade, bool animated) { shadeMoved(shade, animated); };
  autoscrollTimer_.setInterval(kAutoscrollMilliseconds);
  connect(&autoscrollTimer_, &QTimer::timeout, this, [this] {
    auto& tracker = controller_.tracker();
    // The view is asked to scroll only while the tracker allows it. Once it has scrolled, the
    // resting pointer lies over other content, so the tracker needs a move although the mouse sent
    // none.
    if (!tracker.scrollingAllowed() || !autoscroll || !autoscroll(lastPointer_)) return;
    tracker.move(modelPoint(lastPointer_));
    update();
  });
  raise();
}

ShadeHostWidget::~ShadeHostWidget() {
  controller_.host().onShadeMoved = nullptr;
  // The covered view may have been destroyed already, which leaves over_ null.
  if (over_) over_->removeEventFilter(this);
}

// Over a scroll area's viewport the host is the viewport's sibling, so that scrolling
// (which moves the viewport's children) leaves it in place.
void ShadeHostWidget::followGeometry() {
  // As a child of the view the host needs the view's own rectangle, starting at 0, 0; as a sibling
  // it needs the view's place in their common parent.
  setGeometry(parentWidget() == over_ ? over_->rect() : over_->geometry());
  raise();
}

PlanePoint ShadeHostWidget::modelPoint(QPointF viewPoint) const {
  const QPointF offset = contentOffset ? contentOffset() : QPointF();
  return {viewPoint.x() + offset.x(), viewPoint.y() + offset.y()};
}

// A slide starts at the old position less the new one and runs to 0. A shade moved from y 100 to y
// 60 starts with 40, so it is first painted where it was. A new placement stops a slide still
// running.
void ShadeHostWidget::shadeMoved(const LayerShade& shade, bool animated) {
  const bool top = shade.top();
  QVariantAnimation& animation = top ? topAnimation_ : bottomAnimation_;
  double& slide = top ? topSlide_ : bottomSlide_;
  animation.stop();
  slide = 0;
  if (animated && isVisible()) {
    // Where the shade was painted, relative to where the model now puts it.
    const double from = (top ? lastTopY_ : lastBottomY_) - shade.position().y;
    if (from != 0) {
      slide = from;
      animation.setStartValue(from);
      animation.setEndValue(0.0);
      animation.start();
    }
  }
  (top ? lastTopY_ : lastBottomY_) = shade.position().y;
  update();
}

// Returning true keeps an event from the view, returning false lets it through.
bool ShadeHostWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched != over_) return false;
  auto& tracker = controller_.tracker();
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
      followGeometry();
      return false;
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // During a drag further presses are swallowed; otherwise buttons other than the left go to
      // the view.
      if (mouse->button() != Qt::LeftButton || tracker.tracking()) return tracker.tracking();
      // A press that grabs no shade belongs to the view and starts no timer.
      if (!tracker.press(modelPoint(mouse->position()))) return false;
      lastPointer_ = mouse->position().toPoint();
      autoscrollTimer_.start();
      update();
      return true;
    }
    case QEvent::MouseMove: {
      if (!tracker.tracking()) return false;
      auto* mouse = static_cast<QMouseEvent*>(event);
      lastPointer_ = mouse->position().toPoint();
      tracker.move(modelPoint(mouse->position()));
      update();
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (!tracker.tracking()) return false;
      auto* mouse = static_cast<QMouseEvent*>(event);
      autoscrollTimer_.stop();
      tracker.release(modelPoint(mouse->position()));
      update();
      return true;
    }
    case QEvent::MouseButtonDblClick:
      // Qt sends the second press of a double click as this type, so it doesn't reach the tracker
      // as a press.
      return tracker.tracking();
    default:
      return false;
  }
}

void ShadeHostWidget::paintShade(QPainter& painter, const LayerShade& shade, double slide) {
  if (!shade.hasEdge()) return;
  const QPointF offset = contentOffset ? contentOffset() : QPointF();
  painter.save();
  // The reverse of modelPoint(): with the content scrolled by 15, model y 20 is painted at 5, plus
  // what remains of the slide.
  painter.translate(-offset.x(), -offset.y() + slide);
  painter.fillPath(toPainterPath(shade.region(controller_.host().bounds())), fillColor(shade));
  QPen pen(palette().color(QPalette::Highlight), LayerShade::kEdgeLineWidth);
  painter.strokePath(toPainterPath(shade.edge()), pen);
  painter.restore();
}

// The bottom shade is painted second and lies on top where the two overlap.
void ShadeHostWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintShade(painter, controller_.host().topShade(), topSlide_);
  paintShade(painter, controller_.host().bottomShade(), bottomSlide_);
}

}  // namespace kavrell
