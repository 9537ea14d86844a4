// The reading side of StackContainer: the stack state built from the slice folders,
// one slice's record, a slice checked against its part files, and the envelopes of
// part files handed over in batches. Storage is reached only through the item tree and
// the back end's file streams, so every back end inherits these.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <mutex>

#include "foundation/DispatchElastic.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/StackStreamSource.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

constexpr unsigned kMetadataPartHint = 0;
constexpr unsigned kDownloadRequestedHint = 5;

KLException sliceBad(const char* reason) { return KLException(KLException::Data, reason).setFlag(".SliceBad"); }

// A slice needing shared data that no earlier complete slice holds cannot be restored
// alone: its data went missing from the stack.
void markDanglingAgainst(Slice& slice, const std::vector<Slice::Ref>& earlier) {
  std::shared_ptr<BigPackageSet> shared = slice.sharedPackageSet();
  if (!shared) return;
  std::shared_ptr<BigPackageSet> missing = shared->copyBig();
  for (const auto& each : earlier) {
    if (!missing->hasPackages()) break;
    each->enumerateAllPackageSets([&](int type, const std::shared_ptr<BigPackageSet>& set) {
      if (type == SlicePart::kDataType && set) missing->minusSet(set.get());
    });
  }
  if (missing->hasPackages()) slice.setDangling(true);
}

// Each complete slice must continue the chain of session dates: its antecedent date is
// the session date of the slice before it (none for the first). After a break every
// slice stays disinherited until one without an antecedent date starts a new chain.
int64_t markDisinheritedAndSum(const StackState& state) {
  bool hasPrevious = false;
  PlistDate previous{};
  int64_t size = 0;
  for (const auto& slice : state.slices()) {
    const std::optional<PlistDate>& antecedent = slice->antecedentDate();
    const bool continues = antecedent.has_value() == hasPrevious && (!hasPrevious || *antecedent == previous);
    if (continues) {
      const std::optional<PlistDate> date = slice->sessionDate();
      hasPrevious = date.has_value();
      previous = date.value_or(PlistDate{});
    } else {
      slice->setDisinherited(true);
      hasPrevious = false;
    }
    size += slice->physicalSize();
  }
  return size;
}

// The part file of a part number in a slice folder, or null when it or its cluster
// folder is absent.
StackContainerFile::Ref partFileIn(const StackContainerFolder::Ref& folder, uint64_t partNumber) {
  if (!folder) return nullptr;
  auto cluster = folder->folderNamed(StackContainer::clusterFolderNameForPartNumber(partNumber));
  return cluster ? cluster->fileNamed(StackContainer::clusterFileNameForPartNumber(partNumber)) : nullptr;
}

// Envelope batches handed from the reading thread to the caller's block on a serial
// queue, at most kEnvelopeBatchesAhead waiting. The first failure of the block is kept.
class EnvelopeBatchFeeder {
 public:
  explicit EnvelopeBatchFeeder(const StackContainer::EnvelopeBatchBlock& block)
      : block_(block), queue_(DispatchQueue::serial("container.env.batch")),
        room_(StackContainer::kEnvelopeBatchesAhead) {}

  bool failed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_ != nullptr;
  }

  void send(int type, std::vector<uint32_t> numbers, std::vector<SourceEnvelopeRef> envelopes,
            const std::string& partPath) {
    room_.wait();
    queue_.async([this, type, numbers = std::move(numbers), envelopes = std::move(envelopes), partPath] {
      try {
        block_(type, numbers, envelopes);
      } catch (KLException& e) {
        keepFailure(std::make_exception_ptr(e.setDetail(PlistValue(partPath), "part")));
      } catch (...) {
        keepFailure(std::current_exception());
      }
      room_.signal();
    });
  }

  // Waits for every queued batch; the block never runs after this.
  void drain() const {
    queue_.sync([] {});
  }

  void raiseKeptFailure() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void keepFailure(std::exception_ptr failure) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!failure_) failure_ = std::move(failure);
  }

  const StackContainer::EnvelopeBatchBlock& block_;
  DispatchQueue queue_;
  DispatchSemaphore room_;
  mutable std::mutex lock_;
  std::exception_ptr failure_;
};

