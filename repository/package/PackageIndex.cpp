/*
 * Maps package numbers to status words, each joining a record's file position with its class and
 * stored as 48 big-endian bits after the file header. A change goes to the writable map of the
 * file if there is one, otherwise to overlay pages in memory, which reads consult first. A commit
 * either folds the overlays into the file or saves them to an adjunct file, which the next
 * preparation lays over the file's words again. Queries and changes run on the caller's thread
 * under the recursive mutex serial_; the serial queue carries the folds started by the page
 * counter. Failures of changes are kept and raised by commit or close.
 */
#include "repository/package/PackageIndex.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/ByteOrder.h"
#include "platform/MemoryPages.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentReader.h"
#include "repository/io/EnvelopeSource.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/sets/PackageNumberEnumerator.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// Returned by a number enumerator that has run out; packageSet ends its loop on it.
constexpr uint32_t kEndOfNumbers = 0xFFFFFFFF;
// The clusters handed to a set in one call while a class mask is collected.
constexpr size_t kClusterBatch = 1024;
// Slots added beyond the current need whenever the slot array is made or grown.
constexpr size_t kSlotIncrement = 1024;

// Reads exactly `length` bytes or reports how many were there.
size_t readFully(WBFileContent& file, uint64_t position, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t got = file.readAtPosition(position + done, buffer + done, length - done);
    // A read of 0 bytes is the end of the file; the short count returned lets the caller report
    // the cut.
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Repeats partial writes until the whole buffer is written, since one call may take fewer bytes
// than asked.
void writeFully(WBFileContent& file, uint64_t position, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t wrote = file.writeAtPosition(position + done, data + done, length - done, "cannot write file");
    if (wrote == 0) {
      // A write that took nothing and said nothing: the volume is full.
      throw WBFileContent::writeFailure(ENOSPC, "cannot write file", file.path())
          .setFilePosition(position + done)
          .setLength(length - done);
    }
    done += wrote;
  }
}

}  // namespace

// ---- Creation ----

PackageIndex::PackageIndex(const std::shared_ptr<RepositoryPackage>& repository)
    : RepositoryFileController(kFileName, repository) {
  initializeGeometry();
}

PackageIndex::PackageIndex(WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository)
    : RepositoryFileController(kFileName, std::move(directory), repository) {
  initializeGeometry();
}

PackageIndex::~PackageIndex() {
  // Queued changes refer to this object: let them finish first.
  if (readWriteQueue_ && !readWriteQueue_.isCurrent()) {
    // On the queue itself this wait would wait for its own block and never end, so it is made only
    // from elsewhere.
    try {
      readWriteQueue_.sync([] {});
    } catch (...) {
      // Nothing to do in a destructor: the queue is serial, so the wait cannot fail
      // for a reason this object could act on.
    }
  }
}

void PackageIndex::initializeGeometry() {
  // An overlay page fills one memory page with 8-byte values. With 4096-byte pages that is 512
  // numbers, so number 1000 lies in slot 1 at entry 488.
  bytesPerOverlay_ = uint64_t(memoryPageSize());
  elementsPerOverlay_ = uint32_t(bytesPerOverlay_ / 8);
  readWriteQueue_ = DispatchQueue::serial(kQueueLabel);
}

void PackageIndex::setReservedNumbersProvider(ReservedNumbersProvider provider) {
  reservedNumbersProvider_ = std::move(provider);
}

// ---- Controller protocol ----

void PackageIndex::prepareWithMode(uint64_t mode) {
  // What an earlier preparation left is cleared first, because the base class call below reads the
  // header that sets indexCount_ and nextNumber_ anew.
  onQueue([this] {
    dropPages();
    statusWords_ = nullptr;
    writableStatusWords_ = nullptr;
    wordsUnavailable_ = false;
    dataPackageSet_.reset();
    reservedNumbers_.reset();
    indexCount_ = 0;
    nextNumber_ = 1;
    freshNumbers_ = 1;
    headerAssignedCount_.reset();
    headerHasCount_ = false;
    adjunctRemovals_.clear();
    adjunctRemovalsChecked_ = false;
    lostRecord_.reset();
  });
  // The old adjunct stays until the new index is promoted, which removes it (the new index
  // writes its own or none): an open that dies first leaves the old index whole.
  if ((mode & 7) == 1) adjunctScribbleController()->sanitize();
  scribbleController()->setLazy(true);
  RepositoryFileController::prepareWithMode(mode);
  if (!open()) return;
  std::shared_ptr<BigPackageSet> reserved;
  // The provider is called before the lock is taken, so it does not run with serial_ held by this
  // method. A read-only index hands out no numbers for storing and goes without the set.
  if (writable() && reservedNumbersProvider_) reserved = reservedNumbersProvider_();
  onQueue([this, &reserved] {
    reservedNumbers_ = std::move(reserved);
    preparePackageIndex();
  });
}

// The returned action lets the base class reopen the file, then maps the words afresh and loads
// the adjunct pages. Pointers into the former map must not outlive the file's replacement, so they
// are cleared before anything is read.
std::function<void()> PackageIndex::willAdvance() {
  auto reopen = RepositoryFileController::willAdvance();
  return [this, reopen] {
    if (reopen) reopen();
    // The promoted file replaces the one closed at the self-mending point; the overlay
    // pages saved to the adjunct file come back from there.
    onQueue([this] {
      statusWords_ = nullptr;
      writableStatusWords_ = nullptr;
      wordsUnavailable_ = false;
      if (indexCount_ > 0 && open()) mapStatusWords();
      computeOverflowLimit();
      // This action saved these pages itself: what they clear needs no check.
      const bool checked = adjunctRemovalsChecked_;
      adjunctRemovalsChecked_ = true;
      try {
        loadAdjunctPages();
      } catch (...) {
        // The flag is put back after a failure too; otherwise a later load would skip collecting
        // the removals that need a check.
        adjunctRemovalsChecked_ = checked;
        throw;
      }
      adjunctRemovalsChecked_ = checked;
    });
  };
}

