/*
 * Keeps package names in two maps, primaries that hold a string and duplicates that point at a
 * primary, and stores both in one file. A change is gathered under changesLock_, handed in batches
 * to the serial queue rwQueue_ and made there; a lookup hands over first and runs on that queue
 * too. After an open, a background job fills the maps envelope by envelope, and readState_ tells
 * waiters when it has ended. A commit folds the names in willCommit, waits for that read, refuses
 * an incomplete index and then rewrites the content. PackageDisplayNames is a second index that
 * falls back to the first.
 */
#include "repository/package/PackageNames.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/DispatchElastic.h"
#include "foundation/Logr.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"

namespace kavrell {

namespace {

// Works on its own copy and keeps the length: "a/b" becomes "a:b".
std::string legacyName(std::string name) {
  std::replace(name.begin(), name.end(), '/', ':');
  return name;
}

using NameObject = std::shared_ptr<const std::string>;

// The cast is unchecked and relies on storedName having made the object. Null stays null, which
// callers take as no name.
NameObject nameObject(const SortedIndexObjects::Object& object) {
  return std::static_pointer_cast<const std::string>(object);
}

// Names are never changed once stored; the index holds them as untyped objects.
SortedIndexObjects::Object storedName(const NameObject& name) { return std::const_pointer_cast<std::string>(name); }
// Makes a new string, while the overload above shares the existing one, so a resolved duplicate
// costs a pointer and no second copy.
SortedIndexObjects::Object storedName(std::string name) { return std::make_shared<std::string>(std::move(name)); }

// Writes records into envelopes of one kind, rolling over to a new envelope once the
// content has reached the rollover length.
class NameEnvelopeWriter {
 public:
  // The position is the caller's variable, so two writers used one after the other lay their
  // envelopes end to end. Destruction flushes nothing: without a last finishEnvelope the open
  // envelope would be lost.
  NameEnvelopeWriter(FileSink& sink, std::shared_ptr<ByteStreamCoder> coder, uint64_t& position, uint16_t kind,
                     bool encodedSegment)
      : sink_(sink), coder_(std::move(coder)), position_(position), kind_(kind), encodedSegment_(encodedSegment) {}

  // The length is tested before a record is written, so an envelope may pass 90108 by its last
  // record; the content size of 98304 leaves 8196 bytes for that. The reference is good until the
  // next call, which may close the envelope.
  ByteStreamWriter& writerForRecord() {
    if (writer_ && writer_->length() >= PackageNames::kEnvelopeRollover) finishEnvelope();
    if (!writer_) beginEnvelope();
    return *writer_;
  }

  void finishEnvelope() {
    // Nothing is open when no record was asked for, so an empty map leaves no envelope in the
    // file.
    if (!writer_) return;
    writer_->close();
    sink_.writeEnvelope(*envelope_, position_);
    // Moves by the physical length, the same step readNames takes to find the next envelope.
    position_ += envelope_->physicalLength();
    writer_.reset();
    envelope_.reset();
  }

 private:
  void beginEnvelope() {
    uint64_t bias = coder_ ? coder_->encodingBias() : 0;
    envelope_ = sink_.sinkEnvelopeOfSize(bias + PackageNames::kEnvelopeContentSize);
    writer_ = envelope_->contentWriterWithEncoder(coder_);
    // The kind goes ahead of the encoded segment, since a reader must know it before it can tell
    // whether to begin one.
    writer_->writeUInt16(kind_);
    if (encodedSegment_) writer_->beginEncodedSegment();
  }

