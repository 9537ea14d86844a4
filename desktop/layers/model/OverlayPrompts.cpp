#include "desktop/layers/model/OverlayPrompts.h"

namespace kavrell {

void OverlayPrompts::setShowEmptyPrompt(bool show) {
  if (show == empty_) return;
  empty_ = show;
  alpha_ = 0;
  fading_ = show;
}

bool OverlayPrompts::tick() {
  if (!empty_) {
    fading_ = false;
    return false;
  }
  const double next = alpha_ + kFadeStep;
  // Steps of 0.05 do not add up exactly; the tick that would reach the limit sets it.
  if (next < kFadeLimit - 1e-9) {
    alpha_ = next;
    return true;
  }
  alpha_ = kFadeLimit;
  fading_ = false;
  return false;
}

}  // namespace kavrell
