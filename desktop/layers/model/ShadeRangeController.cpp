/*
 * Keeps two shades and the layer range of a source in step, in both directions. Placement reads
 * the range and hands the host the dates of the layers just outside it; a finished drag goes the
 * other way, from dates to a span to setFirstLayer, and then asks for placement again. Requests
 * pass through willPosition_, so several of them before the queued run end in one placement.
 */
#include "desktop/layers/model/ShadeRangeController.h"

#include "desktop/browser/model/LayerDateLookup.h"

namespace kavrell {

ShadeRangeController::ShadeRangeController(ShadeHost& host, ShadeRangeSource& source, Later later)
    : host_(host), source_(source), later_(std::move(later)), tracker_(host) {
  tracker_.onFinished = [this](const ShadeDate& top, const ShadeDate& bottom) {
    // The result of setFirstLayer is not looked at: placement follows even when the range stayed
    // the same, so the shades return to dates that match it.
    shadeBeforeAndBeyond(top, bottom);
    positionShadesOnMainWithAnimation(true);
  };
}

void ShadeRangeController::didChangeLayers() {
  const bool enabled = source_.visibleLayerCount() > 1;
  host_.topShade().setEnabled(enabled);
  host_.bottomShade().setEnabled(enabled);
  positionShadesOnMainWithAnimation(true);
}

void ShadeRangeController::didChangeDimensions() {
  host_.topShade().invalidateEdge();
  host_.bottomShade().invalidateEdge();
  positionShadesOnMainWithAnimation(false);
}

void ShadeRangeController::positionShadesOnMainWithAnimation(bool animated) {
  if (willPosition_) return;
  // Set before run is handed over, because run clears it and may execute at once when later_ is
  // empty.
  willPosition_ = true;
  auto run = [this, animated] {
    willPosition_ = false;
    positionShadesWithAnimation(animated);
  };
  if (later_) later_(run);
  else run();
}

void ShadeRangeController::positionShadesWithAnimation(bool animated) {
  const auto count = int64_t(source_.layerCount());
  const int64_t first = source_.firstLayer();
  const int64_t last = source_.lastLayer();
  ShadeDate topDate, bottomDate;
  // With five layers and range 1 to 3, the shades get the dates of layers 0 and 4; with range 0 to
  // 4 both get none and rest.
  if (first >= 1 && first - 1 < count) topDate = source_.layerDate(size_t(first - 1));
  if (last + 1 >= 1 && last + 1 < count) bottomDate = source_.layerDate(size_t(last + 1));
  host_.positionShadeAtDate(host_.topShade(), topDate, animated);
  host_.positionShadeAtDate(host_.bottomShade(), bottomDate, animated);
}

LayerSpan ShadeRangeController::spanForShadeDates(const ShadeDate& topDate, const ShadeDate& bottomDate) {
  const size_t count = source_.layerCount();
  auto dateAt = [this](size_t index) { return source_.layerDate(index); };
  const size_t above = LayerDateLookup::shadedIndex(topDate, true, count, dateAt);
  const size_t beyond = LayerDateLookup::shadedIndex(bottomDate, false, count, dateAt);
  const int64_t first = above == LayerDateLookup::kNotFound ? 0 : int64_t(above) + 1;
  const int64_t last = beyond == LayerDateLookup::kNotFound ? -1 : int64_t(beyond) - 1;
  return {first, last};
}

void ShadeRangeController::shadeBeforeAndBeyond(const ShadeDate& topDate, const ShadeDate& bottomDate) {
  const LayerSpan span = spanForShadeDates(topDate, bottomDate);
  // A pair that crosses (two shades on one layer) keeps the dragged end's layer visible
  // rather than handing the model an empty range.
  const int64_t last = span.last == -1 ? -1 : std::max(span.last, span.first);
  source_.setFirstLayer(span.first, last);
}

}  // namespace kavrell
