// RgbaCanvas: a square of RGBA pixels in the icon data layout (rows top to bottom, red,
// green, blue, alpha, alpha premultiplied) with the few drawing operations the generic
// icons need: filled rectangles, fading, and dashed strokes of a polyline. Edges are
// antialiased by pixel coverage.
//
// Two coordinate systems: fillRect takes pixel coordinates from the top left; the
// stroke takes cell coordinates, x from the left and y from the bottom, in which the
// centre of the pixel at column c, row r is (c + 0.5, size - 1 - r + 0.5).
//
// Ownership and threads: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrell {

// A colour, not premultiplied: components 0-255, alpha 0-1.
struct RgbaColor {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  double alpha = 1.0;
};

struct CellPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CellPoint&) const = default;
};

struct DashedStroke {
  double width = 1;
  // Lengths of a dash and of the gap after it; a dash of 0 draws a solid line.
  double dash = 0;
  double gap = 0;
  RgbaColor color;
};

class RgbaCanvas {
 public:
  // A transparent square of size x size pixels.
  explicit RgbaCanvas(unsigned size);
  // Takes pixel data of a square; its length must be a square number times 4.
  static RgbaCanvas withData(std::vector<uint8_t> data);

  unsigned size() const { return size_; }
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t> takeData() { return std::move(data_); }

  // Paints the rectangle [left, right) x [top, bottom) over what is there.
  void fillRect(double left, double top, double right, double bottom, RgbaColor color);
  // Multiplies every pixel by the opacity (drawing the image again with "copy" at it).
  void fade(double opacity);
  // Strokes the closed polyline (the last point joined to the first) with the dash
  // pattern from phase 0: round joins inside a dash, flat ends at its ends.
  void strokeClosedPath(const std::vector<CellPoint>& path, const DashedStroke& stroke);

 private:
  void blend(unsigned column, unsigned row, RgbaColor color, double coverage);

  unsigned size_;
  std::vector<uint8_t> data_;
};

}  // namespace kavrell
