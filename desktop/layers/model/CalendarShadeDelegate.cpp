/*
 * Translates between shades that measure y downward with optional dates and a calendar geometry
 * that measures y upward in seconds. Queries convert the date, mirror the incoming point about the
 * layout's height, ask a geometry built afresh for that call, and mirror the answer back. Limits
 * and oppositions skip the geometry and are looked up in the stored layer dates, so setLayers must
 * run again whenever the layers or their marks change.
 */
#include "desktop/layers/model/CalendarShadeDelegate.h"

#include <cmath>

#include "desktop/browser/model/LayerDateLookup.h"
#include "desktop/layers/model/LayerShade.h"

namespace kavrell {

namespace {

// Mirrors a path top to bottom by rebuilding it operation by operation. A mirror reverses the
// sense of rotation, so an arc needs its angles negated and its direction swapped as well as its
// centre moved; otherwise it would bulge to the wrong side.
VectorPath flipped(const VectorPath& path, double height) {
  VectorPath out;
  auto flip = [height](PlanePoint p) { return PlanePoint{p.x, height - p.y}; };
  for (const auto& operation : path.operations()) {
    if (const auto* move = std::get_if<VectorPath::MoveTo>(&operation)) {
      out.moveTo(flip(move->to));
    } else if (const auto* line = std::get_if<VectorPath::LineTo>(&operation)) {
      out.lineTo(flip(line->to));
    } else if (const auto* curve = std::get_if<VectorPath::CurveTo>(&operation)) {
      out.curveTo(flip(curve->control1), flip(curve->control2), flip(curve->to));
    } else if (const auto* arc = std::get_if<VectorPath::ArcAround>(&operation)) {
      out.arcAround(flip(arc->centre), arc->radius, -arc->startAngle, -arc->endAngle, !arc->clockwise);
    } else {
      out.close();
    }
  }
  return out;
}

}  // namespace

void CalendarShadeDelegate::setLayers(std::vector<double> dates, double markDiameter) {
  dates_.clear();
  for (double date : dates) dates_.push_back(CalendarEnvironment::dateOf(date));
  // A diameter that is not finite becomes 0, which keeps NaN and infinity out of the geometry.
  markDiameter_ = std::isfinite(markDiameter) ? markDiameter : 0;
}

std::optional<double> CalendarShadeDelegate::seconds(const ShadeDate& date) {
  if (!date) return std::nullopt;
  return CalendarEnvironment::secondsOf(*date);
}

PlanePoint CalendarShadeDelegate::pointForDate(const ShadeDate& date, bool topShade) {
  // A missing date is passed on as such: it stands for a shade at rest, at the top or bottom edge
  // according to topShade.
  const PlanePoint point = geometry().pointForDate(seconds(date), topShade);
  return {point.x, height() - point.y};
}

ShadeDate CalendarShadeDelegate::dateForPoint(PlanePoint point, bool) {
  const auto date = geometry().dateForPoint({point.x, height() - point.y});
  if (!date) return std::nullopt;
  return CalendarEnvironment::dateOf(*date);
}

VectorPath CalendarShadeDelegate::edgeForDate(const ShadeDate& date, PlanePoint relativeTo, bool topShade,
                                              bool dragging) {
  const ShadeEdge edge = geometry().edgeForDate(seconds(date), {relativeTo.x, height() - relativeTo.y}, topShade, dragging);
  // The resting tab is built directly in y-down points, so only its y is mirrored. Running it
  // through flipped() would turn it upside down.
  if (edge.restTab)
    return LayerShade::tabPath({0, 0, layout_.boundsWidth(), height()}, height() - edge.y, topShade);
  return flipped(edge.path, height());
}

ShadeDate CalendarShadeDelegate::limitDateForTopShade(bool topShade) {
  return LayerDateLookup::limitDate(topShade, dates_.size(), [this](size_t i) { return dates_[i]; });
}

ShadeDate CalendarShadeDelegate::oppositionDate(const ShadeDate& date, bool otherIsTop, ShadeDate* unshadedDate) {
  return LayerDateLookup::oppositionDate(date, otherIsTop, dates_.size(), [this](size_t i) { return dates_[i]; },
                                         unshadedDate);
}

bool CalendarShadeDelegate::canTransposeDate(const ShadeDate& from, const ShadeDate& to) {
  return geometry().canTransposeDate(seconds(from), seconds(to));
}

void CalendarShadeDelegate::dragRevealsDate(const ShadeDate& date) {
  if (onDragRevealsDate) onDragRevealsDate(seconds(date));
}

}  // namespace kavrell