bool PackageIndex::needsCommit() {
  if (RepositoryFileController::needsCommit()) return true;
  // Overlay pages are unsaved changes that the base class does not know of, so they ask for a
  // commit by themselves.
  uint64_t pages = 0;
  onQueue([this, &pages] { pages = overlayPageCount_; });
  return pages > 0 && writable();
}

void PackageIndex::willShutdownFinish(bool finishing) {
  // A fold queued by the overflow counter may still be using the scribble controller.
  waitForChanges();
  RepositoryFileController::willShutdownFinish(finishing);
}

void PackageIndex::commit() {
  if (writable()) {
    onQueue([this] {
      keepFailure([this] {
        const auto& scribble = scribbleController();
        // Overlays go to the adjunct when the file is not yet ready for writing and the
        // controller's cost is at least this limit. Three 4096-byte pages give 98304: a cost of
        // 100000 saves the adjunct, one of 50000 folds. Without pages the limit is 0, and
        // writeAdjunctPages just discards the former adjunct. A negative cost is raised to 0, as
        // the cast would turn it into a huge number.
        const uint64_t overlayBytes = overlayPageCount_ * bytesPerOverlay_ * 8;
        if (!scribble->writeReady() && !scribble->scribbleCopyStarted() &&
            uint64_t(std::max<int64_t>(scribble->cost(), 0)) >= overlayBytes) {
          writeAdjunctPages();
        } else if (overlayPageCount_ > 0) {
          commitOverlays();
        }
        syncStatusWords();
      });
    });
  }
  // A failure kept from a change, a queued fold or the block above stops the commit before the
  // base class completes it. Raising does not clear it, so a repeated commit raises it again.
  raiseKeptFailure();
  RepositoryFileController::commit();
}

void PackageIndex::close() {
  // Overlay changes that no commit has folded or saved are lost here. The word pointers are
  // cleared before the base class closes the file they point into.
  onQueue([this] {
    dropPages();
    statusWords_ = nullptr;
    writableStatusWords_ = nullptr;
    wordsUnavailable_ = false;
  });
  // The files are closed before a kept failure is raised, so that none stays open.
  RepositoryFileController::close();
  raiseKeptFailure();
}

bool PackageIndex::isEmpty() {
  uint32_t count = 0;
  onQueue([this, &count] { count = indexCount_; });
  return count == 0;
}

void PackageIndex::assembleHeader(ByteStreamWriter& writer) {
  RepositoryFileController::assembleHeader(writer);
  onQueue([&] {
    writer.writeUInt32(indexCount_);
    writer.writeUInt32(nextNumber_);
    // A file whose words begin right after a shorter header keeps that header: the count
    // goes only into files laid out for it (all files made by this version).
    if (positionOfContent() == 0) headerHasCount_ = true;
    // The count comes from the file's own words and leaves the overlays out, so that it can be
    // compared with those words when the file is opened next. It is 0 while the file has no words.
    if (headerHasCount_) writer.writeUInt32(assignedWordsInFile());
  });
}

void PackageIndex::disassembleHeader(ByteStreamReader& reader) {
  RepositoryFileController::disassembleHeader(reader);
  try {
    indexCount_ = reader.readUInt32();
    nextNumber_ = reader.readUInt32();
    headerAssignedCount_.reset();
    // The count is recognised by the bytes left in the header. A header with just the two numbers
    // is accepted, and then the count comparison is skipped.
    headerHasCount_ = reader.remaining() > 0;
    if (headerHasCount_) headerAssignedCount_ = reader.readUInt32();
  } catch (const KLException& e) {
    // A header that ends too early is reported as a damaged index, with the flag and path that the
    // other index errors carry.
    KLException damaged = e;
    damaged.setFlag(".IndexBad").setClass(className()).setPathObject(*scribbleController()->primaryPath());
    throw damaged;
  }
  // Number 0 is never a package: a cursor of 0 would hand it out.
  if (nextNumber_ == 0) nextNumber_ = 1;
}

// ---- Preparation (on the queue) ----

void PackageIndex::preparePackageIndex() {
  // The order of steps matters. The words must be mapped before they are counted, and the overflow
  // limit must be known before adjunct pages create overlays. Adjunct entries and reserved numbers
  // must both be in place before lowerFreshNumbers decides which numbers at the end of the table
  // are free.
  if (indexCount_ == 0) nextNumber_ = 1;
  freshNumbers_ = 1;
  if (indexCount_ > 0) {
    checkTableLength();
    mapStatusWords();
  }
  // Words lost to damage read as free numbers; before this index may hand any out, its
  // words must agree with the count written with them.
  if (writable()) checkAssignedCount();
  computeOverflowLimit();
  // An index started from empty takes nothing of the old one's adjunct.
  if ((preparationMode() & 7) != 1) loadAdjunctPages();
  if (reservedNumbers_) {
    reservedNumbers_->compact();
    if (reservedNumbers_->hasPackages()) {
      // takeFreshNumber does not look at the reserved set, so fresh numbers must begin above its
      // last member. With 40 as the last reserved number and freshNumbers_ at 1, it becomes 41.
      uint32_t last = reservedNumbers_->lastPackageNumber();
      if (last >= freshNumbers_) freshNumbers_ = last + 1;
    }
  }
  lowerFreshNumbers();
}

void PackageIndex::checkTableLength() const {
  // The table must end exactly at the end of the file. With content starting at 512 and 100 words
  // of 6 bytes, the file must be 1112 bytes long; a shorter or a longer one is refused.
  const uint64_t expected = uint64_t(positionOfContent()) + kStatusWordSize * indexCount_;
  const uint64_t actual = content()->eof();
  if (positionOfContent() < 0 || actual != expected) {
    throw indexBadException("package index length invalid")
        .setLongLongDetail(int64_t(actual), "EOF")
        .setLongLongDetail(int64_t(expected), "Expected")
        .setDecimalDetail(long(indexCount_), "IndexCount");
  }
}

