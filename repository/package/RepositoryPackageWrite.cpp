// RepositoryPackage: the de-duplicating write of one data block. A checksum match in the
// data hash is only a candidate: the candidate record is read and its bytes compared
// before it is reused. A plain stored record is read into a per-thread buffer that is
// reused from candidate to candidate, and its bytes are compared before its envelope
// checksum: a copy that differs is passed over at the price of the comparison, and one
// that is equal is trusted only when its checksum holds. Anything else (encoded or
// encrypted records, zero runs, an envelope that is not what the block needs, a
// checksum that does not hold) takes the full record read, with its re-read and its
// failure reports.
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/FileSource.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/package/HashTransaction.h"
#include "repository/package/NewDataPackage.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PackageWritePipeline.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RollingChecksum.h"

namespace kavrell {

namespace {

// A candidate whose record is damaged (or that the index no longer places) is no match:
// the block is stored afresh, and verification reports the damaged record. Failures of
// the device itself still stop the write.
bool isDamagedRecord(const KLException& e) {
  return e.hasFlag(".DataBad") || e.hasFlag(".IndexBad");
}

enum class QuickCompare { Equal, Differs, Undecided };

constexpr uint16_t kNotPlainDataFlags = kPackageFlagEncodedSegment | kDataFlagZeros | kDataFlagUnallocated;

// The envelope of a candidate lands here; kept per thread so that a run of duplicates
// allocates nothing.
std::vector<uint8_t>& candidateBuffer() {
  thread_local std::vector<uint8_t> buffer;
  return buffer;
}

// Compares the block with a candidate stored as a plain data record of the same length,
// reading the record's whole envelope with one read. Undecided whenever the record is
// not such a record, the read fails, or the bytes are equal but the checksum does not
// hold: the full read then decides (and reports damage).
QuickCompare compareStoredCopy(PackageSource& source, uint32_t number, const uint8_t* bytes, size_t length) {
  auto* file = dynamic_cast<FileSource*>(source.envelopeSource().get());
  const auto& locations = source.packageLocations();
  if (!file || !locations) return QuickCompare::Undecided;
  if (auto decoder = file->byteStreamDecoder(); decoder && decoder->requiresEncryptedSegments()) {
    return QuickCompare::Undecided;
  }
  const uint64_t contentLength = uint64_t(RecordHeader::kLength) + length;
  if (contentLength > std::min<uint64_t>(file->maxContentLength(), kMaxEnvelopeContentLength)) {
    return QuickCompare::Undecided;
  }
  const uint64_t position = locations->positionOfPackage(number);
  if (position == 0) return QuickCompare::Undecided;
  const uint64_t physical = PhysicalForContentLength(contentLength);
  std::vector<uint8_t>& buffer = candidateBuffer();
  if (buffer.size() < physical) buffer.resize(size_t(physical));
  try {
    std::mutex* lock = file->sourceLock();
    std::unique_lock<std::mutex> guard = lock ? std::unique_lock<std::mutex>(*lock) : std::unique_lock<std::mutex>();
    file->readSourceAt(position, physical, buffer.data(), "cannot read envelope contents", nullptr);
  } catch (const KLException&) {
    return QuickCompare::Undecided;
  }
  const uint8_t* envelope = buffer.data();
  if (loadBigEndian32(envelope) != EnvelopeHeaderWord(kEnvelopeTypeData, uint32_t(contentLength))) {
    return QuickCompare::Undecided;
  }
  const uint8_t* record = envelope + kEnvelopeHeaderLength;
  if (record[RecordHeader::kTypeOffset] != kPackageTypeData ||
      loadBigEndian32(record + RecordHeader::kNumberOffset) != number ||
      (loadBigEndian16(record + RecordHeader::kFlagsOffset) & kNotPlainDataFlags) != 0) {
    return QuickCompare::Undecided;
  }
  if (length != 0 && std::memcmp(record + RecordHeader::kLength, bytes, length) != 0) return QuickCompare::Differs;
  const uint32_t stored = loadBigEndian32(envelope + physical - kEnvelopeTrailerLength);
  if (EnvelopeAdler32(record, contentLength) != stored) return QuickCompare::Undecided;
  return QuickCompare::Equal;
}

// The number of the first candidate whose stored bytes equal the block, else 0.
uint32_t findEqualRecord(HashTransaction& transaction, PackageSource& source, const uint8_t* bytes, size_t length) {
  while (const HashTransaction::Entry* candidate = transaction.next()) {
    if (RepositoryPackage::storedDataEquals(source, candidate->package, bytes, length)) return candidate->package;
  }
  return 0;
}

}  // namespace

bool RepositoryPackage::storedDataEquals(PackageSource& source, uint32_t number, const uint8_t* bytes, size_t length) {
  // The hash keeps numbers the action has since erased: no longer assigned, no match.
  if (auto locations = source.packageLocations(); locations && locations->positionOfPackage(number) == 0) return false;
  switch (compareStoredCopy(source, number, bytes, length)) {
    case QuickCompare::Equal:
      return true;
    case QuickCompare::Differs:
      return false;
    case QuickCompare::Undecided:
      break;
  }
  std::shared_ptr<DataPackage> record;
  try {
    record = std::dynamic_pointer_cast<DataPackage>(source.package(number, kPackageTypeData));
  } catch (const KLException& e) {
    if (!isDamagedRecord(e)) throw;
    LogLine line = Logr::log(kLogCaution, "Stored data block cannot be read; a new copy is written");
    KLException noted(e);
    if (!noted.details().count("PkgNumber")) noted.setPackageNumber(number);
    Logr::log(kLogCaution, line, noted);
    return false;
  }
  return record && record->equalsData(bytes, length);
}

uint32_t RepositoryPackage::writeData(const uint8_t* bytes, size_t length, uint64_t* written) {
  if (!packageStore_ || !dataHash_)
    throw KLException(KLException::Bug, "archive is not open for writing data");
  auto sink = packageStore_->packageSink();
  auto source = packageStore_->packageSource();
  if (!sink || !source) throw KLException(KLException::Bug, "archive is not open for writing data");
  PackageWritePipeline& pipeline = sink->writePipeline();
  std::lock_guard<std::recursive_mutex> order(pipeline.orderLock());
  // Only encoded records are worth the copy and the hand-over: a plain record is
  // written at once, after whatever the pipeline still holds.
  const auto coder = sink->envelopeSink()->byteStreamEncoder();
  const bool pipelined = coder && coder->encodes() && pipeline.budget() > 0;
  if (pipelined) {
    pipeline.writeEncoded();
  } else {
    pipeline.writeAll();
  }
  RollingChecksum rolling;
  uint64_t checksum = rolling.calculate(bytes, length);
  auto transaction = dataHash_->startTransaction(checksum);
  uint32_t number = 0;
  uint64_t bytesWritten = 0;
  bool handOver = false;
  uint16_t flags = 0;
  try {
    number = findEqualRecord(*transaction, *source, bytes, length);
    if (number != 0) {
      transaction->foundMatch();
    } else if (pipelined) {
      // The entry is made once the record is written, so a lookup never finds a
      // number whose record is not in the file.
      flags = transaction->packageFlags();
      transaction->notFound();
      handOver = true;
    } else {
      NewDataPackage record(sink->envelopeSink());
      record.setData(bytes, length);
      record.setAllFlagsTo(uint16_t(record.flags() | transaction->packageFlags()));
      bytesWritten = sink->writePackage(record);
      number = record.number();
      transaction->addEntry(checksum, number);
    }
  } catch (...) {
    transaction->cancel();
    throw;
  }
  if (handOver) {
    // A lookup through the hash would have found a record still in flight; one
    // without the hash (de-duplication deferred) finds none.
    if (dataHash_->open()) number = pipeline.findPending(checksum, bytes, length);
    if (number == 0) {
      std::weak_ptr<DataHash> hash = dataHash_;
      auto enterInHash = [hash, checksum](uint32_t recorded, uint64_t) {
        if (auto h = hash.lock()) h->startTransaction(checksum)->addEntry(checksum, recorded);
      };
      number = pipeline.submitData(checksum, bytes, length, flags, enterInHash, written ? &bytesWritten : nullptr);
      if (written) *written = bytesWritten;
      return number;
    }
  }
  // A new record was entered by writePackage; a reused one is referenced here.
  if (bytesWritten == 0) {
    if (auto references = sink->packageReferences()) references->addPackage(number);
  }
  if (written) *written = bytesWritten;
  return number;
}

}  // namespace kavrell
