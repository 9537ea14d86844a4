/*
 * Records drawing operations in a list and computes geometry from them. The drawing calls also
 * keep the current point and the start of the subpath, which decide how the next call joins on.
 * Bounds are found by replaying the list into an accumulator, adding the turning points of curves
 * and the quarter points of arcs, so control points that the curve does not reach do not widen the
 * result.
 */
#include "desktop/layers/model/VectorPath.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace kavrell {

namespace {

struct BoundsAccumulator {
  // Until the first point arrives the zeros below mean nothing; starting from them would pull the
  // origin into every box.
  bool any = false;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;

  void add(PlanePoint point) {
    if (!any) {
      minX = maxX = point.x;
      minY = maxY = point.y;
      any = true;
      return;
    }
    minX = std::min(minX, point.x);
    maxX = std::max(maxX, point.x);
    minY = std::min(minY, point.y);
    maxY = std::max(maxY, point.y);
  }
};

double cubicAt(double p0, double p1, double p2, double p3, double t) {
  const double u = 1 - t;
  return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
}

// Parameters in (0, 1) where one coordinate of a cubic has a turning point.
std::vector<double> cubicExtremes(double p0, double p1, double p2, double p3) {
  // Coefficients of the derivative divided by 3, as a t² + b t + c. For heights 0, 4, 4, 0 they
  // are 0, -8 and 4.
  const double a = -p0 + 3 * p1 - 3 * p2 + p3;
  const double b = 2 * (p0 - 2 * p1 + p2);
  const double c = p1 - p0;
  std::vector<double> roots;
  // With no square term the equation is linear; the heights above give t = -4 / -8 = 0.5, where
  // the curve reaches 3. If b vanishes as well there is no single turning point to add.
  if (std::abs(a) < 1e-12) {
    if (std::abs(b) > 1e-12) roots.push_back(-c / b);
  } else {
    const double discriminant = b * b - 4 * a * c;
    if (discriminant >= 0) {
      const double root = std::sqrt(discriminant);
      roots.push_back((-b + root) / (2 * a));
      roots.push_back((-b - root) / (2 * a));
    }
  }
  // The ends are added by other means, and roots outside the range lie on parts of the cubic that
  // are not drawn. The negated test also removes NaN.
  std::erase_if(roots, [](double t) { return !(t > 0 && t < 1); });
  return roots;
}

// Adds the end point and the turning points only; the start point is already in the bounds from
// the operation before it.
void addCurve(BoundsAccumulator& bounds, PlanePoint from, const VectorPath::CurveTo& curve) {
  bounds.add(curve.to);
  auto add_at = [&](double t) {
    bounds.add({cubicAt(from.x, curve.control1.x, curve.control2.x, curve.to.x, t),
                cubicAt(from.y, curve.control1.y, curve.control2.y, curve.to.y, t)});
  };
  // x and y turn at different parameters, so each is solved separately, but a whole point is added
  // for each root.
  for (double t : cubicExtremes(from.x, curve.control1.x, curve.control2.x, curve.to.x)) add_at(t);
  for (double t : cubicExtremes(from.y, curve.control1.y, curve.control2.y, curve.to.y)) add_at(t);
}

// Sweep from start to end in the arc's direction, as a non-negative amount below a full turn
// unless the arc asks for one.
double arcSweep(const VectorPath::ArcAround& arc) {
  constexpr double kTurn = 2 * std::numbers::pi;
  double sweep = arc.clockwise ? arc.startAngle - arc.endAngle : arc.endAngle - arc.startAngle;
  // Checked before the wrap below, which would turn an exact full circle into a sweep of 0.
  if (std::abs(sweep) >= kTurn) return kTurn;
  sweep = std::fmod(sweep, kTurn);
  // From 0 to a quarter turn clockwise the difference is -π/2, which becomes 3π/2, the long way
  // round. Equal angles give 0.
  if (sweep < 0) sweep += kTurn;
  return sweep;
}

void addArc(BoundsAccumulator& bounds, const VectorPath::ArcAround& arc) {
  const double sweep = arcSweep(arc);
  const double direction = arc.clockwise ? -1 : 1;
  bounds.add(VectorPath::pointOnCircle(arc.centre, arc.radius, arc.startAngle));
  bounds.add(VectorPath::pointOnCircle(arc.centre, arc.radius, arc.startAngle + direction * sweep));
  // The quarter points the sweep passes are the arc's extremes.
  constexpr double kQuarter = std::numbers::pi / 2;
  for (int quarter = 0; quarter < 4; ++quarter) {
    // How far the arc must travel from its start, in its own direction, to meet this quarter
    // point. From π/4 to 3π/4 counterclockwise the sweep is π/2: the point at π/2 has offset π/4
    // and counts, the one at π has 3π/4 and does not.
    double offset = direction * (quarter * kQuarter - arc.startAngle);
    offset = std::fmod(offset, 2 * std::numbers::pi);
    if (offset < 0) offset += 2 * std::numbers::pi;
    if (offset <= sweep) bounds.add(VectorPath::pointOnCircle(arc.centre, arc.radius, quarter * kQuarter));
  }
}

bool finite(PlanePoint point) { return std::isfinite(point.x) && std::isfinite(point.y); }

}  // namespace

// All four edges count as inside. A rectangle of negative width or height contains nothing.
bool PlaneRect::contains(PlanePoint point) const {
  return point.x >= x && point.x <= maxX() && point.y >= y && point.y <= maxY();
}