uint32_t PackageIndex::assignedWordsInFile() const {
  const auto& file = content();
  // A file still being laid out, with no content position yet, has no words to count.
  if (!file || !file->isOpen() || indexCount_ == 0 || positionOfContent() <= 0) return 0;
  const uint64_t start = uint64_t(positionOfContent());
  const uint64_t length = file->eof();
  // Both the file's length and indexCount_ limit the count, so a table that has not reached its
  // full length is read only as far as it goes. The words are read from the file, so none need be
  // mapped.
  const uint64_t words = std::min<uint64_t>(length > start ? (length - start) / kStatusWordSize : 0, indexCount_);
  constexpr uint64_t kWordsPerRead = 8192;
  std::vector<uint8_t> chunk(kStatusWordSize * kWordsPerRead);
  uint32_t assigned = 0;
  for (uint64_t first = 0; first < words;) {
    const uint64_t count = std::min(kWordsPerRead, words - first);
    const size_t bytes = size_t(count * kStatusWordSize);
    if (readFully(*file, start + first * kStatusWordSize, chunk.data(), bytes) != bytes) {
      throw KLException(KLException::IO, "problem reading file")
          .setFlag(".EOF")
          .setPathObject(*file->pathObject())
          .setFilePosition(start + first * kStatusWordSize);
    }
    for (uint64_t i = 0; i < count; ++i) {
      if (loadBigEndian48(chunk.data() + kStatusWordSize * i) != 0) ++assigned;
    }
    first += count;
  }
  return assigned;
}

// Compares the mapped words with the count in the header, if it has one. Number 0 is included, as
// in assignedWordsInFile, so that both sums cover the same words. With nothing mapped the sum is
// 0, and just a header count of 0 passes.
void PackageIndex::checkAssignedCount() const {
  if (!headerAssignedCount_) return;
  uint32_t assigned = 0;
  for (uint32_t number = 0; statusWords_ && number < indexCount_; ++number) {
    if (loadBigEndian48(statusWords_ + kStatusWordSize * number) != 0) ++assigned;
  }
  if (assigned != *headerAssignedCount_) {
    throw indexBadException("package index entry count invalid")
        .setDecimalDetail(long(assigned), "Count")
        .setDecimalDetail(long(*headerAssignedCount_), "Expected");
  }
}

uint64_t PackageIndex::fileStatusForPackage(uint32_t number) const {
  // Overlays are passed over and the word is not validated. A result of 0 can mean a free number,
  // a number beyond the table or an unmapped table, so callers to whom the difference matters must
  // check for the map themselves.
  if (number >= indexCount_ || !statusWords_) return 0;
  return loadBigEndian48(statusWords_ + kStatusWordSize * number);
}

// Runs before a number is handed out and tests the entries that the adjunct cleared. If a record
// with the same number still stands at the old position, the entry was lost and the number must
// not be given away. Without the package source or the fill map's range tree, the list is kept for
// a later call. A lost record is remembered, so later requests for numbers fail as well.
void PackageIndex::checkAdjunctRemovals() {
  if (lostRecord_) throw *lostRecord_;
  if (adjunctRemovals_.empty()) return;
  auto package = repository();
  auto store = package ? package->packageStore() : nullptr;
  auto fillMap = package ? package->fillMap() : nullptr;
  auto source = store ? store->packageSource() : nullptr;
  // Without its range tree the map cannot tell free space from records.
  if (!source || !fillMap || !fillMap->rangeTree()) return;
  // The list is taken over before the loop, so its entries are examined once. If a lost record
  // ends the loop early, lostRecord_ blocks later calls in place of the entries left unexamined.
  auto removals = std::move(adjunctRemovals_);
  adjunctRemovals_.clear();
  for (const auto& [number, position] : removals) {
    // An erased record's space is free until it is used again; then it holds another.
    if (fillMap->isFreeAt(int64_t(position))) continue;
    uint32_t found = 0;
    try {
      SourceEnvelopeRef envelope = source->envelopeSource()->sourceEnvelopeAt(position);
      auto reader = envelope->contentReaderWithDecoder(nullptr);
      reader->readUInt8();  // version
      reader->readUInt8();  // type
      found = reader->readUInt32();
    } catch (const std::exception&) {
      continue;  // no whole record starts there any more
    }
    // A different number means the space was used again for another record, so clearing the entry
    // was right.
    if (found == number) {
      lostRecord_ = indexBadException("package index entry lost")
                        .setPackageNumber(number)
                        .setFilePosition(position);
      throw *lostRecord_;
    }
  }
}

void PackageIndex::mapStatusWords() {
  // The pointers are cleared first, so a failure to map leaves none pointing into a former map.
  statusWords_ = nullptr;
  writableStatusWords_ = nullptr;
  if (indexCount_ == 0) return;
  const auto& file = content();
  auto* base = static_cast<uint8_t*>(file->map());
  const uint64_t needed = uint64_t(positionOfContent()) + kStatusWordSize * indexCount_;
  if (!base || file->mappedSize() < needed) {
    throw indexBadException("package index length invalid")
        .setLongLongDetail(int64_t(file->mappedSize()), "EOF")
        .setLongLongDetail(int64_t(needed), "Expected");
  }
  statusWords_ = base + positionOfContent();
  // Without a writable file this pointer stays null, and storeStatus puts changes into overlay
  // pages instead.
  if (file->isWritable()) writableStatusWords_ = base + positionOfContent();
}

void PackageIndex::syncStatusWords() {
  // Words written through the map reach the file before the header that counts them.
  if (!writableStatusWords_) return;
  // Unmapping ends the memory behind these pointers, so they are cleared before it and set again
  // from the new map.
  statusWords_ = nullptr;
  writableStatusWords_ = nullptr;
  content()->unmapSynchronous(true);
  mapStatusWords();
}

