// NewContentPackage: the base of every record being written. It holds the envelope
// sink the record goes through, the package number (0 until the package sink assigns
// one) and the flags, writes the header and asks its subclass for the body.
//
// theEnvelopePlease() sizes an envelope from sizeEstimate() plus the sink coder's
// encoding bias, runs assembleContents() (each subclass first calls its superclass,
// then appends its fields), closes the encoded segment that the header opened and,
// when the coder encoded it, sets flag bit 0 and stores the whole flags word in the
// header again. sizeEstimate() must never under-estimate: the writer raises "Bug"
// on overrun.
//
// Ownership and threads: held by shared_ptr; holds its sink strongly. One thread
// builds and writes a record.
#pragma once

#include <cstdint>
#include <memory>

#include "repository/io/ReadableContent.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

class ByteStreamWriter;
class EnvelopeSink;
class SinkEnvelope;

class NewContentPackage : public ContentPackageInfo, public WritableContent {
 public:
  // A new empty record for a sink: number 0, flags 0.
  explicit NewContentPackage(std::shared_ptr<EnvelopeSink> sink);
  // A new record made from an existing one (read or written): the number under copying
  // mask bit 0x001, the flags under 0x002. Subclasses copy their parts under further
  // bits.
  NewContentPackage(const ContentPackageInfo& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink);
  NewContentPackage(const NewContentPackage&) = delete;
  NewContentPackage& operator=(const NewContentPackage&) = delete;
  ~NewContentPackage() override = default;

  uint8_t version() const override { return 0; }
  uint8_t type() const override { return kPackageTypeNone; }
  const std::shared_ptr<EnvelopeSink>& envelopeSink() const { return sink_; }

  uint32_t number() const override { return number_; }
  virtual void setNumber(uint32_t number) { number_ = number; }
  uint16_t flags() const override { return flags_; }
  virtual void setAllFlagsTo(uint16_t flags) { flags_ = flags; }
  void setFlags(uint16_t mask) { setAllFlagsTo(uint16_t(flags() | mask)); }
  void clearFlags(uint16_t mask) { setAllFlagsTo(uint16_t(flags() & ~mask)); }

  // The record encoded with the sink's segment coder, ready to be written.
  std::shared_ptr<SinkEnvelope> theEnvelopePlease();

  // The header (8 bytes); subclasses add their body's bound.
  uint64_t sizeEstimate() const override { return RecordHeader::kLength; }
  // Writes the header (flags masked with 0x0FC3) and opens the encoded segment.
  void assembleContents(ByteStreamWriter& writer) override;
  // Package lists the body carries inline; a list divides its inline room by it.
  virtual uint32_t listCount() const { return 0; }

 private:
  std::shared_ptr<EnvelopeSink> sink_;
  uint32_t number_ = 0;
  uint16_t flags_ = 0;
};

}  // namespace kavrell
