/*
 * Checks, installs and thins out slices in a stack container. New slices sit in scribble folders
 * until verification has read them back and a commit has renamed the folders; a slice that fails
 * verification loses its folder, and the first such failure reaches the caller. Commit and
 * trimming also rely on the slice list in the shared state, which has to match the folders.
 * Trimming takes two passes, first marking parts in the indexes and then deleting their files.
 */
#include "slicing/SliceCommit.h"

#include <algorithm>
#include <set>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "platform/FileCalls.h"
#include "repository/io/Envelope.h"
#include "repository/package/ContentPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "slicing/SliceRecordDecoder.h"
#include "status/ByteRateCommandStatus.h"

namespace kavrell {

namespace {

StackContainer::FolderRef scribbleFolderOf(StackContainer& container, uint32_t session) {
  return std::static_pointer_cast<StackContainerFolder>(
      container.promiseSliceFolderForSession(session)->promiseScribbleVersion());
}

KLException sliceBad(const std::string& reason, const StackContainer::FolderRef& folder) {
  return KLException(KLException::Data, reason).setFlag(".SliceBad").setFolder(PlistValue(folder->containerPath()));
}

// Decodes a batch's envelopes concurrently; each must hold the number and the type
// the part lists it under. The first failure is kept.
void checkBatch(const SliceRecordDecoder& decoder, int type, const std::vector<uint32_t>& numbers,
                const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes, const StackContainer::FolderRef& folder,
                TransferFailure& failure) {
  DispatchGroup group;
  for (size_t i = 0; i < envelopes.size(); ++i) {
    // The index i is captured by value because the loop moves on while tasks run; the rest is
    // captured by reference, which holds only because the wait below ends before this function
    // returns.
    group.async(DispatchQueue::global(), [&, i] {
      try {
        auto record = decoder.decode(*envelopes[i]);
        if (record->number() != numbers[i]) throw sliceBad("slice record number inconsistency", folder);
        if (int(record->type()) != type) throw sliceBad("slice record type inconsistency", folder);
      } catch (...) {
        // An exception must not leave a dispatched task, so it is kept for the caller to raise on
        // its own thread.
        failure.keepCurrent();
      }
    });
  }
  group.wait();
}

}  // namespace

void SliceCommit::verifyNewSlices(const std::vector<Slice::Ref>& newSlices) {
  // A cancel already set on entry stays set: this return skips the uncancel at the end.
  if (work_.canceled()) return;
  std::exception_ptr first;
  for (const auto& slice : newSlices) {
    if (work_.canceled()) break;
    try {
      verifySlice(slice);
    } catch (const KLException& e) {
      if (e.name() == KLException::Cancel) {
        Logr::log(kLogCaution, "Post-transfer verify not concluded");
        continue;  // ends at the cancel test
      }
      LogLine line = Logr::logPlaceholder(kLogFailure, Logr::rootLogLine(), "Problem verifying slice", "slicevererr");
      Logr::log(kLogDetails, line, e);
      // A removal that fails is only logged, so that the verification error remains the one
      // reported.
      try {
        scribbleFolderOf(*work_.container, slice->sessionNumber())->remove();
      } catch (const std::exception& removal) {
        Logr::log(kLogDetails, line, removal);
      }
      // The inner handler has ended by now, so the current exception is again the verification
      // error.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  // A cancel during verification must not keep the verified slices from their commit.
  if (work_.delegate) work_.delegate->uncancel();
}

void SliceCommit::verifySlice(const Slice::Ref& slice) {
  StackContainer::FolderRef folder = scribbleFolderOf(*work_.container, slice->sessionNumber());
  Slice::Ref written = work_.container->readSliceInFolder(folder);
  // Compared before any record is read, because the walk below takes its parts from the written
  // copy.
  if (!written->isEqual(*slice)) throw sliceBad("written slice info doesn't match", folder);
  auto status = ByteRateCommandStatus::make(work_.statusMonitor(), "Verifying transferred data");
  status->setOnlyReportRate(true);
  uint64_t total = 0;
  for (const auto& part : slice->parts()) total += part->totalPackageCount();
  status->setProgressMinMax(0, int64_t(total));
  TransferFailure failure;
  const SliceRecordDecoder decoder(work_.repository.get());
  work_.container->processEnvelopeBatchesOfSlice(
      written, folder, written->parts(), nullptr,
      [&](int type, const std::vector<uint32_t>& numbers, const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes) {
        work_.cancelOrPauseCheckpoint();
        checkBatch(decoder, type, numbers, envelopes, folder, failure);
        for (const auto& envelope : envelopes) {
          status->incrementProgress();
          status->advanceByteCount(int64_t(envelope->physicalLength()));
        }
      });
  // Batches after a failed one are still read. The kept failure is raised ahead of a pending
  // cancel, so a slice known to be damaged is not treated as merely unverified.
  failure.raiseIfSet();
  work_.cancelOrPauseCheckpoint();
}

void SliceCommit::commitSlices(const std::vector<Slice::Ref>& newSlices, const std::vector<Slice::Ref>& replacedSlices) {
  std::set<uint32_t> replaced;
  std::set<uint32_t> added;
  for (const auto& slice : replacedSlices) replaced.insert(slice->sessionNumber());
  for (const auto& slice : newSlices) added.insert(slice->sessionNumber());
  // Replacing 4, 5 and 6 with a new 6 gives gone = {4, 5}. The old folder of 6 stays until the
  // move below puts the new one in its place.
  auto gone = work_.container->sliceFoldersPassingTest(
      [&](uint32_t session, bool) { return replaced.count(session) != 0 && added.count(session) == 0; });
  work_.container->removeItems(std::vector<StackContainer::ItemRef>(gone.begin(), gone.end()));
  FileCalls::current().point(kReplacedRemovedPoint);
  for (const auto& slice : newSlices) {
    StackContainer::FolderRef scribble = work_.container->folderForSlice(slice->sessionNumber(), true);
    if (!scribble) {
      throw KLException(KLException::Data, "slice container not found")
          .setFlag(".SliceBad")
          .setDecimalDetail(long(slice->sessionNumber()), "session");
    }
    slice->setIncomplete(false);
    StackContainer::FolderRef final = work_.container->folderForSlice(slice->sessionNumber(), false);
    if (!final) final = work_.container->promiseSliceFolderForSession(slice->sessionNumber());
    work_.container->moveItem(scribble, nullptr, final->name());
    // If this session's folder was listed as unreadable, the new one has now taken its name; a
    // stale entry would make trimStack refuse.
    work_.state->forgetUnreadableSliceFolder(final->containerPath());
  }
  work_.state->removeSlices(replacedSlices);
  // A partial slice of the same session, read from the container before, is gone too.
  work_.state->removeSlices(newSlices);
  work_.state->addSlices(newSlices);
}

void SliceCommit::scrubScribble() {
  auto folders = work_.container->sliceFoldersPassingTest([](uint32_t, bool scribble) { return scribble; });
  if (folders.empty()) return;
  auto status = CommandStatus::make(work_.statusMonitor(), "Stack cleanup");
  status->setProgressMinMax(0, int64_t(folders.size()));
  for (const auto& folder : folders) {
    try {
      // One folder that cannot be removed does not stop the others, and it still counts as
      // progress.
      work_.container->removeItem(*folder);
    } catch (const std::exception& e) {
      LogLine line = Logr::logPlaceholder(kLogCaution, Logr::rootLogLine(), "Cleanup problems", "stack_cleanup");
      Logr::log(kLogDetails, line, e);
    }
    status->incrementProgress();
  }
}

void SliceCommit::writeIndex(const Slice::Ref& slice) {
  // The slice's own flag picks the scribble or the final folder, so it has to agree with where the
  // folder is at this moment.
  StackContainer::FolderRef folder = work_.container->folderForSlice(slice->sessionNumber(), slice->incomplete());
  if (!folder) {
    throw KLException(KLException::Data, "slice container not found")
        .setFlag(".SliceBad")
        .setDecimalDetail(long(slice->sessionNumber()), "session");
  }
  // The container writes an index through a temporary name, syncs it and renames it.
  work_.container->writeSliceObjects(slice->asObjects(), folder);
}

void SliceCommit::trimStack() {
  if (!work_.state->unreadableSliceFolders().empty()) {
    // A slice that could not be read may rely on shared data the others do not show.
    KLException refusal(KLException::Process, kUnreadableSlices);
    refusal.setFolder(PlistValue(work_.state->unreadableSliceFolders().front()));
    LogLine line = Logr::log(kLogCaution, "Stack not trimmed: it holds slice folders that cannot be read");
    for (const auto& path : work_.state->unreadableSliceFolders()) Logr::log(kLogDetails, line, "path", PlistValue(path));
    throw refusal;
  }
  if (work_.status) {
    work_.status->setTaskDescription("Trimming");
    work_.status->setProgressIndeterminate();
  }
  const std::vector<Slice::Ref> slices = work_.state->slices();
  auto needed = BigPackageSet::make();
  // Goes from the last slice to the first, so that needed holds what later slices rely on when a
  // slice is trimmed. If slice 3 needs shared package 1, slice 2 with shared parts {2}, {1} and
  // {3} keeps only {1}.
  for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
    const Slice::Ref& slice = *it;
    // The index is rewritten before any file goes, so an interruption leaves surplus files and not
    // an index that lists deleted parts as present.
    if (slice->trimSharedPackages(*needed)) writeIndex(slice);
    slice->enumerateAllPackageSets([&](int type, const std::shared_ptr<BigPackageSet>& set) {
      // What this slice holds as its own data serves the later slices, so older ones need not keep
      // it for them. Its own shared needs are added afterwards.
      if (type == SlicePart::kDataType) needed->minusSet(set.get());
    });
    if (auto shared = slice->sharedPackageSet()) needed->unionSet(shared.get());
  }
  for (const auto& slice : slices) {
    if (slice->sharedParts().empty()) continue;
    StackContainer::FolderRef folder = work_.container->folderForSlice(slice->sessionNumber(), false);
    if (!folder) continue;
    for (const auto& part : slice->sharedParts()) {
      // Tests the flag and not what this run changed, so files left by an interrupted trimming go
      // too; a file already missing is skipped below.
      if (!part->trimmed()) continue;
      const uint64_t index = *slice->indexOfPart(part.get());
      auto cluster = folder->folderNamed(StackContainer::clusterFolderNameForPartNumber(index));
      auto file = cluster ? cluster->fileNamed(StackContainer::clusterFileNameForPartNumber(index)) : nullptr;
      if (file) work_.container->removeItem(*file);
    }
    // Done only after the files are gone: with the entries dropped earlier, nothing in the index
    // would point to those files any more.
    if (slice->trimTrailingTrimmed()) writeIndex(slice);
  }
}

}  // namespace kavrell
