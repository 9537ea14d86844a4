/*
 * Audits a stack against its archive and stops at the first problem by throwing. The run opens the
 * archive, then a container session, and reads the stack state that the later checks share. Broken
 * slices, disagreeing groups and overlapping records are refused before the phases start, and the
 * phases then run in rising order up to the effective level. Record batches delivered by the
 * container are compared in parallel with the archive's records. Background blocks never throw
 * across threads: they keep their failure, and the waiting thread raises it. The container session
 * is ended on success and on failure alike.
 */
#include "slicing/VerifyStackCommand.h"

#include <chrono>
#include <cstring>
#include <string>

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerSet.h"
#include "commands/CommandInfo.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/CommandStatusMonitor.h"
#include "platform/Dispatch.h"
#include "repository/io/Envelope.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "slicing/SliceRecordDecoder.h"
#include "slicing/SliceWork.h"
#include "stacks/StackConfiguration.h"
#include "status/CommandStatus.h"
#include "status/IndexCommandStatus.h"

namespace kavrell {

namespace {

constexpr uint32_t kFirstLayerFormatWithStacks = 3;
constexpr uint32_t kDataClass = 1;
// Waiting in short steps lets the command's thread reach a cancel or pause checkpoint about twice
// a second while checks run.
constexpr auto kAgreementWaitStep = std::chrono::milliseconds(500);

// Problems found in the stack itself are Data exceptions carrying this flag, while a missing
// configuration or an old archive format is reported as a Process exception.
KLException sliceBad(const std::string& reason) { return KLException(KLException::Data, reason).setFlag(".SliceBad"); }

// What the agreement checks share with the command's thread; held by every block, so a
// run that ends (cancelled) while blocks still run leaves them something to write to.
struct AgreementWork {
  // Filled by checks that throw, and raised by the command's thread once the queue has drained.
  TransferFailure failure;
  std::vector<SliceGroup::Ref> disagreeing;  // changed by barrier blocks only
  std::atomic<bool> abandoned{false};         // the run ended: checks not begun are skipped
};

// Both tables are indexed by the phase number, so their order must follow the Level values 0, 1
// and 2.
const char* const kTaskTexts[] = {"Inspecting container", "Auditing structure", "Verifying data"};
const char* const kDoneTexts[] = {"Inspected container", "Audited structure", "Audited data"};

}  // namespace

VerifyStackCommand::VerifyStackCommand(Private) {}
VerifyStackCommand::~VerifyStackCommand() = default;

std::shared_ptr<VerifyStackCommand> VerifyStackCommand::make() {
  return std::make_shared<VerifyStackCommand>(Private{});
}

void VerifyStackCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

std::string VerifyStackCommand::functionalDescriptionBrief(bool) const { return "Audit " + bestStackDisplayName(); }

bool VerifyStackCommand::supportsOperation(const std::string& operation) const {
  return operation == "setVerificationLevel" || StackCommand::supportsOperation(operation);
}

// ---- Running ----

void VerifyStackCommand::execute() {
  // Everything from opening to the last phase is inside the try, so a failure at any step, a
  // cancel included, still ends a session that was begun.
  try {
    openArchive();
    Process::assertSingleNoIdleSleepWithDescription(functionalDescriptionBrief(false));
    if (auto monitor = std::dynamic_pointer_cast<CommandStatusMonitor>(statusMonitor())) {
      monitor->startRunTimeBroadcasting();
    }
    openStack();
    // Comes before the agreement check so that a broken slice is reported by its own problem.
    refuseBrokenSlices();
    checkAgreement();
    checkSeparation();
    // Created once and reused by each phase, which sets its own range and task text on it.
    verifyStatus_ = IndexCommandStatus::make(statusMonitor(), kTaskTexts[0]);
    const int32_t level = effectiveLevel();
    // Each level includes the lower ones: level 2 runs phases 0, 1 and 2, and a throw in one keeps
    // the later ones from starting.
    for (int32_t phase = 0; phase <= level; ++phase) auditPhase(phase, level);
  } catch (...) {
    // Does nothing when the session was not begun, and logs a standard exception from ending it so
    // that the original one is what gets rethrown.
    endContainerSession();
    throw;
  }
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Closing stack");
  // On the success path a failure to end the session is not swallowed but fails the command,
  // unlike the cleanup in the catch block above.
  container()->endSession();
  sessionBegun_ = false;
  repository()->close();
}

void VerifyStackCommand::openArchive() {
  auto status = CommandStatus::make(statusMonitor(), "Opening archive");
  status->setProgressIndeterminate();
  prepareStackRepository();
  if (!configuration()) throw KLException(KLException::Process, kStackNotDefined).setExplanation("nostack");
  // A repository whose layer format is 1 or 2 is turned away here, before the container is
  // touched.
  if (repository()->layerSet()->formatVersion() < kFirstLayerFormatWithStacks) {
    throw KLException(KLException::Process, kNeedsUpgrade).setExplanation("needsv3");
  }
}

void VerifyStackCommand::openStack() {
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Opening stack container");
  StackContainer::Ref stack = container();
  if (!stack) throw KLException(KLException::Process, "stack container undefined");
  stack->beginSession();
  // Set only after beginSession returned, so a session that failed to begin is not ended later.
  sessionBegun_ = true;
  stack->validateInfo(stack->readInfo());
  containerState_ = stack->readStackState();
  // Needs the state just read, and runs before the slicer is built so that no group is formed from
  // an incomplete list of slices.
  refuseUnreadableSlices();
  slicer_ = Slicer::makeWithRepository(repository(), *containerState_);
  decoder_ = std::make_unique<SliceRecordDecoder>(repository().get());
}

void VerifyStackCommand::refuseUnreadableSlices() const {
  // A slice folder left out of the state would pass unaudited, and the records only it
  // holds would look missing from nowhere.
  const std::vector<std::string>& unreadable = containerState_->unreadableSliceFolders();
  if (unreadable.empty()) return;
  // The log lists each unreadable folder, while the exception can name only the first.
  LogLine line = Logr::log(kLogFailure, "Slice folders that cannot be read");
  for (const auto& path : unreadable) Logr::log(kLogDetails, line, "path", PlistValue(path));
  // As "slice" too: the tool names the slice of a failure on the terminal.
  throw sliceBad(kUnreadableSlices)
      .setFolder(PlistValue(unreadable.front()))
      .setDetail(PlistValue(unreadable.front()), "slice");
}

void VerifyStackCommand::endContainerSession() {
  if (!sessionBegun_) return;
  // Cleared before the call, so the session is not ended a second time even if ending it throws.
  sessionBegun_ = false;
  try {
    container()->endSession();
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogFailure, "Problem ending session");
    Logr::log(kLogDetails, line, e);
  }
}

