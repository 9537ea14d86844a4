/*
 * Translates between a scroll bar's whole-number value and the aide's position from 0 to 1. What
 * the user does to the bar arrives as a signal, is noted in hitPart_ and handed on by
 * aide_.scroll(); hitPart_ holds a part just for that call. Changes coming from the aide are
 * written with the bar's signals blocked, or they would return through userMoved() as the user's
 * own.
 */
#include "desktop/layers/views/ScrollBarAide.h"

#include <QScrollBar>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

namespace kavrell {

// The aide gets its scroller last, when the bar already has its range and connections.
ScrollBarAide::ScrollBarAide(QScrollBar& bar) : QObject(&bar), bar_(&bar) {
  bar.setRange(0, kResolution);
  bar.setSingleStep(1);
  connect(&bar, &QAbstractSlider::actionTriggered, this, &ScrollBarAide::actionTriggered);
  connect(&bar, &QAbstractSlider::valueChanged, this, &ScrollBarAide::userMoved);
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, &ScrollBarAide::animationStep);
  aide_.setScroller(this);
}

ScrollBarAide::~ScrollBarAide() {
  frames_.stop();
  aide_.setScroller(nullptr);
}

double ScrollBarAide::position() const {
  if (!bar_ || bar_->maximum() <= bar_->minimum()) return 0;
  return double(bar_->value() - bar_->minimum()) / double(bar_->maximum() - bar_->minimum());
}

// A position that is not finite counts as 0. With the range 0 to 9000, 0.5 sets the value 4500.
void ScrollBarAide::setPosition(double position) {
  if (!bar_) return;
  const QSignalBlocker silent(bar_);
  const double clamped = std::isfinite(position) ? std::clamp(position, 0.0, 1.0) : 0.0;
  bar_->setValue(bar_->minimum() + int(std::lround(clamped * (bar_->maximum() - bar_->minimum()))));
}

// A proportion of 0.1 gives a page of 1000 and the range 0 to 9000. The position is read before
// the range changes and set again after it, so the knob keeps its relative place. A proportion of
// 1 leaves the range 0 to 0, where position() answers 0.
void ScrollBarAide::setKnobProportion(double proportion) {
  if (!bar_) return;
  const double before = position();
  const int page = int(std::lround(std::clamp(std::isfinite(proportion) ? proportion : 1.0, 0.0, 1.0) * kResolution));
  const QSignalBlocker silent(bar_);
  bar_->setPageStep(std::max(page, 1));
  bar_->setRange(0, kResolution - page);
  setPosition(before);
}

void ScrollBarAide::setEnabled(bool enabled) {
  if (bar_) bar_->setEnabled(enabled);
}

// The bar has stepped its slider already; the aide's step replaces that one.
void ScrollBarAide::actionTriggered(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: hitPart_ = Part::IncrementLine; break;
    case QAbstractSlider::SliderSingleStepSub: hitPart_ = Part::DecrementLine; break;
    case QAbstractSlider::SliderPageStepAdd: hitPart_ = Part::IncrementPage; break;
    case QAbstractSlider::SliderPageStepSub: hitPart_ = Part::DecrementPage; break;
    // Knob drags and jumps to either end keep the bar's own value and arrive through userMoved().
    default: return;
  }
  {
    // The bar takes its value from the slider position after this slot returns; putting the
    // position back first cancels the bar's own step.
    const QSignalBlocker silent(bar_);
    bar_->setSliderPosition(bar_->value());
  }
  aide_.scroll();
  hitPart_ = Part::None;
}

void ScrollBarAide::userMoved() {
  hitPart_ = Part::Knob;
  aide_.scroll();
  hitPart_ = Part::None;
}

void ScrollBarAide::animateToValue(double to, int durationMs, QEasingCurve curve) {
  animateFromValue(aide_.value(), to, durationMs, std::move(curve));
}

// The first step runs at once, so a duration of 0 or less reaches its end before this returns.
void ScrollBarAide::animateFromValue(double from, double to, int durationMs, QEasingCurve curve) {
  aide_.startAnimationFromValue(from, to);
  durationMs_ = std::max(durationMs, 0);
  curve_ = std::move(curve);
  clock_.start();
  frames_.start();
  animationStep();
}

// Progress comes from the clock, not from counted frames, so late ticks don't lengthen the
// animation: 50 ms into 100 ms is 0.5 before easing. If the aide has stopped animating meanwhile,
// the next tick just stops the timer.
void ScrollBarAide::animationStep() {
  if (!aide_.animating()) {
    frames_.stop();
    return;
  }
  const double progress = durationMs_ > 0 ? std::min(1.0, double(clock_.elapsed()) / durationMs_) : 1.0;
  aide_.animationSetProgress(curve_.valueForProgress(progress));
  if (progress >= 1.0) {
    aide_.animationDidEnd();
    frames_.stop();
  }
}

}  // namespace kavrell
