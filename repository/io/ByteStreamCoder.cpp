#include "repository/io/ByteStreamCoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

#include "foundation/KLException.h"

namespace kavrell {

namespace {

constexpr CompressionProfile kProfiles[] = {
    {0xFFFFFFFF, 0, 0},
    {4096, 3, 1},
    {1024, 5, 1},
    {64, 7, 9},
};
constexpr CompressionProfile kMaxCompressionProfile{64, 7, 9};

// deflate expands at most about 1032:1; a header promising more than that from the
// encoded bytes is damaged, and must not make us allocate gigabytes.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;
constexpr size_t kKeptScratchLength = 256 * 1024;

// One deflate stream per thread and level, reset between segments: the same bytes as
// compress2 (the same parameters), without allocating and clearing zlib's window and
// tables for every segment, which on many threads at once costs more than the
// compression itself.
class ThreadDeflateStream {
 public:
  ThreadDeflateStream() = default;
  ThreadDeflateStream(const ThreadDeflateStream&) = delete;
  ThreadDeflateStream& operator=(const ThreadDeflateStream&) = delete;
  ~ThreadDeflateStream() {
    if (ready_) deflateEnd(&stream_);
  }

  // The stream for the level, reset; raises when zlib cannot make one.
  z_stream& forLevel(int level) {
    if (ready_ && level_ != level) {
      deflateEnd(&stream_);
      ready_ = false;
    }
    if (!ready_) {
      stream_ = z_stream{};
      const int result = deflateInit(&stream_, level);
      if (result == Z_MEM_ERROR) throw KLException(KLException::Memory, "zlib:compress2 ran out of memory");
      if (result != Z_OK) {
        throw KLException(KLException::Bug, "zlib:compress2 returned unexpected result").setDecimalDetail(result, "Result");
      }
      ready_ = true;
      level_ = level;
    } else if (deflateReset(&stream_) != Z_OK) {
      throw KLException(KLException::Bug, "zlib:compress2 returned unexpected result");
    }
    return stream_;
  }

