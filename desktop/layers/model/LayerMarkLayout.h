// LayerMarkLayout: where the marks of dated items (layers) sit on the calendar or the
// timeline: inside the day cell at the height of the time of day, or on the timeline at
// the height of the date, with marks that would overlap spread sideways. A mark is a
// short horizontal line with a ring on it, like a bead on a wire.
//
// A plain value rebuilt at every layer layout from a CalendarTimeLayout and the dates
// (oldest first); it keeps no reference to either.
#pragma once

#include <vector>

#include "desktop/layers/model/CalendarTimeLayout.h"
#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

struct LayerMark {
  double date = 0;
  PlaneRect frame;           // zero while the date lies on no in-month day (calendar)
  double lineWidth = 3;
  double centerOffset = 0;   // horizontal shift of the ring from the frame's middle
  bool placed = false;

  double diameter() const { return frame.height - lineWidth; }
  // The mark's outline in view coordinates, stroked with round caps at lineWidth.
  VectorPath path() const;
};

class LayerMarkLayout {
 public:
  // Places one mark per date (dates sorted, oldest first) on the layout as it stands.
  static LayerMarkLayout make(const CalendarTimeLayout& layout, const std::vector<double>& dates);

  const std::vector<LayerMark>& marks() const { return marks_; }
  double markDiameter() const { return markDiameter_; }
  // The frame of the first mark with exactly that date; none when no mark has it.
  std::optional<PlaneRect> rectOfMarkWithDate(double date) const;

  // The timeline's marks live in the right 60 % of the view.
  static PlaneRect timelineMarkViewRect(double width, double height);
  static PlaneRect frameInRect(PlaneRect rect, double y, double diameter);
  static VectorPath pathInRect(PlaneRect rect, double lineWidth, double centerOffset);
  // Spreads the rings of a run of overlapping marks, given in geometry order.
  static void scatterCenters(std::vector<LayerMark*>& run);

 private:
  void layoutTimeline(const CalendarTimeLayout& layout);
  void layoutCalendar(const CalendarTimeLayout& layout);
  // Finds runs of consecutive overlapping frames (in that order) and scatters each.
  static void scatterRuns(const std::vector<LayerMark*>& ordered);

  std::vector<LayerMark> marks_;
  double markDiameter_ = 0;
};

}  // namespace kavrell
