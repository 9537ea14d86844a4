// DumpCommand: the data file section (record by record, by position or by package
// number) and the printers of package lists, package-number sets and special dates that
// the other sections share.
//
// Records are decoded and printed by up to 64 jobs at once, each into a dumper of its own
// taken in walking order, so the output keeps that order. A job that fails keeps its
// failure: no further job is started, the jobs already running finish (each commits what
// it wrote, so only whole lines reach the output), and then the failure ends the section
// and the command. The process lives on.
#include <cinttypes>

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/LegacyMetadata.h"
#include "catalog/metadata/Metadata.h"
#include "commands/DumpCommand.h"
#include "commands/DumpText.h"
#include "commands/Dumper.h"
#include "foundation/CalendarDate.h"
#include "foundation/CollectionAdditions.h"
#include "platform/Dispatch.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSource.h"
#include "repository/package/DataPackage.h"
#include "repository/package/ListPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

// The fill envelopes whose body was zeroed carry this checksum ("Mmty").
constexpr uint32_t kZeroedFillMark = 0x4D6D7479;

// Gives the width for a printf column: 0 gives 1 and 4096 gives 4.
int decimalDigits(uint64_t value) { return int(std::to_string(value).size()); }

// The record jobs of one walk: at most kRecordJobs at once on "dump.packages". The first
// failure is kept; after it no job starts, and finish() raises it once the running jobs
// have ended.
class RecordJobs {
 public:
  // The semaphore starts at kRecordJobs, so that many takeSlot() calls pass before one has to wait
  // for a job to end. The status may be null; run() checks it before counting progress.
  explicit RecordJobs(std::shared_ptr<CommandStatus> status)
      : queue_(DispatchQueue::concurrent("dump.packages")), slots_(DumpCommand::kRecordJobs), status_(std::move(status)) {}
  RecordJobs(const RecordJobs&) = delete;
  RecordJobs& operator=(const RecordJobs&) = delete;
  // Whatever ends the walk, no job outlives it.
  ~RecordJobs() { group_.wait(); }

  // Waits for a free slot; false once a job has failed.
  bool takeSlot() {
    // The failure is looked at after the wait, not before it. A job keeps its failure before it
    // signals, so a walker woken by a failing job sees the failure here and starts nothing more.
    // In that case the slot just taken is given back, because no run() will follow to free it.
    slots_.wait();
    if (!failed()) return true;
    slots_.signal();
    return false;
  }

  // Runs the work into the dumper; the dumper is committed and the slot freed however
  // the work ends.
  void run(std::shared_ptr<Dumper> dumper, std::function<void(Dumper&)> work) {
    // The caller must hold a slot from takeSlot(), since each job signals exactly once at its end.
    // The job uses this object through its captured pointer, which is why the destructor waits for
    // the group. The dumper and the work are moved into the job, so the caller's loop variables
    // may change at once.
    group_.async(queue_, [this, dumper = std::move(dumper), work = std::move(work)] {
      try {
        work(*dumper);
      } catch (...) {
        // Nothing may be thrown out of a queued block, so the exception is stored here and raised
        // later on the thread that calls finish().
        keep(std::current_exception());
      }
      // This also runs after a failure, so what the record wrote before it failed is still handed
      // over. The signal comes last: whoever gets the slot next finds the failure already kept and
      // the dumper already committed.
      dumper->commit();
      if (status_) status_->incrementProgress();
      slots_.signal();
    });
  }

  void finish() {
    // Waiting comes first, because until the last job has ended failure_ may still be set. The
    // walkers call this after their loop, whether it ran to the end or broke off early.
    group_.wait();
    std::lock_guard<std::mutex> guard(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Called from the walking thread while jobs may be in keep(), hence the lock.
  bool failed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failure_ != nullptr;
  }
  // Several jobs can fail at about the same time; the first one in wins and later failures are
  // dropped, so finish() raises a single exception.
  void keep(std::exception_ptr failure) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }

  DispatchQueue queue_;
  DispatchSemaphore slots_;
  DispatchGroup group_;
  std::shared_ptr<CommandStatus> status_;
  std::mutex mutex_;
  std::exception_ptr failure_;
};

