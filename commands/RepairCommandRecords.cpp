// RepairCommand: the repair of file and folder records once every readable record is
// indexed.
#include <algorithm>

#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/NewItemPackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionIdentifier.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/NewForkDataList.h"
#include "commands/RepairCommand.h"
#include "foundation/Logr.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageList.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

// Caps the per-record log lines of one fork, not the count itself. With 45 lost records,
// rebuildFile logs 30 lines and then one line giving the total of 45; with exactly 30 there is no
// total line.
constexpr size_t kLostDataLinesPerFork = 30;

// What a rebuilt file record takes over from the old one: header, capture date, icon,
// metadata and name; its forks are built anew from the data that remains.
constexpr uint32_t kFileRebuildMask = 0x001 | 0x002 | kCopyReconstituteLists | kCopyIconNumber | kCopyCaptureDate |
                                      kCopyMetadata | kCopyItemName;
// All of it, forks included (a file whose data is all there).
constexpr uint32_t kFileWholeMask = kFileRebuildMask | kCopyItemContents;
// A folder record: everything, its sets then filtered.
constexpr uint32_t kDirectoryMask = kFileWholeMask | kCopySessionNumber;

}  // namespace

// ---- Files ----

std::set<std::string> RepairCommand::lostExtendedAttributes(const ItemPackage& record) const {
  // The attributes whose value lies in data records of which one is gone (or whose
  // list cannot be read).
  std::set<std::string> lost;
  // Absent metadata gives an empty set, which callers read as nothing lost.
  const auto& metadata = record.metadata();
  if (!metadata || !metadata->hasExtendedAttributeArray()) return lost;
  for (const auto& attribute : metadata->extendedAttributes()) {
    const auto list = attribute ? attribute->packageList() : nullptr;
    // An attribute without a package list has no records to check, so it is never reported lost.
    if (!list) continue;
    bool whole = true;
    try {
      // One missing record condemns the whole attribute, so the walk stops there. Meta numbers are
      // checked against a different class than data numbers.
      list->iterateNumbers([&](uint32_t number, bool isMeta, bool& stop) {
        if (!verifyPackageReference(number, isMeta ? kPackageClassOther : kPackageClassData)) whole = false, stop = true;
      });
    } catch (const KLException&) {
      whole = false;
    }
    if (!whole) lost.insert(attribute->name());
  }
  return lost;
}

// The losses are worked out from the old record but taken out of the copy, so the copy must have
// been made with its metadata. Returns true only when the copy's attribute list was rewritten;
// callers use that to decide on discarding or on marking damage.
bool RepairCommand::dropLostExtendedAttributes(const ItemPackage& record, NewItemPackage& copy, const LogLine& line) {
  const std::set<std::string> lost = lostExtendedAttributes(record);
  if (lost.empty() || !copy.metadata()) return false;
  Metadata::AttributeArray kept;
  for (const auto& attribute : copy.metadata()->extendedAttributes()) {
    // Matching is by name, so if two attributes shared a lost name both would go.
    if (attribute && lost.count(attribute->name())) {
      Logr::logFormat(kLogFailure, line, "lost extended attribute '%s'", attribute->name().c_str());
      continue;
    }
    kept.push_back(attribute);
  }
  copy.metadata()->setExtendedAttributes(kept);
  return true;
}

void RepairCommand::processFiles() {
  // The engine's pass checks every file on workers and notes what needs a rewrite; the
  // rewrites are made here afterwards, one at a time, in record order.
  filesToRebuild_.clear();
  lengthsToCorrect_.clear();
  DiagnosticCommand::processFiles();
  // Workers append in whatever order they finish; sorting restores record order.
  std::sort(filesToRebuild_.begin(), filesToRebuild_.end());
  auto source = repository()->packageStore()->packageSource();
  auto status = CommandStatus::make(statusMonitor(), "Repairing files");
  // Both queues share one progress range: 3 rebuilds and 2 length corrections give a maximum of 5.
  // Each entry advances it, even one whose record no longer loads as a file and is skipped.
  status->setProgressMinMax(0, int64_t(filesToRebuild_.size() + lengthsToCorrect_.size()));
  for (uint32_t number : filesToRebuild_) {
    cancelOrPauseCheckpoint();
    if (auto file = std::dynamic_pointer_cast<FilePackage>(source->package(number, kPackageTypeFile))) rebuildFile(*file);
    status->incrementProgress();
  }
  for (const auto& [number, lengths] : lengthsToCorrect_) {
    cancelOrPauseCheckpoint();
    if (auto file = std::dynamic_pointer_cast<FilePackage>(source->package(number, kPackageTypeFile)))
      correctForkLengths(*file, lengths);
    status->incrementProgress();
  }
}

