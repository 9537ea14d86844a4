/*
 * Moves a record by reading its envelope once, asking whether the sink's coder might change it,
 * and preparing either a re-encoded clone or a wrapper round the original envelope.
 * relocateToPosition drives this: it calls transcode(), writes the prepared envelope and then
 * reports the old and new places to the package sink. Results and failures stay in the job's
 * fields under transcodeLock_. That mutex is not recursive, so methods that need envelope() or
 * another locking accessor call it without holding the lock.
 */
#include "repository/package/ReencodePackageJob.h"

#include <exception>

#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentReader.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/io/SegmentFormat.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

namespace {

// The source's own decoder comes first, as it may hold what its archive needs; the default serves
// an envelope with no source or a source with no decoder.
std::shared_ptr<ByteStreamCoder> decoderOf(const SourceEnvelope& envelope) {
  if (envelope.source()) {
    if (auto decoder = envelope.source()->byteStreamDecoder()) return decoder;
  }
  return ByteStreamCoder::defaultDecoder();
}

struct RecordHeaderFields {
  uint8_t version = 0;
  uint8_t type = 0;
  uint32_t number = 0;
  uint16_t flags = 0;
};

// The reads follow the stored order, 1 + 1 + 4 + 2 = 8 bytes, and leave the reader at the first
// byte of the body, where both callers go on.
RecordHeaderFields readRecordHeader(ByteStreamReader& reader) {
  RecordHeaderFields header;
  header.version = reader.readUInt8();
  header.type = reader.readUInt8();
  header.number = reader.readUInt32();
  header.flags = reader.readUInt16();
  return header;
}

}  // namespace

bool contentCanBeReencodedWithCoder(SourceEnvelope& envelope, const std::shared_ptr<ByteStreamCoder>& coder,
                                    uint32_t* number) {
  const bool encodes = coder && coder->encodes();
  // With no encoding coder the answer is no, so the envelope is read only if the caller wants the
  // number.
  if (!encodes && !number) return false;
  auto reader = envelope.contentReaderWithDecoder(decoderOf(envelope));
  const RecordHeaderFields header = readRecordHeader(*reader);
  // Stored before the segment is examined, so the caller has the number even if reading the
  // segment info fails.
  if (number) *number = header.number;
  EncodedSegmentInfo info;
  if (header.flags & kPackageFlagEncodedSegment) {
    info = reader->readEncodedSegmentInfo();
  } else {
    // A plain body is described as an unencoded segment of its own length, so the coder judges
    // both kinds alike. A 108-byte record gives an originalLength of 100.
    info.type = kSegmentEncodingNone;
    info.originalLength = reader->remaining();
  }
  const bool answer = coder && coder->mightEncodeSegmentWithInfo(info);
  reader->close();
  return answer;
}

// ---- NewClonedPackage ----

NewClonedPackage::NewClonedPackage(SourceEnvelope& envelope, std::shared_ptr<EnvelopeSink> sink)
    : NewContentPackage(std::move(sink)) {
  auto decoder = decoderOf(envelope);
  auto reader = envelope.contentReaderWithDecoder(decoder);
  const RecordHeaderFields header = readRecordHeader(*reader);
  // A plain body in an encrypted archive was not written by it: never copy it on.
  if (!(header.flags & kPackageFlagEncodedSegment) && decoder->requiresEncryptedSegments()) {
    throw KLException(KLException::Data, "record of an encrypted archive is not encrypted")
        .setPackageNumber(header.number)
        .setFlag(".DataBad");
  }
  version_ = header.version;
  type_ = header.type;
  NewContentPackage::setNumber(header.number);
  // body_ will hold decoded bytes, so bit 0 must not be carried over: 0x1001 becomes 0x1000. It is
  // set again if the sink encodes the body.
  NewContentPackage::setAllFlagsTo(uint16_t(header.flags & ~kPackageFlagEncodedSegment));
  // Must come before remaining(), so that the length and bytes taken next are those of the decoded
  // body.
  if (header.flags & kPackageFlagEncodedSegment) reader->beginEncodedSegment();
  const uint64_t length = reader->remaining();
  const uint8_t* bytes = reader->referenceToBytes(size_t(length));
  // Copied because the referenced bytes belong to the reader, which is closed next, while the body
  // is needed later in assembleContents.
  body_.assign(bytes, bytes + length);
  reader->close();
}

// The base writes the header first; the body must follow it directly.
void NewClonedPackage::assembleContents(ByteStreamWriter& writer) {
  NewContentPackage::assembleContents(writer);
  if (!body_.empty()) writer.writeBytes(body_.data(), body_.size());
}

// ---- ReencodePackageJob ----

ReencodePackageJob::ReencodePackageJob(uint64_t position, EnvelopeSourceRef source, std::shared_ptr<PackageSink> sink)
    : envelopeSource_(std::move(source)), packageSink_(std::move(sink)), originalPosition_(position) {}

// Call only from a catch block, with transcodeLock_ held: the bare throw raises the current
// exception again to sort it by type. A KLException keeps its name and details and gains the file
// and position; other standard exceptions are kept as a Bug.
void ReencodePackageJob::keepFailure() {
  try {
    throw;
  } catch (KLException& e) {
    if (envelopeSource_) e.setFile(envelopeSource_->name());
    e.setFilePosition(originalPosition_);
    exception_ = e;
  } catch (const std::exception& e) {
    exception_ = KLException(KLException::Bug, e.what()).setFilePosition(originalPosition_);
  }
}

