/*
 * Computes the geometry of a shade and answers hit tests on it. An edge is stored once with its
 * anchor, and edge() shifts it by the distance from anchor to position on every call, so
 * edgeBounds(), region() and containsPoint() follow the current position without any refresh.
 * tabPath() builds a resting edge that the caller installs with anchorEdge(). Hit tests close that
 * edge into an area, flatten it to polygons and count crossings.
 */
#include "desktop/layers/model/LayerShade.h"

#include <cmath>
#include <vector>

namespace kavrell {

void LayerShade::anchorEdge(PlanePoint at, VectorPath edge) {
  // The edge arrives in the coordinates of `at`, so anchor and position must start equal: the
  // first shift is then zero.
  anchor_ = at;
  position_ = at;
  edge_ = std::move(edge);
}

void LayerShade::invalidateEdge() {
  edge_.reset();
  date_.reset();
}

VectorPath LayerShade::edge() const {
  if (!edge_) return {};
  return edge_->translated(position_.x - anchor_.x, position_.y - anchor_.y);
}

PlaneRect LayerShade::edgeBounds() const {
  if (!edge_) return {};
  return edge().bounds().value_or(PlaneRect{});
}

VectorPath LayerShade::region(const PlaneRect& bounds) const {
  VectorPath path = edge();
  if (path.isEmpty()) return path;
  // The edge must run from right to left, as tabPath() draws it: the closing lines go on from its
  // left end. An edge drawn the other way would make the outline cross itself.
  const double outerY = top_ ? bounds.y : bounds.maxY();
  path.lineTo({bounds.x, outerY});
  path.lineTo({bounds.maxX(), outerY});
  path.close();
  return path;
}

bool LayerShade::containsPoint(PlanePoint point, const PlaneRect& bounds) const {
  if (!hasEdge() || !bounds.contains(point)) return false;
  return pathContainsPoint(region(bounds), point);
}

VectorPath LayerShade::tabPath(const PlaneRect& bounds, double y, bool top) {
  const double c = kTabCurveWidth;
  double w = kTabWidth;
  // A width of 31 is below 2 * 12 + 8 + 4 = 36, so the flat part shrinks to floor(31 - 4 - 24) =
  // 3.
  if (bounds.width < 2 * c + w + 4) w = std::floor(bounds.width - 4 - 2 * c);
  // Downward (into the view) for the top shade, upward for the bottom one.
  const double ty = top ? y + kTabHeight : y - kTabHeight;
  const double midX = bounds.x + bounds.width / 2;
  double right = 0;
  if (top) {
    // For bounds 200 wide from x 0, left is ceil(100 - 18 - 8) = 74 and right is 106; the bottom
    // tab's right is 126, so it spans 94 to 126. The 2 point margin keeps the tab off the view's
    // border.
    const double left = std::max(bounds.x + 2, std::ceil(midX - 1.5 * c - w));
    right = left + 2 * c + w;
  } else {
    right = std::min(bounds.maxX() - 2, std::floor(midX + 1.5 * c + w));
  }
  VectorPath path;
  path.moveTo({bounds.maxX(), y});
  path.lineTo({right, y});
  path.curveTo({right - c, y}, {right, ty}, {right - c, ty});
  path.lineTo({right - c - w, ty});
  path.curveTo({right - 2 * c - w, ty}, {right - c - w, y}, {right - 2 * c - w, y});
  path.lineTo({bounds.x, y});
  return path;
}

namespace {

// The outline as closed polygons.
std::vector<std::vector<PlanePoint>> flatten(const VectorPath& path) {
  std::vector<std::vector<PlanePoint>> polygons;
  std::vector<PlanePoint> current;
  auto last = [&current]() { return current.empty() ? PlanePoint{} : current.back(); };
  for (const auto& op : path.operations()) {
    if (auto move = std::get_if<VectorPath::MoveTo>(&op)) {
      if (current.size() > 2) polygons.push_back(current);
      current = {move->to};
    } else if (auto line = std::get_if<VectorPath::LineTo>(&op)) {
      current.push_back(line->to);
    } else if (auto curve = std::get_if<VectorPath::CurveTo>(&op)) {
      const PlanePoint p0 = last();
      constexpr int kSteps = 8;
      // Starts at 1 because the curve's first point is already the last one in the polygon.
      for (int i = 1; i <= kSteps; ++i) {
        const double t = double(i) / kSteps, u = 1 - t;
        const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        current.push_back({a * p0.x + b * curve->control1.x + c * curve->control2.x + d * curve->to.x,
                           a * p0.y + b * curve->control1.y + c * curve->control2.y + d * curve->to.y});
      }
    } else if (auto arc = std::get_if<VectorPath::ArcAround>(&op)) {
      double sweep = arc->endAngle - arc->startAngle;
      // Brings the sweep to the sign of the drawing direction: from 3π/2 to π/2 counterclockwise,
      // -π becomes π.
      if (arc->clockwise && sweep > 0) sweep -= 2 * M_PI;
      if (!arc->clockwise && sweep < 0) sweep += 2 * M_PI;
      constexpr int kSteps = 16;
      for (int i = 0; i <= kSteps; ++i)
        current.push_back(VectorPath::pointOnCircle(arc->centre, arc->radius, arc->startAngle + sweep * i / kSteps));
    } else if (std::holds_alternative<VectorPath::Close>(op)) {
      if (current.size() > 2) polygons.push_back(current);
      const PlanePoint start = current.empty() ? PlanePoint{} : current.front();
      // After a close, drawing goes on from the subpath's first point unless a move follows.
      current = {start};
    }
  }
  if (current.size() > 2) polygons.push_back(current);
  return polygons;
}

}  // namespace

bool pathContainsPoint(const VectorPath& path, PlanePoint point) {
  bool inside = false;
  for (const auto& polygon : flatten(path)) {
    // j trails i and begins at the last point, so the closing side is tested too. flatten()
    // returns no polygon below three points, which keeps size() - 1 from wrapping.
    for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
      const PlanePoint a = polygon[i], b = polygon[j];
      // Counts sides crossed by a ray to the right. The strict test on both ends counts a shared
      // corner once and skips level sides, so the division never meets zero.
      if ((a.y > point.y) != (b.y > point.y) && point.x < (b.x - a.x) * (point.y - a.y) / (b.y - a.y) + a.x)
        inside = !inside;
    }
  }
  return inside;
}

}  // namespace kavrell