// Sorts files into those with something missing, queued here for rebuildFile, and those whose
// references all hold, which go on to the base class check. A queued file skips that check because
// the rebuild sums its fork lengths anew anyway.
void RepairCommand::checkForksInFilePackage(const FilePackage& record) {
  bool lost = !verifyPackageReference(record.iconPackageNumber(), kPackageClassData) ||
              !lostExtendedAttributes(record).empty();
  // One loss is enough to queue the file, so the scan ends early; rebuildFile walks all forks
  // again to find out exactly what is gone.
  for (size_t i = 0; i < record.forkCount() && !lost; ++i) {
    const auto& list = record.forkAtIndex(i)->packageList();
    if (!list) continue;
    try {
      list->iterateNumbers([&](uint32_t number, bool isMeta, bool& stop) {
        if (!verifyPackageReference(number, isMeta ? kPackageClassOther : kPackageClassData)) lost = stop = true;
      });
    } catch (const KLException&) {
      lost = true;  // a list record of the fork cannot be read
    }
  }
  if (lost) {
    // The checks run on several workers, and this mutex guards both rewrite queues. processFiles
    // reads them without it, which relies on the base pass having ended.
    std::lock_guard<std::mutex> guard(rewriteMutex_);
    filesToRebuild_.push_back(record.number());
    return;
  }
  DiagnosticCommand::checkForksInFilePackage(record);
}

// Only queues the correction; the store is not touched until processFiles works through the queue.
// The map goes from fork index to the summed length.
void RepairCommand::repairFilePackage(const FilePackage& record, const std::map<size_t, int64_t>& lengths) {
  std::lock_guard<std::mutex> guard(rewriteMutex_);
  lengthsToCorrect_.emplace_back(record.number(), lengths);
}

void RepairCommand::correctForkLengths(const FilePackage& record, const std::map<size_t, int64_t>& lengths) {
  // Every data record is there but a fork's length is not their sum: the file is whole,
  // only its record is wrong. It is rewritten with the summed lengths.
  for (const auto& [index, actual] : lengths) {
    Logr::logFormat(kLogDebug, LogLine(), "file %u '%s' fork '%s': length=%lld, actual=%lld", record.number(),
                    record.name().c_str(), record.forkAtIndex(index)->name().c_str(),
                    (long long)record.forkAtIndex(index)->length(), (long long)actual);
  }
  auto store = repository()->packageStore();
  // The whole mask brings the forks along with their data lists, so the old record's fork indexes
  // are valid in the copy and only the lengths need changing. The file is not flagged as damaged.
  NewFilePackage copy(record, kFileWholeMask, store->packageSink()->envelopeSink());
  for (const auto& [index, actual] : lengths) copy.forkWithIndex(index).setLength(actual);
  store->replacePackage(copy, true, false);
  repairedFiles_.insert(record.number());
  // Whatever was noted about the file describes the old record, so it is dropped after each
  // rewrite.
  fileFacts_.erase(record.number());
}

// The wording follows the same switch that decides in rebuildFile whether a file with lost data is
// kept or discarded.
LogLine RepairCommand::incompleteFilesLogLine() {
  return Logr::logPlaceholder(kLogCaution, LogLine(),
                              recoverCorruptFiles_ ? "Recovered incomplete files" : "Discarded incomplete files",
                              "partial");
}