// Chosen by the class of the decoded object, not by its type byte. The answer tells
// recordFlagText() which family's flags it is spelling out.
dumptext::RecordFamily familyOf(const ContentPackage& package) {
  if (dynamic_cast<const DataPackage*>(&package)) return dumptext::RecordFamily::kData;
  if (dynamic_cast<const SessionPackage*>(&package)) return dumptext::RecordFamily::kSession;
  if (dynamic_cast<const FilePackage*>(&package)) return dumptext::RecordFamily::kFile;
  if (dynamic_cast<const DirectoryPackage*>(&package)) return dumptext::RecordFamily::kDirectory;
  return dumptext::RecordFamily::kOther;
}

// The flag of set 0 that prints a record of this type.
uint16_t printFlagForType(uint8_t type) {
  // List and session records, and types this code doesn't know, share the default bit. With flags
  // 0x0030, for example, data and file records are printed and directories, sessions and lists are
  // not.
  switch (type) {
    case kPackageTypeData: return 0x0010;
    case kPackageTypeFile: return 0x0020;
    case kPackageTypeDirectory: return 0x0040;
    default: return 0x0080;
  }
}

// A missing date prints as "(null)", so the field keeps its place in the line.
std::string dateText(const std::optional<PlistDate>& date) {
  return date ? PlistValue(*date).description() : std::string("(null)");
}

}  // namespace

// Prepares the column widths and then walks the records by package number (0x0001) or by position.
// The widths and positionSwitch_ are members that the jobs read without a lock, so they must be
// set before the walk starts and left alone until it ends.
void DumpCommand::dumpTheData(uint16_t flags) {
  const auto package = repository();
  positionSwitch_ = (flags & 0x0002) != 0;
  if (positionSwitch_) {
    // A negative length counts as 0 and gives a column of one digit; a file of 1048576 bytes gives
    // 7.
    positionWidth_ = decimalDigits(uint64_t(std::max<int64_t>(0, package->packageStore()->recordedFileLength())));
  }
  // Numbers are zero-padded to this width: with 1234 as the highest number, package 7 prints as
  // #0007.
  numberWidth_ = decimalDigits(package->packageIndex()->highestPackageNumber());
  rootDumper_->blankLine();
  rootDumper_->line("data:");
  // This comes before the walk because both walkers fetch their status through dumpStatus() to set
  // its range.
  newDumpStatus("Dumping data");
  if ((flags & 0x0001) != 0) {
    walkDataByPackage(flags);
  } else {
    walkDataByPosition(flags);
  }
}

// Takes the numbers from the package index and reads each envelope on the calling thread; only
// decoding and printing go to the jobs. Space between records is not visited, so fill envelopes
// appear only in the walk by position.
void DumpCommand::walkDataByPackage(uint16_t flags) {
  const auto package = repository();
  const auto source = package->packageStore()->packageSource();
  const auto index = package->packageIndex();
  // Each wanted class sets the bit at its class number. The print flags pair up with those in
  // printFlagForType(), which dumpPackage() applies again to the decoded type; a change to one
  // mapping needs the same change in the other.
  uint32_t classMask = 0;
  if (flags & 0x0080) classMask |= 1u << PackageIndex::kClassOther;
  if (flags & 0x0010) classMask |= 1u << PackageIndex::kClassData;
  if (flags & 0x0020) classMask |= 1u << PackageIndex::kClassFile;
  if (flags & 0x0040) classMask |= 1u << PackageIndex::kClassDirectory;
  const std::vector<uint32_t> numbers = index->packageSetForClasses(classMask)->allPackages();
  auto status = dumpStatus();
  // One step per package number, matching the single increment each job makes when it ends.
  status->setProgressMinMax(0, int64_t(numbers.size()));
  RecordJobs jobs(status);
  for (uint32_t number : numbers) {
    // The slot is taken before the envelope is read, so no more envelopes are held for jobs than
    // there are slots.
    if (!jobs.takeSlot()) break;
    const uint64_t position = index->positionOfPackage(number);
    SourceEnvelopeRef envelope;
    try {
      envelope = source->envelopeNumber(number);
    } catch (...) {
      // The failed read becomes a job that does nothing but rethrow. It uses the slot already
      // taken and goes through keep() like any other failure, so if a running job failed earlier,
      // that one is reported instead.
      jobs.run(rootDumper_->nextDumper(), [failure = std::current_exception()](Dumper&) {
        std::rethrow_exception(failure);
      });
      break;
    }
    // nextDumper() is called here on the walking thread, since the order of these calls fixes the
    // order of the output. The envelope and source are captured by value, so the job shares their
    // ownership after the loop has moved on.
    jobs.run(rootDumper_->nextDumper(), [this, envelope, source, position, flags](Dumper& dumper) {
      auto record = ContentPackage::decodePackageFromEnvelope(*envelope, source);
      // When decoding yields no record, nothing is written and the walk goes on; only an exception
      // ends it.
      if (record) dumpPackage(int64_t(position), envelope->physicalLength(), *record, flags, dumper);
    });
    cancelOrPauseCheckpoint();
  }
  // Needed after a break as well as after a full walk, since this is where a kept failure reaches
  // the caller.
  jobs.finish();
}

