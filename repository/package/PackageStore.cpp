/*
 * Opens, updates and closes an archive's data file along with the page-checksum and
 * correction-code files kept beside it. contentForPath chooses how the file is read and written
 * from the settings, the preparation flags and the companions found on disk. prepareWithMode opens
 * that content, checks its length, mends or seals it where needed, and then puts a package source
 * and a package sink on it. The record methods pass through that pair, so they work only after a
 * preparation that built it. willAdvance rebuilds the pair once the file has been promoted. At the
 * end willShutdownFinish writes or drops the pending records, and close drops whatever is still
 * pending.
 */
#include "repository/package/PackageStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCalls.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ChecksumedFileContent.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/PageChecksumFormat.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/NewContentPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr const char* kVerifyPermitsDataCorrection = "KLVerifyPermitsDataCorrection";
constexpr const char* kAfpfsFileLockingHack = "KLafpfsFileLockingHack";
// The low three bits of a mode are compared as one value, the flags above them singly. A mode of
// 0x16, for example, gives 0x16 & 0x7 = 0x6 and counts as read-and-rewrite, while 0x2 does not.
constexpr uint64_t kLowModeMask = 0x7;
constexpr uint64_t kCreateMode = 0x1;
constexpr uint64_t kReadAndRewriteMode = 0x6;

std::vector<CorrectionConfiguration> levelTableRows() {
  const auto& table = CorrectionLevelTable();
  return std::vector<CorrectionConfiguration>(table.begin(), table.end());
}

}  // namespace

// ---- Creation ----

std::shared_ptr<PackageStore> PackageStore::make(const std::shared_ptr<RepositoryPackage>& repository,
                                                 const std::string& name) {
  // The delegates are installed after construction because shared_from_this needs a shared_ptr
  // that already owns the object; called from the constructor it would throw std::bad_weak_ptr.
  auto store = std::make_shared<PackageStore>(name, repository);
  store->installDelegates();
  return store;
}

std::shared_ptr<PackageStore> PackageStore::makeInDirectory(WBPathRef directory, const std::string& name) {
  auto store = std::make_shared<PackageStore>(name, std::move(directory));
  store->installDelegates();
  return store;
}

PackageStore::PackageStore(const std::string& name, const std::shared_ptr<RepositoryPackage>& repository)
    : RepositoryFileController(name, repository) {}

PackageStore::PackageStore(const std::string& name, WBPathRef directory)
    : RepositoryFileController(name, std::move(directory)) {}

PackageStore::~PackageStore() = default;

void PackageStore::installDelegates() {
  // Copying the data file costs too much unless the volume clones files: it is then
  // changed in place under self-mending.
  scribbleController()->setBudget(1);
  scribbleController()->setDelegate(std::static_pointer_cast<PackageStore>(shared_from_this()));
}

// Supplies the indexes used when the repository has none of its own to offer. Call it before
// prepareWithMode: the source and sink take these pointers when they are built, and replacing them
// here does not reach a pair already made.
void PackageStore::useIndexes(std::shared_ptr<PackageLocations> locations,
                              std::shared_ptr<FreeSpaceAllocator> freeSpace) {
  locations_ = std::move(locations);
  freeSpace_ = std::move(freeSpace);
}

// Without a repository every setting reads as absent, which configuredCorrection takes to mean
// that no codes are wanted.
std::optional<PlistValue> PackageStore::setting(const std::string& key) {
  if (auto repository = this->repository()) return repository->settingForKey(key);
  return std::nullopt;
}

void PackageStore::removeSetting(const std::string& key) {
  if (auto repository = this->repository()) repository->removeSettingForKey(key);
}

// ---- Preparation ----

