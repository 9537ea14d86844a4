/*
 * Lets a pointer move round a spiral of layers to pick the newest layer to show, with two optional
 * shade hosts following along. The order is start(), then layOut(), then track() for each pointer
 * position, and last end() or cancel(), which both detach. Segment indexes rise with layer number,
 * so index - 1 is the older neighbour. Each new position goes through setLayer(), whose change of
 * shadeDate leads to shadeDateChanged() and so to the hosts, and then through reshadeWithArc() for
 * the spiral itself.
 */
#include "desktop/layers/model/WayBackDial.h"

#include <algorithm>
#include <cmath>

#include "desktop/layers/model/SpiralAngles.h"

namespace kavrell {

WayBackDial::WayBackDial() = default;

// The observation's callback captures this, so it has to end with the object.
WayBackDial::~WayBackDial() { detach(); }

const KeyPathRegistry& WayBackDial::keyPathRegistry() const {
  // One registry serves all dials, built on first use; unset optionals are read as an empty value.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("WayBackDial");
    r.value<WayBackDial>("atMarker", [](const WayBackDial& d) { return d.atMarker(); });
    r.value<WayBackDial>("dialSegment", [](const WayBackDial& d) {
      return d.dialSegment() ? PlistValue(int64_t(*d.dialSegment())) : PlistValue();
    });
    r.value<WayBackDial>("dialDate", [](const WayBackDial& d) { return d.dialDate() ? PlistValue(*d.dialDate()) : PlistValue(); });
    r.value<WayBackDial>("shadeDate",
                         [](const WayBackDial& d) { return d.shadeDate() ? PlistValue(*d.shadeDate()) : PlistValue(); });
    return r;
  }();
  return registry;
}

std::optional<PlistDate> WayBackDial::dialDate() const {
  if (!dialDate_) return std::nullopt;
  return WayBackLayerInfo::dateFromReferenceSeconds(*dialDate_);
}

std::optional<PlistDate> WayBackDial::shadeDate() const {
  if (!shadeDate_) return std::nullopt;
  return WayBackLayerInfo::dateFromReferenceSeconds(*shadeDate_);
}

std::optional<size_t> WayBackDial::firstUnshadedLayer() const {
  if (layout_.layerSegments().empty()) return std::nullopt;
  // Clamped, so an index kept from an earlier layout cannot run past the current segments.
  return std::min(firstLayerIndex_, layout_.layerSegments().size() - 1);
}

std::optional<size_t> WayBackDial::lastUnshadedLayer() const {
  if (!dialSegment_) return std::nullopt;
  // Between two marks the dialled layer is partly shaded, so the last clear one is the older
  // neighbour: dial 5 gives 5 on the mark and 4 off it. Layer 0 has no older neighbour and stands
  // for itself.
  if (atMarker_ || *dialSegment_ == 0) return dialSegment_;
  return *dialSegment_ - 1;
}

std::string WayBackDial::statusText() const { return laidOut() || !attached_ ? "" : kScanningText; }

bool WayBackDial::timeFieldVisible() const {
  if (!dialSegment_) return false;
  if (atMarker_) return true;
  // Off a mark, the time matters only where the two neighbouring layers lie close together.
  return *dialSegment_ > 0 && dateOf(*dialSegment_ - 1) >= dateOf(*dialSegment_) - kTimeShownWithin;
}

void WayBackDial::start(std::shared_ptr<WayBackShadeHost> calendarShades,
                        std::shared_ptr<WayBackShadeHost> layerShades) {
  // Goes first, because it clears the hosts and the attached flag that the lines below set.
  detach();
  attached_ = true;
  activeSegmentIndex_.reset();
  calendarShades_ = std::move(calendarShades);
  layerShades_ = std::move(layerShades);
  shadeDateObservation_ = observe("shadeDate", [this](const KeyValueChange&) { shadeDateChanged(); });
}