// Steps from envelope to envelope through the store, so it also meets fill and unrecognised
// content that the package index doesn't list. Each position depends on the length of the envelope
// before it, which is why the envelopes are read here in sequence and not inside the jobs.
void DumpCommand::walkDataByPosition(uint16_t flags) {
  const auto store = repository()->packageStore();
  const auto envelopes = store->packageSource()->envelopeSource();
  const uint64_t end = store->packageSource()->endPosition();
  auto status = dumpStatus();
  status->setProgressMinMax(0, int64_t(end));
  RecordJobs jobs(status);
  for (uint64_t position = uint64_t(store->positionOfContent()); position < end;) {
    if (!jobs.takeSlot()) break;
    EnvelopeRef envelope;
    try {
      envelope = envelopes->envelopeAt(position);
      // A length of zero would leave the position where it is and repeat the same envelope
      // forever, so it is treated as unreadable, like a missing envelope.
      if (!envelope || envelope->physicalLength() == 0) {
        throw KLException(KLException::Data, "cannot read envelope").setLongLongDetail(int64_t(position), "Position");
      }
    } catch (...) {
      // A damaged envelope ends the walk after the records before it are out.
      jobs.run(rootDumper_->nextDumper(), [failure = std::current_exception()](Dumper&) {
        std::rethrow_exception(failure);
      });
      break;
    }
    jobs.run(rootDumper_->nextDumper(), [this, envelope, position, flags](Dumper& dumper) {
      dumpEnvelope(int64_t(position), envelope, flags, dumper);
    });
    // An envelope at 4096 with a physical length of 128 puts the next one at 4224. The job
    // captured its position by value, so this change doesn't affect it.
    position += envelope->physicalLength();
    cancelOrPauseCheckpoint();
  }
  jobs.finish();
}

// Sorts an envelope into one of three cases: source content, which is decoded and passed to
// dumpPackage(); other content, printed as a mystery under 0x0080; and no content, printed as
// empty under 0x0008. It runs inside a job and writes only to the dumper it was given.
void DumpCommand::dumpEnvelope(int64_t position, const std::shared_ptr<Envelope>& envelope, uint16_t flags,
                               Dumper& dumper) {
  // A source envelope without content fails this test and, like any other empty one, is handled at
  // the end.
  if (auto data = std::dynamic_pointer_cast<SourceEnvelope>(envelope); data && data->hasContent()) {
    auto record = ContentPackage::decodePackageFromEnvelope(*data, repository()->packageStore()->packageSource());
    if (record) dumpPackage(position, envelope->physicalLength(), *record, flags, dumper);
    return;
  }
  // Only content that isn't a source envelope gets here, so there is no record to decode; the
  // class name and length are all that is shown.
  if (envelope->hasContent()) {
    if ((flags & 0x0080) == 0) return;
    envelopePrefix(position, envelope->physicalLength(), dumper);
    dumper.tackFormatted("? mystery envelope: %s/%" PRIu64 " bytes", envelope->className().c_str(),
                         envelope->physicalLength());
    dumper.newLine();
    return;
  }
  if ((flags & 0x0008) == 0) return;
  const auto* fill = dynamic_cast<const FillEnvelope*>(envelope.get());
  envelopePrefix(position, envelope->physicalLength(), dumper);
  // An empty envelope of another class has no fill checksum to show and is printed with 0, as
  // {00000000}.
  const uint32_t checksum = fill ? fill->checksum() : 0;
  if (checksum == kZeroedFillMark) {
    dumper.line("-empty- {'Emty'}");
  } else {
    dumper.formattedLine("-empty- {%08x}", unsigned(checksum));
  }
}

