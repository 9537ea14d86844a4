// CompactCommand: preparation, the decision whether compacting is worth it, the end of a
// compaction (cut off or resume position recorded) and the archive's status.
#include "commands/CompactCommand.h"

#include <algorithm>

#include "catalog/layer/LayerSet.h"
#include "commands/CommandInfo.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/Process.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/io/EnvelopeSource.h"
#include "ipc/CommandStatusMonitor.h"
#include "status/CompactCommandStatus.h"

namespace kavrell {

std::shared_ptr<CompactCommand> CompactCommand::make() { return std::make_shared<CompactCommand>(Private{}); }

void CompactCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

std::string CompactCommand::functionalDescriptionBrief(bool) const {
  const std::string name = repositoryDisplayName();
  return name.empty() ? "Compact" : "Compact " + name;
}

// ---- Protocol ----

void CompactCommand::setMinimumFreeRatio(double ratio) {
  overrideMinFreeRatioValue_ = std::clamp(ratio, 0.0, kMaximumFreeRatio);
}

void CompactCommand::queryMinimumFreeRatioWithReply(const Reply<double>& reply) { reply(minimumFreeRatio()); }

double CompactCommand::minimumFreeRatio() const {
  return overrideMinFreeRatioValue_ != -1 ? overrideMinFreeRatioValue_ : preferredMinFreeRatio_;
}

void CompactCommand::loadPreferences() {
  RepositoryCommand::loadPreferences();
  preferredMinFreeRatio_ = WBUserPreferences::sharedPreferences()->doubleForKey(
      kFreeSpaceRatioMinimumKey, kHelperDomain, kDefaultMinimumFreeRatio, 0.0, kMaximumFreeRatio);
  erasesExpiredDeletedItems_ =
      WBUserPreferences::sharedPreferences()->boolForKey(kErasesExpiredDeletedItemsKey, kHelperDomain, true);
  cullUncapturedVolumeMonths_ =
      WBUserPreferences::sharedPreferences()->integerForKey(kCullUncapturedVolumeMonthsKey, kHelperDomain, 18);
}

// ---- Execution ----

void CompactCommand::execute() {
  try {
    loadPreferences();
    prepare();
    compact();
    finish();
  } catch (const std::exception& failure) {
    failed(failure);
    throw;
  }
  Process::rescindSinglePowerManagerAssertion();
}

void CompactCommand::failed(const std::exception& failure) {
  Process::rescindSinglePowerManagerAssertion();
  const bool opened = repository() && repository()->isOpen();
  stopWithException(failure);
  if (opened) recordFailureInArchiveStatus(failure);
}

void CompactCommand::compactCancelCheckpoint() {
  try {
    cancelCheckpoint();
  } catch (const std::exception& cancel) {
    const KLException* named = asKLException(cancel);
    KLException raised = named ? *named : KLException(KLException::Cancel, cancel.what());
    raised.setFlag(".Null");
    throw raised;
  }
}

void CompactCommand::prepare() {
  prepareRepository();
  Process::assertSingleNoIdleSleepWithDescription(logDescription());
  if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();
  pre30Upgrade();
  compactStatus_ = CompactCommandStatus::make(statusMonitor(), "Examining archive");
  // Every record written from here on is encoded at the compact level.
  const auto& package = repository();
  package->setByteStreamCompressionLevel(unsigned(std::clamp<int64_t>(package->compactCompressionLevel(), 0, 9)));
  package->packageStore()->setByteStreamCoder(package->byteStreamCoder());
  if (erasesExpiredDeletedItems_) eraseDeletedItems();
  collectGarbage();
  compactCancelCheckpoint();
}

void CompactCommand::compact() {
  const auto& package = repository();
  auto fillMap = package->fillMap();
  auto content = package->packageStore()->content();
  adoptUnaccountedTail();
  freePosition_ = fillMap->firstFreePosition();
  const int64_t length = int64_t(content->eof());
  content->flushStat();
  initialPhysicalSize_ = int64_t(content->physicalSize());
  const int64_t sparse = std::max<int64_t>(0, length - initialPhysicalSize_);
  resumeFromStoredPosition();
  if (notWorthCompacting(length, sparse)) return;

  assemblePackages();
  if (fullPass_) islandCheckpointPosition_ = INT64_MAX;
  compactStatus_->setTaskDescription("Compacting varnia");
  compactStatus_->setProgressMinMax(freePosition_, length - fillMap->totalFree());
  moveRecords();

  if (canceled() || softException()) {
    package->setSetting(PlistValue((long long)freePosition_), RepositoryPackage::kCompactFirstPositionKey);
    return;
  }
  cutOffBehindLastRecord(length);
  package->removeSettingForKey(RepositoryPackage::kCompactFirstPositionKey);
}

void CompactCommand::adoptUnaccountedTail() {
  // A compaction killed just before its cut leaves the tail as a fill envelope that no
  // hole lists; it becomes a hole again, which this compaction cuts off.
  const auto& package = repository();
  auto fillMap = package->fillMap();
  auto store = package->packageStore();
  int64_t lastPosition = -1;
  PackageIndexEnumerator enumerator(package->packageIndex());
  while (enumerator.next()) {
    if (enumerator.isAssigned()) lastPosition = std::max(lastPosition, int64_t(enumerator.position()));
  }
  if (lastPosition < 0) return;
  auto last = store->packageSource()->envelopeSource()->envelopeAt(uint64_t(lastPosition));
  int64_t accounted = lastPosition + int64_t(last ? last->physicalLength() : 0);
  fillMap->forEachHole([&](const EmptyRangeRecord& hole) { accounted = std::max(accounted, hole.end()); });
  const int64_t end = int64_t(store->content()->eof());
  if (last && end > accounted) fillMap->addFoundHole(accounted, end - accounted, kHoleNeedsFillAndZero);
}

void CompactCommand::resumeFromStoredPosition() {
  const auto& package = repository();
  fullPass_ = false;
  auto stored = package->settingForKey(RepositoryPackage::kCompactFirstPositionKey);
  if (!stored || package->compactCompressionLevel() == 0) return;
  const int64_t resume = stored->intValue();
  fullPass_ = resume == 0;
  PackageIndexEnumerator enumerator(package->packageIndex());
  while (enumerator.next()) {
    if (!enumerator.isAssigned()) continue;
    const int64_t position = int64_t(enumerator.position());
    if (position != 0 && position >= resume && position < freePosition_) freePosition_ = position;
  }
}

bool CompactCommand::notWorthCompacting(int64_t length, int64_t sparse) {
  const int64_t movable = initialPhysicalSize_ - freePosition_;
  if (movable <= kWorthItMovableAmount || fullPass_) return false;
  const int64_t unused = repository()->fillMap()->totalFree() - sparse;
  const double ratio = double(unused) / double(movable);
  if (!(minimumFreeRatio() > ratio)) return false;
  LogLine line = Logr::log(kLogPlain, "Not enough free space in archive to compact");
  Logr::log(kLogDetails, line, "archive size", PlistValue(stringWithReadableSize(uint64_t(length))));
  Logr::log(kLogDetails, line, "movable", PlistValue(stringWithReadableSize(uint64_t(movable))));
  Logr::logFormat(kLogDetails, line, "unused: %s (%.2f%%)",
                  stringWithReadableSize(uint64_t(std::max<int64_t>(0, unused))).c_str(), ratio * 100);
  if (sparse > 0) {
    Logr::logFormat(kLogDetails, line, "sparse: %s (%.2f%%)", stringWithReadableSize(uint64_t(sparse)).c_str(),
                    double(sparse) / double(movable) * 100);
  }
  Logr::logFormat(kLogDetails, line, "minimum: %.2f%%", minimumFreeRatio() * 100);
  return true;
}

void CompactCommand::cutOffBehindLastRecord(int64_t length) {
  const auto& package = repository();
  auto fillMap = package->fillMap();
  auto store = package->packageStore();
  auto content = store->content();
  // Every move is committed, and the space behind the last record is one hole.
  commitMoves();
  const int64_t end = int64_t(content->eof());
  // The cut starts a page (or code stripe) of its own: the page of the last record is
  // never written again.
  const int64_t cut = std::min(end, writePosition());
  if (end > cut && fillMap->endOfHoleAt(freePosition_) >= end) {
    // The tail becomes one fill envelope that no hole lists, committed while the file
    // still holds it: a kill from here on leaves a file that reads to its end. The
    // header then records the new end before the cut, so a kill before the cut leaves a
    // file longer than recorded, which the next open cuts back.
    store->packageSink()->writeFillAt(uint64_t(cut), uint64_t(end - cut), true, nullptr);
    fillMap->allocateInside(cut, end - cut);
    fillMap->setEndOfKnownSpace(cut);
    commitMoves();
    store->writeHeaderRecordingLength(cut);
    content->setEof(uint64_t(cut));
    content->flush();
  }
  (void)length;
  content->flushStat();
  const int64_t physical = int64_t(content->physicalSize());
  if (physical < initialPhysicalSize_) {
    Logr::log(kLogPlain, "Recovered " + stringWithReadableSizeDetail(uint64_t(initialPhysicalSize_ - physical)));
  } else {
    Logr::log(kLogPlain, "No space recovered");
    logCommandDescriptionWithClassification(kLogMinutia);
  }
}

void CompactCommand::finish() {
  const auto& package = repository();
  auto status = RepositoryStatus::statusForRepository(*package);
  status->setLastCompactDate(std::chrono::system_clock::now());
  // Compaction proves nothing about the archive's health: the needs-repair mark and the
  // verify warning stay as they were.
  status->setLogLineIdentifier(std::nullopt);
  if (auto fillMap = package->fillMap()) status->setRepositoryFree(fillMap->totalFree());
  status->updateSizes();
  package->finish();
  package->close();
  status->save();
  compactStatus_->setTaskDescription("Compact complete");
}

}  // namespace kavrell