bool WayBackDial::layOut(std::vector<WayBackLayerInfo> infos, const VisibleRange& range) {
  if (!attached_ || infos.empty()) return false;
  auto layers = std::make_shared<const std::vector<WayBackLayerInfo>>(std::move(infos));
  std::optional<SpiralLayerDistribution> choice =
      chooseSpiralDistribution(layers, layout_.maximumLayersWithRings(kSpiralMaximumRings));
  if (!choice) return false;
  layout_.layoutSegmentsWithDistribution(*choice);
  const auto& segments = layout_.layerSegments();
  if (segments.empty()) return false;
  size_t initial = segments.size() - 1;
  // The range's numbers need not occur among the segments. With layers 2, 5 and 9 and a range of 4
  // to 7, both searches settle on layer 5: the newest not above 7 and the oldest not below 4.
  // Without a match the newest segment stays chosen.
  if (!range.lastLayerIsLast) {
    for (size_t k = segments.size(); k-- > 0;) {
      if (segments[k].layer().number <= range.lastLayer) {
        initial = k;
        rotateTo(k, *choice);
        break;
      }
    }
  }
  initialLayerSegment_ = initial;
  firstLayerIndex_ = 0;
  if (!range.firstLayerIsFirst) {
    firstLayerIndex_ = segments.size() - 1;
    for (size_t k = 0; k < segments.size(); ++k) {
      if (segments[k].layer().number >= range.firstLayer) {
        firstLayerIndex_ = k;
        break;
      }
    }
  }
  // Asked for only now, since rotateTo() may have laid the pieces out again.
  activeSegmentIndex_ = layout_.lastPieceOfLayer(initial);
  const std::optional<double> newer =
      initial + 1 < segments.size() ? std::optional<double>(dateOf(initial + 1)) : std::nullopt;
  // firstLayerIndex_ must be set by this point, because the observer of shadeDate reads it. The
  // newest layer passes no date, which means no shade.
  setLayer(initial, std::nullopt, newer, true);
  reshadeWithArc(0);
  return laidOut();
}

// Turns the spiral so that the layer's mark sits where the newest layer's mark was.
void WayBackDial::rotateTo(size_t layer, SpiralLayerDistribution& distribution) {
  const double anchor = layout_.anchorAngle();
  const double mark = layout_.layerSegments()[layer].endAngle();
  layout_.setAnchorAngle(NormalizeDegrees(DegreesDifference(anchor, mark) + anchor));
  // Laying out again replaces the segments, so a mark angle read before this call must not be used
  // after it.
  layout_.layoutSegmentsWithDistribution(distribution);
}