// Leaves the line open for the caller to continue. With a position width of 7, position 4096 and
// length 128 give "   4096 [   128]: ", which is 18 characters; without the position column the
// prefix is 10.
void DumpCommand::envelopePrefix(int64_t position, uint64_t physicalLength, Dumper& dumper) const {
  if (positionSwitch_) dumper.tackFormatted("%*" PRIu64 " ", positionWidth_, uint64_t(position));
  dumper.tackFormatted("[%6" PRIu64 "]: ", physicalLength);
}

// Prints the header line of one record and, when the detail flags ask for it, the lines below it.
// The type byte picks the branch; most branches then check the class of the object too, and a
// mismatch for a directory or session falls through to the unknown type line.
void DumpCommand::dumpPackage(int64_t position, uint64_t physicalLength, const ContentPackage& package,
                              uint16_t flags, Dumper& dumper) {
  const uint8_t type = package.type();
  // Tested before anything is written, so a record that isn't wanted leaves its dumper empty.
  if ((flags & printFlagForType(type)) == 0) return;
  envelopePrefix(position, physicalLength, dumper);
  const std::string flagText = dumptext::recordFlagText(package.flags(), familyOf(package));
  dumper.tackFormatted("#%0*u [%s] %s", numberWidth_, package.number(), flagText.c_str(),
                       EnvelopeClassName(typeid(package)).c_str());
  // Places detail lines one column past the '#'. The prefix takes 10 characters, plus the position
  // width and a space when positions are shown: a width of 7 makes an 18-character prefix, with
  // '#' as the 19th character and an indent of 19. A length of more than six digits widens the
  // prefix but not the indent.
  dumper.setIndent(positionSwitch_ ? positionWidth_ + 12 : 11);
  switch (type) {
    case kPackageTypeData: {
      // This cast isn't checked, so it relies on the decoder building a DataPackage for every
      // record with the data type. The file branch relies on ItemPackage in the same way.
      const auto& data = static_cast<const DataPackage&>(package);
      dumper.tackFormatted(" %" PRIu64 " bytes {0x%016" PRIx64 "}", data.length(), data.checksum());
      dumper.newLine();
      return;
    }
    case kPackageTypeList:
      // A list record without a readable list still gets its header line.
      if (const auto* list = dynamic_cast<const ListPackage*>(&package); list && list->list()) {
        dumpPackageList(*list->list(), dumper);
      }
      dumper.newLine();
      return;
    case kPackageTypeFile: {
      const auto& file = static_cast<const ItemPackage&>(package);
      dumper.tackFormatted(" \"%s\"", file.name().c_str());
      // The display name is added only when there is one and it differs from the name, so a second
      // quoted string means the two differ.
      if (const std::string display = file.displayName(); !display.empty() && display != file.name()) {
        dumper.tackFormatted(" \"%s\"", display.c_str());
      }
      dumper.newLine();
      if (flags & 0x0200) dumpFileDetails(package, dumper);
      return;
    }
    case kPackageTypeDirectory:
      if (const auto* folder = dynamic_cast<const DirectoryPackage*>(&package)) {
        // A folder without a directory identifier prints an empty path. A string returned by
        // compositePath() lives until this whole call has ended, so its c_str() may be passed on
        // directly.
        dumper.tackFormatted(" session %u, \"%s\"", folder->sessionNumber(),
                             folder->directory() ? folder->directory()->compositePath().c_str() : "");
        if (const std::string display = folder->displayName(); !display.empty() && display != folder->name()) {
          dumper.tackFormatted(" (\"%s\")", display.c_str());
        }
        dumper.newLine();
        if (flags & 0x0400) dumpDirectoryDetails(package, dumper);
        return;
      }
      break;
    case kPackageTypeSession:
      if (const auto* session = dynamic_cast<const SessionPackage*>(&package)) {
        const SessionIdentifier& id = session->sessionID();
        // The generation is shown only when it isn't 0: session 12 of generation 3 prints as
        // 12(3), and of generation 0 as plain 12.
        if (id.generation() != 0) {
          dumper.tackFormatted(" %u(%u)", id.number(), id.generation());
        } else {
          dumper.tackFormatted(" %u", id.number());
        }
        dumper.newLine();
        if (flags & 0x0800) dumpSessionDetails(package, dumper);
        return;
      }
      break;
    default: break;
  }
  // Reached by types without a case of their own and by the two breaks above. The header is
  // already on the line, so this text completes it.
  dumper.tackFormatted("? Unknown package type: %u", unsigned(type));
  dumper.newLine();
}