void PackageStore::prepareWithMode(uint64_t mode) {
  // The inner try allows one second attempt, and only after the first page has been sealed again;
  // otherwise the first exception goes on unchanged. A failure of the second attempt lands in the
  // outer handler like any other.
  try {
    try {
      prepareContent(mode);
    } catch (const KLException&) {
      if (!resealCutFirstPage(mode)) throw;
      prepareContent(mode);
    }
  } catch (const KLException& e) {
    // Only a failure named Data can be tolerated, and only when the flag asks for it. Other kinds,
    // such as an I/O error, still end the open.
    if (!(mode & kPrepareTolerateDataFailure) || e.name() != KLException::Data) throw;
    LogLine line = Logr::log(kLogCaution, "Ignored data integrity failure while opening archive");
    Logr::log(kLogCaution, line, e);
    Logr::log(kLogCaution, line, "Repair should fix this");
    // Sealing writes to the companions, so a reader that tolerates the damage leaves the files as
    // they are.
    if (mode & kPrepareUpdate) resealCutShortFile();
  }
  const uint64_t low = mode & kLowModeMask;
  const bool creating = low == kCreateMode;
  // After a tolerated failure the file may not be open. No source or sink is then built, and the
  // record methods answer with the Bug exception of notOpenFor.
  if (!open()) return;
  // A writer has already been through mendInterruptedWrite in prepareContent; a reader gets this
  // allowance instead.
  if (!(mode & kPrepareUpdate)) trustRecordsAtInterruptedEnd();
  // The source comes before the sink because makePackageSink hands its pending writes to the
  // source that exists at that moment. The coder follows both, since it is set on whichever of
  // them is there.
  if ((mode & 0x6) || creating) makePackageSource(mode);
  if ((mode & kPrepareUpdate) || creating) makePackageSink(mode);
  if ((mode & 0x6) || creating) setByteStreamCoder(packageCoder());
  if (fileSink_ && (mode & kPrepareStopAtSoftLimit)) fileSink_->setStopAtSoftLimit(true);
}

// The order matters. The base class opens the file and reads its header, the length is then held
// against that header, and the companions are mended before beginUpdating starts a new action,
// while the flags still tell how the last one ended.
void PackageStore::prepareContent(uint64_t mode) {
  RepositoryFileController::prepareWithMode(mode);
  if (open()) refuseCutShortFile();
  if (mode & kPrepareUpdate) {
    mendInterruptedWrite();
    beginUpdating();
  }
}

// Returns true only when the page was sealed and the file closed again, which tells
// prepareWithMode that a second attempt makes sense. When a condition fails it returns false
// before changing anything, and the caller passes on the original error.
bool PackageStore::resealCutFirstPage(uint64_t mode) {
  // A cut inside the first page fails the header's own checksum, and its stripe's codes
  // cannot mend bytes that are gone: the header is not read before that page is sealed
  // again. The page checksums reaching past the data's end witness the cut.
  if (!(mode & kPrepareTolerateDataFailure) || !(mode & kPrepareUpdate)) return false;
  const WBFileContentRef content = this->content();
  auto checked = checksummedContent(content);
  if (!checked || !checked->isOpen() || !checked->isWritable() || !checksumsReachPastData(*checked)) return false;
  checked->resealCutEnd();
  checked->flush();
  Logr::logFormat(kLogCaution, LogLine(), "%s first page of %s cut short: sealed again as it stands", "PackageStore",
                  checked->path().c_str());
  // The base close is called directly, as no source or sink exists yet for this class's own close
  // to settle. The next prepareContent then opens the file afresh and reads the header through the
  // new checksums.
  RepositoryFileController::close();
  return true;
}

// Compares the real size of the checksum file with the size that the data's present length calls
// for. If the data once filled three pages and now fills one, the checksum file still has entries
// for three and is too long. Equal sizes are no sign of a cut, and neither is a file that cannot
// be examined.
bool PackageStore::checksumsReachPastData(ChecksumedFileContent& checked) {
  struct stat data {}, checksums {};
  if (::stat(checked.path().c_str(), &data) != 0) return false;
  if (::stat(checked.checksumFilePath().c_str(), &checksums) != 0) return false;
  return uint64_t(checksums.st_size) >
         PageChecksumFormat::checksumFileLength(uint64_t(data.st_size), checked.pageSize());
}

void PackageStore::refuseCutShortFile() {
  // Self-mending cuts a file back to its recorded length, never forward: a file shorter
  // than its header records lost records, whatever its companions say about it.
  const uint64_t found = content()->eof();
  const uint64_t recorded = uint64_t(recordedFileLength());
  // Only a shorter file is refused. With 8192 bytes recorded, 8000 found is an error, while 8192
  // or 9000 passes, since a longer file may just carry the tail of an unfinished action.
  if (found >= recorded) return;
  const std::string name = scribbleController()->primaryPath()->name();
  KLException(KLException::Data, name + " is cut short: " + std::to_string(found) + " bytes, its header records " +
                                     std::to_string(recorded))
      .setStrPath(content()->path())
      .setLongLongDetail(int64_t(found), "EOF")
      .setExpected(PlistValue((long long)recorded))
      .setClass(className())
      .setFlag(".DataBad")
      .raiseOrPersist();
}

