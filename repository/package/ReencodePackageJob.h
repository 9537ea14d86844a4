// Package jobs that move records of the data file: ReencodePackageJob re-encodes one
// record envelope for a sink (or copies it unchanged when the sink's coder would not
// change it) and writes it at a new position; RelocatePackageJob moves one record of
// the data file and writes nothing when it neither moves nor changes.
//
// NewClonedPackage writes an existing record again from its envelope, with the body
// decoded and re-encoded by the sink's segment coder; contentCanBeReencodedWithCoder
// tells whether a coder could change a record's envelope.
//
// Ownership and threads: jobs are held by shared_ptr and linked through next (safe from
// any thread). transcode() may be called from several threads; the work happens once
// under the job's lock. Reading the original envelope and relocating are done by the
// thread that owns the file. No job operation raises for a failure of its record: the
// failure is kept in exception(); relocateToPosition raises write failures.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSource.h"
#include "repository/package/NewContentPackage.h"

namespace kavrell {

class ByteStreamCoder;
class EnvelopeSink;
class PackageSink;
class PackageStore;

// Whether the coder could encode the record in this envelope differently; the record's
// number goes to *number when given (the header is then read even for a coder that
// does not encode).
bool contentCanBeReencodedWithCoder(SourceEnvelope& envelope, const std::shared_ptr<ByteStreamCoder>& coder,
                                    uint32_t* number);

// A record writer that writes an existing record again, re-encoded with its sink's coder.
class NewClonedPackage : public NewContentPackage {
 public:
  // initFromSourceEnvelope:withSink: reads the header and the decoded body at once.
  NewClonedPackage(SourceEnvelope& envelope, std::shared_ptr<EnvelopeSink> sink);

  uint8_t version() const override { return version_; }
  uint8_t type() const override { return type_; }
  uint8_t indexClass() const override { return indexClassForPackageType(type_); }
  void setNumber(uint32_t number) override { NewContentPackage::setNumber(number); }
  void setAllFlagsTo(uint16_t flags) override { NewContentPackage::setAllFlagsTo(flags); }
  uint64_t sizeEstimate() const override { return NewContentPackage::sizeEstimate() + body_.size(); }
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  uint8_t version_ = 0;
  uint8_t type_ = 0;
  std::vector<uint8_t> body_;
};

class ReencodePackageJob : public std::enable_shared_from_this<ReencodePackageJob> {
 public:
  // initWithEnvelopeAt:source:sink: (a null source makes a null job).
  ReencodePackageJob(uint64_t position, EnvelopeSourceRef source, std::shared_ptr<PackageSink> sink);
  virtual ~ReencodePackageJob() = default;
  ReencodePackageJob(const ReencodePackageJob&) = delete;
  ReencodePackageJob& operator=(const ReencodePackageJob&) = delete;

  // The envelope at the original position, read on first use; null when reading failed
  // (the failure is then in exception(), also on later calls).
  EnvelopeRef envelope();
  // The envelope when it is a data envelope.
  SourceEnvelopeRef sourceEnvelope();
  uint32_t packageNumber() const;
  uint64_t originalPosition() const { return originalPosition_; }
  uint64_t originalLength();
  SinkEnvelopeRef newEnvelope() const;
  uint64_t newLength() const;
  bool reencoded() const;
  bool isNull() const { return envelopeSource_ == nullptr; }
  std::shared_ptr<ReencodePackageJob> next() const;
  void setNext(std::shared_ptr<ReencodePackageJob> next);
  std::optional<KLException> exception() const;

  // Prepares the new envelope; never raises.
  void transcode();
  // Writes the new envelope at the position and tells the sink the record moved.
  virtual void relocateToPosition(uint64_t position);

 protected:
  const std::shared_ptr<PackageSink>& packageSink() const { return packageSink_; }

 private:
  void transcodeLocked();
  void keepFailure();

  EnvelopeSourceRef envelopeSource_;
  std::shared_ptr<PackageSink> packageSink_;
  const uint64_t originalPosition_;
  mutable std::mutex transcodeLock_;  // also guards the fields below
  uint32_t packageNumber_ = 0;
  EnvelopeRef originalEnvelope_;
  bool readAttempted_ = false;
  SinkEnvelopeRef newEnvelope_;
  bool reencoded_ = false;
  std::optional<KLException> exception_;
  mutable std::mutex nextLock_;
  std::shared_ptr<ReencodePackageJob> next_;
};
using ReencodePackageJobRef = std::shared_ptr<ReencodePackageJob>;

class RelocatePackageJob : public ReencodePackageJob {
 public:
  // initWithPackageNumber:at:inStore: a record of the data file.
  RelocatePackageJob(uint32_t number, uint64_t position, const PackageStore& store);
  // Nothing when the record stays where it is unchanged.
  void relocateToPosition(uint64_t position) override;
  // The number the index gives the record (its envelope must carry the same).
  uint32_t givenNumber() const { return givenNumber_; }

 private:
  uint32_t givenNumber_;
};

}  // namespace kavrell