// ---- Agreement and separation ----

void VerifyStackCommand::refuseBrokenSlices() const {
  // A broken slice makes its group disagree too; its own problem, naming the slice, says
  // more than "mismatched slices".
  const std::vector<Slice::Ref> slices = containerState_->slices();
  for (size_t k = 0; k < slices.size(); ++k) {
    // The first broken slice ends the run; its position is reported counting from 1, so index 0
    // becomes slice 1.
    if (!slices[k]->sliceBroken()) continue;
    throw sliceBad(slices[k]->readableSliceProblem().value_or("slice is unusable"))
        .setDecimalDetail(long(k + 1), "slice")
        .setDetail(PlistValue(stringWithReadableDurableDateTime(slices[k]->sessionDate())), "date");
  }
}

void VerifyStackCommand::checkAgreement() {
  const std::vector<SliceGroup::Ref>& groups = slicer_->groups();
  auto status = CommandStatus::make(statusMonitor(), "Scanning slices");
  status->setProgressMinMax(0, int64_t(groups.size()));
  // Shared ownership matters because a cancelled run leaves this method while blocks may still be
  // running.
  auto work = std::make_shared<AgreementWork>();
  const DispatchQueue queue = DispatchQueue::concurrent("slicer.agreement");
  DispatchGroup pending;
  for (const SliceGroup::Ref& group : groups) {
    // Captures are copies, not references to locals or to the command, so a block that outlives
    // the wait still has valid data.
    pending.async(queue, [work, group, queue, status, hook = agreementCheckHook_] {
      try {
        if (hook) hook();
        // Checked after the hook and before the costly comparison; a check that has already passed
        // this point runs to its end.
        if (work->abandoned.load()) return;
        // A barrier block runs alone on the queue, which serialises the push_back without a lock.
        // It must be queued without waiting, since a barrier waits for the running blocks, this
        // one included.
        if (!group->agree()) queue.barrierAsync([work, group] { work->disagreeing.push_back(group); });
        status->incrementProgress();
      } catch (...) {
        work->failure.keepCurrent();
      }
    });
  }
  try {
    waitForAgreementChecks(pending);
  } catch (...) {
    // Tells the checks still queued to skip their work; the exception then leaves at once without
    // waiting for them.
    work->abandoned.store(true);
    throw;
  }
  // The barrier blocks were queued before their checks left the group: one more barrier
  // runs after every one of them.
  queue.barrierSync([] {});
  // A check that threw takes precedence over found disagreements, because the list may then be
  // incomplete.
  work->failure.raiseIfSet();
  if (!work->disagreeing.empty()) reportDisagreement(work->disagreeing);
}

