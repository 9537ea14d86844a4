/*
 * Keeps finished icon pixels in a map under one lock, so that one thread can fill it while others
 * read.
 */
#include "desktop/shell/model/FilledIconSource.h"

#include "foundation/KLException.h"

namespace kavrell {

void FilledIconSource::fill(uint32_t type, unsigned pixels, std::vector<uint8_t> data) {
  // At 16 pixels the data must be 16 x 16 x 4 = 1024 bytes.
  if (pixels < kSmallestIconSourcePixels || pixels > kLargestIconSourcePixels ||
      data.size() != size_t(pixels) * pixels * 4)
    throw KLException(KLException::Bug, "icon data does not match its size")
        .setLength(data.size())
        .setDecimalDetail(long(pixels), "pixels");
  std::lock_guard<std::mutex> guard(lock_);
  icons_[{type, pixels}] = std::move(data);
}

std::optional<std::vector<uint8_t>> FilledIconSource::iconForType(uint32_t type, unsigned pixels) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = icons_.find({type, pixels});
  if (found == icons_.end()) return std::nullopt;
  // Copies the bytes while the lock is held, so a later fill cannot change them.
  return found->second;
}

}  // namespace kavrell