  FileSink& sink_;
  std::shared_ptr<ByteStreamCoder> coder_;
  uint64_t& position_;
  uint16_t kind_;
  bool encodedSegment_;
  SinkEnvelopeRef envelope_;
  std::shared_ptr<ContentWriter> writer_;
};

}  // namespace

PackageNames::PackageNames(const std::shared_ptr<RepositoryPackage>& repository)
    : PackageNames(kFileName, repository->packageDirectoryPath(), repository) {}

PackageNames::PackageNames(const std::string& name, WBPathRef directory,
                           const std::weak_ptr<RepositoryPackage>& repository)
    : RepositoryFileController(name, std::move(directory), repository),
      rwQueue_(DispatchQueue::serial("names.rw")) {
  // The whole content is rewritten at commit.
  scribbleController()->setNoCopy(true);
  preparePackageNames();
}

// The background read and the sorting jobs hold the object, so none runs past this.
PackageNames::~PackageNames() = default;

// Puts fresh maps in place instead of emptying the old ones. Apart from the constructor, where
// nobody else has the object yet, it must run on the names queue.
void PackageNames::preparePackageNames() {
  primaries_ = std::make_shared<SortedIndexObjects>();
  duplicates_ = std::make_shared<DuplicatePackagesIndex>();
  removedPackages_.reset();
  newHashBuckets_.reset();
}

// A coder set by hand wins over the archive's. The answer may be null, and the envelopes are then
// made with no bias and no encoded segment.
std::shared_ptr<ByteStreamCoder> PackageNames::byteStreamCoder() const {
  if (coder_) return coder_;
  if (auto package = repository()) return package->byteStreamCoder();
  return nullptr;
}

// ---- Controller hooks ----

void PackageNames::prepareWithMode(uint64_t mode) {
  RepositoryFileController::prepareWithMode(mode);
  // Changes still gathered from before go to the old maps, which are then dropped; handed over
  // later they would turn up in the new ones.
  handOverChanges();
  rwQueue_.sync([this] {
    preparePackageNames();
    // Bucket marks exist just for a writable index; otherwise markBucket and the tests for full
    // buckets do nothing.
    if (writable()) newHashBuckets_.emplace();
  });
  readIncomplete_ = false;
  readFailure_.reset();
  // Bit 1 of the mode means there is nothing to read, as for a new index. preResolveDups_ must be
  // set before the read starts, because the background job looks at it.
  if ((mode & 1) == 0 && open()) {
    preResolveDups_ = (mode & 8) != 0;
    startReadingNames();
  }
}

void PackageNames::beginUpdating() {
  waitUntilNamesRead();
  RepositoryFileController::beginUpdating();
}

bool PackageNames::needsCommit() {
  // The dirty flag is set by the queued changes themselves, so without the drain a change just
  // made could be missed and never committed.
  drainQueue();
  return RepositoryFileController::needsCommit();
}

void PackageNames::willCommit() {
  foldNames();
  RepositoryFileController::willCommit();
}

void PackageNames::commit() {
  // Comes first because it throws on an incomplete index, and the versions and the base commit are
  // then left alone. It also sets the writeCount_ that assembleHeader stores.
  writeNames();
  setFormatVersion(kControllerVersion);
  requireReadVersion(kRequiredReadVersion);
  RepositoryFileController::commit();
}

void PackageNames::willShutdownFinish(bool finishing) {
  RepositoryFileController::willShutdownFinish(finishing);
  // With changes to commit the read must run to its end, since a stopped read marks the index
  // incomplete and writeNames would refuse it. In the other cases its result is no longer needed.
  if (!finishing || !needsCommit()) stopReadingNames();
}

void PackageNames::didShutdown() {
  RepositoryFileController::didShutdown();
  removeAllPackages();
  // Work queued on the names queue refers to this object: none may outlive the action.
  drainQueue();
}

void PackageNames::disassembleHeader(ByteStreamReader& reader) {
  RepositoryFileController::disassembleHeader(reader);
  // The count follows the base class's fields, in the same place where assembleHeader puts it.
  writeCount_ = reader.readUInt32();
}

void PackageNames::assembleHeader(ByteStreamWriter& writer) {
  RepositoryFileController::assembleHeader(writer);
  writer.writeUInt32(writeCount_);
}

// ---- Names ----

uint32_t PackageNames::bucketOfName(const std::string& name) {
  // Keeps the low nine bits, giving 0 to 511: a hash of 0x1234 falls in bucket 0x34, which is 52.
  // Equal names share a bucket, so duplicates can be sought within one bucket at a time.
  return uint32_t(std::hash<std::string>{}(name)) & kBucketMask;
}

std::shared_ptr<const std::string> PackageNames::primaryName(uint32_t package) const {
  return nameObject(primaries_->objectForIndex(package));
}

std::optional<std::string> PackageNames::nameOfPackage(uint32_t package) {
  // Asks primaryNamesOf and not the virtual namesOfPackages, which in PackageDisplayNames would
  // mix in file names; callers of this version get the index's own names.
  return primaryNamesOf({package}).front();
}

std::vector<std::optional<std::string>> PackageNames::namesOfPackages(const std::vector<uint32_t>& packages) {
  return primaryNamesOf(packages);
}

std::vector<std::optional<std::string>> PackageNames::primaryNamesOf(const std::vector<uint32_t>& packages) {
  std::vector<std::optional<std::string>> answers(packages.size());
  handOverChanges();
  rwQueue_.sync([&] {
    for (size_t i = 0; i < packages.size(); ++i) {
      auto name = primaryName(packages[i]);
      // A package without a string of its own may be a duplicate. An original of 0 means there is
      // none, and the answer then stays empty.
      if (!name) {
        uint32_t original = duplicates_->originalOfPackage(packages[i]);
        if (original != 0) name = primaryName(original);
      }
      if (name) answers[i] = *name;
    }
  });
  return answers;
}

void PackageNames::markBucket(const std::string& name) {
  if (newHashBuckets_) newHashBuckets_->set(bucketOfName(name));
}

void PackageNames::addPackage(uint32_t package, const std::string& name) { gatherChange({package, name}); }

void PackageNames::gatherChange(NameChange change) {
  std::lock_guard<std::mutex> lock(changesLock_);
  gatheredChanges_.push_back(std::move(change));
  // The lock is held through the hand-over, so a batch filled by another thread can't reach the
  // queue ahead of this one.
  if (gatheredChanges_.size() >= kChangeBatch) handOverChangesLocked();
}

void PackageNames::handOverChanges() {
  std::lock_guard<std::mutex> lock(changesLock_);
  if (!gatheredChanges_.empty()) handOverChangesLocked();
}

void PackageNames::handOverChangesLocked() {
  std::vector<NameChange> changes;
  changes.reserve(kChangeBatch);
  // The swap leaves the reserved vector behind for gathering, so the next batch of up to 256
  // changes needs no regrowth under the lock.
  changes.swap(gatheredChanges_);
  DispatchOnQueue(rwQueue_, [this, changes = std::move(changes)] { applyChanges(changes); });
}

// Each change is made even when one before it failed, as when each had a block of its
// own; the first failure goes on to the queue's handler, the others to the log.
void PackageNames::applyChanges(const std::vector<NameChange>& changes) {
  std::exception_ptr firstFailure;
  for (const NameChange& change : changes) {
    try {
      if (change.name) {
        lockedAddPackage(change.package, *change.name);
      } else {
        lockedRemovePackage(change.package);
      }
    } catch (const std::exception& e) {
      // Tested before the first failure is recorded, so that one is rethrown below and not logged
      // as well.
      if (firstFailure) Logr::log(kLogDebug, e);
      if (!firstFailure) firstFailure = std::current_exception();
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

void PackageNames::lockedAddPackage(uint32_t package, const std::string& name) {
  auto existing = primaryName(package);
  if (removedPackages_ && removedPackages_->containsPackage(package)) {
    // The name came back unchanged before the removal was carried out, so lifting the mark is
    // enough, and duplicates pointing here stay right.
    if (existing && *existing == name) {
      removedPackages_->removePackage(package);
    } else {
      // Duplicates may still point at this package. Were its string replaced first, they would
      // take on the new name: with 7 a duplicate of 3, renaming 3 from "x" to "y" would rename 7
      // too.
      remapRemovedNames();
      primaries_->setObject(storedName(name), package);
      markBucket(name);
    }
  } else {
    // A new name is accepted after a removal, not on top of a different one; adding the same name
    // again passes.
    if (existing && *existing != name) {
      KLThrowAssert(__func__, "PackageNames", __FILE__, __LINE__, "cannot overwrite name ('%s') with name %u:'%s'",
                    existing->c_str(), package, name.c_str());
    }
    // A duplicate has no string in primaries_ and so passes the check above. Its old record must
    // go, or the package would be both primary and duplicate.
    if (duplicates_->originalOfPackage(package) != 0) duplicates_->removePackage(package);
    primaries_->setObject(storedName(name), package);
    markBucket(name);
    // Background folding waits until all 512 buckets have been marked, so short updates leave the
    // work to the commit.
    if (newHashBuckets_ && newHashBuckets_->all()) startIncrementalDeDup();
  }
  setDirty(true);
}

void PackageNames::removePackage(uint32_t package) { gatherChange({package, std::nullopt}); }

void PackageNames::lockedRemovePackage(uint32_t package) {
  setDirty(true);
  // A primary is just marked and keeps its string, because its duplicates still find their name
  // through it. A duplicate has no followers and is dropped at once.
  if (primaryName(package)) {
    if (!removedPackages_) removedPackages_ = PackageNumberSet::make();
    removedPackages_->addPackage(package);
  } else {
    duplicates_->removePackage(package);
  }
}

void PackageNames::removeAllPackages() {
  // Earlier changes must reach the queue before the clearing block, or they would be made after it
  // and bring names back.
  handOverChanges();
  DispatchOnQueue(rwQueue_, [this] {
    primaries_->removeAllRecords();
    duplicates_->removeAllPackages();
    if (removedPackages_) removedPackages_->removeAllPackages();
    // Clears the bits but keeps the set, unlike the reset in preparePackageNames, which takes the
    // set away.
    if (newHashBuckets_) newHashBuckets_->reset();
    // Whatever the maps held before, they are now to be rebuilt in full.
    readIncomplete_ = false;
    readFailure_.reset();
  });
}

void PackageNames::drainQueue() {
  handOverChanges();
  rwQueue_.sync([] {});
}

// ---- Background read ----

void PackageNames::startReadingNames() {
  // Each read gets a lock of its own, and the job keeps the state it was started with.
  // shared_from_this needs the object to be held by a shared_ptr already.
  readState_ = std::make_shared<ConditionLock>(kReading);
  auto self = std::static_pointer_cast<PackageNames>(shared_from_this());
  auto state = readState_;
  DispatchQueue::global(DispatchPriority::Default).async([self, state] {
    try {
      self->readNames();
    } catch (const std::exception& e) {
      KLException failure = asKLException(e) ? *asKLException(e) : KLException(KLException::Data, e.what());
      failure.setFlag(".IndexBad").setClass(self->className());
      LogLine line = Logr::log(kLogWarning, LogLine(), "Names index can't be read and will be ignored");
      Logr::log(kLogWarning, line, failure);
      Logr::log(kLogPlain, line, "Repair (reindex) the archive to rebuild the names index");
      self->rwQueue_.sync([&] {
        self->readIncomplete_ = true;
        self->readFailure_ = failure;
      });
    }
    // Reached after a success, a stop and a caught failure alike, so whoever waits for
    // kReadFinished is woken.
    state->lock();
    state->unlockWithCondition(kReadFinished);
  });
}

void PackageNames::readNames() {
  const WBFileContentRef& file = content();
  uint64_t position = uint64_t(positionOfContent());
  uint64_t end = file->eof();
  bool oldFormat = formatVersion() < 3;
  bool legacy = lastClientVersion() <= kLegacyNameClientVersion;
  // Format 2 and older, or mode bit 8, turn each duplicate back into a primary with the shared
  // string.
  bool resolveDups = preResolveDups_ || oldFormat;
  auto source = std::make_shared<FileSource>(file);
  auto coder = byteStreamCoder();
  while (position < end) {
    // Looked at between envelopes, so a stop leaves whole envelopes in the maps. A request that
    // comes during the last one finds the loop ended, and the index counts as complete.
    if (readState_->condition() == kStopRequested) {
      rwQueue_.sync([this] { readIncomplete_ = true; });
      return;
    }
    SourceEnvelopeRef envelope = source->sourceEnvelopeAt(position);
    auto reader = envelope->contentReaderWithDecoder(coder);
    uint16_t kind = reader->readUInt16();
    if (kind == kKindEncodedNames) reader->beginEncodedSegment();
    if (kind > kKindEncodedNames) {
      throw KLException(KLException::Data, "unknown kind of names envelope")
          .setFilePosition(position)
          .setDecimalDetail(kind, "Kind")
          .setStrPath(file->path());
    }
    // An encrypted archive writes its names only inside encrypted segments.
    if (kind == kKindNames && coder && coder->requiresEncryptedSegments()) {
      throw KLException(KLException::Data, "names of an encrypted archive are not encrypted")
          .setFilePosition(position)
          .setStrPath(file->path())
          .setFlag(".DataBad");
    }
    bool names = kind != kKindDuplicates;
    // One visit to the queue for each envelope lets lookups and changes in between, while decoding
    // of its records stays in step with the maps.
    rwQueue_.sync([&] { readEnvelopeRecords(*reader, names, legacy, resolveDups); });
    position += envelope->physicalLength();
  }
  if (oldFormat) {
    rwQueue_.sync([this] {
      // The resolved duplicates are now separate primaries with equal names; marking all buckets
      // makes the next fold look at them again.
      if (newHashBuckets_) newHashBuckets_->set();
    });
  }
}

void PackageNames::readEnvelopeRecords(ByteStreamReader& reader, bool names, bool legacy, bool resolveDups) {
  while (reader.remaining() > 0) {
    uint32_t package = reader.readUInt32();
    if (names) {
      std::optional<std::string> name = reader.readString();
      if (!name) throw KLException(KLException::Data, "missing name in names index").setPackageNumber(package);
      primaries_->setObject(storedName(legacy ? legacyName(*name) : *name), package);
      continue;
    }
    uint32_t original = reader.readUInt32();
    if (resolveDups) {
      // Relies on names coming before duplicates in the file. An original without a name at this
      // point leaves the package without one too.
      if (auto name = primaryName(original)) primaries_->setObject(storedName(name), package);
    } else {
      duplicates_->addPackage(package, original);
    }
  }
}

void PackageNames::stopReadingNames() {
  auto state = readState_;
  if (!state) return;
  state->lock();
  // A finished read must keep its state: changing kReadFinished to kStopRequested would leave the
  // wait below with nobody to end it.
  if (state->condition() == kReading) {
    state->unlockWithCondition(kStopRequested);
  } else {
    state->unlock();
  }
  state->lockWhenCondition(kReadFinished);
  state->unlock();
}

void PackageNames::waitUntilNamesRead() {
  auto state = readState_;
  if (!state) return;
  // Unlocking without a new condition leaves kReadFinished in place, so later waiters pass
  // straight through.
  state->lockWhenCondition(kReadFinished);
  state->unlock();
}

bool PackageNames::namesIncomplete() const {
  bool incomplete = false;
  rwQueue_.sync([&] { incomplete = readIncomplete_; });
  return incomplete;
}

std::optional<KLException> PackageNames::readProblem() const {
  std::optional<KLException> problem;
  rwQueue_.sync([&] {
    if (readIncomplete_) problem = incompleteException();
  });
  return problem;
}

KLException PackageNames::incompleteException() const {
  KLException e(KLException::Data, "names index was not read completely and cannot be rewritten");
  e.setClass(className()).setFlag(".IndexBad").setStrPath(scribbleController()->primaryPath()->path());
  // A read that was stopped has no failure behind it, and the exception then carries no cause.
  if (readFailure_) e.setCause(*readFailure_);
  return e;
}

// ---- Rewriting ----

void PackageNames::writeNames() {
  // The order matters: the read and the sorting jobs can still put work on the names queue, so the
  // drain comes last.
  waitUntilNamesRead();
  sortGroup_.wait();
  drainQueue();
  // Writing only what a failed or stopped read left in memory would lose every name that
  // was not read.
  bool incomplete = false;
  rwQueue_.sync([&] { incomplete = readIncomplete_; });
  if (incomplete) throw incompleteException();

  beginUpdating();
  const WBFileContentRef& file = content();
  // The old content is cut off here, after the check above, so a refused rewrite leaves the file
  // as it was.
  file->setEof(uint64_t(positionOfContent()));
  writeCount_ = 0;
  auto coder = byteStreamCoder();
  auto sink = std::make_shared<FileSink>(file);
  sink->setByteStreamEncoder(coder);
  bool encrypts = coder && coder->encrypts();
  uint64_t position = uint64_t(positionOfContent());

  // Everything runs on the names queue, so nothing changes the maps while they are written.
  rwQueue_.sync([&] {
    NameEnvelopeWriter names(*sink, coder, position, encrypts ? kKindEncodedNames : kKindNames, encrypts);
    primaries_->enumerateObjectsUsingBlock([&](uint32_t package, const SortedIndexObjects::Object& object, bool&) {
      auto name = nameObject(object);
      if (!name) return;
      // A fold of a large index leaves its duplicates in this map and their strings in primaries_.
      // Any value but 0 is the original's number, and the package is written below as a duplicate
      // instead.
      if (writeDupsMap_ && writeDupsMap_->sizeForPackage(package) != 0) return;
      ByteStreamWriter& writer = names.writerForRecord();
      writer.writeUInt32(package);
      writer.writeString(*name);
      ++writeCount_;
    });
    // Must come before the duplicates start, since both writers advance the same position.
    names.finishEnvelope();

    NameEnvelopeWriter dups(*sink, coder, position, kKindDuplicates, false);
    auto writeDuplicate = [&](uint32_t package, uint32_t original) {
      ByteStreamWriter& writer = dups.writerForRecord();
      writer.writeUInt32(package);
      writer.writeUInt32(original);
    };
    std::vector<std::pair<uint32_t, uint32_t>> found;
    if (writeDupsMap_) {
      writeDupsMap_->enumerateSizes([&](uint32_t package, int64_t original, bool&) {
        found.emplace_back(package, uint32_t(original));
      });
    }
    // Merges the two sources by package number. With 5 and 9 found by the fold and 7 in
    // duplicates_, the file gets 5, 7, 9.
    size_t next = 0;
    duplicates_->enumerateRecordsUsingBlock([&](const uint8_t* record, bool&) {
      uint32_t package;
      uint32_t original;
      std::memcpy(&package, record, 4);
      std::memcpy(&original, record + 4, 4);
      for (; next < found.size() && found[next].first < package; ++next) writeDuplicate(found[next].first, found[next].second);
      writeDuplicate(package, original);
    });
    for (; next < found.size(); ++next) writeDuplicate(found[next].first, found[next].second);
    dups.finishEnvelope();
    if (writeDupsMap_) {
      writeDupsMap_->close();
      writeDupsMap_.reset();
    }
  });
  // Ends the file right after the last envelope; with no names at all that is the start of the
  // content.
  file->setEof(position);
}

// ---- Display names ----

PackageDisplayNames::PackageDisplayNames(const std::shared_ptr<RepositoryPackage>& repository)
    : PackageNames(kFileName, repository->packageDirectoryPath(), repository) {}

PackageDisplayNames::PackageDisplayNames(const std::string& name, WBPathRef directory,
                                         const std::weak_ptr<RepositoryPackage>& repository)
    : PackageNames(name, std::move(directory), repository) {}

// The index set by hand is held weakly, so once it is gone the archive's is used, and null is
// possible when there is no package.
std::shared_ptr<PackageNames> PackageDisplayNames::fileNames() const {
  if (auto names = fileNames_.lock()) return names;
  if (auto package = repository()) return package->packageNames();
  return nullptr;
}

std::optional<std::string> PackageDisplayNames::nameOfPackage(uint32_t package) {
  return namesOfPackages({package}).front();
}

// A record without a display name of its own shows its file name.
std::vector<std::optional<std::string>> PackageDisplayNames::namesOfPackages(const std::vector<uint32_t>& packages) {
  std::vector<std::optional<std::string>> answers = PackageNames::namesOfPackages(packages);
  auto names = fileNames();
  if (!names) return answers;
  // Remembers positions, not numbers, so fallbacks land where they were asked for. Asking {4, 9,
  // 3} with a display name for 4 gives positions {1, 2}, and the file names are asked for {9, 3}
  // in one visit.
  std::vector<size_t> missing;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) missing.push_back(i);
  }
  if (missing.empty()) return answers;
  std::vector<uint32_t> numbers;
  numbers.reserve(missing.size());
  for (size_t i : missing) numbers.push_back(packages[i]);
  std::vector<std::optional<std::string>> fallback = names->namesOfPackages(numbers);
  for (size_t k = 0; k < missing.size(); ++k) answers[missing[k]] = std::move(fallback[k]);
  return answers;
}

void PackageDisplayNames::addPackage(uint32_t package, const std::string& fileName,
                                     const std::optional<std::string>& displayName) {
  // An equal display name is not stored, since the lookup falls back to the same text. The file
  // name is passed on in either case.
  if (displayName && *displayName != fileName) PackageNames::addPackage(package, *displayName);
  if (auto names = fileNames()) names->addPackage(package, fileName);
}

// The item leaves both indexes, so each of them has changes to commit afterwards.
void PackageDisplayNames::removePackage(uint32_t package) {
  PackageNames::removePackage(package);
  if (auto names = fileNames()) names->removePackage(package);
}

}  // namespace kavrell