void PackageIndex::computeOverflowLimit() {
  if (!writable()) {
    // countNewPage decrements its counter and acts at 0; a start of -1 moves away from 0, so a
    // read-only index starts no fold.
    overflowLimit_ = -1;
    return;
  }
  const int64_t cost = std::max<int64_t>(scribbleController()->cost(), 0);
  // The number of new pages allowed before a fold grows with the controller's cost. With 512
  // entries a page the divisor is 24576: a cost of 100000 gives 4 pages, and one of 50000 gives 2,
  // which is also the least.
  const int64_t quotient = cost / (int64_t(elementsPerOverlay_) * 48);
  overflowLimit_ = quotient < 3 ? 2 : quotient;
}

void PackageIndex::lowerFreshNumbers() {
  // Starts at the end of the table and steps down over numbers that are neither assigned nor
  // reserved. If a table of 1024 words has 700 as its last used number, freshNumbers_ becomes 701.
  // A value already at or beyond the table's end came from an adjunct entry or a reserved number
  // and must not be lowered.
  if (freshNumbers_ >= indexCount_) return;
  freshNumbers_ = indexCount_;
  while (freshNumbers_ > 1 && fetchStatusForPackage(freshNumbers_ - 1) == 0 && !isReserved(freshNumbers_ - 1)) {
    --freshNumbers_;
  }
}

// ---- Queries ----

uint64_t PackageIndex::positionOfPackage(uint32_t number) {
  uint64_t value = 0;
  onQueue([&] { value = fetchStatusForPackage(number); });
  // A free number has the value 0 and so yields position 0, which recordPackage accepts for no
  // record.
  return value & kPositionMask;
}

int PackageIndex::classOfPackage(uint32_t number) {
  return int(status(number).packageClass);
}

bool PackageIndex::isAssigned(uint32_t number) { return status(number).assigned; }

PackageIndexStatus PackageIndex::status(uint32_t number) {
  PackageIndexStatus result;
  onQueue([&] { result = statusFromValue(fetchStatusForPackage(number)); });
  return result;
}

uint32_t PackageIndex::highestPackageNumber() {
  uint32_t fresh = 0;
  // The result is the next fresh number, an exclusive upper bound for the numbers recorded or
  // handed out, not the highest of them.
  onQueue([&] { fresh = freshNumbers_; });
  return fresh;
}

uint32_t PackageIndex::nextPackageNumber() {
  uint32_t number = 0;
  onQueue([&] {
    checkAdjunctRemovals();
    if (onlyFreshPackageNumbers_) {
      number = takeFreshNumber();
      return;
    }
    // Looks for a gap from the cursor upward before taking a fresh number. With the cursor at 5,
    // freshNumbers_ at 10 and 5 and 6 in use, it returns 7 and leaves the cursor at 8. The cursor
    // passes used and reserved numbers as well; removePackage sets it back when a lower number
    // becomes free.
    while (nextNumber_ < freshNumbers_) {
      const uint32_t candidate = nextNumber_++;
      if (!isReserved(candidate) && fetchStatusForPackage(candidate) == 0) {
        number = candidate;
        return;
      }
    }
    number = takeFreshNumber();
    // No gap was left below the fresh numbers, so the cursor moves up to them and the next call
    // does not scan again.
    nextNumber_ = freshNumbers_;
  });
  return number;
}

uint32_t PackageIndex::nextFreshPackageNumber() {
  uint32_t number = 0;
  onQueue([&] {
    checkAdjunctRemovals();
    number = takeFreshNumber();
  });
  return number;
}

uint32_t PackageIndex::takeFreshNumber() {
  // The highest number itself may still be handed out. The test comes before the increment, so a
  // refused call leaves freshNumbers_ unchanged.
  if (freshNumbers_ > kHighestPackageNumber) {
    throw KLException(KLException::Data, "no package numbers left")
        .setClass(className())
        .setPathObject(*scribbleController()->primaryPath())
        .setPackageNumber(freshNumbers_);
  }
  return freshNumbers_++;
}

uint64_t PackageIndex::countPackages() {
  uint64_t count = 0;
  onQueue([&] {
    for (uint32_t number = 1; number < freshNumbers_; ++number) {
      if (fetchStatusForPackage(number) != 0) ++count;
    }
  });
  return count;
}

std::shared_ptr<BigPackageSet> PackageIndex::packageSetForClasses(uint32_t classMask) {
  auto set = BigPackageSet::make();
  onQueue([&] {
    addPackagesForClasses(classMask, *set);
    // The loop over the table ends below freshNumbers_, but the numbers from there to the highest
    // are unassigned too and are added as one range. The test keeps the length from going below 1
    // when the fresh numbers are used up.
    if ((classMask & kUnassignedMask) && freshNumbers_ <= kHighestPackageNumber) {
      set->addPackageRange(PackageRange{freshNumbers_, kHighestPackageNumber + 1 - freshNumbers_});
    }
  });
  return set;
}

void PackageIndex::addPackagesForClasses(uint32_t classMask, BigPackageSet& set) const {
  std::vector<uint64_t> clusters;
  clusters.reserve(kClusterBatch);
  uint32_t batchStart = 0;
  // The 64-bit bounds keep clusterBase + 64 from wrapping around near the top of the 32-bit
  // numbers.
  const uint64_t end = freshNumbers_;
  for (uint64_t clusterBase = 0; clusterBase < end; clusterBase += 64) {
    uint64_t bits = 0;
    const uint64_t last = std::min<uint64_t>(clusterBase + 64, end);
    // Bit i of a cluster stands for number clusterBase + i, so number 130 sets bit 2 of the
    // cluster starting at 128. Number 0 is left out, as it is never a package.
    for (uint64_t number = std::max<uint64_t>(clusterBase, 1); number < last; ++number) {
      const uint32_t packageClass = statusFromValue(fetchStatusForPackage(uint32_t(number))).packageClass;
      if (classMask & (1u << packageClass)) bits |= uint64_t(1) << (number - clusterBase);
    }
    // Clusters without a match are passed on as well, because a cluster's place in the batch
    // determines its numbers.
    clusters.push_back(bits);
    if (clusters.size() == kClusterBatch) {
      set.addClusters(clusters.size(), clusters.data(), batchStart);
      // A full batch covers 65536 numbers, 64 for each of its 1024 clusters.
      batchStart += uint32_t(64 * kClusterBatch);
      clusters.clear();
    }
  }
  if (!clusters.empty()) set.addClusters(clusters.size(), clusters.data(), batchStart);
}

