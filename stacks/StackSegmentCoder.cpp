#include "stacks/StackSegmentCoder.h"

#include <libdeflate.h>

#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/SegmentFormat.h"

namespace kavrell {
namespace {

constexpr size_t kKeptScratchLength = 256 * 1024;
// A zlib stream that claims to grow more than this is damage (as ByteStreamCoder holds).
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;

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

struct DecompressorRelease {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorRelease>;

libdeflate_decompressor& threadDecompressor() {
  thread_local Decompressor decompressor;
  if (!decompressor) {
    decompressor.reset(libdeflate_alloc_decompressor());
    if (!decompressor) throw KLException(KLException::Memory, "libdeflate: no decompressor");
  }
  return *decompressor;
}

KLException dataBad(const char* reason) {
  KLException e(KLException::Data, reason);
  e.setFlag(".DataBad");
  return e;
}

}  // namespace

SegmentBytes StackSegmentCoder::newDecodedData(const uint8_t* bytes, size_t length, uint64_t originalLength,
                                               uint8_t encodingType) const {
  // Anything but a plain zlib segment of a believable length is the base's to refuse.
  if (segmentIsEncrypted(encodingType) || (encodingType & kSegmentEncodingMask) != kSegmentEncodingZlib ||
      originalLength == 0 || originalLength > uint64_t(length) * kMaxInflateRatio + kInflateSlack) {
    return ByteStreamCoder::newDecodedData(bytes, length, originalLength, encodingType);
  }
  auto decoded = std::make_shared<std::vector<uint8_t>>(size_t(originalLength));
  size_t decodedLength = 0;
  switch (libdeflate_zlib_decompress(&threadDecompressor(), bytes, length, decoded->data(), decoded->size(),
                                     &decodedLength)) {
    case LIBDEFLATE_SUCCESS:
      if (decodedLength == originalLength) return decoded;
      throw dataBad("zlib:uncompress returned incorrect amount of bytes")
          .setDecimalDetail(long(decodedLength), "Length")
          .setDecimalDetail(long(originalLength), "Expected");
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      throw dataBad("zlib:uncompress encountered a buffer error").setDecimalDetail(long(originalLength), "Length");
    default:
      throw dataBad("zlib:uncompress found corrupt data");
  }
}

std::shared_ptr<ByteStreamCoder> StackSegmentCoder::decoder() {
  static const std::shared_ptr<ByteStreamCoder> shared = std::make_shared<StackSegmentCoder>();
  return shared;
}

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