void VerifyStackCommand::waitForAgreementChecks(const DispatchGroup& group) {
  // waitFor gives false while checks are still running, so the loop body is entered once for each
  // step that ran out.
  while (!group.waitFor(kAgreementWaitStep)) {
    if (agreementWaitHook_) agreementWaitHook_();
    cancelOrPauseCheckpoint();
  }
  // Catches a cancel that arrived during the last step, or when all checks finished within the
  // first one, before any result is reported.
  cancelOrPauseCheckpoint();
}

// Logs every disagreeing group with its date under one failure line, then throws a single general
// error; the details are found only in the log.
void VerifyStackCommand::reportDisagreement(const std::vector<SliceGroup::Ref>& disagreeing) {
  LogLine line = Logr::log(kLogFailure, "Slice layers don't agree");
  for (const SliceGroup::Ref& group : disagreeing) {
    LogLine groupLine = Logr::log(kLogDetails, line, group->readableDisagreement().value_or("disagree"));
    Logr::log(kLogDetails, groupLine, "date", PlistValue(stringWithReadableDurableDateTime(group->date())));
  }
  throw sliceBad("mismatched slices");
}

void VerifyStackCommand::checkSeparation() {
  const std::vector<Slice::Ref> slices = containerState_->slices();
  auto status = CommandStatus::make(statusMonitor(), "Checking slice seperation");
  status->setProgressMinMax(0, int64_t(slices.size()));
  // Holds the union of the packages of the slices already passed, so one intersection test per
  // slice tells whether the slower search through earlier slices is needed.
  auto seen = BigPackageSet::make();
  for (size_t c = 0; c < slices.size(); ++c) {
    std::shared_ptr<BigPackageSet> own = slices[c]->slicePackageSet();
    if (own && seen->intersectsSet(own.get())) {
      std::shared_ptr<BigPackageSet> duplicates = seen->setIntersecting(own.get());
      // Finds which earlier slices hold the duplicates. With slices {1,2}, {3} and {2}, the third
      // gives duplicates {2}, and only the first slice's sets intersect it.
      for (size_t h = 0; h < c; ++h) {
        slices[h]->enumerateAllPackageSets([&](int type, const std::shared_ptr<BigPackageSet>& set) {
          if (!set || !set->intersectsSet(duplicates.get())) return;
          // Overlap in any other type than data ends the run, naming the later slice by its date;
          // data held twice is only logged at debug level.
          if (type != kPackageTypeData) {
            throw sliceBad("slice records overlap")
                .setDetail(PlistValue(stringWithReadableDurableDateTime(slices[c]->sessionDate())), "slice");
          }
          LogLine line = Logr::logFormat(kLogDebug, LogLine(), "%s contains %llu data pkgs already in slice %s",
                                         slices[c]->description().c_str(),
                                         static_cast<unsigned long long>(duplicates->packageCount()),
                                         slices[h]->description().c_str());
          Logr::logPackageSet(kLogDebug, line, "dup set", duplicates->diagnosticSummary(),
                              duplicates->diagnosticRecordDescriptions());
        });
      }
    }
    // Added after the test, since a slice merged first would intersect itself.
    if (own) seen->unionSet(own.get());
    status->incrementProgress();
    cancelCheckpoint();
  }
}