// Reads every envelope of one part file in the order its package sets list them.
void feedPart(const SlicePart& part, const StackContainerFile::Ref& file, const PackageNumberSet* filter,
              EnvelopeBatchFeeder& feeder) {
  auto stream = file->startReading();
  if (!stream) throw KLException(KLException::Bug, "container gives no stream").setStrPath(file->containerPath());
  auto source = std::make_shared<StackStreamSource>(stream);
  source->setMaxContentLength(kLargestMaxContentLength);
  const std::string partPath = file->containerPath();
  uint64_t position = 0;
  part.enumeratePackageSets([&](int type, const std::shared_ptr<BigPackageSet>& set) {
    if (!set || feeder.failed()) return;
    std::vector<uint32_t> numbers;
    std::vector<SourceEnvelopeRef> envelopes;
    set->enumeratePackagesUsingBlock([&](uint32_t number, bool& stop) {
      if (feeder.failed()) {
        stop = true;
        return;
      }
      SourceEnvelopeRef envelope = source->sourceEnvelopeAt(position);
      position += envelope->physicalLength();
      if (filter && !filter->containsPackage(number)) return;
      numbers.push_back(number);
      envelopes.push_back(std::move(envelope));
      if (numbers.size() == StackContainer::kEnvelopeBatchSize) {
        feeder.send(type, std::move(numbers), std::move(envelopes), partPath);
        numbers.clear();
        envelopes.clear();
      }
    });
    if (!numbers.empty()) feeder.send(type, std::move(numbers), std::move(envelopes), partPath);
  });
  if (!feeder.failed() && position != source->endPosition()) {
    throw sliceBad("unexpected data at end of part")
        .setDetail(PlistValue(partPath), "part")
        .setFilePosition(position)
        .setLongLongDetail(int64_t(source->endPosition()), "expected");
  }
}

}  // namespace

// ---- The stack state ----

std::shared_ptr<StackState> StackContainer::readStackState() {
  LogLine line = Logr::log(kLogDebug, "readStackState reading stack state of " + packageFolderDescription());
  std::vector<FolderRef> folders;
  for (const auto& folder : packageFolder()->folders()) {
    const uint32_t session = sessionNumberOfSliceFolderName(folder->name());
    if (session == 0) continue;
    folder->setNumber(session);
    folders.push_back(folder);
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const FolderRef& a, const FolderRef& b) { return a->number() < b->number(); });

  auto state = std::make_shared<StackState>();
  std::mutex unreadableLock;
  std::vector<std::string> unreadable;
  DispatchGroup danglingChecks;
  DispatchOrderedBatch(
      folders,
      [&](const FolderRef& folder, size_t) {
        SliceRef slice = readCheckedSlice(folder);
        if (!slice) {
          std::lock_guard<std::mutex> guard(unreadableLock);
          unreadable.push_back(folder->containerPath());
        }
        return slice;
      },
      [&](const FolderRef&, const SliceRef& slice, size_t) {
        danglingChecks.async(DispatchQueue::global(),
                             [slice, earlier = state->slices()] { markDanglingAgainst(*slice, earlier); });
        state->addSlice(slice);
      });
  danglingChecks.wait();

  std::sort(unreadable.begin(), unreadable.end());
  for (auto& path : unreadable) state->noteUnreadableSliceFolder(std::move(path));
  const int64_t size = markDisinheritedAndSum(*state);
  Logr::log(kLogDetails, line, "size", PlistValue(stringWithReadableSize(uint64_t(size))));
  return state;
}

StackContainer::SliceRef StackContainer::readCheckedSlice(const FolderRef& folder) {
  try {
    SliceRef slice = readSliceInFolder(folder);
    // An index copied from another slice's folder (a sync conflict resolved the wrong
    // way) describes files this folder does not hold.
    if (slice->sessionNumber() != folder->number()) {
      throw sliceBad("slice index belongs to another slice")
          .setFolder(PlistValue(folder->containerPath()))
          .setDecimalDetail(long(slice->sessionNumber()), "session")
          .setDecimalDetail(long(folder->number()), "expected");
    }
    checkPartFiles(*slice, folder);
    return slice;
  } catch (const std::exception& e) {
    // Left out of the state, but never silently: the slice may hold shared data that
    // later slices need, so the state lists the folder and a trim refuses.
    LogLine line = Logr::log(kLogCaution, "Unreadable stack slice folder left out of the stack state");
    Logr::log(kLogDetails, line, "path", PlistValue(folder->containerPath()));
    Logr::log(kLogDetails, line, e);
    return nullptr;
  }
}

void StackContainer::checkPartFiles(Slice& slice, const FolderRef& folder) {
  const auto& parts = slice.parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    const SlicePart& part = *parts[i];
    FileRef file = partFileIn(folder, i);
    std::optional<std::string> problem;
    if (part.trimmed()) {
      if (file) problem = "unexpected (trimmed)";
    } else if (!file) {
      slice.indicateDamagedPart(uint32_t(i));
      problem = "missing";
    } else if (!file->verifySize(part.totalSize())) {
      slice.indicateDamagedPart(uint32_t(i));
      char text[96];
      std::snprintf(text, sizeof text, "incorrect size (%" PRId64 ", should be %" PRId64 ")", file->size(),
                    part.totalSize());
      problem = text;
    } else if (part.meta()) {
      file->addHint(kMetadataPartHint);
    }
    if (problem) {
      Logr::log(kLogDebug, *problem + " part file #" + std::to_string(i) + ", " + folder->containerPath() + " / " +
                               clusterFolderNameForPartNumber(i) + " / " + clusterFileNameForPartNumber(i));
    }
  }
}