// Reached only from the tolerated-failure path of an updating open. That failure may have had
// another cause, so the length is tested again and a file of full length is left alone.
void PackageStore::resealCutShortFile() {
  // The open writes the header next, into the first stripe: a partial last page's checksum
  // and its stripe's codes describe bytes that are gone, and refuse that write when the
  // cut lies in the header's stripe. Sealed as it stands, the records left are judged on
  // their own checks.
  if (!open() || content()->eof() >= uint64_t(recordedFileLength())) return;
  // The sealing goes to the content that will be written, which need not be the one just read and
  // may not be open yet.
  const WBFileContentRef& target = scribbleController()->writableContent();
  if (!target->isOpen()) target->openForUpdating();
  auto checked = checksummedContent(target);
  if (!checked || !checked->isWritable()) return;
  checked->resealCutEnd();
  checked->flush();
  Logr::logFormat(kLogCaution, LogLine(), "%s cut end of %s sealed again before its header is written", "PackageStore",
                  checked->path().c_str());
}

// Relies on the header having been read, because the self-mending flag decides between two
// repairs: with the flag the companions are fitted to the data after an unfinished action, without
// it only those of the first stripe are looked at.
void PackageStore::mendInterruptedWrite() {
  auto checked = checksummedContent(content());
  if (!checked || !checked->isOpen() || !checked->isWritable()) return;
  // Only an action that changed the file in place and did not finish leaves the flag; its
  // last write may have reached the companions and not the data file. A writer killed
  // inside the write that sets the flag leaves none, and may have left the first stripe's
  // codes ahead of the header.
  if (!hasFlags(kDataFlagSelfMendingPoint)) {
    if (checked->mendFirstBufferCompanions())
      Logr::logFormat(kLogDebug, LogLine(), "%s first stripe companions of %s made again after an interrupted mark",
                      "PackageStore", checked->path().c_str());
    return;
  }
  if (checked->mendInterruptedWrite()) {
    Logr::logFormat(kLogDebug, LogLine(), "%s companions of %s fitted to the data after an interrupted action",
                    "PackageStore", checked->path().c_str());
  }
}

// Asks about the state that the unflagged branch of mendInterruptedWrite puts right. It does not
// require writable content, so a reader can ask too.
bool PackageStore::firstStripeCompanionsAhead() {
  auto checked = checksummedContent(content());
  return checked && checked->isOpen() && !hasFlags(kDataFlagSelfMendingPoint) &&
         checked->firstBufferCompanionsOutOfStep();
}

void PackageStore::trustRecordsAtInterruptedEnd() {
  // A reader does not mend: the page holding the end of a file left by an interrupted
  // action may fail its checksum, and the committed records in it are then read on
  // their own checks.
  auto checked = checksummedContent(content());
  if (!checked) return;
  // Both the flag and a positive recorded length are needed before a committed end is passed on.
  // In all other cases 0 is set, which also replaces a value left by an earlier call.
  bool interrupted = hasFlags(kDataFlagSelfMendingPoint) && recordedFileLength() > 0;
  checked->setCommittedEndOfInterruptedWrite(interrupted ? uint64_t(recordedFileLength()) : 0);
}

void PackageStore::makePackageSource(uint64_t field) {
  WBFileContentRef content = this->content();
  if ((field & kLowModeMask) == kReadAndRewriteMode) {
    // The source reads the old file while a new one is written.
    content = scribbleController()->readableContent();
    if (!content->isOpen()) content->openForReading();
  }
  auto fileSource = std::make_shared<FileSource>(content);
  auto repository = this->repository();
  // With a repository index the source also gets the repository's package names and display names;
  // otherwise it looks records up in the locations given to useIndexes.
  if (repository && repository->packageIndex()) {
    packageSource_ = std::make_shared<PackageSource>(fileSource, repository->packageIndex(),
                                                     repository->packageNames(), repository->packageDisplayNames());
  } else {
    packageSource_ = std::make_shared<PackageSource>(fileSource, locations_);
  }
}