// Writes the indented lines under a file record. An object of the file type that isn't a
// FilePackage gets no details, and each part below is left out when the record doesn't have it.
void DumpCommand::dumpFileDetails(const ContentPackage& package, Dumper& dumper) {
  const auto* file = dynamic_cast<const FilePackage*>(&package);
  if (!file) return;
  dumper.formattedLine("captured %s", stringWithUTCDateTime(file->captureDateTime()).c_str());
  const auto& metadata = file->metadata();
  if (metadata) dumpMetadata(*metadata, "file", dumper);
  // A hard link with package 52 prints "hard link=52", and one without a package just "hard link".
  // Metadata that names package 52 but isn't marked as a hard link prints "phantom link=52".
  if (metadata && metadata->isHardLink()) {
    dumper.tackMessage("hard link");
    if (metadata->hardLinkPackage() != 0) dumper.tackFormatted("=%d", int(metadata->hardLinkPackage()));
    dumper.newLine();
  } else if (metadata && metadata->hardLinkPackage() != 0) {
    dumper.formattedLine("phantom link=%d", int(metadata->hardLinkPackage()));
  }
  for (size_t i = 0; i < file->forkCount(); ++i) {
    const auto& fork = file->forkAtIndex(i);
    // The line stays open so that dumpPackageList() can continue it; a fork without a list shows
    // only its name and length.
    dumper.tackFormatted("fork '%s' [%" PRId64 "]:", fork->name().c_str(), fork->length());
    if (fork->packageList()) dumpPackageList(*fork->packageList(), dumper);
    dumper.newLine();
  }
  if (file->hasFlags(0x0400)) dumper.formattedLine("uncompressed size=%" PRIu64, uint64_t(file->aggregateSize()));
  if (file->hasFlags(0x0800)) dumper.formattedLine("aggregate size=%" PRIu64, uint64_t(file->aggregateSize()));
  if (file->hasIconPackage()) dumper.formattedLine("icon=%d", int(file->iconPackageNumber()));
  if (metadata) dumpDisplayProperties(*metadata, true, dumper);
}

// Shared by file and directory details; kind only labels the flags line.
void DumpCommand::dumpMetadata(const Metadata& metadata, const char* kind, Dumper& dumper) {
  dumper.formattedLine("created=%s modified=%s attributes=%s", metadata.dumpCreateDate().c_str(),
                       metadata.dumpContentModDate().c_str(), metadata.dumpAttributeModDate().c_str());
  dumper.line(metadata.dumpPermissionInfo());
  // A hint of 0xFFFF prints no encoding line.
  if (metadata.textEncodingHint() != 0xFFFF) {
    dumper.formattedLine("encoding %s", metadata.dumpTextEncodingHint().c_str());
  }
  dumper.formattedLine("%s flags %s", kind, metadata.dumpBSDFileFlags().c_str());
  // These lines appear only for metadata of the legacy class, and each Finder info line only when
  // the record has that information.
  if (const auto* legacy = dynamic_cast<const LegacyMetadata*>(&metadata)) {
    dumper.formattedLine("legacy node flags=%s", legacy->dumpNodeFlags().c_str());
    if (auto info = legacy->dumpFinderInfo()) dumper.line(*info);
    if (auto info = legacy->dumpXFinderInfo()) dumper.line(*info);
  }
  // This return ends the function for metadata without an attribute array, so output that doesn't
  // concern extended attributes belongs above it.
  if (!metadata.hasExtendedAttributeArray()) return;
  for (const auto& attribute : metadata.extendedAttributes()) {
    if (!attribute) continue;
    dumper.tackFormatted("xattr '%s'", textForTerminal(attribute->name()).c_str());
    if (attribute->length() != 0) dumper.tackFormatted(", %zu bytes", attribute->length());
    // A value kept in the byte stream shows only its length; otherwise the numbers of the packages
    // that hold it follow on the same line.
    if (!attribute->inByteStream()) {
      if (auto list = attribute->packageList()) {
        dumper.tackMessage(", packages:");
        dumpPackageList(*list, dumper);
      }
    }
    dumper.newLine();
  }
}

