#include "desktop/shell/model/OutlinedIconTrace.h"

#include <algorithm>

#include "foundation/KLException.h"

namespace kavrell {

namespace {

// Steps of the eight directions (y upward) and the direction the search continues
// from after a step in each.
constexpr int kStepX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kStepY[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kNextDirection[8] = {2, 2, 4, 4, 6, 6, 0, 0};

class ShrunkMask {
 public:
  ShrunkMask(const std::vector<uint8_t>& rgba, int pixels, int indent, std::vector<uint8_t>& cells)
      : n_(pixels), cells_(cells) {
    cells_.assign(size_t(n_) * size_t(n_), 1);
    // The frame one cell around the image counts as transparent.
    for (int y = -1; y <= n_; ++y)
      for (int x = -1; x <= n_; ++x)
        if (!opaque(rgba, x, y)) clearAround(x, y, indent);
  }

  bool isSet(int x, int y) const { return x >= 0 && y >= 0 && x < n_ && y < n_ && cells_[index(x, y)]; }

 private:
  size_t index(int x, int y) const { return size_t(y) * size_t(n_) + size_t(x); }

  bool opaque(const std::vector<uint8_t>& rgba, int x, int y) const {
    if (x < 0 || y < 0 || x >= n_ || y >= n_) return false;
    return rgba[(size_t(n_ - 1 - y) * size_t(n_) + size_t(x)) * 4 + 3] > kOutlineTransparentAlpha;
  }

  void clearAround(int x, int y, int indent) {
    for (int cy = std::max(0, y - indent); cy <= std::min(n_ - 1, y + indent); ++cy)
      for (int cx = std::max(0, x - indent); cx <= std::min(n_ - 1, x + indent); ++cx) cells_[index(cx, cy)] = 0;
  }

  int n_;
  std::vector<uint8_t>& cells_;
};

CellPoint centre(int x, int y) { return {x + 0.5, y + 0.5}; }

}  // namespace

std::vector<CellPoint> TraceIconOutline(const std::vector<uint8_t>& rgba, unsigned pixels, unsigned indent,
                                        std::vector<uint8_t>& mask) {
  if (rgba.size() != size_t(pixels) * pixels * 4)
    throw KLException(KLException::Bug, "icon data does not match its size").setLength(rgba.size());
  const int n = int(pixels);
  const ShrunkMask shape(rgba, n, int(indent), mask);

  // The start: the lowest set cell of the leftmost column that has one.
  int startX = -1, startY = -1;
  for (int x = 0; x < n && startX < 0; ++x)
    for (int y = 0; y < n; ++y)
      if (shape.isSet(x, y)) {
        startX = x;
        startY = y;
        break;
      }
  if (startX < 0) return {};

  std::vector<CellPoint> path{centre(startX, startY)};
  const int firstDirection = (shape.isSet(startX + 1, startY - 1) || shape.isSet(startX + 1, startY)) ? 0 : 6;
  int x = startX, y = startY, direction = firstDirection;
  // A boundary visits each cell from at most eight directions; the bound only keeps a
  // shape the walk never closes from running forever.
  for (size_t steps = 0, limit = size_t(n) * size_t(n) * 8 + 8; steps < limit; ++steps) {
    int nextX = 0, nextY = 0, nextDirection = -1;
    for (int turn = direction + 5; turn <= 16; ++turn) {
      const int d = turn % 8;
      if (shape.isSet(x + kStepX[d], y + kStepY[d])) {
        nextX = x + kStepX[d];
        nextY = y + kStepY[d];
        nextDirection = kNextDirection[d];
        break;
      }
    }
    if (nextDirection < 0) break;  // an isolated cell
    if (!(centre(nextX, nextY) == path.back())) path.push_back(centre(nextX, nextY));
    if (nextX == startX && nextY == startY && nextDirection == firstDirection) break;
    x = nextX;
    y = nextY;
    direction = nextDirection;
  }
  // The path is closed: its last point joins the first without repeating it.
  if (path.size() > 1 && path.back() == path.front()) path.pop_back();
  return path;
}

}  // namespace kavrell