// Builds a new record from what is still present and puts it in place of the old one. Returns true
// when the file was kept, false when it was discarded.
bool RepairCommand::rebuildFile(const FilePackage& record) {
  LogLine fileLine = Logr::log(kLogDetails, incompleteFilesLogLine(), record.name());
  Logr::log(kLogDebug, fileLine, "PkgNumber", PlistValue(int64_t(record.number())));
  try {
    auto store = repository()->packageStore();
    // This mask leaves the item contents out, so the copy starts without forks and the loop below
    // adds them one by one.
    NewFilePackage copy(record, kFileRebuildMask, store->packageSink()->envelopeSink());
    if (!verifyPackageReference(record.iconPackageNumber(), kPackageClassData)) {
      Logr::logFormat(kLogMinutia, fileLine, "lost icon (%u)", record.iconPackageNumber());
      // A lost icon is merely cleared; it neither marks the file damaged nor leads to a discard.
      copy.setIconPackageNumber(0);
    }
    // The call stands first in the condition so that lost attributes are dropped in both modes;
    // placed after the switch, it would be skipped when corrupt files are recovered.
    if (dropLostExtendedAttributes(record, copy, fileLine) && !recoverCorruptFiles_ && record.metadata() &&
        record.metadata()->hfsCompressed()) {
      // A compressed file keeps its data in an attribute: without it the file is gone.
      discardFile(record);
      return false;
    }
    bool lostData = false;
    for (size_t i = 0; i < record.forkCount(); ++i) {
      const auto& fork = record.forkAtIndex(i);
      const size_t index = copy.createFork(fork->name(), 0);
      int64_t length = 0;
      size_t lost = 0;
      if (const auto& list = fork->packageList()) {
        try {
          list->iterateNumbers([&](uint32_t number, bool isMeta, bool&) {
            // Meta numbers belong to the old list's own records. The copy gets its list from the
            // data numbers appended below, so they are not carried over.
            if (isMeta) return;
            // Number 0 counts as lost here even if the reference check accepts it.
            if (verifyPackageReference(number, kPackageClassData) && number != 0) {
              // Surviving records close up, with no filler for a gap. Of records holding 100, 50
              // and 70 bytes with the middle one lost, the fork keeps 170 bytes, and the last
              // record's data moves from offset 150 to 100.
              copy.appendDataPackage(number, index);
              length += int64_t(dataLengthOf(number));
              return;
            }
            if (lost++ < kLostDataLinesPerFork)
              Logr::logFormat(kLogDetails, fileLine, "fork '%s' lost data %u", fork->name().c_str(), number);
          });
        } catch (const KLException& failure) {
          // An unreadable list counts as one more loss, however many records it hid. Those
          // appended before the failure stay in the fork.
          ++lost;
          LogLine line = Logr::log(kLogWarning, fileLine, "portions of data list were unreadable");
          Logr::log(kLogDebug, line, failure);
        }
      }
      // Set after the try block, so the length matches the appended records even when the walk
      // broke off early.
      copy.forkWithIndex(index).setLength(length);
      if (lost > kLostDataLinesPerFork) {
        Logr::logFormat(kLogDetails, fileLine, "fork '%s' lost a total of %lu data records", fork->name().c_str(),
                        (unsigned long)lost);
      }
      lostData |= lost > 0;
    }
    if (lostData && !recoverCorruptFiles_) {
      discardFile(record);
      return false;
    }
    if (lostData) {
      copy.setFlags(kPackageFlagDamaged);
      damagedFiles_.insert(record.number());
      // noteDamagedFilesOf uses this set to report files that were kept but lost data in this
      // repair.
      newlyDamagedFiles_.insert(record.number());
    }
    store->replacePackage(copy, true, false);
    repairedFiles_.insert(record.number());
    fileFacts_.erase(record.number());
    return true;
  } catch (const KLException& failure) {
    Logr::log(kLogFailure, fileLine, failure);
    // A failure while rebuilding or storing discards the file even when corrupt files are to be
    // recovered.
    discardFile(record);
    return false;
  }
}

void RepairCommand::discardFile(const FilePackage& record) {
  // Erases only a number the index still assigns, since a failed rebuild can also end here.
  if (repository()->packageIndex()->isAssigned(record.number())) repository()->packageStore()->erasePackage(record.number());
  discardedFiles_.insert(record.number());
  // The name must outlive the record: when repairDirectory finds the file missing,
  // noteLostFileOfFolder looks it up here and reports lost data rather than a lost record.
  discardedNames_[record.number()] = record.name();
  fileFacts_.erase(record.number());
}

void RepairCommand::repairHardLink(const FilePackage& link, const FilePackage*) {
  // The link no longer matches what it names: it becomes a file of its own, marked
  // damaged.
  auto store = repository()->packageStore();
  NewFilePackage copy(link, kFileWholeMask, store->packageSink()->envelopeSink());
  LogLine heading = Logr::logPlaceholder(kLogWarning, LogLine(), "Seperated hard links", "unlnk");
  Logr::logFormat(kLogDetails, heading, "%s (%u\xE2\x86\x9B%u)", link.name().c_str(), link.number(),
                  link.metadata() ? link.metadata()->hardLinkPackage() : 0u);
  if (auto metadata = link.metadata()) {
    // The link is changed on a copy of its metadata, leaving the record passed in as it was.
    auto unlinked = std::make_shared<Metadata>(*metadata);
    unlinked->unlinkHardLink();
    copy.setMetadata(unlinked);
  }
  copy.setFlags(kPackageFlagDamaged);
  store->replacePackage(copy, true, false);
  // The number is not added to newlyDamagedFiles_, so unlinking alone does not list the file among
  // those that lost data.
  damagedFiles_.insert(link.number());
  repairedFiles_.insert(link.number());
  fileFacts_.erase(link.number());
}

