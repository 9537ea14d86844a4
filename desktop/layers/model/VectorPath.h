#pragma once

#include <optional>
#include <variant>
#include <vector>

namespace kavrell {

struct PlanePoint {
  double x = 0;
  double y = 0;
  bool operator==(const PlanePoint&) const = default;
};

struct PlaneRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PlaneRect&) const = default;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool contains(PlanePoint point) const;
};

// A drawing path kept as plain operations so that geometry can be computed and
// tested without a paint device; the views turn it into a QPainterPath.
class VectorPath {
 public:
  struct MoveTo { PlanePoint to; };
  struct LineTo { PlanePoint to; };
  struct CurveTo { PlanePoint control1; PlanePoint control2; PlanePoint to; };
  // Angles in radians; the point at angle a is centre + radius * (cos a, sin a) in the
  // path's own plane, and "clockwise" means decreasing angle. The views pass coordinates
  // through unchanged, so a model working in y-down widget points sees its arcs mirrored
  // against the usual mathematical sense, nothing more.
  struct ArcAround {
    PlanePoint centre;
    double radius = 0;
    double startAngle = 0;
    double endAngle = 0;
    bool clockwise = false;
  };
  struct Close {};
  using Operation = std::variant<MoveTo, LineTo, CurveTo, ArcAround, Close>;

  void moveTo(PlanePoint to);
  void lineTo(PlanePoint to);
  void curveTo(PlanePoint control1, PlanePoint control2, PlanePoint to);
  // Draws a line from the current point to the arc's start, then the arc.
  void arcAround(PlanePoint centre, double radius, double startAngle, double endAngle, bool clockwise);
  void close();
  void append(const VectorPath& other);

  const std::vector<Operation>& operations() const { return operations_; }
  bool isEmpty() const { return operations_.empty(); }
  std::optional<PlanePoint> currentPoint() const { return current_; }
  // The tight bounds of everything drawn; none for an empty path.
  std::optional<PlaneRect> bounds() const;
  // False when any coordinate is NaN or infinite; such a path is never drawn.
  bool isFinite() const;
  VectorPath translated(double dx, double dy) const;

  static VectorPath rectangle(PlaneRect rect);
  static PlanePoint pointOnCircle(PlanePoint centre, double radius, double angle);

 private:
  std::vector<Operation> operations_;
  std::optional<PlanePoint> current_;
  std::optional<PlanePoint> subpathStart_;
};

}  // namespace kavrell
