// OutlinedIconTrace: the outline of an icon's opaque shape, for the faded icons of
// items that are only the path to captured items below them.
//
// The opaque area (alpha above 12) is shrunk by `indent` cells on every side, the
// image's own edges counting as transparent; the boundary of the shrunk area that
// holds the leftmost, lowest cell is then followed cell by cell from that cell, and
// the result is the closed path through the centres of the boundary cells, in cell
// coordinates (x from the left, y from the bottom; see RgbaCanvas.h). No opaque cell
// left gives the empty path; a single isolated cell a path of one point.
//
// Threads: any; the mask is the caller's working memory (pixels x pixels cells,
// reused between calls without allocating once it has that size).
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/shell/model/RgbaCanvas.h"

namespace kavrell {

// Cells at or below this alpha count as transparent.
inline constexpr uint8_t kOutlineTransparentAlpha = 12;

std::vector<CellPoint> TraceIconOutline(const std::vector<uint8_t>& rgba, unsigned pixels, unsigned indent,
                                        std::vector<uint8_t>& mask);

}  // namespace kavrell