std::optional<WayBackDial::Pointer> WayBackDial::track(double angle, double distance) {
  // Written as a negated comparison so that a NaN distance is turned away as well.
  if (!attached_ || !(distance > kDeadRadius) || !std::isfinite(angle)) return std::nullopt;
  // Before the layout exists the pointer only turns the anchor.
  if (!activeSegmentIndex_ || layout_.spiralSegments().empty()) {
    layout_.setAnchorAngle(angle);
    return Pointer{angle, 2 * std::ceil(layout_.outerRadius())};
  }
  const SpiralLayout::Reach reached = layout_.walkToAngle(*activeSegmentIndex_, angle);
  const SpiralSegment& piece = layout_.piece(reached.piece);
  const size_t layer = layout_.spiralSegments()[reached.piece].layer;
  const LayerSegment& segment = layout_.layerSegments()[layer];
  // The angle one mark covers at this radius: a diameter of 10 at radius 100 is 0.1 radians, about
  // 5.7 degrees.
  const double markAngle = DegreesFromRadians(layout_.markDiameter() / piece.endRadius);
  double arcPast = 0;
  if (reached.inside && layer > 0) {
    arcPast = segment.arcOfAngle(angle, layout_.spiralSegments()[reached.piece].piece);
    // Free positions lie more than one mark from both ends. The arc counts from this layer's mark
    // toward the older one: with arc 90, mark 6, 30 degrees past and dates 900 and 600, the date
    // is 900 - 300 * 30 / 90 = 800.
    if (markAngle < arcPast && arcPast < segment.arc() - markAngle) {
      const double date = dateOf(layer) + (dateOf(layer - 1) - dateOf(layer)) * arcPast / segment.arc();
      activeSegmentIndex_ = reached.piece;
      setLayer(layer, date, date, false);
      reshadeWithArc(arcPast);
      return Pointer{angle, 2 * std::ceil(piece.radiusAtAngle(angle))};
    }
  }
  // Near either end the dial snaps to that end's mark: 3 degrees past stays on this layer, 87 of
  // 90 goes to the older one. arcPast leaves 0 only when layer is above 0, so the subtraction
  // cannot wrap.
  const size_t dial = arcPast > markAngle ? layer - 1 : layer;
  const LayerSegment& dialled = layout_.layerSegments()[dial];
  activeSegmentIndex_ = layout_.lastPieceOfLayer(dial);
  std::optional<double> shade;
  if (dial + 1 < layout_.layerSegments().size()) {
    const double a = layout_.layerSegments()[dial + 1].arc();
    // Puts the shade one mark short of the dialled layer, but at least halfway from the newer one.
    // Arc 90 and mark 6 give 84 / 90; arc 8 gives 4 / 8 rather than 2 / 8. A zero arc puts it on
    // the dialled layer's own date.
    const double f = a > 0 ? std::max(a / 2, a - markAngle) / a : 1;
    shade = dateOf(dial + 1) + (dateOf(dial) - dateOf(dial + 1)) * f;
  }
  setLayer(dial, std::nullopt, shade, true);
  reshadeWithArc(0);
  const double radius =
      activeSegmentIndex_ ? layout_.piece(*activeSegmentIndex_).radiusAtAngle(dialled.endAngle()) : piece.endRadius;
  return Pointer{dialled.endAngle(), 2 * std::ceil(radius)};
}

void WayBackDial::setLayer(size_t layer, std::optional<double> dialDate, std::optional<double> shadeDate,
                           bool pinned) {
  // A missing dialDate means the layer's own date, whereas a missing shadeDate stays missing.
  if (!dialDate) dialDate = dateOf(layer);
  std::vector<const char*> changed;
  if (dialSegment_ != layer) changed.push_back("dialSegment");
  if (dialDate_ != dialDate) changed.push_back("dialDate");
  if (shadeDate_ != shadeDate) changed.push_back("shadeDate");
  if (atMarker_ != pinned) changed.push_back("atMarker");
  // All fields are written before the first didChange goes out. Otherwise the shadeDate observer
  // could see the new date with the old atMarker_, which lastUnshadedLayer() depends on. The
  // notices close in reverse order so that the pairs nest.
  for (const char* key : changed) {
    willChangeValueForKey(key);
    const std::string name = key;
    if (name == "dialSegment") dialSegment_ = layer;
    if (name == "dialDate") dialDate_ = dialDate;
    if (name == "shadeDate") shadeDate_ = shadeDate;
    if (name == "atMarker") atMarker_ = pinned;
  }
  for (auto key = changed.rbegin(); key != changed.rend(); ++key) didChangeValueForKey(*key);
}

// Reads dialSegment_ and atMarker_, so it runs after setLayer(). With five segments, first 1 and
// dial 3 at 30 of 90 degrees, the shadings are 1, 0, 0, 0.33, 1.
void WayBackDial::reshadeWithArc(double arc) {
  auto& segments = layout_.layerSegments();
  const std::optional<size_t> first = firstUnshadedLayer();
  double value = 1.0;
  bool beforeDial = true;
  for (size_t k = 0; k < segments.size(); ++k) {
    // Off the mark, the layer just before the dial is cleared even when the first unshaded layer
    // is newer. Past the dial nothing is cleared any more.
    if (beforeDial && (k == first || (!atMarker_ && dialSegment_ && k + 1 == *dialSegment_))) value = 0;
    if (k == dialSegment_) {
      segments[k].setShading(segments[k].arc() > 0 ? arc / segments[k].arc() : 0);
      value = 1.0;
      beforeDial = false;
      continue;
    }
    segments[k].setShading(value);
  }
}