void PackageStore::makePackageSink(uint64_t field) {
  (void)field;
  WBFileContentRef content = this->content();
  // When corrected data is to be written back, the end of the file is repaired before a sink is
  // put on the content, so that appending does not start from a wrong end.
  if (auto corrected = std::dynamic_pointer_cast<CorrectedFileContent>(content);
      corrected && corrected->rewriteCorrectedData()) {
    corrected->repairEOF();
  }
  fileSink_ = std::make_shared<FileSink>(content);
  auto repository = this->repository();
  // The index and the fill map must both come from the repository, or both from useIndexes.
  // Pairing one side's locations with the other's free space could hand out room that is still
  // occupied.
  if (repository && repository->packageIndex() && repository->fillMap()) {
    packageSink_ = PackageSink::make(fileSink_, repository->packageIndex(), repository->packageDisplayNames(),
                                     repository->fillMap());
  } else {
    packageSink_ = PackageSink::make(fileSink_, locations_, freeSpace_);
  }
  // Writes to a scribble copy cannot harm the committed file; in place they could.
  packageSink_->setChangesInPlace(!scribbleController()->scribbling());
  // The source learns of records that the sink has accepted but not yet put in the file. Without
  // this link a record written a moment ago could not be found through the source.
  if (packageSource_) packageSource_->setPendingWrites(packageSink_->pendingWrites());
  fileSink_->startFreeSpaceChecking();
}

// A null coder is a valid answer when there is no repository; setByteStreamCoder passes it on as
// it is.
std::shared_ptr<ByteStreamCoder> PackageStore::packageCoder() {
  if (auto repository = this->repository()) return repository->byteStreamCoder();
  return nullptr;
}

// Source and sink get the same coder, so that what one encodes the other can decode. Set it again
// whenever the pair is rebuilt, as willAdvance does.
void PackageStore::setByteStreamCoder(const std::shared_ptr<ByteStreamCoder>& coder) {
  if (packageSource_) packageSource_->envelopeSource()->setByteStreamDecoder(coder);
  if (packageSink_) packageSink_->envelopeSink()->setByteStreamEncoder(coder);
}

// ---- Records ----

namespace {

// Returned rather than thrown, so that the throw stands at the call. The kind is Bug because the
// caller used the store without preparing it in a mode that builds the needed side.
KLException notOpenFor(const char* what) {
  return KLException(KLException::Bug, std::string("data file not open for ") + what).setClass("PackageStore");
}

}  // namespace

std::shared_ptr<ContentPackage> PackageStore::package(uint32_t number) {
  if (!packageSource_) throw notOpenFor("reading");
  return packageSource_->package(number);
}

std::shared_ptr<ContentPackage> PackageStore::package(uint32_t number, uint8_t expectedType) {
  if (!packageSource_) throw notOpenFor("reading");
  return packageSource_->package(number, expectedType);
}

uint64_t PackageStore::writePackage(NewContentPackage& package) {
  if (!packageSink_) throw notOpenFor("writing");
  return packageSink_->writePackage(package);
}

// Tries to rewrite the record where it lies, and falls back to erasing the old one and writing the
// new. Number 0 means the package has none yet, so there is nothing to rewrite or erase and it is
// simply written.
void PackageStore::replacePackage(NewContentPackage& package, bool overwriting, bool assigningFreshPackageNumbers) {
  if (!packageSink_ || !packageSource_) throw notOpenFor("writing");
  if (overwriting && package.number() != 0 && packageSink_->rewritePackage(package, *packageSource_)) {
    // A rewrite in place does not go through writePackage, so the number is added to the
    // references here.
    if (auto references = packageSink_->packageReferences()) references->addPackage(package.number());
    return;
  }
  if (package.number() != 0) packageSink_->erasePackage(package.number(), *packageSource_);
  auto index = packageSink_->packageIndex();
  // The restriction is switched on only if it was off. A caller that had already set it on the
  // index keeps it, because the resets below run only when this call made the change.
  const bool limit = assigningFreshPackageNumbers && index && !index->onlyFreshPackageNumbers();
  if (limit) index->setOnlyFreshPackageNumbers(true);
  try {
    packageSink_->writePackage(package);
  } catch (...) {
    // The index outlives this call, so a failed write must lift the restriction too, or later
    // writes would be held to it.
    if (limit) index->setOnlyFreshPackageNumbers(false);
    throw;
  }
  if (limit) index->setOnlyFreshPackageNumbers(false);
}

void PackageStore::erasePackage(uint32_t number) {
  if (!packageSink_ || !packageSource_) throw notOpenFor("writing");
  packageSink_->erasePackage(number, *packageSource_);
}

// The value only grows: after 7, a call with 5 leaves 7 in place.
void PackageStore::setLegacyLastSession(uint32_t session) {
  if (session > legacyLastSession_) legacyLastSession_ = session;
}

