/*
 * Decodes data records into a pointer and a length, and answers for their bytes, checksum and
 * equality. Plain records keep a pointer into the reader's memory plus the resource that holds it;
 * zero runs keep just a length until data() borrows a counted zero buffer, which the destructor
 * returns. data() takes the record's lock and then, inside retainZeros, the pool's lock; the pool
 * code takes no record lock, so that order cannot turn round.
 */
#include "repository/package/DataPackage.h"

#include <chrono>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/package/RollingChecksum.h"

namespace kavrell {

bool BytesAreAllZero(const uint8_t* bytes, uint64_t length) {
  uint64_t i = 0;
  // Copying into a word lets the bytes start at any alignment. A length of 37 is read as four
  // words up to offset 32 and then five single bytes.
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (word != 0) return false;
  }
  for (; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// ---- Shared zero buffers ----

namespace {

struct ZeroBuffers {
  std::mutex lock;
  std::unique_ptr<uint8_t[]> buffers[3];
  uint64_t counts[3] = {0, 0, 0};
  bool cleanupPending = false;
};

ZeroBuffers& zeroBuffers() {
  static ZeroBuffers* shared = new ZeroBuffers;  // outlives late releases at exit
  return *shared;
}

// Frees every buffer nobody uses any more.
void freeUnusedZeros() {
  ZeroBuffers& zeros = zeroBuffers();
  std::lock_guard<std::mutex> guard(zeros.lock);
  // Cleared under the lock before the sweep, so a release that comes later schedules a sweep of
  // its own. A buffer taken again meanwhile has a count above zero and stays.
  zeros.cleanupPending = false;
  for (int slot = 0; slot < 3; ++slot) {
    if (zeros.counts[slot] == 0) zeros.buffers[slot].reset();
  }
}

}  // namespace

const uint8_t* DataPackage::retainZeros(uint64_t length) {
  // The first size that fits wins: 40000 skips 32768 and lands on 262144, while 16777217 runs past
  // slot 2 and is refused.
  int slot = 0;
  while (slot < 3 && kZeroBufferSizes[slot] < length) ++slot;
  if (slot == 3) {
    throw KLException(KLException::Data, "zero run too long").setLength(length).setFlag(".DataBad");
  }
  ZeroBuffers& zeros = zeroBuffers();
  std::lock_guard<std::mutex> guard(zeros.lock);
  if (!zeros.buffers[slot]) zeros.buffers[slot] = std::make_unique<uint8_t[]>(kZeroBufferSizes[slot]);
  ++zeros.counts[slot];
  return zeros.buffers[slot].get();
}

void DataPackage::releaseZeros(const uint8_t* buffer) {
  if (!buffer) return;
  ZeroBuffers& zeros = zeroBuffers();
  std::lock_guard<std::mutex> guard(zeros.lock);
  for (int slot = 0; slot < 3; ++slot) {
    // A buffer still waiting for the sweep has count 0; skipping it keeps the unsigned count from
    // wrapping on one release too many.
    if (zeros.buffers[slot].get() != buffer || zeros.counts[slot] == 0) continue;
    if (--zeros.counts[slot] == 0 && !zeros.cleanupPending) {
      zeros.cleanupPending = true;
      DispatchQueue::global(DispatchPriority::Background).after(std::chrono::seconds(1), freeUnusedZeros);
    }
    return;
  }
}

// ---- DataPackage ----

DataPackage::~DataPackage() { releaseZeros(zeros_); }

void DataPackage::initWithReader(ByteStreamReader& reader) {
  ContentPackage::initWithReader(reader);
  if (hasFlags(kDataFlagZeros)) {
    dataLength_ = reader.readUInt32();
    // Only a stripped record stores its checksum, as exactly eight more bytes.
    if (reader.remaining() == 8) checksum_ = reader.readUInt64();
    return;
  }
  dataLength_ = reader.remaining();
  dataPtr_ = reader.referenceToBytes(size_t(dataLength_), &dataResource_);
}

const uint8_t* DataPackage::data() const {
  if (!isZeroRun()) return dataPtr_;
  std::lock_guard<std::mutex> guard(lazyLock_);
  if (!zeros_) {
    try {
      zeros_ = retainZeros(dataLength_);
    } catch (KLException& e) {
      e.setPackageNumber(number()).setPackageType(type());
      throw;
    }
  }
  return zeros_;
}

uint64_t DataPackage::checksum() const {
  std::lock_guard<std::mutex> guard(lazyLock_);
  // Zero doubles as the mark for "not known", so data whose checksum really is 0 is calculated
  // again on each call.
  if (checksum_ == 0) {
    RollingChecksum rolling;
    checksum_ = isZeroRun() ? rolling.calculateZerosOfLength(dataLength_) : rolling.calculate(dataPtr_, dataLength_);
  }
  return checksum_;
}

uint64_t DataPackage::knownChecksum() const {
  std::lock_guard<std::mutex> guard(lazyLock_);
  return checksum_;
}

bool DataPackage::equalsData(const uint8_t* bytes, uint64_t length) const {
  if (length != dataLength_) return false;
  if (isZeroRun()) return BytesAreAllZero(bytes, length);
  // The length is tested first because memcmp may not be given a null pointer, even for no bytes.
  return length == 0 || std::memcmp(bytes, dataPtr_, length) == 0;
}

bool DataPackage::equalsDataInPackage(const DataPackage& other) const {
  if (&other == this) return true;
  if (isUnallocated() != other.isUnallocated() || length() != other.length()) return false;
  if (isZeroRun() && other.isZeroRun()) return true;
  // Each call locks and unlocks one record in turn, so two threads comparing the same pair in
  // opposite order cannot deadlock. Equal or unknown checksums still leave the decision to the
  // bytes.
  const uint64_t mine = knownChecksum();
  const uint64_t theirs = other.knownChecksum();
  if (mine != 0 && theirs != 0 && mine != theirs) return false;
  // A zero run compares against the other's bytes without taking a zero buffer.
  if (isZeroRun()) return BytesAreAllZero(other.dataPtr_, other.length());
  return other.equalsData(dataPtr_, dataLength_);
}

bool DataPackage::isEqual(const ContentPackage& other) const {
  const auto* data = dynamic_cast<const DataPackage*>(&other);
  return data && ContentPackage::isEqual(other) && equalsDataInPackage(*data);
}

}  // namespace kavrell