std::shared_ptr<BigPackageSet> PackageIndex::dataPackageSet() {
  std::shared_ptr<BigPackageSet> result;
  onQueue([&] {
    // The set is built on first use and shared until a change to data packages drops it. Dropping
    // releases just this object's reference, so a caller keeps the set it was given, without later
    // changes. The result is null if the index is not open and no set was built.
    if (!dataPackageSet_ && open()) {
      auto set = BigPackageSet::make();
      addPackagesForClasses(1u << kClassData, *set);
      set->compact();
      dataPackageSet_ = std::move(set);
    }
    result = dataPackageSet_;
  });
  return result;
}

bool PackageIndex::packageSet(const PackageNumberSet& set, uint32_t packageClass) {
  bool agree = true;
  onQueue([&] {
    auto numbers = set.packageEnumerator();
    for (uint32_t number = numbers->nextPackage(); number != kEndOfNumbers; number = numbers->nextPackage()) {
      const uint64_t value = fetchStatusForPackage(number);
      // A number without an entry is no disagreement, so a set of free numbers agrees with every
      // class.
      if (value != 0 && (value & kClassMask) != packageClass) {
        agree = false;
        numbers->detachIndex();
        return;
      }
    }
  });
  return agree;
}

std::unique_ptr<PackageIndexEnumerator> PackageIndex::indexEnumerator() {
  // The enumerator receives a shared pointer to the index, so the index must itself be owned by a
  // shared pointer when this is called.
  return std::make_unique<PackageIndexEnumerator>(std::static_pointer_cast<PackageIndex>(shared_from_this()));
}

// ---- Changes ----

void PackageIndex::recordPackage(uint32_t number, uint64_t position, uint32_t packageClass) {
  checkNumber(number, "recordPackage");
  // Wrong arguments are raised to the caller at once, while a failure inside the block below is
  // kept until commit or close. The position must fit its mask, because the class is combined with
  // it in one word.
  if (position == 0 || (position & ~kPositionMask) != 0 || packageClass > kClassDirectory) {
    throw KLException(KLException::Bug, "invalid package index entry")
        .setMessage("recordPackage", className())
        .setPackageNumber(number)
        .setFilePosition(position)
        .setDecimalDetail(long(packageClass), "Class");
  }
  onQueueLater([this, number, position, packageClass] {
    // freshNumbers_ must stay above every recorded number. Recording 50 while it is 20 makes it
    // 51, and the unused numbers from 20 to 49 are left to the gap search.
    if (number >= freshNumbers_) freshNumbers_ = number + 1;
    // A number that changes class away from data leaves the cached set as well.
    if (packageClass == kClassData || (dataPackageSet_ && dataPackageSet_->containsPackage(number))) {
      dataPackageSet_.reset();
    }
    storeStatus(position | packageClass, number);
  });
}

void PackageIndex::relocatePackage(uint32_t number, uint64_t position) {
  checkNumber(number, "relocatePackage");
  if (position == 0 || (position & ~kPositionMask) != 0) {
    throw KLException(KLException::Bug, "invalid package index entry")
        .setMessage("relocatePackage", className())
        .setPackageNumber(number)
        .setFilePosition(position);
  }
  onQueueLater([this, number, position] {
    const uint64_t current = fetchStatusForPackage(number);
    if (current == 0) {
      // Moving a record the index does not hold would invent one of class 0.
      throw KLException(KLException::Bug, "cannot relocate unassigned package")
          .setMessage("relocatePackage", className())
          .setPackageNumber(number)
          .setFilePosition(position);
    }
    // The class is carried over from the current word. The read and the store happen under one
    // lock, so no other change can come between them. The set of data packages stays valid, since
    // it holds numbers and not positions.
    storeStatus(position | (current & kClassMask), number);
  });
}

void PackageIndex::removePackage(uint32_t number) {
  checkNumber(number, "removePackage");
  onQueueLater([this, number] {
    storeStatus(0, number);
    // The gap search starts at the cursor, so a freed number below it would not be found. Removing
    // 12 while the cursor is at 30 sets it to 12.
    if (number < nextNumber_) nextNumber_ = number;
    // The cached set is dropped whatever class the number had, since the old class is not looked
    // up here.
    dataPackageSet_.reset();
  });
}

bool PackageIndex::onlyFreshPackageNumbers() {
  bool on = false;
  onQueue([&] { on = onlyFreshPackageNumbers_; });
  return on;
}

void PackageIndex::setOnlyFreshPackageNumbers(bool on) {
  onQueue([&] { onlyFreshPackageNumbers_ = on; });
}

void PackageIndex::checkNumber(uint32_t number, const char* method) const {
  if (number == 0 || number > kHighestPackageNumber) {
    throw KLException(KLException::Bug, "invalid package number")
        .setMessage(method, className())
        .setPackageNumber(number);
  }
}

// ---- Inspection ----

uint32_t PackageIndex::indexCount() {
  uint32_t count = 0;
  onQueue([&] { count = indexCount_; });
  return count;
}

uint32_t PackageIndex::nextNumber() {
  uint32_t number = 0;
  onQueue([&] { number = nextNumber_; });
  return number;
}

uint64_t PackageIndex::overlayPageCount() {
  uint64_t pages = 0;
  onQueue([&] { pages = overlayPageCount_; });
  return pages;
}

std::optional<KLException> PackageIndex::backgroundException() {
  std::optional<KLException> kept;
  // Gives out a copy of the kept failure; it is neither raised nor cleared.
  onQueue([&] { kept = backgroundException_; });
  return kept;
}

void PackageIndex::waitForChanges() {
  // Changes are applied when made; only a queued fold may still be pending.
  if (!readWriteQueue_.isCurrent()) readWriteQueue_.sync([] {});
}