// ---- Header ----

void PackageStore::assembleHeader(ByteStreamWriter& writer) {
  // The base fields come first, then four bytes of session and two bytes of flags.
  // disassembleHeader reads in this same order and widths, so the two methods must change
  // together.
  RepositoryFileController::assembleHeader(writer);
  writer.writeUInt32(legacyLastSession_);
  writer.writeUInt16(dataFlags_);
}

void PackageStore::disassembleHeader(ByteStreamReader& reader) {
  RepositoryFileController::disassembleHeader(reader);
  // Only the reads of this class's own six bytes are covered. Errors from the base fields pass
  // through as they were raised, while these gain the damage flag and the path of the primary
  // file.
  try {
    legacyLastSession_ = reader.readUInt32();
    dataFlags_ = reader.readUInt16();
  } catch (const KLException& e) {
    KLException damaged = e;
    damaged.setFlag(".DataBad").setClass(className()).setPathObject(*scribbleController()->primaryPath());
    throw damaged;
  }
}

// ---- Lifecycle ----

std::function<void()> PackageStore::willAdvance() {
  // The base step is fetched now and run inside the returned function, ahead of this class's own
  // work. The function holds a weak pointer, so keeping it does not keep the store alive; if the
  // store has gone by then, only the base step runs.
  std::function<void()> base = RepositoryFileController::willAdvance();
  std::weak_ptr<RepositoryFileController> weak = weak_from_this();
  return [base, weak] {
    base();
    auto self = std::static_pointer_cast<PackageStore>(weak.lock());
    // Without a sink the store was not prepared for writing, and there is nothing to begin or
    // move.
    if (!self || !self->packageSink_) return;
    self->beginUpdating();
    if (self->fileSink_ && self->fileSink_->sinkFile() != self->content()) {
      // The file was promoted: the source and sink move to the new content.
      auto coder = self->packageSink_->envelopeSink()->byteStreamEncoder();
      const bool stopAtSoftLimit = self->fileSink_->stopAtSoftLimit();
      self->fileSink_->stopFreeSpaceChecking();
      self->makePackageSource(self->preparationMode());
      self->makePackageSink(self->preparationMode());
      self->fileSink_->setStopAtSoftLimit(stopAtSoftLimit);
      self->setByteStreamCoder(coder);
    }
  };
}

void PackageStore::willShutdownFinish(bool finishing) {
  // The data file is the first controller to hear of the finish: records still being
  // encoded reach the file (and the indexes) before any index is committed. A close
  // without a finish gives the action up, and them with it.
  if (packageSink_) {
    if (finishing) {
      packageSink_->writePendingPackages();
    } else {
      packageSink_->discardPendingPackages();
    }
  }
  // Free-space checking stops only after the pending records are written, since those writes still
  // use up space. The base class finishes last, with the records already handed over.
  if (fileSink_) fileSink_->stopFreeSpaceChecking();
  RepositoryFileController::willShutdownFinish(finishing);
}

void PackageStore::close() {
  // Records meant to be kept have been written by willShutdownFinish(true) before this point;
  // whatever is still pending belongs to an action that was given up.
  if (packageSink_) packageSink_->discardPendingPackages();
  if (auto content = this->content(); content && content->isOpen() && content->isWritable()) {
    content->flush();
    content->flushSynchronous();
  }
  if (fileSink_) fileSink_->stopFreeSpaceChecking();
  RepositoryFileController::close();
}

// ---- Content ----

std::optional<CorrectionConfiguration> PackageStore::configuredCorrection() {
  const std::optional<PlistValue> scheme = setting(RepositoryPackage::kCorrectionCodeSchemeKey);
  // A numeric scheme other than 0 yields no configuration, whatever the level says. An absent
  // scheme, one that is not a number, or 0 goes on to the level, which must itself be a number.
  if (scheme && scheme->isNumber() && scheme->intValue() != 0) return std::nullopt;
  const std::optional<PlistValue> level = setting(RepositoryPackage::kCorrectionCodeLevelKey);
  if (!level || !level->isNumber()) return std::nullopt;
  return CorrectionConfigurationForLevel(0, level->intValue());
}