void WayBackDial::moveShade(bool top, const std::optional<PlistDate>& date, bool calendarAnimated,
                            bool listAnimated) {
  if (calendarShades_) calendarShades_->setShadeDate(top, date, calendarAnimated);
  if (layerShades_) layerShades_->setShadeDate(top, date, listAnimated);
}

void WayBackDial::shadeDateChanged() {
  moveShade(false, shadeDate(), false, true);
  const std::optional<size_t> last = lastUnshadedLayer();
  const std::optional<size_t> first = firstUnshadedLayer();
  if (last && first) {
    const auto& segments = layout_.layerSegments();
    // The dial has gone older than the range's first layer, so the top shade has to give way.
    if (segments[*last].layer().number < segments[*first].layer().number) {
      // Saved on the first push only; a later one would read back the pushed position. The layer
      // list is asked only if the calendar gave no date.
      if (!savePushedTopShadeDate_) {
        if (calendarShades_) savePushedTopShadeDate_ = calendarShades_->shadeDate(true);
        if (!savePushedTopShadeDate_ && layerShades_) savePushedTopShadeDate_ = layerShades_->shadeDate(true);
      }
      // Just before the last visible layer, so that it stays clear of the shade.
      const double before = *last > 0 ? dateOf(*last - 1) : dateOf(*last) - 1;
      const PlistDate date = WayBackLayerInfo::dateFromReferenceSeconds(before);
      moveShade(true, date, true, true);
    } else if (savePushedTopShadeDate_) {
      moveShade(true, savePushedTopShadeDate_, true, true);
      savePushedTopShadeDate_.reset();
    }
  }
  if (shadeScrollRequest_) shadeScrollRequest_();
}

void WayBackDial::shadeScrollTime() {
  if (calendarShades_) calendarShades_->scrollToShadesPreferringTop(false);
  if (layerShades_) layerShades_->scrollToShadesPreferringTop(false);
}

std::optional<WayBackDial::Commit> WayBackDial::end(double angle, double distance) {
  // Takes in the release position first; if track() rejects it, the last accepted one counts.
  track(angle, distance);
  const std::optional<size_t> last = lastUnshadedLayer();
  const std::optional<size_t> first = firstUnshadedLayer();
  // Ending on the layer it started from changes nothing, so it is treated as a cancel.
  if (!laidOut() || !last || !first || last == initialLayerSegment_) {
    cancel();
    return std::nullopt;
  }
  // Both numbers are read before detach() clears the layout.
  const int64_t lastNumber = layout_.layerSegments()[*last].layer().number;
  const int64_t firstNumber = layout_.layerSegments()[*first].layer().number;
  detach();
  // A dial older than the first layer narrows the range to one layer: first 7 and last 4 commit 4
  // to 4.
  return Commit{std::min(firstNumber, lastNumber), lastNumber};
}

// Both shade hosts go back to the data model's range: no view may keep showing a range
// the data model does not hold.
void WayBackDial::cancel() {
  // The hosts have to be told before detach() lets go of them.
  if (calendarShades_) calendarShades_->positionShadesWithAnimation(true);
  if (layerShades_) layerShades_->positionShadesWithAnimation(true);
  detach();
}

// Clears the fields directly, without change notices, and ends the observation before anything
// else. It does not need a started dial, so start() and the destructor can call it at any time.
void WayBackDial::detach() {
  shadeDateObservation_.invalidate();
  calendarShades_.reset();
  layerShades_.reset();
  attached_ = false;
  dialDate_.reset();
  dialSegment_.reset();
  atMarker_ = false;
  shadeDate_.reset();
  layout_.clear();
  activeSegmentIndex_.reset();
  initialLayerSegment_.reset();
  savePushedTopShadeDate_.reset();
}

}  // namespace kavrell
