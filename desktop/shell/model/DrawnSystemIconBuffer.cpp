/*
 * Turns a size slot into icon bytes, falling back to zeros of that slot's full length when nothing
 * draws the type.
 */
#include "desktop/shell/model/DrawnSystemIconBuffer.h"

#include <utility>

#include "desktop/shell/model/IconSource.h"

namespace kavrell {

IconData DrawnSystemIconBuffer::makeDataForSize(unsigned index) {
  auto data = IconSource::iconData(type(), kIconPixels[index]);
  if (!data) data.emplace(kIconDataLength[index], uint8_t(0));
  return std::make_shared<const std::vector<uint8_t>>(std::move(*data));
}

}  // namespace kavrell