// ---- Primitives (on the queue) ----

PackageIndexStatus PackageIndex::statusFromValue(uint64_t value) const {
  PackageIndexStatus status;
  status.position = value & kPositionMask;
  // The position alone decides whether a number is assigned. A free one gets kClassUnassigned,
  // which lets a class mask select free numbers like any other class.
  status.assigned = status.position != 0;
  status.packageClass = status.assigned ? uint32_t(value & kClassMask) : kClassUnassigned;
  return status;
}

bool PackageIndex::isValidStatusValue(uint64_t value) {
  if (value == 0) return true;
  // Any value but 0 needs a position, no bits outside the two masks, and bit 2 clear. A value of 4
  // is therefore refused, and so is a class without a position.
  return (value & 4) == 0 && (value & ~(kPositionMask | kClassMask)) == 0 && (value & kPositionMask) != 0;
}

uint64_t PackageIndex::fetchStatusForPackage(uint32_t number) const {
  // An overlay value takes precedence over the file, even when it is 0: that is a removal, and it
  // hides a word the file still holds. Only the marker kNotOverlaid lets the read go on to the
  // file.
  if (overlayPageCount_ > 0) {
    const size_t slot = number / elementsPerOverlay_;
    if (slot < overlaySlots_.size() && overlaySlots_[slot]) {
      const uint64_t value = overlaySlots_[slot][number % elementsPerOverlay_];
      if (value != kNotOverlaid) return value;
    }
  }
  if (number >= indexCount_) return 0;
  // After a failed fold the table may be unreadable. Returning 0 would make used numbers look
  // free, so the kept failure is raised instead.
  if (wordsUnavailable_ && backgroundException_) throw *backgroundException_;
  if (!statusWords_) return 0;
  const uint64_t value = loadBigEndian48(statusWords_ + kStatusWordSize * number);
  if (!isValidStatusValue(value)) {
    throw indexBadException("package index entry invalid")
        .setPackageNumber(number)
        .setFilePosition(uint64_t(positionOfContent()) + kStatusWordSize * number)
        .setLongLongHexDetail(value, "Status");
  }
  return value;
}

void PackageIndex::storeStatus(uint64_t value, uint32_t number) {
  // An existing page is used before the map, because reads look there first and an older overlay
  // value would hide a word written to the file. A new page is made when the number lies beyond
  // the table or the file cannot be written.
  if (uint64_t* page = pageForPackage(number)) {
    page[number % elementsPerOverlay_] = value;
    return;
  }
  if (number < indexCount_ && writableStatusWords_ && content() && content()->isWritable()) {
    storeBigEndian48(writableStatusWords_ + kStatusWordSize * number, value);
    return;
  }
  createPageForPackage(number)[number % elementsPerOverlay_] = value;
  countNewPage();
}

uint64_t* PackageIndex::pageForPackage(uint32_t number) {
  const size_t slot = number / elementsPerOverlay_;
  return slot < overlaySlots_.size() ? overlaySlots_[slot].get() : nullptr;
}

uint64_t* PackageIndex::createPageForPackage(uint32_t number) {
  if (overlaySlots_.empty()) {
    // The array covers the table's pages and 1024 more. The first page also starts the fold
    // counter from the computed limit; once a fold has emptied the array, the next start uses 1024
    // unless computeOverflowLimit has run again.
    overlaySlots_.resize(indexCount_ / elementsPerOverlay_ + kSlotIncrement);
    overflowCounter_ = overflowLimit_;
    overflowLimit_ = int64_t(kSlotIncrement);
  }
  const size_t slot = number / elementsPerOverlay_;
  if (slot >= overlaySlots_.size()) {
    // The growth always reaches the wanted slot: with 1024 slots and slot 3000, the new size is
    // 1024 + 2048 + 1024 = 4096.
    overlaySlots_.resize(overlaySlots_.size() + (slot / kSlotIncrement) * kSlotIncrement + kSlotIncrement);
  }
  OverlayPage page(new uint64_t[elementsPerOverlay_]);
  // Zero would mean that the number was removed, so untouched entries need a marker of their own.
  std::fill(page.get(), page.get() + elementsPerOverlay_, kNotOverlaid);
  uint64_t* words = page.get();
  overlaySlots_[slot] = std::move(page);
  ++overlayPageCount_;
  return words;
}

void PackageIndex::countNewPage() {
  // With a limit of 2, the second new page brings the counter to 0 and asks for a fold. Changes to
  // pages that already exist are not counted.
  if (--overflowCounter_ != 0) return;
  overflowCounter_ = int64_t(kSlotIncrement);
  if (!writable()) return;
  const auto& scribble = scribbleController();
  if (scribble->writeReady()) {
    // The fold has to wait for serial_, which the thread making this change still holds. The block
    // refers to this object, so the destructor and willShutdownFinish wait for the queue before
    // they go on.
    readWriteQueue_.async([this] {
      std::lock_guard<std::recursive_mutex> lock(serial_);
      commitOverlays();
    });
  } else {
    scribble->startScribbleCopy();
    overflowCounter_ = 1;  // the next new page tries again
  }
}

void PackageIndex::commitOverlays() {
  if (overlayPageCount_ == 0) return;
  // A queued fold has no caller to catch an exception, so failures are kept for commit or close to
  // raise. The overlay pages are still there afterwards, as the fold drops them in its last step.
  try {
    foldOverlaysIntoFile();
  } catch (const KLException& e) {
    backgroundException_ = e;
    remapAfterFailure();
  } catch (const std::exception& e) {
    backgroundException_ = KLException(KLException::Bug, e.what()).setClass(className());
    remapAfterFailure();
  }
}

