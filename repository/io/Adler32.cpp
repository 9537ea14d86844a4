#include "repository/io/Adler32.h"

#include <libdeflate.h>

namespace kavrell {

uint32_t Adler32Checksum(const void* bytes, uint64_t length, uint32_t start) {
  // The library answers 1 for a null buffer whatever the start; an empty run changes nothing.
  if (length == 0) return start;
  return libdeflate_adler32(start, bytes, static_cast<size_t>(length));
}

}  // namespace kavrell