// ---- One slice ----

StackContainer::SliceRef StackContainer::readSliceInFolder(const FolderRef& folder) {
  Slice::registerObjectClasses();
  SliceRef slice;
  if (FileRef index = folder->fileNamed(kSliceIndexName)) slice = Slice::sliceFromObjects(index->readSomeObjects());
  if (!slice) throw sliceBad("no slice container index").setFolder(PlistValue(folder->containerPath()));
  slice->setIncomplete(folder->isScribble());
  return slice;
}

void StackContainer::validateSlice(const Slice& slice) {
  const long session = long(slice.sessionNumber());
  FolderRef folder = folderForSlice(slice.sessionNumber(), slice.incomplete());
  if (!folder) {
    if (folderForSlice(slice.sessionNumber(), !slice.incomplete())) {
      auto word = [](bool incomplete) { return PlistValue(incomplete ? "incomplete" : "complete"); };
      throw sliceBad("slice container incomplete disagreement")
          .setDetail(word(slice.incomplete()), "expected")
          .setDetail(word(!slice.incomplete()), "found")
          .setDecimalDetail(session, "session");
    }
    throw sliceBad("slice container not found").setDecimalDetail(session, "session");
  }
  const auto& parts = slice.parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string clusterName = clusterFolderNameForPartNumber(i);
    FolderRef cluster = folder->folderNamed(clusterName);
    if (!cluster) {
      throw sliceBad("slice cluster container not found")
          .setDetail(PlistValue(clusterName), "cluster")
          .setDecimalDetail(session, "session");
    }
    const std::string fileName = clusterFileNameForPartNumber(i);
    FileRef file = cluster->fileNamed(fileName);
    if (parts[i]->trimmed()) continue;
    if (!file) {
      throw sliceBad("slice data file not found")
          .setFile(PlistValue(fileName))
          .setDetail(PlistValue(clusterName), "cluster")
          .setDecimalDetail(session, "session");
    }
    if (!file->verifySize(parts[i]->totalSize())) {
      throw sliceBad("slice data file size incorrect")
          .setFile(PlistValue(fileName))
          .setDetail(PlistValue(clusterName), "cluster")
          .setDecimalDetail(session, "session")
          .setLongLongDetail(file->size(), "length")
          .setLongLongDetail(parts[i]->totalSize(), "expected");
    }
  }
}

// ---- Envelope batches ----

void StackContainer::processEnvelopeBatchesInSlices(const std::vector<SliceRef>& slices,
                                                    const PackageNumberSet* onlyPackages,
                                                    const EnvelopeBatchBlock& block) {
  for (const auto& slice : slices) processEnvelopeBatchesOfSlice(slice, nullptr, onlyPackages, block);
}

void StackContainer::processEnvelopeBatchesOfSlice(const SliceRef& slice, const std::vector<PartRef>* parts,
                                                   const PackageNumberSet* onlyPackages,
                                                   const EnvelopeBatchBlock& block) {
  std::vector<PartRef> chosen = parts ? *parts : slice->parts();
  if (onlyPackages) {
    std::erase_if(chosen, [&](const PartRef& part) {
      bool holdsAny = false;
      part->enumeratePackageSets([&](int, const std::shared_ptr<BigPackageSet>& set) {
        if (set && !holdsAny) holdsAny = set->intersectsSet(onlyPackages);
      });
      return !holdsAny;
    });
  }
  processEnvelopeBatchesOfSlice(slice, folderForSlice(slice->sessionNumber(), slice->incomplete()), chosen,
                                onlyPackages, block);
}

void StackContainer::processEnvelopeBatchesOfSlice(const SliceRef& slice, const FolderRef& folder,
                                                   const std::vector<PartRef>& parts, const PackageNumberSet* filter,
                                                   const EnvelopeBatchBlock& block) {
  // Every file is found before anything is read, so a missing one costs no work.
  std::vector<FileRef> files;
  for (const auto& part : parts) {
    std::optional<size_t> number = slice->indexOfPart(part.get());
    if (!number) throw KLException(KLException::Bug, "part is not of the slice");
    FileRef file = partFileIn(folder, *number);
    if (!file) throw sliceBad("missing container part").setDecimalDetail(long(*number), "part");
    files.push_back(file);
  }

  EnvelopeBatchFeeder feeder(block);
  try {
    for (size_t i = 0; i < parts.size() && !feeder.failed(); ++i) {
      if (i + 1 < files.size()) files[i + 1]->addHint(kDownloadRequestedHint);
      feedPart(*parts[i], files[i], filter, feeder);
    }
  } catch (...) {
    feeder.drain();
    throw;
  }
  feeder.drain();
  feeder.raiseKeptFailure();
}

}  // namespace kavrell
