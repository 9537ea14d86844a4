#include "desktop/shell/model/RgbaCanvas.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/KLException.h"

namespace kavrell {

namespace {

// One dash: a polyline, cut square at both ends (a solid line: the closed path, with
// no ends). Inside a dash the joins are round.
struct Dash {
  std::vector<CellPoint> points;
  bool flatEnds = true;
};

double overlap(double low, double high, double cellLow) {
  return std::clamp(std::min(high, cellLow + 1) - std::max(low, cellLow), 0.0, 1.0);
}

CellPoint between(CellPoint a, CellPoint b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// Splits the closed polyline into its dashes, the pattern starting at the first point.
std::vector<Dash> dashesOf(const std::vector<CellPoint>& path, const DashedStroke& stroke) {
  if (stroke.dash <= 0) {
    Dash solid{path, false};
    solid.points.push_back(path.front());
    return {solid};
  }
  std::vector<Dash> dashes;
  bool on = true;
  double left = stroke.dash;  // length left in the current dash or gap
  dashes.push_back({{path.front()}, true});
  for (size_t i = 0; i < path.size(); ++i) {
    const CellPoint a = path[i];
    const CellPoint b = path[(i + 1) % path.size()];
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    double done = 0;
    while (done < length) {
      const double step = std::min(left, length - done);
      done += step;
      left -= step;
      if (on) dashes.back().points.push_back(between(a, b, done / length));
      if (left > 0) continue;
      on = !on || stroke.gap <= 0;
      left = on ? stroke.dash : stroke.gap;
      if (on) dashes.push_back({{between(a, b, done / length)}, true});
    }
  }
  // The path ends where it began: a dash running into the end stops there.
  std::erase_if(dashes, [](const Dash& dash) { return dash.points.size() < 2; });
  return dashes;
}

double distanceToSegment(CellPoint p, CellPoint a, CellPoint b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length2 = dx * dx + dy * dy;
  const double t = length2 == 0 ? 0 : std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// How far p lies beyond the line through `at` square to the direction from `from` to
// `at` (negative: before it).
double beyond(CellPoint p, CellPoint from, CellPoint at) {
  const double dx = at.x - from.x, dy = at.y - from.y;
  const double length = std::hypot(dx, dy);
  return length == 0 ? 0 : ((p.x - at.x) * dx + (p.y - at.y) * dy) / length;
}

// Coverage of the pixel centred at p by the dash: by its distance from the polyline,
// cut off half a pixel past the square ends.
double dashCoverage(const Dash& dash, CellPoint p, double halfWidth) {
  double distance = INFINITY;
  for (size_t i = 0; i + 1 < dash.points.size(); ++i)
    distance = std::min(distance, distanceToSegment(p, dash.points[i], dash.points[i + 1]));
  double coverage = std::clamp(halfWidth + 0.5 - distance, 0.0, 1.0);
  if (dash.flatEnds && coverage > 0) {
    const auto& pts = dash.points;
    size_t first = 1, last = pts.size() - 2;
    while (first + 1 < pts.size() && pts[first] == pts[0]) ++first;
    while (last > 0 && pts[last] == pts.back()) --last;
    coverage *= std::clamp(0.5 - beyond(p, pts[first], pts[0]), 0.0, 1.0);
    coverage *= std::clamp(0.5 - beyond(p, pts[last], pts.back()), 0.0, 1.0);
  }
  return coverage;
}

}  // namespace

RgbaCanvas::RgbaCanvas(unsigned size) : size_(size), data_(size_t(size) * size * 4, 0) {}

RgbaCanvas RgbaCanvas::withData(std::vector<uint8_t> data) {
  const auto size = unsigned(std::lround(std::sqrt(double(data.size() / 4))));
  if (data.size() % 4 != 0 || size_t(size) * size * 4 != data.size())
    throw KLException(KLException::Bug, "pixel data is not a square").setLength(data.size());
  RgbaCanvas canvas(0);
  canvas.size_ = size;
  canvas.data_ = std::move(data);
  return canvas;
}

void RgbaCanvas::fillRect(double left, double top, double right, double bottom, RgbaColor color) {
  const int firstColumn = std::max(0, int(std::floor(left)));
  const int lastColumn = std::min(int(size_) - 1, int(std::ceil(right)) - 1);
  const int firstRow = std::max(0, int(std::floor(top)));
  const int lastRow = std::min(int(size_) - 1, int(std::ceil(bottom)) - 1);
  for (int row = firstRow; row <= lastRow; ++row)
    for (int column = firstColumn; column <= lastColumn; ++column)
      blend(unsigned(column), unsigned(row), color, overlap(left, right, column) * overlap(top, bottom, row));
}

void RgbaCanvas::fade(double opacity) {
  for (auto& byte : data_) byte = uint8_t(std::lround(byte * opacity));
}

void RgbaCanvas::strokeClosedPath(const std::vector<CellPoint>& path, const DashedStroke& stroke) {
  if (path.size() < 2 || size_ == 0) return;
  const double halfWidth = stroke.width / 2;
  std::vector<double> coverage(size_t(size_) * size_, 0.0);
  // Each dash touches only the pixels near it; where dashes overlap the larger
  // coverage counts.
  for (const auto& dash : dashesOf(path, stroke)) {
    double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (const auto& p : dash.points) {
      minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    const double reach = halfWidth + 1;
    const int firstX = std::max(0, int(std::floor(minX - reach)));
    const int lastX = std::min(int(size_) - 1, int(std::ceil(maxX + reach)));
    const int firstY = std::max(0, int(std::floor(minY - reach)));
    const int lastY = std::min(int(size_) - 1, int(std::ceil(maxY + reach)));
    for (int y = firstY; y <= lastY; ++y)
      for (int x = firstX; x <= lastX; ++x) {
        double& cell = coverage[size_t(size_ - 1 - unsigned(y)) * size_ + unsigned(x)];
        cell = std::max(cell, dashCoverage(dash, {x + 0.5, y + 0.5}, halfWidth));
      }
  }
  for (unsigned row = 0; row < size_; ++row)
    for (unsigned column = 0; column < size_; ++column)
      if (double c = coverage[size_t(row) * size_ + column]; c > 0) blend(column, row, stroke.color, c);
}

void RgbaCanvas::blend(unsigned column, unsigned row, RgbaColor color, double coverage) {
  const double a = std::clamp(color.alpha * coverage, 0.0, 1.0);
  if (a <= 0) return;
  uint8_t* pixel = &data_[(size_t(row) * size_ + column) * 4];
  const uint8_t source[4] = {color.red, color.green, color.blue, 255};
  for (int i = 0; i < 4; ++i) pixel[i] = uint8_t(std::lround(source[i] * a + pixel[i] * (1 - a)));
}

}  // namespace kavrell