void PackageIndex::foldOverlaysIntoFile() {
  size_t highest = 0;
  for (size_t slot = 0; slot < overlaySlots_.size(); ++slot) {
    if (overlaySlots_[slot]) highest = slot;
  }
  // The table must reach the end of the highest page in use: with 512 entries a page and slot 2 as
  // the highest, it needs 1536 words. The cap keeps the result within the 32-bit indexCount_.
  const uint64_t required =
      std::min<uint64_t>(uint64_t(elementsPerOverlay_) * (highest + 1), std::numeric_limits<uint32_t>::max());

  // The word pointers are given up before the update begins, since the content is fetched again
  // after it and may be another file.
  statusWords_ = nullptr;
  writableStatusWords_ = nullptr;
  beginUpdating();
  const auto& file = content();
  // A file written from scratch holds fewer words than the one it replaces.
  const uint64_t length = file->eof();
  const uint64_t start = uint64_t(positionOfContent());
  const uint64_t wordsInFile = length > start ? (length - start) / kStatusWordSize : 0;
  if (wordsInFile < indexCount_) indexCount_ = uint32_t(wordsInFile);
  if (indexCount_ < required) {
    // The old map does not cover the longer table. It is released before the file grows, and
    // mapStatusWords then maps the file at its new length.
    file->unmap();
    file->setEof(start + kStatusWordSize * required);
    indexCount_ = uint32_t(required);
  }
  mapStatusWords();
  if (!writableStatusWords_) {
    throw KLException(KLException::Bug, "package index not writable").setClass(className());
  }
  for (size_t slot = 0; slot < overlaySlots_.size(); ++slot) {
    const uint64_t* page = overlaySlots_[slot].get();
    if (!page) continue;
    const uint64_t first = uint64_t(slot) * elementsPerOverlay_;
    for (uint32_t i = 0; i < elementsPerOverlay_; ++i) {
      // Entries holding the marker were not changed, so the file keeps its own words for them.
      if (page[i] != kNotOverlaid) storeBigEndian48(writableStatusWords_ + kStatusWordSize * (first + i), page[i]);
    }
  }
  // The pages go only after their values have been stored, so a failure in an earlier step loses
  // no change.
  dropPages();
}

void PackageIndex::remapAfterFailure() {
  // The overlays stay; the file's words are read again from whatever content is open,
  // and refused (with the kept failure) when none can be read.
  wordsUnavailable_ = false;
  try {
    if (content() && content()->isOpen()) {
      checkTableLength();
      mapStatusWords();
      return;
    }
  } catch (const std::exception&) {
    // Reported below through the kept failure.
  }
  statusWords_ = nullptr;
  writableStatusWords_ = nullptr;
  // An empty table has no words to miss. With any other, fetchStatusForPackage raises the kept
  // failure for numbers that no overlay answers.
  wordsUnavailable_ = indexCount_ > 0;
}

void PackageIndex::dropPages() {
  // The slot array is released along with its pages; createPageForPackage takes an empty array as
  // the sign to start the fold counter again.
  overlaySlots_.clear();
  overlaySlots_.shrink_to_fit();
  overlayPageCount_ = 0;
}

bool PackageIndex::isReserved(uint32_t number) const {
  return reservedNumbers_ && reservedNumbers_->containsPackage(number);
}

// ---- Adjunct file ----

ScribbleFileControllerRef PackageIndex::adjunctScribbleController() {
  return scribbleController()->adjunctController([](ScribbleFileController& adjunct) {
    adjunct.setNoCopy(true);
    adjunct.setReflectScribble(true);
  });
}

void PackageIndex::loadAdjunctPages() {
  readAdjunctPagesInBatches([this](uint32_t first, uint32_t count, const uint64_t* values, const WBPath& path) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t value = values[i];
      // Pages are saved whole, so entries that were not changed come back as the marker and are
      // skipped.
      if (value == kNotOverlaid) continue;
      const uint32_t number = first + i;
      if (!isValidStatusValue(value) || (value != 0 && (number == 0 || number > kHighestPackageNumber))) {
        throw adjunctBadException("package index entry invalid", path)
            .setPackageNumber(number)
            .setLongLongHexDetail(value, "Status");
      }
      if (value == 0) {
        // A writer clears only numbers the file holds; a cleared word elsewhere is damage,
        // and a cleared number the file holds is checked before any number is handed out.
        const uint64_t inFile = fileStatusForPackage(number);
        if (inFile == 0) {
          throw adjunctBadException("package index entry invalid", path)
              .setPackageNumber(number)
              .setLongLongHexDetail(value, "Status");
        }
        if (!adjunctRemovalsChecked_) adjunctRemovals_.emplace_back(number, inFile & kPositionMask);
      }
      storeStatus(value, number);
      // These two lines bring freshNumbers_ and the cursor to where recordPackage and
      // removePackage would have moved them.
      if (value != 0 && number >= freshNumbers_) freshNumbers_ = number + 1;
      if (value == 0 && number > 0 && number < nextNumber_) nextNumber_ = number;
    }
  });
  raiseKeptFailure();
}

