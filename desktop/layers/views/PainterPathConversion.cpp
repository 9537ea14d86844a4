#include "desktop/layers/views/PainterPathConversion.h"

#include <cmath>
#include <numbers>

namespace kavrell {

namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// The painter measures arc angles in degrees with y pointing up, while the model's
// point at angle a is centre + r(cos a, sin a) in the same plane as everything
// else: negating the angles maps one onto the other.
void appendArc(QPainterPath& painter_path, const VectorPath::ArcAround& arc) {
  const QRectF box(arc.centre.x - arc.radius, arc.centre.y - arc.radius, 2 * arc.radius, 2 * arc.radius);
  double sweep = arc.clockwise ? arc.startAngle - arc.endAngle : arc.endAngle - arc.startAngle;
  if (std::abs(sweep) < 2 * std::numbers::pi) {
    sweep = std::fmod(sweep, 2 * std::numbers::pi);
    if (sweep < 0) sweep += 2 * std::numbers::pi;
  } else {
    sweep = 2 * std::numbers::pi;
  }
  const double signed_sweep = arc.clockwise ? -sweep : sweep;
  painter_path.arcTo(box, -arc.startAngle * kDegreesPerRadian, -signed_sweep * kDegreesPerRadian);
}

}  // namespace

QPainterPath toPainterPath(const VectorPath& path) {
  QPainterPath painter_path;
  if (!path.isFinite()) return painter_path;
  for (const VectorPath::Operation& operation : path.operations()) {
    if (auto* move = std::get_if<VectorPath::MoveTo>(&operation)) {
      painter_path.moveTo(move->to.x, move->to.y);
    } else if (auto* line = std::get_if<VectorPath::LineTo>(&operation)) {
      painter_path.lineTo(line->to.x, line->to.y);
    } else if (auto* curve = std::get_if<VectorPath::CurveTo>(&operation)) {
      painter_path.cubicTo(curve->control1.x, curve->control1.y, curve->control2.x, curve->control2.y,
                           curve->to.x, curve->to.y);
    } else if (auto* arc = std::get_if<VectorPath::ArcAround>(&operation)) {
      appendArc(painter_path, *arc);
    } else {
      painter_path.closeSubpath();
    }
  }
  return painter_path;
}

}  // namespace kavrell
