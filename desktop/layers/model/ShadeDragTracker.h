// ShadeDragTracker: one drag of a shade, fed with the pointer's points (press, moves,
// release) instead of an event loop. The grabbed shade follows the pointer from date to
// date up to the delegate's limit and pushes the other shade ahead of it, so at least one
// layer stays visible; leaving the host puts both back until the pointer returns. At the
// release the two shades' dates go to `onFinished` (the range controller turns them into
// a layer range).
#pragma once

#include <functional>

#include "desktop/layers/model/ShadeHost.h"

namespace kavrell {

class ShadeDragTracker {
 public:
  explicit ShadeDragTracker(ShadeHost& host) : host_(host) {}

  // Grabs the shade under the point; false (nothing grabbed) lets the press through to
  // the view underneath.
  bool press(PlanePoint point);
  // Answers whether the view may autoscroll for this move.
  bool move(PlanePoint point);
  void release(PlanePoint point);
  bool tracking() const { return shade_ != nullptr; }
  // Which shade is held (none while not tracking).
  const LayerShade* grabbedShade() const { return shade_; }

  std::function<void(const ShadeDate& topDate, const ShadeDate& bottomDate)> onFinished;

 private:
  void follow(PlanePoint point);
  void reportRevealed();

  ShadeHost& host_;
  LayerShade* shade_ = nullptr;
  LayerShade* other_ = nullptr;
  PlanePoint shadeStart_, otherStart_;
  ShadeDate shadeStartDate_, otherStartDate_;
  int direction_ = 0;
  ShadeDate limit_;
  bool scrolling_ = true;
  bool held_ = true;
  bool pushed_ = false;
  ShadeDate pushedTo_;
  ShadeDate current_;
  ShadeDate unshaded_;
  ShadeDate lastRevealed_;
  bool reported_ = false;
};

}  // namespace kavrell
