/*
 * Produces the outlined icon for a slot by tracing the plain pixels, fading a copy and stroking
 * the traced path over it. The virtual makeDataForSize feeds the source buffer's data through
 * these static steps, which also work alone on raw pixel data.
 */
#include "desktop/shell/model/SystemOutlinedIconBuffer.h"

#include <array>
#include <mutex>
#include <utility>

#include "catalog/metadata/IconFormat.h"
#include "desktop/shell/model/OutlinedIconTrace.h"
#include "foundation/KLException.h"

namespace kavrell {

namespace {

void checkSlot(unsigned index) {
  if (index >= kIconSizeCount)
    throw KLException(KLException::Bug, "invalid icon size").setDecimalDetail(long(index), "iconSize");
}

}  // namespace

SystemOutlinedIconBuffer::SystemOutlinedIconBuffer(SystemIconBuffer::Ref source)
    : SystemIconBuffer(source->type()), source_(std::move(source)) {}

std::vector<CellPoint> SystemOutlinedIconBuffer::outlineFromBuffer(SystemIconBuffer& plain, unsigned index) {
  checkSlot(index);
  return outlineFromData(*plain.dataForSize(index), index);
}

std::vector<CellPoint> SystemOutlinedIconBuffer::outlineFromData(const std::vector<uint8_t>& rgba, unsigned index) {
  checkSlot(index);
  // The masks are made once per slot and shared, so tracing is serialized.
  static std::mutex lock;
  static std::array<std::vector<uint8_t>, kIconSizeCount> masks;
  // Held until the trace returns, because the tracer is handed the shared mask itself.
  std::lock_guard<std::mutex> guard(lock);
  return TraceIconOutline(rgba, kIconPixels[index], edgeIndentForSize(index), masks[index]);
}

std::vector<uint8_t> SystemOutlinedIconBuffer::outlinedData(const std::vector<uint8_t>& rgba, unsigned index) {
  // Traced before fading, since the outline depends on alpha: fading would take an alpha of 13
  // down to 8. The call also rejects an invalid slot before anything is drawn.
  const auto outline = outlineFromData(rgba, index);
  auto canvas = RgbaCanvas::withData(rgba);
  // Fading comes before the stroke so that the line keeps its full black. At slot 3 it is 4 wide,
  // with dashes of 12 and gaps of 6.
  canvas.fade(kOutlinedIconOpacity);
  const double width = edgeIndentForSize(index) + 1;
  canvas.strokeClosedPath(outline, DashedStroke{width, 3 * width, 1.5 * width, RgbaColor{0, 0, 0, 1}});
  return canvas.takeData();
}

IconData SystemOutlinedIconBuffer::makeDataForSize(unsigned index) {
  return std::make_shared<const std::vector<uint8_t>>(outlinedData(*source_->dataForSize(index), index));
}

}  // namespace kavrell
