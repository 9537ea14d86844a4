// StackSegmentCoder: the segment coder of stack parts. It keeps every rule of the stack
// profile (which segments are worth compressing, the saving a compressed form must make)
// and writes the same kind of zlib stream as ByteStreamCoder, through libdeflate, which
// reaches the strongest levels several times faster. Any zlib decoder reads the result;
// parts record the sizes of what was written, so the streams need not match zlib's bytes.
//
// Threads: stateless apart from one compressor per thread; any thread may call it.
#pragma once

#include "repository/io/ByteStreamCoder.h"

namespace kavrell {

class StackSegmentCoder : public ByteStreamCoder {
 public:
  explicit StackSegmentCoder(const CompressionProfile* profile) : ByteStreamCoder(profile) {}

  SegmentBytes newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const override;
};

}  // namespace kavrell
