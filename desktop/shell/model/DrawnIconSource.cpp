/*
 * Draws icons as stacks of solid rectangles. drawingOf picks the list for a type, and iconForType
 * scales each rectangle to pixels and paints it in list order, so later ones lie over earlier
 * ones.
 */
#include "desktop/shell/model/DrawnIconSource.h"

#include "catalog/metadata/IconFormat.h"
#include "desktop/shell/model/RgbaCanvas.h"

namespace kavrell {

namespace {

// Rectangles on a 16 x 16 grid, scaled to the icon's size.
struct GridRect {
  // Edges, not sizes: {1, 2, 7, 4} spans 1 to 7 across and 2 to 4 down.
  double left, top, right, bottom;
  RgbaColor color;
};

constexpr RgbaColor kFolderBack{0x3f, 0x86, 0xd1};
constexpr RgbaColor kFolderFront{0x6c, 0xaa, 0xe8};
constexpr RgbaColor kOutline{0x6e, 0x6e, 0x6e};
constexpr RgbaColor kPaper{0xfb, 0xfb, 0xfb};
constexpr RgbaColor kFold{0xc8, 0xc8, 0xc8};
constexpr RgbaColor kCase{0x55, 0x5a, 0x60};
constexpr RgbaColor kScreen{0x4a, 0x90, 0xd9};
constexpr RgbaColor kMetal{0xb4, 0xb8, 0xbd};
constexpr RgbaColor kMetalDark{0x80, 0x85, 0x8b};
constexpr RgbaColor kLight{0x3c, 0xc8, 0x50};
constexpr RgbaColor kUnknown{0xd8, 0xd8, 0xd8};
constexpr RgbaColor kMark{0x50, 0x50, 0x50};

std::vector<GridRect> drawingOf(uint32_t type) {
  switch (type) {
    case kGenericFolderIconType:
      // Tab, back, then a front starting two units lower, which leaves a strip of the back in
      // view.
      return {{1, 2, 7, 4, kFolderBack}, {1, 3, 15, 14, kFolderBack}, {1, 5, 15, 14, kFolderFront}};
    case kGenericDocumentIconType:
      // The paper is inset 0.75 on each side, leaving the rest of the first rectangle as its
      // border.
      return {{3, 1, 13, 15, kOutline}, {3.75, 1.75, 12.25, 14.25, kPaper}, {9.5, 1.75, 12.25, 4.5, kFold}};
    case kComputerIconType:
      return {{1, 2, 15, 11, kCase}, {2, 3, 14, 10, kScreen}, {6.5, 11, 9.5, 13, kMetalDark}, {4, 13, 12, 14, kCase}};
    case kGenericHardDiskIconType:
      return {{1, 5, 15, 12, kMetalDark}, {1.5, 5.5, 14.5, 10, kMetal}, {12, 10.5, 13.5, 11.5, kLight}};
    case kUnknownFSObjectIconType:
      // The five kMark bars form a question mark, the last being its dot.
      return {{3, 2, 13, 14, kOutline}, {3.75, 2.75, 12.25, 13.25, kUnknown}, {6, 4.5, 10, 5.5, kMark},
              {9, 4.5, 10, 8, kMark},   {7.5, 7.5, 10, 8.5, kMark},           {7.5, 7.5, 8.5, 10, kMark},
              {7.5, 11, 8.5, 12, kMark}};
    default:
      return {};
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> DrawnIconSource::iconForType(uint32_t type, unsigned pixels) {
  const auto drawing = drawingOf(type);
  if (drawing.empty()) return std::nullopt;
  RgbaCanvas canvas(pixels);
  // At 32 pixels the unit is 2, so an edge at 3.75 lands on 7.5; edges may be fractional.
  const double unit = pixels / 16.0;
  for (const auto& r : drawing) canvas.fillRect(r.left * unit, r.top * unit, r.right * unit, r.bottom * unit, r.color);
  return canvas.takeData();
}

}  // namespace kavrell