// ---- Phases ----

int32_t VerifyStackCommand::effectiveLevel() {
  // Out-of-range settings are clamped rather than refused: -1 becomes 0 and 7 becomes 2. Level 2
  // then drops to 1, with a caution in the log, when the container does not allow a full verify.
  int32_t level = verificationLevel();
  if (level < kInspectContainer) level = kInspectContainer;
  if (level > kVerifyData) level = kVerifyData;
  if (level == kVerifyData && !container()->allowsFullVerify()) {
    Logr::log(kLogCaution, kFullVerifyUnsupported);
    level = kAuditStructure;
  }
  return level;
}

void VerifyStackCommand::auditPhase(int32_t phase, int32_t level) {
  const std::vector<Slice::Ref> slices = containerState_->slices();
  int64_t total = int64_t(slices.size());
  // Progress counts slices when inspecting, but records in the later phases: those of metadata
  // parts in phase 1 and of the other parts in phase 2.
  if (phase != kInspectContainer) {
    total = 0;
    for (const auto& slice : slices) {
      for (const auto& part : slice->parts()) {
        if (part->meta() == (phase == kAuditStructure)) total += int64_t(part->totalPackageCount());
      }
    }
  }
  verifyStatus_->setProgressMinMax(0, total);
  cancelOrPauseCheckpoint();
  // The counters are logged per phase, so without this phase 2 would also report the records read
  // in phase 1.
  resetCounters();
  verifyStatus_->setTaskDescription(kTaskTexts[phase]);
  for (size_t k = 0; k < slices.size(); ++k) {
    try {
      auditSlice(phase, level, slices[k], long(k + 1));
    } catch (KLException& e) {
      // A cancel passes through unchanged, because it is not a problem of the slice being read;
      // other exceptions gain the slice's position and date.
      if (e.name() == KLException::Cancel) throw;
      e.setDecimalDetail(long(k + 1), "layer");
      e.setDetail(PlistValue(stringWithReadableDurableDateTime(slices[k]->sessionDate())), "date");
      throw;
    }
    // The later phases advance their progress per batch in verifyPackages, so counting slices
    // there too would mix two units.
    if (phase == kInspectContainer) verifyStatus_->incrementProgress();
  }
  logPhaseDone(phase, slices.size());
}

