/*
 * Converts between a number in a range and a scroller's 0 to 1 position, and copies the number to
 * a keyed property of a target. With a scroller attached, its position is the only store of the
 * value: value() derives the number from it, and setValueInternally() writes a position back.
 * Steps and animation progress both pass through setValueInternally(), so they share its clamping,
 * while a knob drag has already moved the position and is only read. Set the range before the
 * page, since the page is cut to the range.
 */
#include "desktop/layers/model/ScrollerAide.h"

#include <algorithm>
#include <cmath>

namespace kavrell {

void ScrollerAide::setTarget(AideTarget* target) {
  if (target == target_) return;
  target_ = target;
  updateTarget();
}

void ScrollerAide::setScroller(AideScroller* scroller) {
  if (scroller == scroller_) return;
  animation_.reset();
  scroller_ = scroller;
  if (!scroller_) return;
  scroller_->setEnabled(range_ > 0);
  // Sends the stored page again so that the new scroller gets its knob size.
  setPage(page_);
}

void ScrollerAide::setMin(double min) {
  if (!std::isfinite(min)) return;
  // Read before min_ changes, because max() is min_ + range_: raising min from 0 to 20 with max
  // 100 leaves a range of 80.
  const double top = max();
  min_ = min;
  setMax(top);
}

void ScrollerAide::setMax(double max) {
  if (!std::isfinite(max)) return;
  range_ = std::max(0.0, max - min_);
  page_ = std::min(page_, range_);
  if (scroller_) scroller_->setEnabled(range_ > 0);
}

void ScrollerAide::setPage(double page) {
  if (!std::isfinite(page)) return;
  page_ = std::clamp(page, 0.0, range_);
  if (scroller_) scroller_->setKnobProportion(range_ > 0 ? page_ / range_ : 1);
}

double ScrollerAide::value() const {
  const double span = excludePageFromRange_ ? range_ - page_ : range_;
  return (scroller_ ? scroller_->position() : 0) * span + min_;
}

double ScrollerAide::upperBound() const { return min_ + range_ - (excludePageFromRange_ ? page_ : 0); }

double ScrollerAide::clampedValue(double value) const {
  if (!(value >= min_)) return min_;  // NaN included
  return std::min(value, upperBound());
}

void ScrollerAide::setValue(double value) {
  animation_.reset();
  setValueInternally(value);
}

void ScrollerAide::setValueInternally(double value) {
  value = clampedValue(value);
  if (scroller_) {
    double position = 0;
    // A span of zero keeps the position at 0, which value() turns back into min_, and avoids a
    // division by zero.
    if (excludePageFromRange_ && range_ > page_)
      position = (value - min_) / (range_ - page_);
    else if (!excludePageFromRange_ && range_ > 0)
      position = (value - min_) / range_;
    scroller_->setPosition(position);
  }
  updateTarget(value);
}

void ScrollerAide::updateTarget() { updateTarget(value()); }

void ScrollerAide::updateTarget(double value) {
  if (!property_ || !target_) return;
  const auto current = target_->numberForKey(*property_);
  if (current && *current == value) return;
  target_->setNumberForKey(*property_, value);
}

void ScrollerAide::scroll() {
  if (!scroller_) return;
  const double current = value();
  switch (scroller_->hitPart()) {
    case AideScroller::Part::DecrementPage: setValue(current - page_); break;
    case AideScroller::Part::IncrementPage: setValue(current + page_); break;
    case AideScroller::Part::DecrementLine: setValue(current - line_); break;
    case AideScroller::Part::IncrementLine: setValue(current + line_); break;
    case AideScroller::Part::Knob:
    case AideScroller::Part::KnobSlot: updateTarget(); break;
    case AideScroller::Part::None: break;
  }
}

void ScrollerAide::startAnimationToValue(double to) { startAnimationFromValue(value(), to); }

void ScrollerAide::startAnimationFromValue(double from, double to) { animation_ = Animation{from, to}; }

void ScrollerAide::animationSetProgress(double progress) {
  if (!animation_) return;
  // Goes around setValue(), which would drop the animation at its first step.
  setValueInternally(animation_->from + (animation_->to - animation_->from) * progress);
}

}  // namespace kavrell