void VectorPath::moveTo(PlanePoint to) {
  operations_.push_back(MoveTo{to});
  current_ = to;
  subpathStart_ = to;
}

void VectorPath::lineTo(PlanePoint to) {
  // Without a current point there is nothing to draw from, so the first line becomes a move.
  if (!current_) {
    moveTo(to);
    return;
  }
  operations_.push_back(LineTo{to});
  current_ = to;
}

void VectorPath::curveTo(PlanePoint control1, PlanePoint control2, PlanePoint to) {
  // A curve on an empty path starts at its own first control point.
  if (!current_) moveTo(control1);
  operations_.push_back(CurveTo{control1, control2, to});
  current_ = to;
}

void VectorPath::arcAround(PlanePoint centre, double radius, double startAngle, double endAngle,
                           bool clockwise) {
  const ArcAround arc{centre, radius, startAngle, endAngle, clockwise};
  const PlanePoint start = pointOnCircle(centre, radius, startAngle);
  // The joining line is added even when the current point already is the arc's start.
  if (current_) {
    operations_.push_back(LineTo{start});
  } else {
    operations_.push_back(MoveTo{start});
    subpathStart_ = start;
  }
  operations_.push_back(arc);
  const double direction = clockwise ? -1 : 1;
  // Derived from the sweep rather than from endAngle, in the same way as in bounds(), so that both
  // agree on where the arc ends.
  current_ = pointOnCircle(centre, radius, startAngle + direction * arcSweep(arc));
}

void VectorPath::close() {
  if (!current_) return;
  operations_.push_back(Close{});
  // Drawing after a close goes on from the start of the closed subpath.
  current_ = subpathStart_;
}

void VectorPath::append(const VectorPath& other) {
  operations_.insert(operations_.end(), other.operations_.begin(), other.operations_.end());
  // An empty path has no current point, so appending one changes nothing here.
  if (other.current_) {
    current_ = other.current_;
    subpathStart_ = other.subpathStart_;
  }
}

std::optional<PlaneRect> VectorPath::bounds() const {
  BoundsAccumulator bounds;
  PlanePoint current{};
  for (const Operation& operation : operations_) {
    if (auto* move = std::get_if<MoveTo>(&operation)) {
      bounds.add(move->to);
      current = move->to;
    } else if (auto* line = std::get_if<LineTo>(&operation)) {
      bounds.add(line->to);
      current = line->to;
    } else if (auto* curve = std::get_if<CurveTo>(&operation)) {
      addCurve(bounds, current, *curve);
      current = curve->to;
    } else if (auto* arc = std::get_if<ArcAround>(&operation)) {
      addArc(bounds, *arc);
      const double direction = arc->clockwise ? -1 : 1;
      current = pointOnCircle(arc->centre, arc->radius, arc->startAngle + direction * arcSweep(*arc));
    }
  }
  if (!bounds.any) return std::nullopt;
  return PlaneRect{bounds.minX, bounds.minY, bounds.maxX - bounds.minX, bounds.maxY - bounds.minY};
}

// Stops at the first bad operation. Angles and radius are checked too, since an arc's points are
// computed from them; Close carries no numbers and passes.
bool VectorPath::isFinite() const {
  for (const Operation& operation : operations_) {
    bool ok = true;
    if (auto* move = std::get_if<MoveTo>(&operation)) ok = finite(move->to);
    if (auto* line = std::get_if<LineTo>(&operation)) ok = finite(line->to);
    if (auto* curve = std::get_if<CurveTo>(&operation))
      ok = finite(curve->control1) && finite(curve->control2) && finite(curve->to);
    if (auto* arc = std::get_if<ArcAround>(&operation))
      ok = finite(arc->centre) && std::isfinite(arc->radius) && std::isfinite(arc->startAngle) &&
           std::isfinite(arc->endAngle);
    if (!ok) return false;
  }
  return true;
}

VectorPath VectorPath::translated(double dx, double dy) const {
  auto shift = [&](PlanePoint point) { return PlanePoint{point.x + dx, point.y + dy}; };
  VectorPath moved;
  // Each operation is taken by value, so the shifts do not reach this path.
  for (Operation operation : operations_) {
    if (auto* move = std::get_if<MoveTo>(&operation)) move->to = shift(move->to);
    if (auto* line = std::get_if<LineTo>(&operation)) line->to = shift(line->to);
    if (auto* curve = std::get_if<CurveTo>(&operation)) {
      curve->control1 = shift(curve->control1);
      curve->control2 = shift(curve->control2);
      curve->to = shift(curve->to);
    }
    // Moving an arc changes neither its radius nor its angles.
    if (auto* arc = std::get_if<ArcAround>(&operation)) arc->centre = shift(arc->centre);
    // Pushed straight into the list, because arcAround() would add its joining line a second time.
    moved.operations_.push_back(operation);
  }
  if (current_) moved.current_ = shift(*current_);
  if (subpathStart_) moved.subpathStart_ = shift(*subpathStart_);
  return moved;
}

VectorPath VectorPath::rectangle(PlaneRect rect) {
  VectorPath path;
  path.moveTo({rect.x, rect.y});
  path.lineTo({rect.maxX(), rect.y});
  path.lineTo({rect.maxX(), rect.maxY()});
  path.lineTo({rect.x, rect.maxY()});
  path.close();
  return path;
}

PlanePoint VectorPath::pointOnCircle(PlanePoint centre, double radius, double angle) {
  return {centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)};
}

}  // namespace kavrell
