/*
 * Turns a record into a finished envelope. `theEnvelopePlease` drives the work: it gets an
 * envelope from the sink, lets the virtual `assembleContents` write header and body, then has the
 * body encoded and patches the header if needed. The header is written from the current flags, so
 * a subclass must set its own flags before calling the base `assembleContents`.
 */
#include "repository/package/NewContentPackage.h"

#include "foundation/KLException.h"
#include "foundation/ByteOrder.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSink.h"

namespace kavrell {

NewContentPackage::NewContentPackage(std::shared_ptr<EnvelopeSink> sink) : sink_(std::move(sink)) {}

NewContentPackage::NewContentPackage(const ContentPackageInfo& source, uint32_t copying,
                                     std::shared_ptr<EnvelopeSink> sink)
    : sink_(std::move(sink)) {
  if (copying & kCopyPackageNumber) number_ = source.number();
  if (copying & kCopyPackageFlags) flags_ = source.flags();
}

void NewContentPackage::assembleContents(ByteStreamWriter& writer) {
  writer.writeUInt8(version());
  writer.writeUInt8(type());
  writer.writeUInt32(number());
  writer.writeUInt16(uint16_t(flags() & RecordHeader::kStoredFlagsMask));
  writer.beginEncodedSegment();
}

std::shared_ptr<SinkEnvelope> NewContentPackage::theEnvelopePlease() {
  std::shared_ptr<ByteStreamCoder> coder = sink_->byteStreamEncoder();
  const uint64_t bias = coder ? coder->encodingBias() : 0;
  std::shared_ptr<SinkEnvelope> envelope = sink_->sinkEnvelopeOfSize(sizeEstimate() + bias);
  if (!envelope) throw KLException(KLException::Bug, "envelope sink gave no envelope").setPackageNumber(number());
  std::shared_ptr<ContentWriter> writer = envelope->contentWriterWithEncoder(coder);
  if (!writer) throw KLException(KLException::Bug, "envelope cannot be written").setPackageNumber(number());
  // Clears the bit an earlier call may have left, since the coder may leave the body unencoded
  // this time.
  clearFlags(kPackageFlagEncodedSegment);
  assembleContents(*writer);
  if (writer->encodeSegmentAlwaysEncoding(false)) {
    // The header went out before the body was encoded: store the flags again, now
    // with the encoded-segment bit.
    setFlags(kPackageFlagEncodedSegment);
    // The flags follow version, type and number, 1 + 1 + 4 bytes into the header, outside the
    // encoded segment, so they can still be overwritten in place.
    storeBigEndian16(envelope->bytes() + RecordHeader::kFlagsOffset, flags());
  }
  writer->close();
  return envelope;
}

}  // namespace kavrell