// Names are gathered first and deleted afterwards, because it is unspecified whether an iterator
// sees changes made to its directory during the walk. A folder that cannot be opened gives an
// empty walk, so nothing is deleted. The data file is excluded by name.
void PackageStore::deleteDetritusCompanions(const WBPathRef& path) {
  const std::string dataName = path->name();
  const std::filesystem::path folder = std::filesystem::path(path->path()).parent_path();
  std::error_code error;
  std::vector<std::string> doomed;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name != dataName && CorrectedFileContent::nameCouldBeCompanionTo(name, dataName)) doomed.push_back(name);
  }
  for (const auto& name : doomed) {
    Logr::logFormat(kLogDebug, LogLine(), "%s deleting detritus companion file %s", "PackageStore", name.c_str());
    const std::string full = (folder / name).string();
    // A file that has disappeared in the meantime counts as deleted; any other failure stops the
    // work, leaving the remaining names in place.
    if (FileCalls::current().unlink(full.c_str()) != 0 && errno != ENOENT) {
      throw KLException::ioErrnoWithReason("cannot delete companion file").setStrPath(full);
    }
  }
}

namespace {

// Every companion file of the content, and theirs in turn (a code file's checksum file).
void collectCompanions(const WBFileContentRef& content, std::vector<WBFileContentRef>& companions) {
  for (const auto& companion : content->companionContent()) {
    companions.push_back(companion);
    collectCompanions(companion, companions);
  }
}

// Only ENOENT counts as missing, so a file hidden by a permission error is not taken for absent.
// As lstat does not follow links, a symbolic link whose target is gone still counts as present.
bool isMissing(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

// contentForPath calls this before anything else touches the companions, because later steps may
// create them and hide that they were absent. The list is cleared on each call and stays empty
// when no codes are configured or the data file does not exist yet.
void PackageStore::noteMissingCompanionFiles(const WBPathRef& path,
                                             const std::optional<CorrectionConfiguration>& configuration) {
  missingCompanionFiles_.clear();
  if (!configuration || !path->exists()) return;
  std::vector<WBFileContentRef> companions;
  collectCompanions(CorrectedFileContent::correctedContentForPath(path, configuration), companions);
  for (const auto& companion : companions)
    if (isMissing(companion->path())) missingCompanionFiles_.push_back(companion->path());
}

bool PackageStore::remakesMissingCompanions(uint64_t flags,
                                            const std::optional<CorrectionConfiguration>& configuration) const {
  // Regenerating from the data what the settings call for: without it, a missing code file
  // turned the archive into one without codes.
  if (!(flags & kPrepareUpdate) || !(flags & kPrepareRegenerateWithoutCreating)) return false;
  // An explicit removal or full regeneration has its own branch in contentForPath, which deals
  // with the old companions itself.
  if (flags & (kPrepareRemoveCodes | kPrepareRegenerateCodes)) return false;
  return configuration && !missingCompanionFiles_.empty();
}

WBFileContentRef PackageStore::withMissingCompanionsMade(const WBPathRef& path,
                                                         const CorrectionConfiguration& configuration) {
  WBFileContentRef content = CorrectedFileContent::correctedContentForPath(path, configuration);
  LogLine line = Logr::log(kLogCaution, "Missing correction code and page checksum files are made again from the data");
  auto missing = [this](const WBFileContentRef& file) {
    return std::find(missingCompanionFiles_.begin(), missingCompanionFiles_.end(), file->path()) !=
           missingCompanionFiles_.end();
  };
  for (const auto& companion : content->companionContent()) {
    // A code file and its checksum file go together: either one alone no longer describes
    // the other, so both start empty and the regeneration writes them from the data.
    std::vector<WBFileContentRef> group{companion};
    collectCompanions(companion, group);
    // A group with all its files present is left untouched; one absent member is enough to empty
    // the whole group.
    if (std::none_of(group.begin(), group.end(), missing)) continue;
    for (const auto& file : group) {
      // The file is emptied through a plain content, apart from the companion objects already
      // built, and closed again. A surviving checksum file thus drops to length 0 together with
      // the code file it belonged to.
      auto made = WBFileContent::contentOfPathObject(file->pathObject());
      made->openForUpdating();
      made->setEof(0);
      made->close();
      Logr::log(kLogDetails, line, "Path", PlistValue(file->path()));
    }
  }
  return content;
}

// There are three ways to a content: missing companions are made again, an existing file is
// examined for what lies beside it, or a new file takes the configured layout. A content reset
// along the way is built anew from the configuration as it then stands, so clearing the
// configuration is what yields a file without codes.
WBFileContentRef PackageStore::contentForPath(const WBPathRef& path) {
  const uint64_t flags = preparationMode();
  const bool writing = (flags & kPrepareUpdate) != 0;
  std::optional<CorrectionConfiguration> configuration = configuredCorrection();
  noteMissingCompanionFiles(path, configuration);
  WBFileContentRef content;
  if (path->exists() && remakesMissingCompanions(flags, configuration)) {
    content = withMissingCompanionsMade(path, *configuration);
  } else if (path->exists()) {
    content = CorrectedFileContent::discoveredFileContentForPath(path, levelTableRows(), configuration);
    const bool correctable = std::dynamic_pointer_cast<CorrectedFileContent>(content) != nullptr;
    if (correctable && (flags & (kPrepareRemoveCodes | kPrepareRegenerateCodes))) {
      if (writing) {
        deleteDetritusCompanions(path);
        // The settings go along with the files. If they stayed, the next open would find codes
        // asked for but absent, and refuseMissingCodeFiles would object.
        if (flags & kPrepareRemoveCodes) {
          removeSetting(RepositoryPackage::kCorrectionCodeLevelKey);
          removeSetting(RepositoryPackage::kCorrectionCodeSchemeKey);
          configuration.reset();
        }
      } else {
        // A reader may not delete anything, so it merely ignores the codes: the companions and
        // settings stay, and the content is built without a configuration.
        configuration.reset();
      }
      content.reset();
    }
    // This check precedes the one for checksum files, which may swap the content for a reduced one
    // that no longer shows its codes.
    if (content) refuseMissingCodeFiles(path, content, configuration, flags);
    if (content && !(flags & (kPrepareRegenerateCodes | kPrepareRegenerateWithoutCreating)))
      content = withoutMissingChecksumFiles(path, content, flags);
  } else {
    content = CorrectedFileContent::correctedContentForPath(path, configuration);
  }
  if (!content || (flags & kPrepareRegenerateCodes)) {
    content = CorrectedFileContent::correctedContentForPath(path, configuration);
  }
  content->setLockingDelegate(std::static_pointer_cast<PackageStore>(shared_from_this()));
  configureCorrection(content, flags);
  return content;
}

void PackageStore::refuseMissingCodeFiles(const WBPathRef& path, const WBFileContentRef& content,
                                          const std::optional<CorrectionConfiguration>& configuration,
                                          uint64_t flags) {
  // A file being created cannot have codes yet, and the flags tested next already say what is to
  // become of them.
  if (!configuration || (flags & kLowModeMask) == kCreateMode) return;
  if (flags & (kPrepareRemoveCodes | kPrepareRegenerateCodes | kPrepareRegenerateWithoutCreating)) return;
  auto corrected = correctableContent(content);
  // Codes of another layout than the configured one count as missing too.
  if (corrected && corrected->configuration().sameAs(*configuration)) return;
  // The settings ask for codes that are not there: data written now would be neither
  // checksummed nor coded, and damage found later could no longer be repaired.
  const std::string folder = std::filesystem::path(path->path()).parent_path().string();
  const std::string base = PageChecksumFormat::baseName(path->name());
  std::string missing;
  // The search only finds a path to name in the message, and stops at the first absent file. If
  // all are there and just the layout differs, the data file's path is used instead.
  for (uint32_t i = 0; i < configuration->codeCount && missing.empty(); ++i) {
    std::string candidate = (std::filesystem::path(folder) / CorrectionCodeFileName(base, *configuration, i)).string();
    if (::access(candidate.c_str(), F_OK) != 0) missing = candidate;
  }
  KLException problem(KLException::Data, "correction code file missing");
  problem.setStrPath(missing.empty() ? path->path() : missing)
      .setDecimalDetail(long(CorrectionLevelForConfiguration(*configuration)), "Level")
      .setClass("PackageStore")
      .setFlag(".DataBad");
  // A writer is stopped here. A reader goes on, with a log entry and a notice to the user.
  if (flags & kPrepareUpdate) throw problem;
  LogLine line = Logr::log(kLogWarning, "Error correction code files are missing");
  Logr::log(kLogDetails, line, problem);
  RepositoryPackage::noticeUser("correction code file missing; until a repair writes it again, damage cannot be corrected: " +
                                (missing.empty() ? path->path() : missing));
}

namespace {

// The page-checksum files a content reads beside its data: its own, then those of its
// code files; missing ones only.
std::vector<std::string> missingChecksumFiles(const std::shared_ptr<ChecksumedFileContent>& checked) {
  // The data file's own checksum path must stay first: withoutMissingChecksumFiles looks at the
  // front of the result to tell which of its two cases applies.
  std::vector<std::string> paths{checked->checksumFilePath()};
  for (const auto& companion : checked->companionContent())
    if (auto code = checksummedContent(companion)) paths.push_back(code->checksumFilePath());
  std::vector<std::string> missing;
  for (const auto& candidate : paths)
    if (::access(candidate.c_str(), F_OK) != 0 && errno == ENOENT) missing.push_back(candidate);
  return missing;
}

}  // namespace

WBFileContentRef PackageStore::withoutMissingChecksumFiles(const WBPathRef& path, const WBFileContentRef& content,
                                                           uint64_t flags) {
  auto checked = checksummedContent(content);
  if (!checked) return content;
  const std::vector<std::string> missing = missingChecksumFiles(checked);
  if (missing.empty()) return content;
  KLException problem(KLException::Data, "page checksum file missing: " + missing.front());
  problem.setStrPath(missing.front()).setClass("PackageStore").setFlag(".DataBad");
  // A writer would store records its checksums no longer cover.
  if (flags & kPrepareUpdate) throw problem;
  // Each record still checks its own envelope. Without the data file's checksums the
  // codes cannot tell a damaged page either, so they go too; without a code file's, the
  // data keeps its checksums and goes without codes.
  const bool keepsPageChecksums = missing.front() != checked->checksumFilePath();
  WBFileContentRef reduced = keepsPageChecksums
                                 ? ChecksumedFileContent::make(path, checked->pageSize(), 1)
                                 : WBFileContent::contentOfPathObject(path);
  LogLine line = Logr::log(kLogWarning, "Page checksum files are missing");
  Logr::log(kLogDetails, line, problem);
  RepositoryPackage::noticeUser(keepsPageChecksums
                                    ? "page checksum file missing, the archive is read without correction codes: " +
                                          missing.front()
                                    : "page checksum file missing, the archive is read without page checksums: " +
                                          missing.front());
  return reduced;
}

void PackageStore::configureCorrection(const WBFileContentRef& content, uint64_t flags) {
  auto corrected = std::dynamic_pointer_cast<CorrectedFileContent>(content);
  if (!corrected) return;
  // Regeneration returns early, so the validation, rewriting and preference settings below do not
  // apply to it.
  if (flags & (kPrepareRegenerateCodes | kPrepareRegenerateWithoutCreating)) {
    corrected->setRegenerateMode(CorrectedFileContent::kRepairModeRegenerate);
    // A full regeneration creates each absent companion as an empty file by opening and closing
    // it. The variant without creating leaves absent files absent here.
    if (flags & kPrepareRegenerateCodes) {
      for (const auto& companion : corrected->companionContent()) {
        if (companion->exists()) continue;
        companion->openForUpdating();
        companion->close();
      }
    }
    return;
  }
  if (flags & kPrepareValidateCodes) {
    corrected->setValidateChecksums(true);
    corrected->setValidateCorrectionCodes(true);
  }
  if (flags & kPrepareRewriteCorrected) corrected->setRewriteCorrectedData(true);
  if (flags & kPreparePreferenceDecidesCorrection) {
    // Correction is permitted unless the preference says otherwise, as the default is true.
    const bool permitted =
        WBUserPreferences::sharedPreferences()->boolForKey(kVerifyPermitsDataCorrection, kHelperDomain, true);
    Logr::logFormat(kLogDebug, LogLine(), "%s KLVerifyPermitsDataCorrection=%s", "PackageStore",
                    permitted ? "YES" : "NO");
    if (!permitted) corrected->setForbidCorrection(true);
  }
}

// Locking is used where the volume offers it, and refused on other volumes except afpfs with
// mandatory locking. There the preference decides: unset it reads as 1 and gives true, while 0 or
// 2 gives false.
std::optional<bool> PackageStore::useFileLockingOnVolume(const WBVolumeInfo& volume) {
  if (volume.hasFileLocking()) return true;
  if (!volume.hasMandatoryLocking() || volume.cFilesystemType() != "afpfs") return false;
  const int64_t hack = WBUserPreferences::sharedPreferences()->integerForKey(kAfpfsFileLockingHack, kHelperDomain, 1);
  return hack == 1;
}

}  // namespace kavrell
