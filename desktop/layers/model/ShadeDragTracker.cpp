/*
 * Turns a press, moves and a release into placements of two shades, the grabbed one and the one it
 * pushes. press() records where both shades stood, and follow() works from those starting places
 * at each point, so backing off or leaving the bounds can restore them. After a press or move,
 * reportRevealed() sets the active flags and passes on the date that the delegate wrote to
 * unshaded_. release() follows the last point, clears the active flags and hands over the
 * resulting dates.
 */
#include "desktop/layers/model/ShadeDragTracker.h"

namespace kavrell {

bool ShadeDragTracker::press(PlanePoint point) {
  LayerShade* shade = host_.shadeAt(point);
  if (!shade) return false;
  shade_ = shade;
  other_ = &host_.other(*shade);
  shadeStart_ = shade_->position();
  otherStart_ = other_->position();
  shadeStartDate_ = shade_->date();
  otherStartDate_ = other_->date();
  direction_ = shade_->top() ? -1 : 1;
  limit_ = host_.delegate().limitDateForTopShade(shade_->top());
  scrolling_ = true;
  held_ = true;
  pushed_ = false;
  pushedTo_.reset();
  current_.reset();
  unshaded_.reset();
  lastRevealed_.reset();
  reported_ = false;
  follow(point);
  reportRevealed();
  return true;
}

bool ShadeDragTracker::move(PlanePoint point) {
  if (!shade_) return false;
  const bool scroll = scrolling_;
  follow(point);
  reportRevealed();
  return scroll;
}

void ShadeDragTracker::release(PlanePoint point) {
  if (!shade_) return;
  follow(point);
  shade_->setActive(false);
  other_->setActive(false);
  if (reported_) host_.delegate().dragRevealsDate(std::nullopt);
  const ShadeDate shadeDate = current_;
  const ShadeDate otherDate = pushed_ ? pushedTo_ : otherStartDate_;
  const bool top = shade_->top();
  // Cleared before the callback so that tracking() is already false inside it, which is why the
  // dates and the side are read first.
  shade_ = other_ = nullptr;
  if (onFinished) onFinished(top ? shadeDate : otherDate, top ? otherDate : shadeDate);
}

void ShadeDragTracker::follow(PlanePoint point) {
  ShadeLayerDelegate& delegate = host_.delegate();
  if (!host_.bounds().contains(point)) {
    // Only the first point outside puts the shades back; held_ then stays false until a point
    // inside the bounds.
    if (held_) {
      host_.positionShade(*shade_, shadeStart_, shadeStartDate_, false, true);
      if (pushed_) host_.positionShade(*other_, otherStart_, otherStartDate_, false, true);
      current_ = shadeStartDate_;
      unshaded_.reset();
      pushed_ = false;
      held_ = false;
    }
    scrolling_ = false;
    return;
  }
  ShadeDate date = delegate.dateForPoint(point, shade_->top());
  if (!date || compareShadeDates(limit_, date) != direction_) {
    host_.positionShade(*shade_, point, date, true, false);
    scrolling_ = true;
  } else {
    date = limit_;
    host_.positionShadeAtDate(*shade_, date, false);
    scrolling_ = false;
  }
  const ShadeDate opposition = delegate.oppositionDate(date, other_->top(), &unshaded_);
  // The other shade goes back to its start when that place already satisfies the opposition date.
  // If the grabbed shade has a date but the opposition has none, this still counts as a push.
  if (!date || (opposition && compareShadeDates(otherStartDate_, opposition) != direction_)) {
    host_.positionShade(*other_, otherStart_, otherStartDate_, false, true);
    pushed_ = false;
  } else {
    host_.positionShadeAtDate(*other_, opposition, true);
    pushed_ = true;
    pushedTo_ = opposition;
  }
  held_ = true;
  current_ = date;
}

void ShadeDragTracker::reportRevealed() {
  shade_->setActive(held_);
  other_->setActive(pushed_);
  if (unshaded_ != lastRevealed_) {
    host_.delegate().dragRevealsDate(unshaded_);
    lastRevealed_ = unshaded_;
    reported_ = true;
  }
}

}  // namespace kavrell