// Joins the properties with commas, as in "display=a,b". Without display information, or when no
// property applies, no line is written.
void DumpCommand::dumpDisplayProperties(const Metadata& metadata, bool isFile, Dumper& dumper) {
  const auto display = metadata.displayInfo();
  const auto properties = display ? display->dumpPropertiesForFile(isFile) : std::nullopt;
  if (!properties || properties->empty()) return;
  std::string joined;
  for (const auto& property : *properties) joined += (joined.empty() ? "" : ",") + property;
  dumper.formattedLine("display=%s", joined.c_str());
}

void DumpCommand::dumpDirectoryDetails(const ContentPackage& package, Dumper& dumper) {
  const auto* folder = dynamic_cast<const DirectoryPackage*>(&package);
  if (!folder) return;
  dumper.formattedLine("captured %s", stringWithUTCDateTime(folder->captureDateTime()).c_str());
  if (folder->metadata()) dumpMetadata(*folder->metadata(), "directory", dumper);
  // The array holds shared pointers of its own, so the sets stay alive while they are printed.
  const std::pair<const char*, std::shared_ptr<PackageNumberSet>> sets[] = {
      {"files:", folder->fileSet()},
      {"inherited files:", folder->inheritedFileSet()},
      {"inherited directories:", folder->inheritedDirectorySet()}};
  for (const auto& [label, set] : sets) {
    // A set that is missing or empty gets no label. Otherwise dumpPackageNumberSet() continues the
    // label's line and ends it.
    if (!set || !set->hasPackages()) continue;
    dumper.tackMessage(label);
    dumpPackageNumberSet(*set, dumper);
  }
  if (folder->aggregateSize() != 0) dumper.formattedLine("aggregate size=%" PRId64, folder->aggregateSize());
  if (folder->hasIconPackage()) dumper.formattedLine("icon=%u", folder->iconPackageNumber());
  if (folder->metadata()) dumpDisplayProperties(*folder->metadata(), false, dumper);
}

void DumpCommand::dumpSessionDetails(const ContentPackage& package, Dumper& dumper) {
  const auto* session = dynamic_cast<const SessionPackage*>(&package);
  if (!session) return;
  if (const auto& stats = session->sessionStats()) {
    dumper.formattedLine("date=%s items=%u size=%" PRId64, dateText(stats->sessionDate()).c_str(), stats->items(),
                         stats->size());
  }
  if (const auto& clients = session->clients()) {
    for (const auto& client : *clients) {
      if (!client) continue;
      // Icons are matched to clients by isEqual(), not by position in the list. The scan doesn't
      // stop at a match, so the last matching entry counts; 0 means none was found and prints as
      // "(null)".
      uint32_t icon = 0;
      if (const auto& icons = session->clientIcons()) {
        for (const auto& entry : *icons) {
          if (entry.client && entry.client->isEqual(*client)) icon = entry.iconPackage;
        }
      }
      dumper.formattedLine("client %u \"%s\", icon=%s", client->serialNumber(), client->name().c_str(),
                           icon != 0 ? std::to_string(icon).c_str() : "(null)");
    }
  }
  if (const auto& bookmarks = session->eventBookmarks()) dumpEventBookmarks(*bookmarks, dumper);
  if (const auto& dates = session->specialDates()) dumpSpecialDates(*dates, dumper);
}

// One line per volume whose file-system events the session's capture followed.
void DumpCommand::dumpEventBookmarks(const EventBookmarks& bookmarks, Dumper& dumper) {
  auto dateOrNull = [](const std::optional<PlistDate>& date) {
    return date ? PlistValue(*date).description() : std::string("(null)");
  };
  auto pathsText = [](const std::vector<std::string>& paths) {
    return compactDescription(PlistArray(paths.begin(), paths.end()));
  };
  for (const auto& [volume, bookmark] : bookmarks) {
    if (!bookmark) continue;
    // A dependent bookmark shows the date it depends on, or "(null)" if that date is missing;
    // "(independent)" marks one that depends on nothing.
    const std::string dependsOn = bookmark->isDependent() ? dateOrNull(bookmark->dependentDate()) : "(independent)";
    // Keeps a missing path list, printed as "(null)", apart from a list that is present but empty.
    const std::string paths = bookmark->pathList() ? pathsText(*bookmark->pathList()) : "(null)";
    dumper.formattedLine("bookmark %s, event=%" PRIu64 ", %s -> %s, paths=(%s), ignored=(%s)", volume.c_str(),
                         bookmark->lastEvent(), dateOrNull(bookmark->timestamp()).c_str(), dependsOn.c_str(),
                         paths.c_str(), pathsText(bookmark->ignoredPaths()).c_str());
  }
}