void VerifyStackCommand::auditSlice(int32_t phase, int32_t level, const Slice::Ref& slice, long position) {
  switch (phase) {
    case kInspectContainer:
      // What the state read found wrong with the slice (a part cut short, one missing)
      // is its problem; the check against the container then finds anything else.
      if (slice->sliceBroken()) {
        throw sliceBad(slice->readableSliceProblem().value_or("slice is unusable"))
            .setDecimalDetail(position, "slice");
      }
      container()->validateSlice(*slice);
      break;
    case kAuditStructure:
      // Runs only when structure is the last phase. At level 2 the next phase compares the data
      // records one by one, so here the index is merely asked about the slice's data numbers as a
      // set.
      if (level == kAuditStructure) {
        auto data = slice->packageSetForClasses(0b0010);
        if (data && !repository()->packageIndex()->packageSet(*data, kDataClass)) {
          throw sliceBad("stack data record collides with archive");
        }
      }
      readSliceRecords(slice, slice->metaParts());
      break;
    default: {
      // Data verification reads the slice's own data parts plus those shared parts that still have
      // a file.
      std::vector<SlicePart::Ref> parts = slice->dataParts();
      // A trimmed shared part has no file: the data it held lives in a later slice.
      for (const auto& part : slice->sharedParts()) {
        if (!part->trimmed()) parts.push_back(part);
      }
      readSliceRecords(slice, parts);
      break;
    }
  }
}

void VerifyStackCommand::readSliceRecords(const Slice::Ref& slice, const std::vector<SlicePart::Ref>& parts) {
  // A slice with no parts of the wanted kind is skipped without asking the container for anything.
  if (parts.empty()) return;
  // Records arrive in batches of a single type, with numbers and envelopes in matching order; an
  // exception from verifyPackages is how a mismatch leaves the callback.
  container()->processEnvelopeBatchesOfSlice(
      slice, &parts, nullptr,
      [this](int type, const std::vector<uint32_t>& numbers, const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes) {
        verifyPackages(numbers, type, envelopes);
      });
}

void VerifyStackCommand::logPhaseDone(int32_t phase, size_t sliceCount) {
  LogLine line = Logr::log(kLogPlain, kDoneTexts[phase]);
  // Inspection reads no records, so its log gives the number of slices instead of the counters,
  // which are still zero.
  if (phase == kInspectContainer) {
    Logr::log(kLogDetails, line, stringWithReadableInteger(long(sliceCount)) + " layers");
    return;
  }
  Logr::log(kLogDetails, line, stringWithReadableInteger(long(verifiedCount_.load())) + " records");
  Logr::log(kLogDetails, line, stringWithReadableInteger(long(fileCount_.load())) + " files");
  Logr::log(kLogDetails, line, stringWithReadableInteger(long(folderCount_.load())) + " folders");
  Logr::log(kLogDetails, line, stringWithReadableSizeDetail(verifiedSize_.load()));
}

void VerifyStackCommand::resetCounters() {
  verifiedSize_.store(0);
  verifiedCount_.store(0);
  fileCount_.store(0);
  folderCount_.store(0);
}

// ---- Comparing records ----

namespace {

// Why the archive's record and the stack's disagree, or null when they agree.
// Whether two envelopes hold the same bytes: the cascade copies records as the archive
// stores them, so equal bytes are equal records, and the stack's need not be decoded.
bool sameContent(const SourceEnvelope& archived, const SourceEnvelope& stacked) {
  // The lengths are compared first, so memcmp never reads past the end of the shorter envelope.
  return archived.contentLength() == stacked.contentLength() &&
         std::memcmp(archived.bytes(), stacked.bytes(), size_t(archived.contentLength())) == 0;
}

// Gives a fixed text naming the kind of mismatch, or null for agreement; the caller uses the text
// as the exception's reason.
const char* disagreement(int type, const ContentPackage& archived, const ContentPackage& stacked) {
  switch (type) {
    case kPackageTypeDirectory: {
      const auto* a = dynamic_cast<const DirectoryPackage*>(&archived);
      const auto* s = dynamic_cast<const DirectoryPackage*>(&stacked);
      // A failed cast or a missing directory on either side counts as a disagreement, and the null
      // tests must stay ahead of the dereference in isEqual.
      const bool same = a && s && s->number() == a->number() && s->type() == kPackageTypeDirectory &&
                        a->directory() && s->directory() && a->directory()->isEqual(*s->directory());
      return same ? nullptr : "folder records do not agree";
    }
    case kPackageTypeFile:
      return archived.isEqual(stacked) ? nullptr : "file records do not agree";
    case kPackageTypeData:
      return archived.isEqual(stacked) ? nullptr : "data records do not agree";
    default:
      // Types without a case above are not compared by content; a type that needs it must get its
      // own case.
      return nullptr;
  }
}

}  // namespace

