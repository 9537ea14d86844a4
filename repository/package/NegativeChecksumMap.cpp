/*
 * Builds, loads, checks and saves the bitmap. `make` attaches the controller first, then either
 * zeroes a fresh block or maps the controller's existing file. From then on `atoms_` points into
 * that block or that mapping, and `size_`, `hashMask_` and `trues_` describe it. Both forms share
 * one layout, the bits followed by a big-endian count of set bits, so a block written out whole
 * can later be mapped in place. Saving starts from `scribbleWillClose`, which must run before the
 * map is destroyed, because the destructor only releases.
 */
#include "repository/package/NegativeChecksumMap.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"

namespace kavrell {

namespace {

constexpr uint64_t kMinimumConstrainedBits = uint64_t(1) << 29;
constexpr uint64_t kMaximumConstrainedBits = uint64_t(1) << 33;

uint64_t floorPowerOfTwo(uint64_t n) { return n <= 1 ? 1 : std::bit_floor(n); }

constexpr uintptr_t kSmallPageBytes = 4096;
constexpr uintptr_t kHugePageBytes = uintptr_t(2) << 20;

// Each 6 MB of budget allows 2^23 bits, which is 1 MiB of map, so a map takes about a sixth of the
// budget. 8192 MB gives 1365 x 2^23 bits, which is then cut to 2^33. A negative budget counts as
// zero.
uint64_t bitLimitForBudget(int64_t megabytes) {
  uint64_t limit = uint64_t(std::max<int64_t>(megabytes, 0) / 6) << 23;
  return std::min(limit, kMaximumConstrainedBits);
}

}  // namespace

uint64_t NegativeChecksumMap::constrainedSize(uint64_t bits, int64_t memoryMegabytes) {
  uint64_t n = std::min(bits, bitLimitForBudget(memoryMegabytes));
  // The floor is applied after the budget, so it wins on a small machine. Rounding down afterwards
  // cannot go below it, since 2^29 is itself a power of two.
  n = std::max(n, kMinimumConstrainedBits);
  return floorPowerOfTwo(n);
}

uint64_t NegativeChecksumMap::constrainedSize(uint64_t bits) {
  // Read once per process, so later calls see the same budget.
  static const int64_t budget = AddressableMemorySizeInMegabytes();
  return constrainedSize(bits, budget);
}

NegativeChecksumMap::Ref NegativeChecksumMap::makeWithOptimalSize(uint64_t bits,
                                                                  const std::shared_ptr<ScribbleFileController>& scribbler) {
  return make(constrainedSize(bits), scribbler, false);
}

NegativeChecksumMap::Ref NegativeChecksumMap::makeMemoryMap(uint64_t bits,
                                                            const std::shared_ptr<ScribbleFileController>& scribbler) {
  return make(bits, scribbler, true);
}

NegativeChecksumMap::Ref NegativeChecksumMap::make(uint64_t bits, const std::shared_ptr<ScribbleFileController>& scribbler,
                                                   bool inMemory) {
  auto map = std::make_shared<NegativeChecksumMap>(Private{});
  // Must come before `fileIsUsable`, which looks at the controller, and after `make_shared`,
  // because attaching uses `shared_from_this`.
  map->setScribbleController(scribbler);
  if (inMemory || !map->fileIsUsable(bits)) {
    map->buildInMemory(bits);
    if (scribbler && !scribbler->readOnly()) {
      // The file is rewritten whole when the map is saved, and disappears when it is not.
      scribbler->setNoCopy(true);
      scribbler->setReflectScribble(true);
    }
  } else {
    map->loadFromFile(bits);
  }
  return map;
}

NegativeChecksumMap::~NegativeChecksumMap() {
  try {
    releaseMap();
  } catch (const std::exception& e) {
    // An exception must not leave a destructor, so a failed release is only logged.
    Logr::log(kLogCurious, e);
  }
}

bool NegativeChecksumMap::fileIsUsable(uint64_t bits) const {
  if (!scribbleController_) return false;
  auto info = scribbleController_->primaryFileInfo();
  if (!info) return false;
  auto primary = WBFileContent::contentOfPathObject(scribbleController_->primaryPath());
  // Length is compared in bits, trailer included. For 2^29 wanted bits a file of 2^24 bytes offers
  // 2^27, less than the 2^28 needed, and is passed over. This is no check of the exact size: that
  // happens in `loadFromFile`, which throws instead of rebuilding.
  return primary->eof() * 8 >= bits / 2;
}

void NegativeChecksumMap::buildInMemory(uint64_t bits) {
  // A power of two makes `bits - 1` a mask that reaches each bit, and 8 bits fill the smallest
  // whole byte.
  if (!hashfile::isPowerOfTwo(bits) || bits < 8) {
    throw KLException(KLException::Bug, "size of negative hash map not power of 2").setLongLongDetail(int64_t(bits), "Size");
  }
  // The trailer's room is allocated behind the bits so that `shutMemory` can write both in one
  // call. A map of 2^16 bits takes 8192 bytes plus the trailer.
  memoryAtoms_.reset(static_cast<uint8_t*>(std::calloc(size_t(bits / 8 + hashfile::kNegativeTrailerSize), 1)));
  if (!memoryAtoms_) {
    throw KLException(KLException::Memory, "cannot allocate negative hash map").setLongLongDetail(int64_t(bits), "Size");
  }
  atoms_ = memoryAtoms_.get();
  size_ = bits;
  hashMask_ = bits - 1;
  trues_ = 0;
}

void NegativeChecksumMap::loadFromFile(uint64_t bits) {
  (void)bits;
  // The size is checked on the primary before anything is opened or copied.
  auto primary = WBFileContent::contentOfPathObject(scribbleController_->primaryPath());
  uint64_t length = primary->eof();
  // The map takes its size from the file, not from the request, so it may be smaller or larger
  // than asked. The length test keeps the unsigned subtraction from wrapping on a very short file.
  uint64_t mapBits = length >= hashfile::kNegativeTrailerSize ? 8 * (length - hashfile::kNegativeTrailerSize) : 0;
  if (mapBits < 8 || !hashfile::isPowerOfTwo(mapBits)) {
    throw KLException(KLException::IO, "size of negative hash map not power of 2")
        .setLength(length - std::min<uint64_t>(length, hashfile::kNegativeTrailerSize))
        .setStrPath(primary->path());
  }
  WBFileContentRef file;
  try {
    file = scribbleController_->readOnly() ? scribbleController_->readableContent()
                                           : scribbleController_->writableContent();
    if (!file->isOpen()) {
      if (scribbleController_->readOnly()) {
        file->openForReading();
      } else {
        file->openForUpdating();
      }
    }
    // The content opened here need not be the primary that was measured, so its length is compared
    // again before `mapBits` is relied on.
    if (file->eof() != length) {
      throw KLException(KLException::IO, "size of negative hash map changed").setStrPath(file->path());
    }
    auto* bytes = static_cast<uint8_t*>(file->map());
    if (!bytes || file->mappedSize() < length) {
      throw KLException(KLException::IO, "cannot map negative hash map").setStrPath(file->path());
    }
    atoms_ = bytes;
    size_ = mapBits;
    hashMask_ = mapBits - 1;
    // The stored count is taken as it stands; `verifyFlagCount` compares it with the bits.
    trues_ = loadBigEndian32(bytes + mapBits / 8);
    // Set last, so `mapped()` turns true only once each step has succeeded.
    mappedContent_ = file;
  } catch (const KLException& e) {
    atoms_ = nullptr;
    size_ = 0;
    if (file && file->isOpen()) file->closeReturningException();
    KLException failure(KLException::IO, "cannot open negative hash map");
    failure.setCause(e).setStrPath(scribbleController_->primaryPath()->path());
    // A full volume (no room to reserve the mapped blocks) stays recognisable as one.
    if (auto err = e.details().find("POSIXErr"); err != e.details().end()) {
      const int number = int(err->second.intValue());
      if (number == ENOSPC || number == EDQUOT) failure.setPOSIXErr(number);
    }
    throw failure;
  }
}

void NegativeChecksumMap::expectMembers(uint64_t count) {
  // Useful only while the block is still untouched. With 2^29 bits there are 16384 small pages, so
  // the advice starts at 8192 members.
  if (!memoryAtoms_ || trues_ != 0) return;
  const uint64_t pages = atomBytes() / kSmallPageBytes;
  // Random members touch about 40% of the pages once there are half as many as pages.
  if (pages == 0 || count < pages / 2) return;
  // Start is rounded up and end down, so the advice covers only whole huge pages inside the block.
  // A 64 MiB block that starts off a boundary holds 31 of them.
  uintptr_t start = (reinterpret_cast<uintptr_t>(atoms_) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(atoms_) + atomBytes()) & ~(kHugePageBytes - 1);
  // Only advice: where huge pages are not offered the map works page by page.
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void NegativeChecksumMap::clear() {
  if (!atoms_) return;
  if (memoryAtoms_) {
    // Fresh zeroed memory: pages of a large map are only touched again when bits are set.
    buildInMemory(size_);
  } else {
    // A mapped map has to be emptied in place, since its bytes are the file's.
    std::memset(atoms_, 0, atomBytes());
  }
  trues_ = 0;
}

uint64_t NegativeChecksumMap::countTrues() const {
  if (!atoms_ || size_ < 8) return 0;
  uint64_t count = 0;
  uint64_t bytes = atomBytes();
  uint64_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t word;
    // Copying the word avoids an unaligned read, and its byte order does not affect the number of
    // bits.
    std::memcpy(&word, atoms_ + i, 8);
    count += uint64_t(std::popcount(word));
  }
  // Runs only for maps of 8, 16 or 32 bits; larger ones are a multiple of 8 bytes.
  for (; i < bytes; ++i) count += uint64_t(std::popcount(unsigned(atoms_[i])));
  return count;
}

void NegativeChecksumMap::verifyFlagCount() const {
  uint64_t counted = countTrues();
  if (counted != trues_) {
    throw KLException(KLException::Data, "true count in negative hash map incorrect")
        .setDecimalDetail(long(counted), "Count")
        .setDecimalDetail(long(trues_), "Expected")
        .setFlag(".IndexBad");
  }
}

bool NegativeChecksumMap::equalToMap(const NegativeChecksumMap& other) const {
  if (size_ != other.size_ || trues_ != other.trues_) return false;
  // Released maps keep their size and count, so null pointers can get this far and must not reach
  // `memcmp`.
  if (!atoms_ || !other.atoms_) return atoms_ == other.atoms_;
  return std::memcmp(atoms_, other.atoms_, atomBytes()) == 0;
}

void NegativeChecksumMap::setScribbleController(const std::shared_ptr<ScribbleFileController>& controller) {
  // The old controller is let go first, so that its closing no longer shuts this map. The order
  // also lets the same controller be attached again.
  if (scribbleController_) scribbleController_->setDelegate(nullptr);
  scribbleController_ = controller;
  if (controller) controller->setDelegate(std::static_pointer_cast<ScribbleFileDelegate>(shared_from_this()));
}

void NegativeChecksumMap::scribbleWillClose(ScribbleFileController& controller) {
  (void)controller;
  if (!atoms_) return;
  if (mapped()) {
    shutMapped();
  } else {
    shutMemory();
  }
}

void NegativeChecksumMap::shutMapped() {
  if (!mappedContent_) return;
  WBFileContentRef file = std::move(mappedContent_);
  mappedContent_.reset();
  // The count lies inside the mapping, so it has to be stored before `unmap`, and only when the
  // mapping may be written.
  if (file->isWritable()) storeBigEndian32(atoms_ + atomBytes(), trues_);
  atoms_ = nullptr;
  file->unmap();
  file->close();
}

void NegativeChecksumMap::shutMemory() {
  // A tiny hash is released without being written.
  if (scribbleController_ && !scribbleController_->readOnly() && !tinyHash_ && atoms_) {
    try {
      storeBigEndian32(atoms_ + atomBytes(), trues_);
      const WBFileContentRef& file = scribbleController_->writableContent();
      if (file->isOpen()) file->close();
      file->createAndOpen(O_RDWR | O_TRUNC, 0664);
      size_t length = size_t(atomBytes() + hashfile::kNegativeTrailerSize);
      size_t written = file->writeAtPosition(0, atoms_, length, "unable to write negative hash map");
      if (written != length) {
        throw KLException(KLException::IO, "unable to write negative hash map").setStrPath(file->path());
      }
      file->close();
    } catch (const KLException& e) {
      // A failed save is logged and not passed on, and the memory is released either way.
      Logr::logMessageWithExceptionDetails(kLogCurious, LogLine(), "Failed to save negative hash map", &e);
    }
  }
  releaseMap();
}

// Drops the bits without storing the count. A second call finds nothing left to do, so the
// destructor may follow either shut method.
void NegativeChecksumMap::releaseMap() {
  if (mappedContent_) {
    WBFileContentRef file = std::move(mappedContent_);
    mappedContent_.reset();
    file->closeReturningException();
  }
  atoms_ = nullptr;
  memoryAtoms_.reset();
}

}  // namespace kavrell
