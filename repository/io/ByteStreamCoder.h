// ByteStreamCoder: encodes and decodes the segments of byte streams. This class
// compresses with zlib under a compression profile and decodes every zlib segment;
// encrypting coders derive from it and override the virtual operations.
// A coder is immutable after construction and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "repository/io/SegmentFormat.h"

namespace kavrell {

// When and how hard segments are compressed. A segment shorter than minimumLength is
// not compressed; a compressed form is used only when it is at most
// n - (n >> shift) - 16 bytes; a shift of 0 never compresses.
struct CompressionProfile {
  uint64_t minimumLength = 0xFFFFFFFF;
  uint64_t shift = 0;
  int32_t zlibLevel = 0;

  // The profile of a compression level 0-3 (the archive settings choose the level);
  // levels outside 0-3 are clamped.
  static const CompressionProfile& forLevel(int level);
  static const CompressionProfile& maxCompression();  // {64, 7, 9}
  bool operator==(const CompressionProfile&) const = default;
};

inline constexpr uint64_t kCompressionSavingMargin = 16;

// Decoded or encoded bytes, shared so a reader can keep them alive as its data resource.
using SegmentBytes = std::shared_ptr<const std::vector<uint8_t>>;

class ByteStreamCoder {
 public:
  explicit ByteStreamCoder(const CompressionProfile* profile = nullptr);
  virtual ~ByteStreamCoder() = default;

  const CompressionProfile& compressionProfile() const { return profile_; }

  virtual bool encodes() const;
  bool compresses() const;
  virtual bool encrypts() const;
  // Whether every segment this coder decodes must be encrypted: true for a coder that
  // holds the key of an encrypted archive, where a plain segment can only be damage or
  // tampering (anyone can write one without the key). Readers refuse such segments.
  virtual bool requiresEncryptedSegments() const;
  // Bytes a writer reserves beyond an object's size estimate for the encoded form.
  virtual uint64_t encodingBias() const;
  // Whether re-encoding a segment with this header could change it.
  virtual bool mightEncodeSegmentWithInfo(const EncodedSegmentInfo& info) const;
  // An encoded copy of the bytes and its type, or nullptr (type 0) to keep them plain.
  virtual SegmentBytes newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const;
  // The decoded bytes (exactly originalLength), or nullptr when the segment is not
  // encoded and is read in place. Damaged input raises "Data" with ".DataBad".
  virtual SegmentBytes newDecodedData(const uint8_t* bytes, size_t length, uint64_t originalLength,
                                      uint8_t encodingType) const;

  // The shared decoder (level-0 profile; decodes every zlib segment).
  static std::shared_ptr<ByteStreamCoder> defaultDecoder();
  // No coder: write without encoding.
  static std::shared_ptr<ByteStreamCoder> noEncoding() { return nullptr; }
  static std::shared_ptr<ByteStreamCoder> maxCompressionEncoding();

 protected:
  SegmentBytes compressSegment(const uint8_t* bytes, size_t length, uint8_t& returningType) const;
  SegmentBytes uncompressSegment(const uint8_t* bytes, size_t length, uint64_t originalLength) const;

 private:
  CompressionProfile profile_;
};

}  // namespace kavrell