void VerifyStackCommand::verifyPackages(const std::vector<uint32_t>& numbers, int type,
                                        const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes) {
  std::shared_ptr<PackageIndex> index = repository()->packageIndex();
  const PackageSourceRef& source = repository()->packageStore()->packageSource();
  // The failure, the byte count and the arguments are captured by reference in the blocks below,
  // which is valid only because this method waits for the group before it returns.
  TransferFailure failure;
  DispatchGroup comparisons;
  std::atomic<int64_t> comparedBytes{0};
  for (size_t i = 0; i < envelopes.size(); ++i) {
    const uint64_t length = envelopes[i]->physicalLength();
    verifiedSize_.fetch_add(length);
    // Numbers the archive does not use have no record to compare with, yet they stay in the
    // totals. Three envelopes of 100 bytes with one unassigned add 300 to the verified size and 3
    // to the count, but only 200 to the compared bytes.
    if (!index->isAssigned(numbers[i])) continue;
    comparedBytes.fetch_add(int64_t(length));
    comparisons.async(DispatchQueue::global(), [&, i] {
      try {
        compareWithArchive(*source, numbers[i], type, *envelopes[i]);
      } catch (...) {
        // Blocks run on other threads, where a thrown exception would not reach this method.
        failure.keepCurrent();
      }
    });
  }
  comparisons.wait();
  // Must follow the wait, when no block can still record a failure. A batch with a mismatch leaves
  // here, before its records are counted as verified.
  failure.raiseIfSet();
  const uint64_t count = numbers.size();
  verifiedCount_.fetch_add(count);
  if (type == kPackageTypeFile) fileCount_.fetch_add(count);
  if (type == kPackageTypeDirectory) folderCount_.fetch_add(count);
  verifyStatus_->advancePackageCount(count, unsigned(type));
  verifyStatus_->advanceProgress(int64_t(count));
  verifyStatus_->advanceByteCount(comparedBytes.load());
  // Gives a long phase a chance to cancel or pause after each batch, when no comparison is
  // running.
  cancelOrPauseCheckpoint();
}

void VerifyStackCommand::compareWithArchive(PackageSource& source, uint32_t number, int type,
                                            SourceEnvelope& stackedEnvelope) {
  SourceEnvelopeRef archivedEnvelope = source.envelopeNumber(number);
  // Equal bytes are equal records: only records stored otherwise are decoded.
  if (sameContent(*archivedEnvelope, stackedEnvelope)) return;
  std::shared_ptr<ContentPackage> archived =
      ContentPackage::decodePackageFromEnvelope(*archivedEnvelope, source.shared_from_this());
  // Checks the decoded archive record against the requested number before its type and content are
  // judged.
  PackageSource::checkPackage(*archived, number, 0);
  // The batch's type comes from the stack, so a difference here means that the same number stands
  // for different kinds of record on the two sides.
  if (int(archived->type()) != type) {
    throw sliceBad("record type collision")
        .setPackageNumber(archived->number())
        .setPackageType(archived->type())
        .setExpected(PlistValue(KLException::getNameForPackageType(type)));
  }
  // Reached only when the stored bytes differ; records that are stored differently but decode to
  // equal content still pass.
  std::shared_ptr<ContentPackage> stacked = decoder_->decode(stackedEnvelope);
  if (const char* reason = disagreement(type, *archived, *stacked)) {
    throw sliceBad(reason).setPackageNumber(stacked->number()).setPackageType(stacked->type());
  }
}

}  // namespace kavrell