// ---- Folders ----

void RepairCommand::buildSessions() { repairDirectories(); }

void RepairCommand::repairDirectories() {
  auto status = CommandStatus::make(statusMonitor(), "Checking folders");
  auto index = repository()->packageIndex();
  auto folders = index->packageSetForClasses(1u << kPackageClassDirectory);
  status->setProgressMinMax(0, int64_t(folders->packageCount()));
  auto source = repository()->packageStore()->packageSource();
  // The numbers are gathered first, so that records are replaced and erased outside the
  // enumeration.
  std::vector<uint32_t> numbers;
  folders->enumeratePackagesUsingBlock([&](uint32_t number, bool&) { numbers.push_back(number); });
  for (uint32_t number : numbers) {
    cancelOrPauseCheckpoint();
    auto folder = std::dynamic_pointer_cast<DirectoryPackage>(source->package(number, kPackageTypeDirectory));
    status->incrementProgress();
    if (!folder) continue;
    try {
      // An exception here is what sends a folder with broken references to the repair in the
      // handler below. Lost attributes are tested separately, on the next line.
      verifyDirectoryReferences(*folder);
      if (!lostExtendedAttributes(*folder).empty()) repairDirectory(*folder);
    } catch (const KLException&) {
      // A folder that cannot be rebuilt goes; its files may still be gathered as lost.
      if (!repairDirectory(*folder) && index->isAssigned(number)) repository()->packageStore()->erasePackage(number);
    }
  }
}

// Rewrites a folder with only the references that still resolve. Returns false when the new record
// could not be stored, upon which the handler in repairDirectories erases the folder.
bool RepairCommand::repairDirectory(const DirectoryPackage& record) {
  LogLine data = Logr::logPlaceholder(kLogCaution, LogLine(), "Data problems found", "data");
  LogLine heading = Logr::logPlaceholder(kLogDetails, data, "Damaged folders", "baddirs");
  LogLine folderLine = Logr::log(kLogDetails, heading, record.name());
  Logr::log(kLogDebug, folderLine, "PkgNumber", PlistValue(int64_t(record.number())));
  auto store = repository()->packageStore();
  NewDirectoryPackage copy(record, kDirectoryMask, store->packageSink()->envelopeSink());
  if (!verifyPackageReference(record.iconPackageNumber(), kPackageClassData)) {
    Logr::logFormat(kLogMinutia, folderLine, "lost icon (%u)", record.iconPackageNumber());
    copy.setIconPackageNumber(0);
  }
  bool damaged = dropLostExtendedAttributes(record, copy, folderLine);
  // A null set stays null; otherwise a new set is built and the old one left alone. From {4, 7, 9}
  // with 7 gone comes {4, 9}, a log line for 7 and, if counts is true, the damaged mark.
  auto filtered = [&](const std::shared_ptr<PackageNumberSet>& set, int expectedClass, const char* lostLine,
                      bool counts) -> std::shared_ptr<PackageNumberSet> {
    if (!set) return set;
    auto kept = PackageNumberSet::make();
    set->enumeratePackagesUsingBlock([&](uint32_t number, bool&) {
      if (verifyPackageReference(number, expectedClass)) {
        kept->addPackage(number);
        return;
      }
      Logr::logFormat(kLogDetails, folderLine, lostLine, number);
      // Applies to inherited files too, as both file sets are filtered with this class.
      if (expectedClass == kPackageClassFile) noteLostFileOfFolder(record, number);
      damaged |= counts;
    });
    return kept;
  };
  copy.setFileSet(filtered(record.fileSet(), kPackageClassFile, "lost file %u", true));
  copy.setInheritedFileSet(filtered(record.inheritedFileSet(), kPackageClassFile, "lost inherited file %u", true));
  // Lost inherited folders are dropped and logged, but do not by themselves mark the folder or its
  // session damaged.
  copy.setInheritedDirectorySet(
      filtered(record.inheritedDirectorySet(), kPackageClassDirectory, "lost inherited folder %u", false));
  if (damaged) {
    copy.setFlags(kPackageFlagDamaged);
    // Damage inside a folder also counts against the session it belongs to.
    damagedSessions_.insert(record.sessionNumber());
  }
  try {
    store->replacePackage(copy, true, false);
  } catch (const KLException& failure) {
    Logr::log(kLogFailure, folderLine, failure);
    return false;
  }
  repairedDirectories_.insert(record.number());
  return true;
}

}  // namespace kavrell
