// ShadeRangeController: places a host's two shades from the visible layer range and
// writes a dragged range back. Placement requests are coalesced: the first request queues
// one placement on a later turn (through the injected `later`), whose animation flag wins.
// Both shades are enabled only while more than one layer is listed.
#pragma once

#include <functional>

#include "desktop/layers/model/LayerRange.h"
#include "desktop/layers/model/ShadeDragTracker.h"
#include "desktop/layers/model/ShadeHost.h"
#include "desktop/layers/model/ShadeRangeSource.h"

namespace kavrell {

class ShadeRangeController {
 public:
  using Later = std::function<void(std::function<void()>)>;

  ShadeRangeController(ShadeHost& host, ShadeRangeSource& source, Later later);

  ShadeHost& host() { return host_; }
  ShadeDragTracker& tracker() { return tracker_; }

  // The visible range changed: enable or disable the shades, then place them animated.
  void didChangeLayers();
  // The view's size changed: edges are rebuilt, placed without animation.
  void didChangeDimensions();
  void positionShadesOnMainWithAnimation(bool animated);
  void positionShadesWithAnimation(bool animated);
  bool willPositionShades() const { return willPosition_; }
  // The range that shades at these dates leave visible, set on the source; then the
  // shades are placed on what the source settled on.
  void shadeBeforeAndBeyond(const ShadeDate& topDate, const ShadeDate& bottomDate);
  // The range the dates stand for (last -1: through the newest layer).
  LayerSpan spanForShadeDates(const ShadeDate& topDate, const ShadeDate& bottomDate);

 private:
  ShadeHost& host_;
  ShadeRangeSource& source_;
  Later later_;
  ShadeDragTracker tracker_;
  bool willPosition_ = false;
};

}  // namespace kavrell
