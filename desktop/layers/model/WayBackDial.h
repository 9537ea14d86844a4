// WayBackDial: the rewind spiral's state while a press-drag-release gesture runs: the
// laid-out spiral, the piece under the pointer, the dialled layer and dates, the shading
// of the layer segments, and the shade moves it asks of the calendar's and the layer
// list's shade hosts. Fed with pointer angles (degrees, counterclockwise) and distances
// from the spiral's centre; no event loop, no window.
//
// Observable keys "dialSegment", "dialDate", "shadeDate" and "atMarker" change only
// together (setLayer): every value is stored before any did-change notice, and the
// notices come innermost first (atMarker, shadeDate, dialDate, dialSegment).
//
// Ownership: the window's controller owns it for as long as the archive window lives
// and reuses it for every gesture; shade hosts are held only between start and detach.
// Main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/layers/model/SpiralLayout.h"
#include "desktop/layers/model/WayBackShadeHost.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

class WayBackDial : public KeyValueObservable {
 public:
  static constexpr const char* kScanningText = "Scanning layers\u2026";
  // The pointer does nothing this close to the centre.
  static constexpr double kDeadRadius = 20;
  // Layers closer than this show the time as well as the date.
  static constexpr double kTimeShownWithin = 108000;

  // The data model's visible range when the spiral is laid out.
  struct VisibleRange {
    int64_t firstLayer = 0;
    int64_t lastLayer = 0;
    bool firstLayerIsFirst = true;
    bool lastLayerIsLast = true;
  };
  // Where the pointer view points and how long it is (its diameter).
  struct Pointer {
    double angle = 0;
    double diameter = 0;
  };
  // The range a release commits.
  struct Commit {
    int64_t firstLayer = 0;
    int64_t lastLayer = 0;
  };

  WayBackDial();
  ~WayBackDial() override;

  SpiralLayout& layout() { return layout_; }
  const SpiralLayout& layout() const { return layout_; }

  // Attaches with the shade hosts that are shown (either may be null).
  void start(std::shared_ptr<WayBackShadeHost> calendarShades, std::shared_ptr<WayBackShadeHost> layerShades);
  bool tracking() const { return attached_; }
  // Lays the spiral out once the scans are complete; false (still scanning) when no
  // layer was gathered or no fit is usable.
  bool layOut(std::vector<WayBackLayerInfo> infos, const VisibleRange& range);
  bool laidOut() const { return activeSegmentIndex_.has_value(); }

  // None when the pointer is within the dead radius.
  std::optional<Pointer> track(double angle, double distance);
  // Tracks, then answers the range to set, or none (the gesture cancels). Detaches.
  std::optional<Commit> end(double angle, double distance);
  void cancel();
  void detach();
  // Sent 0.4 s after the last shade move (the window's timer).
  void shadeScrollTime();
  // The window arms its 0.4 s shade scroll timer when this is called.
  void setShadeScrollRequest(std::function<void()> request) { shadeScrollRequest_ = std::move(request); }

  std::optional<size_t> dialSegment() const { return dialSegment_; }
  std::optional<PlistDate> dialDate() const;
  std::optional<PlistDate> shadeDate() const;
  bool atMarker() const { return atMarker_; }
  std::optional<size_t> firstUnshadedLayer() const;
  std::optional<size_t> lastUnshadedLayer() const;
  std::optional<size_t> activeSegmentIndex() const { return activeSegmentIndex_; }
  std::optional<size_t> initialLayerSegment() const { return initialLayerSegment_; }
  // What the date field shows before the layout; empty after it.
  std::string statusText() const;
  bool timeFieldVisible() const;

  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  struct Dial {
    size_t layer = 0;
    std::optional<double> dialDate;
    std::optional<double> shadeDate;
    bool pinned = false;
  };
  void setLayer(size_t layer, std::optional<double> dialDate, std::optional<double> shadeDate, bool pinned);
  void reshadeWithArc(double arc);
  void shadeDateChanged();
  double dateOf(size_t layer) const { return layout_.layerSegments()[layer].layer().date; }
  void moveShade(bool top, const std::optional<PlistDate>& date, bool calendarAnimated, bool listAnimated);
  void rotateTo(size_t layer, SpiralLayerDistribution& distribution);

  SpiralLayout layout_;
  bool attached_ = false;
  std::optional<size_t> activeSegmentIndex_;
  std::optional<size_t> initialLayerSegment_;
  size_t firstLayerIndex_ = 0;
  std::optional<PlistDate> savePushedTopShadeDate_;
  std::shared_ptr<WayBackShadeHost> calendarShades_;
  std::shared_ptr<WayBackShadeHost> layerShades_;
  std::optional<size_t> dialSegment_;
  std::optional<double> dialDate_;
  std::optional<double> shadeDate_;
  bool atMarker_ = false;
  ObservationToken shadeDateObservation_;
  std::function<void()> shadeScrollRequest_;
};

}  // namespace kavrell