EnvelopeRef ReencodePackageJob::envelope() {
  std::lock_guard<std::mutex> lock(transcodeLock_);
  if (!readAttempted_ && envelopeSource_) {
    // Set before the read, so a failed read is not tried again and later calls return null.
    readAttempted_ = true;
    try {
      originalEnvelope_ = envelopeSource_->envelopeAt(originalPosition_);
    } catch (...) {
      keepFailure();
    }
  }
  return originalEnvelope_;
}

SourceEnvelopeRef ReencodePackageJob::sourceEnvelope() { return std::dynamic_pointer_cast<SourceEnvelope>(envelope()); }

// Stays 0 until transcode() has read the record's header.
uint32_t ReencodePackageJob::packageNumber() const {
  std::lock_guard<std::mutex> lock(transcodeLock_);
  return packageNumber_;
}

// May read the envelope from the file on first use; 0 when there is none.
uint64_t ReencodePackageJob::originalLength() {
  EnvelopeRef original = envelope();
  return original ? original->physicalLength() : 0;
}

SinkEnvelopeRef ReencodePackageJob::newEnvelope() const {
  std::lock_guard<std::mutex> lock(transcodeLock_);
  return newEnvelope_;
}

uint64_t ReencodePackageJob::newLength() const {
  std::lock_guard<std::mutex> lock(transcodeLock_);
  return newEnvelope_ ? newEnvelope_->physicalLength() : 0;
}

bool ReencodePackageJob::reencoded() const {
  std::lock_guard<std::mutex> lock(transcodeLock_);
  return reencoded_;
}

std::optional<KLException> ReencodePackageJob::exception() const {
  std::lock_guard<std::mutex> lock(transcodeLock_);
  return exception_;
}

std::shared_ptr<ReencodePackageJob> ReencodePackageJob::next() const {
  // The link has its own lock, so walking or extending the chain does not wait for a transcode in
  // progress.
  std::lock_guard<std::mutex> lock(nextLock_);
  return next_;
}

void ReencodePackageJob::setNext(std::shared_ptr<ReencodePackageJob> next) {
  std::lock_guard<std::mutex> lock(nextLock_);
  next_ = std::move(next);
}

void ReencodePackageJob::transcode() {
  if (!envelopeSource_) return;
  // Taken before the lock, since envelope() locks the same mutex and would deadlock inside it.
  EnvelopeRef original = envelope();
  std::lock_guard<std::mutex> lock(transcodeLock_);
  // Another thread may have finished the work while this one waited, and a failed read has already
  // left its exception.
  if (newEnvelope_ || exception_ || !original) return;
  try {
    transcodeLocked();
  } catch (...) {
    keepFailure();
  }
}

// Runs with transcodeLock_ held, so it uses the fields directly instead of the locking accessors.
void ReencodePackageJob::transcodeLocked() {
  auto data = std::dynamic_pointer_cast<SourceEnvelope>(originalEnvelope_);
  if (!data) {
    throw KLException(KLException::Data, "unexpected envelope class")
        .setClass(originalEnvelope_->className())
        .setFlag(".DataBad");
  }
  const std::shared_ptr<EnvelopeSink>& sink = packageSink_->envelopeSink();
  // Passing packageNumber_ forces the header to be read even for a sink that does not encode;
  // relocation needs the number in both cases.
  if (contentCanBeReencodedWithCoder(*data, sink->byteStreamEncoder(), &packageNumber_)) {
    NewClonedPackage clone(*data, sink);
    newEnvelope_ = clone.theEnvelopePlease();
    // Set only after the clone's envelope exists, so a failure while encoding leaves it false.
    reencoded_ = true;
  } else {
    newEnvelope_ = std::make_shared<SourceEnvelopeClone>(data);
  }
}

void ReencodePackageJob::relocateToPosition(uint64_t position) {
  transcode();
  SinkEnvelopeRef envelope = newEnvelope();
  if (!envelope) {
    // A failure kept by transcode() is raised here, before anything is written. Without one, as
    // for a null job, the missing envelope counts as a Bug.
    if (auto failure = exception()) throw *failure;
    throw KLException(KLException::Bug, "package job has no envelope to relocate").setFilePosition(originalPosition_);
  }
  const uint64_t oldLength = originalLength();
  packageSink_->writeEnvelope(*envelope, position);
  // Reported after the write, so a write that raises does not announce a move.
  packageSink_->packageNumber(packageNumber(), originalPosition_, oldLength, position, envelope->physicalLength());
}

// ---- RelocatePackageJob ----

RelocatePackageJob::RelocatePackageJob(uint32_t number, uint64_t position, const PackageStore& store)
    : ReencodePackageJob(position, store.packageSource() ? store.packageSource()->envelopeSource() : nullptr,
                         store.packageSink()),
      givenNumber_(number) {}

void RelocatePackageJob::relocateToPosition(uint64_t position) {
  // Has to run first: reencoded() and packageNumber() get their values from it.
  transcode();
  if (position == originalPosition() && !reencoded()) return;
  // After a failure the number may still be 0, so the comparison is skipped and the base method
  // raises the kept failure. Otherwise a record found as 15 where the index gave 12 is refused
  // before it is written.
  if (!exception() && packageNumber() != givenNumber_) {
    throw KLException(KLException::Data, "unexpected package number")
        .setPackageNumber(packageNumber())
        .setDecimalDetail(long(givenNumber_), "Expected")
        .setFilePosition(originalPosition())
        .setFlag(".IndexBad");
  }
  // The base calls transcode() again, which returns at once because the result or the failure is
  // already kept.
  ReencodePackageJob::relocateToPosition(position);
}

}  // namespace kavrell
