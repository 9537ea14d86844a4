#include "stacks/StackSegmentCoder.h"

#include <libdeflate.h>

#include <memory>
#include <vector>

#include "foundation/KLException.h"

namespace kavrell {
namespace {

constexpr size_t kKeptScratchLength = 256 * 1024;

struct CompressorRelease {
  void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorRelease>;

// One compressor per thread and level: making one allocates and clears its tables, which
// costs more than compressing a small segment.
libdeflate_compressor& threadCompressor(int level) {
  thread_local Compressor compressor;
  thread_local int compressorLevel = -1;
  if (!compressor || compressorLevel != level) {
    compressor.reset(libdeflate_alloc_compressor(level));
    if (!compressor) throw KLException(KLException::Memory, "libdeflate: no compressor");
    compressorLevel = level;
  }
  return *compressor;
}

}  // namespace

SegmentBytes StackSegmentCoder::newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const {
  returningType = kSegmentEncodingNone;
  const CompressionProfile& profile = compressionProfile();
  if (profile.shift == 0 || length < profile.minimumLength) return nullptr;
  const uint64_t overhead = (length >> profile.shift) + kCompressionSavingMargin;
  if (length <= overhead) return nullptr;
  // The output room is the largest form worth keeping: a longer one fails and stays plain.
  const size_t limit = size_t(length - overhead);
  // Compressed into scratch room of this thread and copied out at its length, so a
  // segment costs one small allocation; large segments get room of their own, so no
  // thread keeps megabytes around.
  thread_local std::vector<uint8_t> threadScratch;
  std::vector<uint8_t> ownScratch;
  std::vector<uint8_t>& scratch = limit <= kKeptScratchLength ? threadScratch : ownScratch;
  if (scratch.size() < limit) scratch.resize(limit);
  libdeflate_compressor& compressor = threadCompressor(profile.zlibLevel);
  const size_t encodedLength = libdeflate_zlib_compress(&compressor, bytes, length, scratch.data(), limit);
  if (encodedLength == 0) return nullptr;
  returningType = kSegmentEncodingZlib;
  return std::make_shared<std::vector<uint8_t>>(scratch.data(), scratch.data() + encodedLength);
}

}  // namespace kavrell
