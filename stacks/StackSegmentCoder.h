// StackSegmentCoder: the segment coder of stack parts. It keeps every rule of the stack
// profile (which segments are worth compressing, the saving a compressed form must make)
// and writes the same kind of zlib stream as ByteStreamCoder, through libdeflate, which
// reaches the strongest levels several times faster. Any zlib decoder reads the result;
// parts record the sizes of what was written, so the streams need not match zlib's bytes.
// It decodes zlib segments through libdeflate too (the check of the stream's checksum
// included), with the failures and texts of ByteStreamCoder: the part sources hand it to
// every reader, and audits and restores decode every record of a part.
//
// Threads: stateless apart from one compressor and one decompressor per thread; any
// thread may call it.
#pragma once

#include "repository/io/ByteStreamCoder.h"

namespace kavrell {

class StackSegmentCoder : public ByteStreamCoder {
 public:
  // A profile for writing; none for a decoder.
  explicit StackSegmentCoder(const CompressionProfile* profile = nullptr) : ByteStreamCoder(profile) {}

  SegmentBytes newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const override;
  SegmentBytes newDecodedData(const uint8_t* bytes, size_t length, uint64_t originalLength,
                              uint8_t encodingType) const override;

  // The shared decoder of stack records.
  static std::shared_ptr<ByteStreamCoder> decoder();
};

}  // namespace kavrell