// Prints the pieces after what is already on the line, then ends the line. Wrapped lines start at
// the given column, which callers take from dumper.pos() before they write the text that the
// pieces belong to.
void DumpCommand::appendWrapping(const std::vector<std::string>& pieces, const std::string& separator, size_t column,
                                 Dumper& dumper) {
  const int64_t indent = dumper.indent();
  dumper.setIndent(int64_t(column));
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool separated = i > 0;
    // The separator counts towards the length. With a wrap column of 80, for example, at position
    // 77 a separator of 2 and a piece of 3 would reach 82, so the piece moves to a new line and
    // its separator is dropped.
    const size_t length = (separated ? separator.size() : 0) + pieces[i].size();
    // A piece that would reach past the wrap column starts a new line under the first
    // piece, without a separator; a line holding no piece yet takes it whatever its length.
    if (dumper.pos() > column && dumper.pos() + length > kWrapColumn) {
      dumper.newLine();
      separated = false;
    }
    if (separated) dumper.tackMessage(separator);
    dumper.tackMessage(pieces[i]);
  }
  dumper.newLine();
  // The wrapping indent is only borrowed: without this, the record's later detail lines would
  // start at the wrapping column.
  dumper.setIndent(indent);
}

// A self-contained list prints its package numbers; any other prints the numbers the meta iterator
// gives, counted as child lists. Packages 5 and 9 print as " 2 packages 5 9".
void DumpCommand::dumpPackageList(const PackageList& list, Dumper& dumper) {
  const size_t column = dumper.pos();
  auto iterator = list.selfContained() ? list.packageListIterator() : list.packageListMetaIterator();
  // All numbers are collected first because the count stands before them. Each piece brings its
  // own leading space, so no separator is passed below and numbers on a wrapped line start under
  // the first digit of the count. Without an iterator the count is 0.
  std::vector<std::string> pieces;
  while (iterator && iterator->hasNext()) pieces.push_back(" " + std::to_string(iterator->next()));
  dumper.tackFormatted(" %zu %s%s", pieces.size(), list.selfContained() ? "package" : "child list",
                       pieces.size() == 1 ? "" : "s");
  appendWrapping(pieces, "", column, dumper);
}

// Prints the set's summary, then either its stored records or, when enumerateRun_ is set, each
// package number.
void DumpCommand::dumpPackageNumberSet(const PackageNumberSet& set, Dumper& dumper) {
  dumper.tackMessage(" ");
  const size_t column = dumper.pos();
  dumper.tackMessage(set.diagnosticSummary());
  std::vector<std::string> pieces;
  std::string separator = " ";
  if (!enumerateRun_) {
    pieces = set.diagnosticRecordDescriptions();
  } else {
    // Writes out the whole set number by number: a set of 3, 4 and 7 prints as "3, 4, 7" after the
    // summary. The vector grows with the number of packages, not with the number of records in the
    // set.
    for (uint32_t number : set.allPackages()) pieces.push_back(std::to_string(number));
    separator = ", ";
  }
  if (!pieces.empty()) dumper.tackMessage(" ");
  appendWrapping(pieces, separator, column, dumper);
}

// Entries come in key order, as the map keeps them, and an empty map prints no line.
void DumpCommand::dumpSpecialDates(const std::map<std::string, PlistDate>& dates, Dumper& dumper) {
  if (dates.empty()) return;
  std::string entries;
  for (const auto& [key, date] : dates) {
    entries += (entries.empty() ? "" : ", ") + key + ": " + PlistValue(date).description();
  }
  dumper.formattedLine("special { %s }", entries.c_str());
}

}  // namespace kavrell
