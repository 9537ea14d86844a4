// Adler-32 as zlib defines it, computed with the vector code of libdeflate where the CPU
// has it. Envelope trailers and page checksums are stored with these values, so every
// caller goes through this one function. Pure function, any thread.
#pragma once

#include <cstdint>

namespace kavrell {

// The Adler-32 of `length` bytes, continuing from `start` (1 for a fresh sum, as zlib's
// adler32(0, NULL, 0) gives). Any length, none of them truncated.
uint32_t Adler32Checksum(const void* bytes, uint64_t length, uint32_t start = 1);

}  // namespace kavrell