void PackageIndex::readAdjunctPagesInBatches(const PageBlock& block) {
  WBPathRef path = adjunctScribbleController()->primaryPath();
  // No adjunct file simply means that no overlays were saved.
  if (!path->exists()) return;
  WBFileContentRef file = WBFileContent::contentOfPathObject(path);
  file->openForReading();
  const uint64_t length = file->eof();
  uint8_t head[8];
  if (length < 4 || readFully(*file, 0, head, 4) != 4) {
    throw adjunctBadException("adjunct file length invalid", *path).setLongLongDetail(int64_t(length), "EOF");
  }
  // The file holds a 32-bit version and then pages, each made of a 32-bit first number, a 32-bit
  // count and that many 64-bit values, all big-endian.
  const uint32_t version = loadBigEndian32(head);
  if (version != 1 && version != kAdjunctVersion) {
    throw adjunctBadException("version of file invalid or too recent to read", *path)
        .setExplanation("readfuture")
        .setDecimalDetail(long(version), "Version")
        .setDecimalDetail(long(kAdjunctVersion), "Expected");
  }
  std::vector<uint8_t> raw;
  std::vector<uint64_t> values;
  uint64_t position = 4;
  while (position < length) {
    if (length - position < 8 || readFully(*file, position, head, 8) != 8) {
      throw adjunctBadException("adjunct file length invalid", *path).setFilePosition(position);
    }
    const uint32_t first = loadBigEndian32(head);
    const uint32_t count = loadBigEndian32(head + 4);
    position += 8;
    // A page may end at the last 32-bit number but not beyond it: a first number of 0xFFFFFFFF is
    // accepted with a count of 1 and refused with 2. The sum is taken in 64 bits so that it cannot
    // wrap.
    if (count == 0 || uint64_t(first) + count > (uint64_t(1) << 32)) {
      throw adjunctBadException("adjunct page invalid", *path)
          .setFilePosition(position - 8)
          .setDecimalDetail(long(first), "First")
          .setDecimalDetail(long(count), "Count");
    }
    const uint64_t bytes = uint64_t(count) * 8;
    // The count is compared with the bytes left before the buffer is resized; a damaged count
    // could otherwise ask for up to 32 GiB.
    if (length - position < bytes) {
      throw adjunctBadException("adjunct file length invalid", *path)
          .setFilePosition(position)
          .setLongLongDetail(int64_t(length), "EOF");
    }
    raw.resize(bytes);
    if (readFully(*file, position, raw.data(), bytes) != bytes) {
      throw adjunctBadException("adjunct file length invalid", *path).setFilePosition(position);
    }
    values.resize(count);
    for (uint32_t i = 0; i < count; ++i) values[i] = loadBigEndian64(raw.data() + 8 * size_t(i));
    position += bytes;
    // Pages are handed over as they are read, so the ones before a damaged page have already been
    // applied when the error is raised.
    block(first, count, values.data(), *path);
  }
  file->close();
}

void PackageIndex::writeAdjunctPages() {
  auto adjunct = adjunctScribbleController();
  // With no overlays left, an adjunct from an earlier commit must go, or the next preparation
  // would apply its old values.
  if (overlayPageCount_ == 0) {
    adjunct->sanitize();
    return;
  }
  std::vector<uint8_t> bytes(4);
  storeBigEndian32(bytes.data(), kAdjunctVersion);
  for (size_t slot = 0; slot < overlaySlots_.size(); ++slot) {
    const uint64_t* page = overlaySlots_[slot].get();
    if (!page) continue;
    const size_t at = bytes.size();
    // A page of 512 entries takes 4104 bytes, 8 for its head and 4096 for the values; the one in
    // slot 2 begins with number 1024.
    bytes.resize(at + 8 + 8 * size_t(elementsPerOverlay_));
    storeBigEndian32(bytes.data() + at, uint32_t(uint64_t(slot) * elementsPerOverlay_));
    storeBigEndian32(bytes.data() + at + 4, elementsPerOverlay_);
    const uint32_t first = uint32_t(uint64_t(slot) * elementsPerOverlay_);
    // If the table has words but they are not mapped, fileStatusForPackage returns 0 without
    // having looked, so removals are then written as they stand.
    const bool fileWordsKnown = indexCount_ == 0 || statusWords_;
    for (uint32_t i = 0; i < elementsPerOverlay_; ++i) {
      // Clearing a number the file does not hold changes nothing; it is left out, so that
      // every cleared number read back names a record of the file.
      const bool clearsNothing = page[i] == 0 && fileWordsKnown && fileStatusForPackage(first + i) == 0;
      const uint64_t value = clearsNothing ? kNotOverlaid : page[i];
      storeBigEndian64(bytes.data() + at + 8 + 8 * size_t(i), value);
    }
  }
  try {
    const WBFileContentRef& file = adjunct->writableContent();
    if (!file->isOpen()) file->createAndOpen(O_RDWR, 0664);
    writeFully(*file, 0, bytes.data(), bytes.size());
    // Cuts off what a longer former adjunct left behind the new pages, which would otherwise be
    // read as further pages.
    file->setEof(bytes.size());
    file->flush();
  } catch (...) {
    // A partly written adjunct must never be promoted in place of a whole one.
    adjunct->sanitize();
    throw;
  }
}

// ---- Queue helpers ----

void PackageIndex::onQueue(const DispatchBlock& block) const {
  // The block runs at once on the calling thread. The mutex is recursive because blocks call
  // methods that lock again, as loadAdjunctPages does through raiseKeptFailure.
  std::lock_guard<std::recursive_mutex> lock(serial_);
  block();
}

void PackageIndex::onQueueLater(DispatchBlock block) {
  // The change is applied before this returns, so a following query sees it; what is put off is
  // the report of a failure.
  std::lock_guard<std::recursive_mutex> lock(serial_);
  keepFailure(block);
}

void PackageIndex::keepFailure(const DispatchBlock& block) {
  try {
    block();
  } catch (const KLException& e) {
    // A later failure replaces the one kept before. An exception of neither caught type passes
    // through to the caller.
    backgroundException_ = e;
  } catch (const std::exception& e) {
    backgroundException_ = KLException(KLException::Bug, e.what()).setClass(className());
  }
}

void PackageIndex::raiseKeptFailure() const {
  std::optional<KLException> kept;
  // The failure is copied under the lock and thrown once this call has released it.
  onQueue([&] { kept = backgroundException_; });
  if (kept) throw *kept;
}

KLException PackageIndex::indexBadException(const std::string& reason) const {
  KLException e(KLException::Data, reason);
  e.setClass(className()).setFlag(".IndexBad");
  e.setFile(scribbleController()->primaryPath()->name());
  // The error may arise before any content is open; the controller's primary path then stands in
  // for the file's.
  if (content()) {
    e.setPathObject(*content()->pathObject());
  } else {
    e.setPathObject(*scribbleController()->primaryPath());
  }
  return e;
}

KLException PackageIndex::adjunctBadException(const std::string& reason, const WBPath& path) const {
  KLException e(KLException::Data, reason);
  e.setClass(className()).setFlag(".IndexBad").setFile(path.name()).setPathObject(path);
  return e;
}

}  // namespace kavrell