 private:
  z_stream stream_{};
  int level_ = 0;
  bool ready_ = false;
};

// The compressed length, or nullopt when the output does not fit (compress2's
// Z_BUF_ERROR). The output room is at least compressBound(length) for the segments
// coded here, so one deflate call finishes the stream.
std::optional<size_t> deflateWithThreadStream(const uint8_t* bytes, size_t length, uint8_t* out, size_t room, int level) {
  if (length > uInt(-1) || room > uInt(-1)) return std::nullopt;
  thread_local ThreadDeflateStream threadStream;
  z_stream& stream = threadStream.forLevel(level);
  stream.next_in = const_cast<Bytef*>(bytes);
  stream.avail_in = uInt(length);
  stream.next_out = out;
  stream.avail_out = uInt(room);
  const int result = deflate(&stream, Z_FINISH);
  if (result == Z_STREAM_END) return size_t(stream.total_out);
  if (result == Z_OK || result == Z_BUF_ERROR) return std::nullopt;
  throw KLException(KLException::Bug, "zlib:compress2 returned unexpected result").setDecimalDetail(result, "Result");
}

struct DecompressorRelease {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// One decompressor per thread: making one allocates its tables, which costs about as
// much as decoding a small record.
libdeflate_decompressor* threadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorRelease> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}

// Whether libdeflate decoded the whole zlib stream into exactly `room` bytes. Anything
// else (damage, another length, no decompressor) is left to zlib, which names the fault
// as every reader of the archive always has.
bool inflatedWholly(const uint8_t* bytes, size_t length, uint8_t* out, size_t room) {
  libdeflate_decompressor* decompressor = threadDecompressor();
  if (!decompressor) return false;
  size_t decodedLength = 0;
  return libdeflate_zlib_decompress(decompressor, bytes, length, out, room, &decodedLength) == LIBDEFLATE_SUCCESS &&
         decodedLength == room;
}

KLException dataBad(const char* reason) {
  KLException e(KLException::Data, reason);
  e.setFlag(".DataBad");
  return e;
}

}  // namespace

const CompressionProfile& CompressionProfile::forLevel(int level) {
  return kProfiles[std::clamp(level, 0, 3)];
}

const CompressionProfile& CompressionProfile::maxCompression() { return kMaxCompressionProfile; }

ByteStreamCoder::ByteStreamCoder(const CompressionProfile* profile)
    : profile_(profile ? *profile : CompressionProfile::forLevel(0)) {}

bool ByteStreamCoder::encodes() const { return compresses(); }

bool ByteStreamCoder::compresses() const { return profile_.shift != 0; }

bool ByteStreamCoder::encrypts() const { return false; }

bool ByteStreamCoder::requiresEncryptedSegments() const { return false; }

uint64_t ByteStreamCoder::encodingBias() const { return 0; }

bool ByteStreamCoder::mightEncodeSegmentWithInfo(const EncodedSegmentInfo& info) const {
  return (info.type & kSegmentEncodingMask) == kSegmentEncodingNone && info.originalLength >= profile_.minimumLength;
}

SegmentBytes ByteStreamCoder::newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const {
  return compressSegment(bytes, length, returningType);
}

SegmentBytes ByteStreamCoder::compressSegment(const uint8_t* bytes, size_t length, uint8_t& returningType) const {
  returningType = kSegmentEncodingNone;
  if (profile_.shift == 0 || length < profile_.minimumLength) return nullptr;
  // The saving needed; a segment too short to save anything stays plain.
  const uint64_t overhead = (length >> profile_.shift) + kCompressionSavingMargin;
  if (length <= overhead) return nullptr;
  const uint64_t limit = length - overhead;
  // Compress into a scratch buffer of this thread and copy out only what is kept, so
  // a segment costs one small allocation.
  // Large segments use a buffer of their own, so no thread keeps megabytes around.
  thread_local std::vector<uint8_t> threadScratch;
  std::vector<uint8_t> ownScratch;
  const size_t bound = compressBound(uLong(length));
  std::vector<uint8_t>& scratch = bound <= kKeptScratchLength ? threadScratch : ownScratch;
  if (scratch.size() < bound) scratch.resize(bound);
  const std::optional<size_t> encodedLength = deflateWithThreadStream(bytes, length, scratch.data(), bound, profile_.zlibLevel);
  if (!encodedLength) return nullptr;
  if (*encodedLength > limit) return nullptr;
  auto encoded = std::make_shared<std::vector<uint8_t>>(scratch.data(), scratch.data() + *encodedLength);
  returningType = kSegmentEncodingZlib;
  return encoded;
}

SegmentBytes ByteStreamCoder::newDecodedData(const uint8_t* bytes, size_t length, uint64_t originalLength,
                                             uint8_t encodingType) const {
  if (segmentIsEncrypted(encodingType)) {
    throw KLException(KLException::Data, "Encrypted data").setExplanation("nokey");
  }
  switch (encodingType & kSegmentEncodingMask) {
    case kSegmentEncodingNone:
      return nullptr;
    case kSegmentEncodingZlib:
      return uncompressSegment(bytes, length, originalLength);
    default:
      throw KLException(KLException::Data, "Unrecognized data compression type").setHexDetail(encodingType, "encodingType");
  }
}

SegmentBytes ByteStreamCoder::uncompressSegment(const uint8_t* bytes, size_t length, uint64_t originalLength) const {
  if (originalLength > uint64_t(length) * kMaxInflateRatio + kInflateSlack || originalLength > uLong(-1)) {
    throw dataBad("zlib:uncompress found corrupt data").setLength(originalLength).setDecimalDetail(long(length), "Length");
  }
  auto decoded = std::make_shared<std::vector<uint8_t>>(size_t(originalLength));
  // Neither decoder takes a null destination, even for zero bytes.
  uint8_t spare = 0;
  uint8_t* out = decoded->empty() ? &spare : decoded->data();
  if (inflatedWholly(bytes, length, out, decoded->size())) return decoded;
  uLongf decodedLength = uLongf(originalLength);
  const int result = uncompress(out, &decodedLength, bytes, uLong(length));
  switch (result) {
    case Z_OK:
      if (decodedLength != originalLength) {
        throw dataBad("zlib:uncompress returned incorrect amount of bytes")
            .setDecimalDetail(long(decodedLength), "Length")
            .setDecimalDetail(long(originalLength), "Expected");
      }
      return decoded;
    case Z_BUF_ERROR:
      throw dataBad("zlib:uncompress encountered a buffer error").setDecimalDetail(long(originalLength), "Length");
    case Z_MEM_ERROR:
      throw KLException(KLException::Memory, "zlib:uncompress ran out of memory");
    case Z_DATA_ERROR:
      throw dataBad("zlib:uncompress found corrupt data");
    default:
      throw KLException(KLException::Bug, "zlib:uncompress returned unexpected result").setDecimalDetail(result, "Result");
  }
}

std::shared_ptr<ByteStreamCoder> ByteStreamCoder::defaultDecoder() {
  static const std::shared_ptr<ByteStreamCoder> shared = std::make_shared<ByteStreamCoder>();
  return shared;
}

std::shared_ptr<ByteStreamCoder> ByteStreamCoder::maxCompressionEncoding() {
  return std::make_shared<ByteStreamCoder>(&CompressionProfile::maxCompression());
}

}  // namespace kavrell
