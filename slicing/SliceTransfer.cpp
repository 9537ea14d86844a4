/*
 * Feeds package envelopes of archive layers to a SlicePartAssembly, which is made for the first
 * group and kept for later ones. GroupRun carries the prior slices and antecedent date from layer
 * to layer, and LayerRun carries the package sets of one layer. The phases must run in order: the
 * metadata phase gathers the data and list numbers that the data phase transfers, and the shared
 * phase leaves out what the slice holds by then. An exception from a layer goes to failGroup,
 * which never returns, so verification and commit are reached only when the whole group has been
 * written.
 */
#include "slicing/SliceTransfer.h"

#include <atomic>

#include <algorithm>
#include <list>
#include <mutex>

#include "catalog/layer/ItemPackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/io/Envelope.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSetSorter.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "slicing/LayerSlicing.h"
#include "slicing/SliceCommit.h"
#include "slicing/SlicePartAssembly.h"
#include "status/ByteRateCommandStatus.h"

namespace kavrell {

namespace {

// Compared with what the index's classOfPackage answers; records and sorters are typed by the
// kPackageType constants instead.
constexpr uint32_t kDirectoryClass = 3;
constexpr uint32_t kDataClass = 1;

// Two missing dates count as the same, so a partial slice with nothing before it can still be
// resumed; one missing date never matches a present one.
bool sameDate(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Collects into a fresh set, so the slices' own sets stay unchanged; no slices give an empty set.
std::shared_ptr<BigPackageSet> unionOfSlicePackages(const std::vector<Slice::Ref>& slices) {
  auto all = BigPackageSet::make();
  for (const auto& slice : slices) all->unionSet(slice->slicePackageSet().get());
  return all;
}

}  // namespace

// The working values of one group.
struct SliceTransfer::GroupRun {
  SliceGroup& group;
  // Begins with the slices before the group and grows by each finished layer, so a second layer of
  // the group does not store again what the first one just stored.
  std::vector<Slice::Ref> priorSlices;
  // Date of the slice directly before the one to be started; unset when there is none.
  std::optional<PlistDate> antecedentDate;
  // Holds finished slices only: a slice joins after its index is written, so the one in progress
  // must be fetched from the assembly.
  std::vector<Slice::Ref> newSlices;
  // Set only for groups of two or more layers, whose log lines are then nested under it.
  std::optional<LogLine> groupLine;
};

// The working values of one layer's slice.
struct SliceTransfer::LayerRun {
  LayerSessionRef layer;
  std::string name;
  LogLine line;
  // Union of the packages in the prior slices, taken when the layer starts; it includes earlier
  // layers of the same group.
  std::shared_ptr<BigPackageSet> priorPackages;
  // Collects the data packages that the session, folder and file records refer to, whether or not
  // an earlier slice holds them.
  std::shared_ptr<BigPackageSet> dataSet = BigPackageSet::make();
  // Files of the folder at hand; emptied once they are read, before the next folder adds its own.
  std::shared_ptr<BigPackageSet> fileSet = BigPackageSet::make();
  std::shared_ptr<BigPackageSet> listSet = BigPackageSet::make();
  // Lists that file records refer to. They wait here for the data phase, while listSet is offered
  // and emptied folder by folder.
  std::shared_ptr<BigPackageSet> fileListSet = BigPackageSet::make();
  std::shared_ptr<BigPackageSet> browserSet = BigPackageSet::make();
  // The part of dataSet that prior slices already hold; null until transferData has run.
  std::shared_ptr<BigPackageSet> usedData;
};

SliceTransfer::SliceTransfer(SliceWork work) : work_(std::move(work)) {}
// Defined here because the header only declares SlicePartAssembly, and destroying the unique_ptr
// needs the complete type.
SliceTransfer::~SliceTransfer() = default;

// Zero until the first group has made the assembly.
int64_t SliceTransfer::bytesCompleted() const { return assembly_ ? assembly_->bytesCompleted() : 0; }

void SliceTransfer::transferGroup(SliceGroup& group) {
  if (!assembly_) assembly_ = std::make_unique<SlicePartAssembly>(work_);
  GroupRun run{group, {}, {}, {}, {}};
  // When slices are replaced, counting starts at the oldest of them, so none of them passes for a
  // prior slice. Replacing sessions 4 to 6 gives 4, and only slices before 4 are prior. Without
  // downstream slices the group must have an upstream one.
  const uint32_t first = !group.downstreamSlices().empty() ? group.downstreamSlices().front()->sessionNumber()
                                                            : group.upstreamSlices().front()->sessionNumber();
  run.priorSlices = work_.state->slicesRelativeToSessionNumber(first, -1);
  // Takes the last entry as the nearest predecessor, which relies on the state listing slices in
  // rising session order.
  if (!run.priorSlices.empty()) run.antecedentDate = run.priorSlices.back()->sessionDate();
  if (group.upstreamSlices().size() >= 2) {
    run.groupLine = Logr::log(kLogPlain, group.readableUpstreamSlices());
    if (group.replace()) Logr::log(kLogDetails, *run.groupLine, "replacing", PlistValue(group.readableDownstreamSlices()));
  }
  try {
    for (size_t i = 0; i < group.upstreamSlices().size(); ++i) transferLayer(run, i);
  } catch (...) {
    // Does not return, so the layers of a group are committed together or not at all.
    failGroup(run, std::current_exception());
  }
  SliceCommit commit(work_);
  // Has to precede the commit: a slice that fails to read back raises here while the old slices
  // are still in place. This is outside the try, so such an exception reaches the caller as
  // raised, without passing through failGroup.
  if (postVerify_) commit.verifyNewSlices(run.newSlices);
  commit.commitSlices(run.newSlices, group.downstreamSlices());
  writeArchiveState();
}

void SliceTransfer::writeArchiveState() {
  if (work_.repository) work_.repository->writeStackState(*work_.state, work_.stackIdentifier);
}

void SliceTransfer::failGroup(GroupRun& run, std::exception_ptr failure) {
  // A starting value that the handlers overwrite. A KLException is taken over whole, since its
  // name decides below between cancel and failure; another std::exception keeps only its text.
  KLException exception(KLException::Process, "slice transfer failed");
  try {
    std::rethrow_exception(failure);
  } catch (const KLException& e) {
    exception = e;
  } catch (const std::exception& e) {
    exception = KLException(KLException::Process, e.what());
  }
  // Lets outstanding assembly work end before the index, the state or the folder is touched.
  assembly_->drain();
  if (exception.name() == KLException::Cancel) {
    // What was written stays as incomplete slices that the next transfer resumes.
    assembly_->commitPendingEnvelopes(true);
    assembly_->drain();
    // The index of the slice being written names every part closed so far, so the next
    // transfer resumes after them.
    if (assembly_->slice() && !assembly_->failure().isSet()) {
      // A failure while writing the index is kept rather than thrown, so that the state is still
      // recorded below; raiseFailure then raises it in place of the cancel.
      try {
        assembly_->writeSliceIndex();
      } catch (...) {
        assembly_->failure().keepCurrent();
      }
    }
    // These slices were marked incomplete when they were started and have not been committed.
    work_.state->addSlices(run.newSlices);
    // A cancel can arrive when the assembly's current slice is already in newSlices, for example
    // while the next layer is starting; the search keeps it from being added twice.
    if (assembly_->slice() && std::find(run.newSlices.begin(), run.newSlices.end(), assembly_->slice()) ==
                                  run.newSlices.end()) {
      work_.state->addSlice(assembly_->slice());
    }
    writeArchiveState();
    assembly_->raiseFailure();
  }
  // Stays false unless the container sets it while translating, so by default the scribble folder
  // survives and can be resumed.
  bool undo = false;
  KLException translated = work_.container->translateException(exception, undo);
  if (undo && assembly_->assemblyFolder()) {
    // A failed removal is only logged, so that the caller gets the failure that ended the transfer
    // and not the one from cleaning up.
    try {
      work_.container->removeItem(*assembly_->assemblyFolder());
    } catch (const std::exception& e) {
      LogLine line = Logr::log(kLogCaution, "problem erasing partial slice");
      Logr::log(kLogDetails, line, e);
    }
  }
  throw translated;
}

// Runs one layer from log line to finished slice. The steps share the LayerRun, and each relies on
// sets filled by the one before it.
void SliceTransfer::transferLayer(GroupRun& run, size_t index) {
  SliceGroup& group = run.group;
  auto slicing = std::dynamic_pointer_cast<LayerSlicing>(group.upstreamSlices()[index]);
  // Only a LayerSlicing gives access to the archive layer whose records are read below.
  if (!slicing) throw KLException(KLException::Bug, "slice transfer needs archive layers");
  LayerRun layer;
  layer.layer = slicing->layer();
  // The layer's place in the whole stack: a group whose range starts at 3 names its layer of index
  // 2 by the range {5, 1}.
  layer.name = SliceGroup::readableSliceRange({group.upstreamRange().location + index, 1});
  startLayer(run, layer);
  Slice::Ref slice = startSlice(run, layer, *slicing);
  // Changed only after startSlice, which needs the date of the slice before this one; from here on
  // the value serves the next layer.
  run.antecedentDate = slice->sessionDate();

  transferMetadata(layer);
  transferData(layer, *slice);
  transferShared(run, layer, *slice);

  // The assembly is synced before the index is written, because the index describes the parts
  // handed over so far.
  assembly_->sync();
  if (work_.status) work_.status->setTaskDescription(layer.name + ", finishing");
  assembly_->writeSliceIndex();
  // Joining both lists only now means that a slice without an index never counts as finished, nor
  // as a holder of packages for the next layer.
  run.newSlices.push_back(slice);
  run.priorSlices.push_back(slice);
  Logr::log(kLogDetails, layer.line, "compressed", PlistValue(stringWithReadableSize(uint64_t(slice->physicalSize()))));
  // Once set it stays set for later groups, so the caller can ask a single time after the last
  // one.
  if (group.replace()) needsTrimming_ = true;
}

void SliceTransfer::startLayer(GroupRun& run, LayerRun& layer) {
  const std::optional<PlistDate> date = layer.layer->sessionDate();
  if (work_.status) {
    std::string task = layer.name;
    if (date) task += " (" + stringWithReadableTimeFromNow(*date) + ")";
    work_.status->setTaskDescription(task);
  }
  layer.line = run.groupLine ? Logr::log(kLogPlain, *run.groupLine, layer.name) : Logr::log(kLogPlain, layer.name);
  // With a group line the replaced slices were already logged once in transferGroup; a
  // single-layer group logs them here.
  if (run.group.replace() && !run.groupLine) {
    Logr::log(kLogDetails, layer.line, "replacing", PlistValue(run.group.readableDownstreamSlices()));
  }
  Logr::log(kLogDetails, layer.line, "date", PlistValue(stringWithReadableDurableDateTime(date)));
  if (auto statistics = layer.layer->statistics()) {
    Logr::log(kLogDetails, layer.line, "items", PlistValue(stringWithReadableInteger(long(statistics->itemCount()))));
    Logr::log(kLogDetails, layer.line, "size", PlistValue(stringWithReadableSizeDetail(uint64_t(statistics->size()))));
  }
  // Computed for each layer anew, since priorSlices has grown by the layer before.
  layer.priorPackages = unionOfSlicePackages(run.priorSlices);
}

Slice::Ref SliceTransfer::startSlice(GroupRun& run, LayerRun& layer, StackSlicing& source) {
  StackContainer::FolderRef sliceFolder = work_.container->promiseSliceFolderForSession(source.sessionNumber());
  // The scribble name derives from the session's final folder name, which is how a folder left by
  // an interrupted transfer is found again.
  StackContainer::FolderRef assemblyFolder =
      work_.container->packageFolder()->folderNamed(StackContainerItem::scribbleNameFromName(sliceFolder->name()));
  Slice::Ref slice;
  if (assemblyFolder) slice = resumedSlice(run, source, assemblyFolder);
  // A folder that cannot be taken over is removed before a new scribble folder is created for the
  // same session.
  if (assemblyFolder && !slice) {
    Logr::log(kLogCaution, layer.line, "Slice transfer could not be resumed; starting over");
    work_.container->removeItem(*assemblyFolder);
  }
  if (!slice) {
    assemblyFolder = std::static_pointer_cast<StackContainerFolder>(sliceFolder->promiseScribbleVersion());
    work_.container->createFolder(*assemblyFolder);
    slice = Slice::makeFromSlice(source);
    // The incomplete mark and the antecedent date are what a later resumedSlice depends on: the
    // date is compared there before the partial slice is accepted.
    slice->setIncomplete(true);
    slice->setAntecedentDate(run.antecedentDate);
  }
  // From here the assembly writes to this slice and folder, whether new or resumed; for a resumed
  // one, offerFromArchive skips what it already holds.
  assembly_->beginSlice(slice, assemblyFolder);
  return slice;
}

// The partial slice of the same layer, generation and antecedent date left in the
// scribble folder by an interrupted transfer, checked against its part files; null
// when there is none to take over.
Slice::Ref SliceTransfer::resumedSlice(GroupRun& run, StackSlicing& source, const StackContainer::FolderRef& folder) {
  try {
    Slice::Ref partial = work_.container->readSliceInFolder(folder);
    // A partial slice leaves out data its predecessors hold. With another antecedent date those
    // predecessors may differ, and the packages left out might be found nowhere.
    if (partial->sessionNumber() != source.sessionNumber() || partial->sliceGeneration() != source.sliceGeneration() ||
        !sameDate(partial->antecedentDate(), run.antecedentDate)) {
      return nullptr;
    }
    if (work_.status) work_.status->setTaskDescription("Examining partial slice");
    work_.container->validateSlice(*partial);
    partial->setIncomplete(true);
    // Bytes already in place count as completed, and the rate is restarted so that they do not
    // look like data copied just now.
    assembly_->addBytesCompleted(partial->physicalSize());
    if (work_.status) work_.status->resetByteRate();
    return partial;
  } catch (const std::exception& e) {
    // An unreadable or damaged partial slice does not end the transfer: null makes startSlice
    // remove the folder and begin again.
    LogLine line = Logr::log(kLogCaution, "State of partial transfer is inconsistent");
    Logr::log(kLogDetails, line, e);
    return nullptr;
  }
}

// Hands back the envelope along with the decoded record, so the caller can follow the record's
// references and then offer the same envelope without a second read.
std::shared_ptr<ContentPackage> SliceTransfer::readRecord(uint32_t number, uint8_t type,
                                                          std::shared_ptr<SourceEnvelope>& envelope) {
  const auto& source = work_.repository->packageStore()->packageSource();
  envelope = source->envelopeNumber(number);
  auto record = ContentPackage::decodePackageFromEnvelope(*envelope, source);
  // Checks the decoded record against the number and type asked for, before its references are
  // followed.
  PackageSource::checkPackage(*record, number, type);
  return record;
}

void SliceTransfer::offerFromArchive(uint32_t number, int type, bool defer) {
  // True for packages taken over with a resumed slice and for those added earlier, so the same
  // number may be offered repeatedly.
  if (assembly_->holdsPackage(number)) {
    // Already in the slice: only counted, never read again.
    if (work_.status) work_.status->incrementProgress();
    work_.cancelOrPauseCheckpoint();
    return;
  }
  auto envelope = work_.repository->packageStore()->packageSource()->envelopeNumber(number);
  assembly_->addPartEnvelope(envelope, number, type, defer);
}

void SliceTransfer::transferMetadata(LayerRun& layer) {
  assembly_->setPhase(true, false);
  // The sorters file each reference by type into the layer's sets, so reading a record fills the
  // work lists for the following steps.
  PackageSetSorter metaSorter(nullptr, {{kPackageTypeData, layer.dataSet},
                                        {kPackageTypeFile, layer.fileSet},
                                        {kPackageTypeList, layer.listSet}});
  metaSorter.setIncludeExtendedReferences(true);
  // File records get a sorter of their own: their data joins the same dataSet, but their lists go
  // to fileListSet and so are left for the data phase.
  PackageSetSorter fileSorter(nullptr, {{kPackageTypeData, layer.dataSet}, {kPackageTypeList, layer.fileListSet}});
  fileSorter.setIncludeExtendedReferences(true);
  PackageSetSorter browserSorter(nullptr, {{kPackageTypeData, layer.browserSet}});

  const uint32_t sessionNumber = layer.layer->sessionPackageNumber();
  std::shared_ptr<SourceEnvelope> envelope;
  auto session = std::dynamic_pointer_cast<SessionPackage>(readRecord(sessionNumber, kPackageTypeSession, envelope));
  if (!session) throw KLException(KLException::Data, "unexpected package type").setPackageNumber(sessionNumber);
  // What the session record refers to lands in the same sets and is offered along with the first
  // folder's references.
  session->addPackageReferencesToSorter(metaSorter);
  session->addBrowserDataReferencesToSorter(browserSorter);
  assembly_->addPartEnvelope(envelope, sessionNumber, kPackageTypeSession, false);
  // The session record forms a part of its own, the first, so a restore meets it first.
  assembly_->commitPendingEnvelopes(false);
  assembly_->raiseFailure();

  const auto& index = work_.repository->packageIndex();
  const auto& source = work_.repository->packageStore()->packageSource();
  // Guards the file and browser sorters, the sets behind them and the offers to the assembly, all
  // of which the read's workers reach.
  std::mutex filesLock;
  for (uint32_t folderNumber : layer.layer->packageReferences()->allPackages()) {
    // The layer's references cover packages of several classes; only folders drive this loop, and
    // files and lists are reached through them.
    if (uint32_t(index->classOfPackage(folderNumber)) != kDirectoryClass) continue;
    std::shared_ptr<SourceEnvelope> folderEnvelope;
    auto folder = std::dynamic_pointer_cast<ItemPackage>(readRecord(folderNumber, kPackageTypeDirectory, folderEnvelope));
    if (!folder) throw KLException(KLException::Data, "unexpected package type").setPackageNumber(folderNumber);
    folder->addPackageReferencesToSorter(metaSorter);
    folder->addBrowserDataReferencesToSorter(browserSorter);
    // File records arrive on the read's workers and are offered one at a time, under a
    // lock rather than through a queue of its own: a hand-over to another thread and
    // back for each record cost more than the offer; the checkpoint is passed on this
    // thread between batches. A
    // checkpoint that raises stops further offers, and is raised once the read is done
    // (the read must not be left while its workers run).
    std::exception_ptr stopped;
    // Atomic because the workers read it while this thread sets it; the exception itself is
    // touched by this thread alone.
    std::atomic<bool> stopping{false};
    source->blastPackagesInSet(
        *layer.fileSet, kPackageTypeFile,
        [&](const std::shared_ptr<ContentPackage>& record, const SourceEnvelopeRef& fileEnvelope) {
          // Tested before the lock is taken, so that after a stop the remaining records run
          // through without waiting.
          if (stopping.load()) return;
          std::lock_guard<std::mutex> hold(filesLock);
          if (auto file = std::dynamic_pointer_cast<ItemPackage>(record)) {
            file->addPackageReferencesToSorter(fileSorter);
            file->addBrowserDataReferencesToSorter(browserSorter);
          }
          assembly_->addPartEnvelope(fileEnvelope, record->number(), kPackageTypeFile, true, false);
        },
        [&] {
          if (stopping.load()) return;
          try {
            work_.cancelOrPauseCheckpoint();
          } catch (...) {
            stopped = std::current_exception();
            stopping.store(true);
          }
        });
    if (stopped) std::rethrow_exception(stopped);
    work_.cancelOrPauseCheckpoint();
    layer.fileSet->removeAllPackages();
    assembly_->addPartEnvelope(folderEnvelope, folderNumber, kPackageTypeDirectory, true);
    // Browser data held by a prior slice is left out here, whereas the lists below are offered
    // without that test.
    for (uint32_t number : layer.browserSet->allPackages()) {
      if (!layer.priorPackages->containsPackage(number)) offerFromArchive(number, kPackageTypeData, true);
    }
    layer.browserSet->removeAllPackages();
    for (uint32_t number : layer.listSet->allPackages()) offerFromArchive(number, kPackageTypeList, true);
    layer.listSet->removeAllPackages();
    // A failure kept from background work ends the loop after the current folder instead of after
    // the whole layer.
    assembly_->raiseFailure();
  }
  layer.dataSet->compact();
  // Pending envelopes are committed before the phase changes, so that metadata is not carried over
  // into the data phase.
  assembly_->commitPendingEnvelopes(true);
  assembly_->setPhase(false, false);
}

void SliceTransfer::transferData(LayerRun& layer, Slice& slice) {
  auto newData = layer.dataSet->copyBig();
  // With layer data 1 to 10 and prior slices holding 1 to 6, newData becomes 7 to 10 and usedData,
  // computed below, 1 to 6.
  newData->minusSet(layer.priorPackages.get());
  for (uint32_t number : newData->allPackages()) offerFromArchive(number, kPackageTypeData, false);
  assembly_->commitPendingEnvelopes(false);
  // Lists are not compared with the prior slices; only those this slice already holds are skipped.
  for (uint32_t number : layer.fileListSet->allPackages()) offerFromArchive(number, kPackageTypeList, false);
  assembly_->commitPendingEnvelopes(true);
  assembly_->raiseFailure();
  layer.usedData = layer.dataSet->copyBig();
  layer.usedData->minusSet(newData.get());
  if (layer.usedData->hasPackages()) {
    layer.usedData->compact();
    // Records which data the slice relies on but does not hold. sharedSetsFor reads this set when
    // an earlier slice is replaced later.
    slice.setSharedPackageSet(layer.usedData->copyBig());
  }
}

// The data later slices expect from the slices this group replaces: each package once,
// for the earliest later slice that needs it, and none this slice or earlier ones hold.
std::vector<std::shared_ptr<BigPackageSet>> SliceTransfer::sharedSetsFor(GroupRun& run, LayerRun& layer,
                                                                        Slice& slice) {
  auto slicePackages = slice.slicePackageSet();
  const uint32_t lastDownstream =
      run.group.downstreamSlices().empty() ? 0 : run.group.downstreamSlices().back()->sessionNumber();
  // Starts after both the replaced slices and this one: replacing 4 to 6 with session 5 asks for
  // the slices after 6.
  auto later = work_.state->slicesRelativeToSessionNumber(std::max(lastDownstream, slice.sessionNumber()), 1);
  std::list<std::shared_ptr<BigPackageSet>> sets;
  // Walks from the newest slice to the oldest. Data held by a slice is struck from the sets of the
  // slices after it, which can rely on it there. If slice 8 shares 10 and 11 and slice 7 holds 11,
  // the set for 8 shrinks to 10.
  for (auto it = later.rbegin(); it != later.rend(); ++it) {
    (*it)->enumerateAllPackageSets([&](int type, const std::shared_ptr<BigPackageSet>& held) {
      if (type != SlicePart::kDataType) return;
      for (auto& set : sets) set->minusSet(held.get());
    });
    auto shared = (*it)->sharedPackageSet();
    // Works on a copy, as the sets are reduced here while the state's own must not change. Pushing
    // to the front leaves the earliest slice first.
    sets.push_front(shared ? shared->copyBig() : BigPackageSet::make());
  }
  if (layer.usedData && layer.usedData->hasPackages()) sets.push_front(layer.usedData->copyBig());
  std::vector<std::shared_ptr<BigPackageSet>> ordered(sets.begin(), sets.end());
  for (size_t i = 0; i < ordered.size(); ++i) {
    ordered[i]->minusSet(layer.priorPackages.get());
    ordered[i]->minusSet(slicePackages.get());
    // Gives each package to the first set that names it: 10, 11 followed by 11, 12 becomes 10, 11
    // followed by 12.
    for (size_t j = 0; j < i; ++j) ordered[i]->minusSet(ordered[j].get());
  }
  return ordered;
}

void SliceTransfer::transferShared(GroupRun& run, LayerRun& layer, Slice& slice) {
  auto sets = sharedSetsFor(run, layer, slice);
  uint64_t total = 0;
  // The sets no longer overlap, so the sum counts each package once and can serve as the upper end
  // of the progress.
  for (const auto& set : sets) total += set->packageCount();
  if (total == 0) return;
  auto sharedStatus = ByteRateCommandStatus::make(work_.statusMonitor(), "Copying shared data");
  sharedStatus->setProgressMinMax(0, int64_t(total));
  // Detached while shared data is copied, which has its own status; the transfer status is put
  // back at the end.
  assembly_->setStatus(nullptr);
  assembly_->setPhase(false, true);
  const auto& index = work_.repository->packageIndex();
  for (const auto& set : sets) {
    auto found = BigPackageSet::make();
    for (uint32_t number : set->allPackages()) {
      // A number the archive does not class as data stays in the set and is looked for in the
      // stack's slices below.
      if (uint32_t(index->classOfPackage(number)) != kDataClass) continue;
      offerFromArchive(number, kPackageTypeData, false);
      sharedStatus->incrementProgress();
      found->addPackage(number);
    }
    assembly_->commitPendingEnvelopes(false);
    // Removed after the loop, so the set does not change while its numbers are being walked.
    set->minusSet(found.get());
  }
  // What the archive no longer holds is copied from the stack's own slices.
  for (const auto& set : sets) {
    if (!set->hasPackages()) continue;
    // The state still lists the slices being replaced, since the commit comes later. Their data
    // can therefore be read here, and this phase must stay ahead of the commit.
    work_.container->processEnvelopeBatchesInSlices(
        work_.state->slices(), set.get(),
        [&](int type, const std::vector<uint32_t>& numbers, const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes) {
          for (size_t i = 0; i < numbers.size(); ++i) {
            assembly_->addPartEnvelope(envelopes[i], numbers[i], type, true);
            sharedStatus->incrementProgress();
            // Checked after each envelope, so that a background failure stops the reading of
            // further batches.
            assembly_->raiseFailure();
          }
        });
  }
  assembly_->commitPendingEnvelopes(true);
  assembly_->raiseFailure();
  assembly_->setStatus(work_.status);
  assembly_->setPhase(false, false);
  if (work_.status) work_.status->activate();
}

}  // namespace kavrell
