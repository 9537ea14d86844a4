// RepositoryPackage: opening for an action (prepare), committing (finish), closing and
// promoting (through the promotion journal).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/EncryptionCoder.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/DataHash.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "status/ProcessDelegate.h"
#include "status/CommandStatus.h"
#include "repository/package/RepositoryFileController.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/PromotionJournal.h"
#include "repository/package/RepositorySequence.h"

namespace kavrell {

namespace {

using ControllerList = std::vector<std::shared_ptr<RepositoryFileController>>;

template <typename T>
void appendIf(ControllerList& list, const std::shared_ptr<T>& controller) {
  if (controller) list.push_back(controller);
}

void setStatusDescription(const std::shared_ptr<ProcessDelegate>& delegate, const std::string& description) {
  if (!delegate) return;
  if (auto monitor = delegate->statusMonitor()) monitor->setStatusWithDescription(description);
}

// Failures to open or read a file of the archive whose reason does not say which file.
bool reasonNamesNoFile(const std::string& reason) {
  static const char* const reasons[] = {"cannot open file",
                                        "cannot open or create file",
                                        "cannot lock file",
                                        "checksum file length incorrect",
                                        "correction code file missing",
                                        "cannot read envelope content length",
                                        "invalid envelope content length",
                                        "adjunct hash file cut short"};
  return std::find(std::begin(reasons), std::end(reasons), reason) != std::end(reasons);
}

const std::string* stringDetail(const KLException& e, const char* key) {
  auto found = e.details().find(key);
  return found != e.details().end() && found->second.isString() ? found->second.string() : nullptr;
}

// The user sees the reason alone: one that names no file gets the file's path, the
// system's description of the error and the lengths found, where the details have them.
KLException namingItsFile(const KLException& e) {
  const std::string* path = stringDetail(e, "Path");
  if (!path || !reasonNamesNoFile(e.reason())) return e;
  std::string reason = e.reason() + ": " + *path;
  if (const std::string* description = stringDetail(e, "ErrDescription")) reason += " (" + *description + ")";
  auto length = e.details().find("Length");
  auto expected = e.details().find("Expected");
  if (length != e.details().end() && expected != e.details().end() && length->second.isNumber() &&
      expected->second.isNumber())
    reason += ", " + std::to_string(length->second.intValue()) + " bytes, " +
              std::to_string(expected->second.intValue()) + " expected";
  KLException named(e.name(), reason);
  named.details() = e.details();
  return named;
}

}  // namespace

// ---- Controller lists ----

std::vector<std::shared_ptr<RepositoryFileController>> RepositoryPackage::fileControllers() const {
  ControllerList list;
  appendIf(list, packageStore_);
  appendIf(list, packageIndex_);
  appendIf(list, packageNames_);
  appendIf(list, packageDisplayNames_);
  appendIf(list, dataHash_);
  appendIf(list, fillMap_);
  appendIf(list, layerSetController_);
  return list;
}

std::vector<std::shared_ptr<RepositoryFileController>> RepositoryPackage::indexFileControllers() const {
  ControllerList list = fileControllers();
  std::erase(list, std::static_pointer_cast<RepositoryFileController>(packageStore_));
  return list;
}

std::vector<std::shared_ptr<RepositoryFileController>> RepositoryPackage::openFileControllers() const {
  ControllerList list;
  for (auto& controller : fileControllers())
    if (controller->open()) list.push_back(controller);
  return list;
}

std::vector<std::shared_ptr<RepositoryFileController>> RepositoryPackage::dirtyFileControllers() const {
  ControllerList list;
  for (auto& controller : openFileControllers())
    if (controller->needsCommit()) list.push_back(controller);
  return list;
}

bool RepositoryPackage::isOpen() const { return !openFileControllers().empty(); }

bool RepositoryPackage::isWritable() const {
  for (auto& controller : openFileControllers())
    if (controller->writable()) return true;
  return false;
}

bool RepositoryPackage::allScribble() const {
  for (auto& controller : fileControllers()) {
    if (!controller->open()) continue;
    const auto& scribble = controller->scribbleController();
    if (!scribble->readOnly() && !scribble->scribbling()) return false;
  }
  return true;
}

void RepositoryPackage::setProcessDelegate(const std::shared_ptr<ProcessDelegate>& delegate) {
  processDelegate_ = delegate;
  for (auto& controller : fileControllers()) controller->setProcessDelegate(delegate);
}

void RepositoryPackage::setDataHash(std::shared_ptr<DataHash> hash) {
  dataHash_ = std::move(hash);
  if (dataHash_) dataHash_->setProcessDelegate(processDelegate());
}

// ---- Segment coding ----

std::shared_ptr<ByteStreamCoder> RepositoryPackage::byteStreamCoder() {
  unsigned level = 0;
  {
    std::lock_guard lock(coderLock_);
    if (byteStreamCoder_) return byteStreamCoder_;
    level = compressionLevel_;
  }
  // Made outside the lock: asking for the key may ask for the archive's password.
  const CompressionProfile* profile = &CompressionProfile::forLevel(int(level));
  std::shared_ptr<ByteStreamCoder> coder;
  if (securityInfo()->usesEncryption()) {
    coder = std::make_shared<EncryptionCoder>(security()->encryptKey(), profile);
  } else if (level != 0) {
    coder = std::make_shared<ByteStreamCoder>(profile);
  }
  std::lock_guard lock(coderLock_);
  // A coder another thread made meanwhile for the same level is the one all share.
  if (level != compressionLevel_) return coder;
  if (!byteStreamCoder_) byteStreamCoder_ = std::move(coder);
  return byteStreamCoder_;
}

void RepositoryPackage::setByteStreamCompressionLevel(unsigned level) {
  std::lock_guard lock(coderLock_);
  if (level == compressionLevel_) return;
  compressionLevel_ = level;
  byteStreamCoder_.reset();
}

const CompressionProfile& RepositoryPackage::byteStreamCompressionProfile() const {
  return CompressionProfile::forLevel(int(compressionLevel_));
}

// ---- Opening ----

void RepositoryPackage::prepareWithMode(uint64_t mode) {
  preparationMode_ = mode;
  successfullyOpened_ = false;
  try {
    // The lock comes first: a promotion a killed writer left half done is finished
    // before any file (settings, sequence, indexes) is read.
    checkDirectoryAccess(mode);
    takeOwnershipLock(mode);
    completeInterruptedPromotion(mode);
    loadSettings();
    // Settings a writer left at the scribble's name without a journal were never in force:
    // cleared before this action's commit could take them for its own.
    if ((mode & PreparationMode::kModify) != 0 && ownershipFile_) settingsScribbler()->startScribbleCopy();
    // An encrypted archive's key (and so its password) is checked before any file is
    // opened for writing: a wrong password leaves every file as it was.
    if (mode & (PreparationMode::kRead | PreparationMode::kModify)) {
      refuseLostEncryption();
      byteStreamCoder();
    }
    createControllers();
    prepareControllers(mode);
    if ((mode & PreparationMode::kRepair) == 0 && isOpen()) {
      rectifySequenceWithMode(mode);
      // Mending by re-opening has opened the package again with this mode.
      if (successfullyOpened_) return;
    }
    if (mode & PreparationMode::kIconCache) makeIconCache();
    // The cipher limit of repairs (bit 5) belongs to the key management, which is not
    // part of this package yet.
    selfMending_ = (mode & PreparationMode::kSelfMending) != 0 && !allScribble();
    if (selfMending_ && packageStore_ && packageStore_->open() && packageStore_->writable()) {
      updateSelfMendingState(PackageStore::kDataFlagSelfMendingPoint | PackageStore::kDataFlagRefillFreeSpace);
    } else if (packageStore_ && packageStore_->changesInPlace()) {
      // Changed in place outside self-mending too, the data file carries flag 2 from here
      // on: the next open can then tell a tail to drop from one to keep.
      markDataFileChanging(PackageStore::kDataFlagSelfMendingPoint);
    }
    successfullyOpened_ = true;
  } catch (const std::exception& e) {
    throw resolvePrepareForException(e);
  }
}

namespace {

// A maker that a library above registers at start-up, one slot per kind of maker.
template <typename Maker>
class MakerSlot {
 public:
  static void set(Maker maker) {
    std::lock_guard<std::mutex> guard(lock());
    slot() = std::move(maker);
  }
  static Maker get() {
    std::lock_guard<std::mutex> guard(lock());
    return slot();
  }

 private:
  static std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
  }
  static Maker& slot() {
    // Never destroyed: threads may still use it while the process exits.
    static Maker& maker = *new Maker;
    return maker;
  }
};

}  // namespace

void RepositoryPackage::setIconCacheMaker(IconCacheMaker maker) { MakerSlot<IconCacheMaker>::set(std::move(maker)); }

void RepositoryPackage::setLayerSetMaker(LayerSetMaker maker) { MakerSlot<LayerSetMaker>::set(std::move(maker)); }

void RepositoryPackage::setNoticeHandler(NoticeHandler handler) { MakerSlot<NoticeHandler>::set(std::move(handler)); }

void RepositoryPackage::noticeUser(const std::string& text) {
  if (NoticeHandler handler = MakerSlot<NoticeHandler>::get()) handler(text);
}

// Without a registered maker (a program or test that does not use the layer catalog)
// the archive has no layer set and "layer.index" is left alone.
void RepositoryPackage::makeLayerSet() {
  LayerSetMaker maker = MakerSlot<LayerSetMaker>::get();
  if (!maker) return;
  auto handle = maker(shared_from_this());
  if (!handle.layerSet || !handle.controller) return;
  layerSet_ = std::move(handle.layerSet);
  layerSetController_ = std::move(handle.controller);
}

// The cache reads icon records through the data file's source; an open without the
// data file (only the settings) still gets one, for the generic icons.
void RepositoryPackage::makeIconCache() {
  IconCacheMaker maker = MakerSlot<IconCacheMaker>::get();
  if (!maker) {
    Logr::debugMessage("no icon cache maker registered; archive opened without icon cache");
    return;
  }
  iconCache_ = maker(packageStore_ && packageStore_->open() ? packageStore_->packageSource() : nullptr);
}

void RepositoryPackage::completeInterruptedPromotion(uint64_t mode) {
  PromotionJournal journal(packageDirectoryPath());
  if ((mode & PreparationMode::kModify) != 0 && ownershipFile_) {
    journal.completeInterrupted();
  } else if (journal.pending()) {
    completeInterruptedPromotionAsWriter(mode);
  }
}

// Only the holder of the exclusive lock may rename the archive's files: the reader gives
// back its shared hold, takes the archive as a writer for the renames, then takes the
// hold it asked for again. Where it cannot write the archive (a read-only volume, a
// folder it may not change) the refusal says what finishes the commit; where another
// process holds the archive the refusal keeps ".Busy", so that a command waits for it.
void RepositoryPackage::completeInterruptedPromotionAsWriter(uint64_t mode) {
  const bool resetting = resetAccessLock_;
  resetAccessLock_ = false;
  try {
    relinquishAccess();
    checkDirectoryAccess(PreparationMode::kModify);
    takeOwnershipLock(PreparationMode::kModify);
    PromotionJournal(packageDirectoryPath()).completeInterrupted();
    relinquishAccess();
  } catch (const KLException& e) {
    resetAccessLock_ = resetting;
    try {
      relinquishAccess();
    } catch (const std::exception& giving) {
      Logr::log(kLogDebug, Logr::debugMessage("cannot give back write access after an unfinished commit"), giving);
    }
    throw unfinishedCommitException(e);
  }
  resetAccessLock_ = resetting;
  takeOwnershipLock(mode);
}

KLException RepositoryPackage::unfinishedCommitException(const KLException& cause) const {
  KLException refused(KLException::Data,
                      "archive has an unfinished commit; open it for writing (for example with a capture) to finish it");
  refused.setDetail(std::string("open the archive for writing to complete it"), "Explanation")
      .setPathObject(*packageDirectoryPath())
      .setCause(cause);
  // Held by another process: the caller may wait and try again.
  if (cause.hasFlag(".Busy")) refused.setFlag(".Busy");
  auto posix = cause.details().find("POSIXErr");
  if (posix != cause.details().end()) {
    int err = int(posix->second.intValue());
    if (err == EWOULDBLOCK || err == EAGAIN) refused.setFlag(".Busy").setFlag(".Locked");
  }
  return refused;
}

void RepositoryPackage::createControllers() {
  auto self = shared_from_this();
  if (!packageStore_) packageStore_ = PackageStore::make(self);
  if (!fillMap_) fillMap_ = std::make_shared<FillMap>(self);
  if (!packageIndex_) packageIndex_ = std::make_shared<PackageIndex>(self);
  if (!packageNames_) packageNames_ = std::make_shared<PackageNames>(self);
  if (!packageDisplayNames_) packageDisplayNames_ = std::make_shared<PackageDisplayNames>(self);
  if (!dataHash_) dataHash_ = DataHash::makeInRepository(self);
  if (!layerSetController_) makeLayerSet();
  if (!fileSequence_) {
    fileSequence_ = RepositorySequence::make(self);
    fileSequence_->registerFileControllers(fileControllers());
  }
  setProcessDelegate(processDelegate());
}

void RepositoryPackage::checkDirectoryAccess(uint64_t mode) {
  directory_->flushAttributes();
  uint16_t access = directory_->effectiveAccess();
  if ((mode & PreparationMode::kRead) && (access & (R_OK | X_OK)) != (R_OK | X_OK))
    throw KLException(KLException::IO, "archive package does not have read access").setFileInfo(*directory_);
  if ((mode & PreparationMode::kModify) && (access & (R_OK | W_OK | X_OK)) != (R_OK | W_OK | X_OK))
    throw KLException(KLException::IO, "archive package does not have modify access").setFileInfo(*directory_);
}

void RepositoryPackage::prepareControllers(uint64_t mode) {
  using namespace PreparationMode;
  packageStore_->prepareWithMode(packageStoreMode(mode));
  packageIndex_->prepareWithMode(packageIndexMode(mode));
  if (packageNames_) packageNames_->prepareWithMode(packageNamesMode(mode));
  if (packageDisplayNames_) packageDisplayNames_->prepareWithMode(packageNamesMode(mode));
  dataHash_->prepareWithMode(dataHashMode(mode));
  fillMap_->prepareWithMode(fillMapMode(mode));
  if (auto sink = packageStore_->packageSink()) fillMap_->setPackageSink(sink);
  if (layerSetController_) layerSetController_->prepareWithMode(layerSetMode(mode));
}

KLException RepositoryPackage::resolvePrepareForException(const std::exception& e) {
  // A failed open removes what it made: the copies its controllers started are deleted.
  const bool abandoning = abandon_;
  abandon_ = true;
  try {
    close();
  } catch (const std::exception& closing) {
    auto line = Logr::log(kLogFailure, "Problem recovering from failed attempt to open archive");
    Logr::log(kLogDetails, line, closing);
  }
  abandon_ = abandoning;
  const KLException* known = asKLException(e);
  KLException resolved = known ? namingItsFile(*known) : KLException(KLException::Bug, e.what());
  const auto& details = resolved.details();
  auto posix = details.find("POSIXErr");
  // A lock that is not waited for and is held elsewhere is refused with EWOULDBLOCK.
  if (posix != details.end()) {
    int err = int(posix->second.intValue());
    if (err == EWOULDBLOCK || err == EAGAIN) resolved.setFlag(".Busy").setFlag(".Locked");
  }
  if (cancelIfRepairing_ && resolved.hasFlag(".Busy") && accessRepairCount() != 0)
    return KLException(KLException::Cancel, "repair already in progress");
  return resolved;
}

// The operating-system lock on ".owner" and the access modes: RepositoryPackageAccess.cpp.

// ---- Committing ----

void RepositoryPackage::finish() {
  if (abandon_) return;
  // A second finish would commit what close is going to drop anyway.
  if (finishFailed_)
    throw KLException(KLException::Bug, "archive changes of a failed finish cannot be committed")
        .setPathObject(*packageDirectoryPath());
  try {
    commitChanges();
  } catch (...) {
    // Some files may hold their new sequence and others their old one: promoting any of
    // them would leave files that no longer belong together. close drops every copy of
    // this action instead; the data file changed in place is mended at the next open.
    finishFailed_ = true;
    finishedFileControllers_.reset();
    throw;
  }
}

void RepositoryPackage::commitChanges() {
  if (isWritable()) {
    setStatusDescription(processDelegate(), "Finalizing changes");
    for (auto& controller : openFileControllers()) controller->willShutdownFinish(true);
    // The data file keeps its self-mending flags through this commit: until close has
    // promoted the index files and recorded their sequences, a killed process must leave
    // an archive the next open can mend. close clears them once that is done.
    auto finished = dirtyFileControllers();
    commitHeaders(finished);
    // Recorded only once every commit went through: close promotes exactly these.
    finishedFileControllers_ = std::move(finished);
    touchPackageDirectory();
  }
  if (settingsDirty_ && settings_) {
    writeSettings();
    // Settings changed in an action that wrote nothing else still reach the file at close.
    if (!finishedFileControllers_) finishedFileControllers_.emplace();
  }
  // So do the renames an action added, also when nothing else changed.
  if (!extraPromotionSteps_.empty() && !finishedFileControllers_) finishedFileControllers_.emplace();
  settingsDirty_ = false;
}

// Every commit takes the same steps in the same order: each file's records synced, then its
// header written and synced (RepositoryFileController::commit), the index files first and
// the data file last; then the data file synced again and the written copies promoted
// through the journal (promoteTogether); then the data file's final header, without its
// marks (clearSelfMendingFlags, or a new mark at a self-mending point). Any failure raises
// and stops the steps after it.
void RepositoryPackage::commitHeaders(const std::vector<std::shared_ptr<RepositoryFileController>>& controllers) {
  // Reverse order of fileControllers: the index files first, the data file last.
  for (auto it = controllers.rbegin(); it != controllers.rend(); ++it) {
    (*it)->willCommit();
    (*it)->commit();
  }
}

void RepositoryPackage::touchPackageDirectory() {
  if (::utimensat(AT_FDCWD, completePath().c_str(), nullptr, 0) != 0)
    Logr::debugFormat("%s cannot touch %s (errno %d)", "finish", completePath().c_str(), errno);
}

// ---- Closing ----

// Every step runs even when an earlier one failed, so that no file stays open and the
// access is always given back; the first failure is raised at the end. After a failure
// (or when abandoning) nothing is promoted: the primaries stay as the last commit left
// them and the copies are leftovers, never promoted later. After a finish that failed,
// or when abandoning, the copies are deleted at once.
void RepositoryPackage::close() {
  auto delegate = processDelegate();
  std::shared_ptr<CommandStatus> closing;
  if (delegate && delegate->statusMonitor())
    closing = CommandStatus::make(delegate->statusMonitor(), "Closing archive");
  std::exception_ptr failure;
  auto attempt = [&failure](const std::function<void()>& step) {
    try {
      step();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  auto open = openFileControllers();
  const bool discard = abandon_ || finishFailed_;
  if (!finishedFileControllers_)
    for (auto& controller : open) attempt([&] { controller->willShutdownFinish(false); });
  // After a finish the data file changed in place (marked) stays open until the index
  // files are promoted, then gets its clean header.
  std::shared_ptr<RepositoryFileController> markedDataFile;
  if (finishedFileControllers_ && packageStore_ && packageStore_->open() && packageStore_->content()->isWritable() &&
      packageStore_->hasFlags(PackageStore::kDataFlagSelfMendingPoint))
    markedDataFile = packageStore_;
  for (auto& controller : open) {
    if (controller == markedDataFile) continue;
    attempt([&] { controller->close(); });
    // A read-only controller made no copy; what lies at its scribble name is not its own.
    if (discard && controller->writable()) attempt([&] { controller->abandon(); });
  }
  if (finishedFileControllers_ && !discard && !failure)
    attempt([&] { promoteFinished(open, closing, markedDataFile); });
  // Not promoted: the data file keeps its marks, and the next open mends it.
  if (markedDataFile && markedDataFile->open()) attempt([&] { markedDataFile->close(); });
  if (settingsScribble_) {
    // Once the journal is in place it names the scribble: the next open promotes it.
    if ((discard || failure) && settingsScribble_->scribbleCopyStarted() &&
        !PromotionJournal(packageDirectoryPath()).pending())
      settingsScribble_->sanitize();
    settingsScribble_.reset();
  }
  for (auto& controller : open) attempt([&] { controller->didShutdown(); });
  attempt([&] { relinquishAccess(); });
  releaseControllers();
  if (failure) std::rethrow_exception(failure);
}

void RepositoryPackage::promoteFinished(const std::vector<std::shared_ptr<RepositoryFileController>>& open,
                                        const std::shared_ptr<CommandStatus>& closing,
                                        const std::shared_ptr<RepositoryFileController>& markedDataFile) {
  auto delegate = processDelegate();
  auto finished = *finishedFileControllers_;
  if (!delegate || !delegate->canceled()) {
    for (auto& controller : finished) controller->defragScribble();
    if (delegate) {
      delegate->uncancel();
      if (closing) closing->activate();
    }
  }
  std::vector<ScribbleFileControllerRef> promoted;
  for (auto& controller : finished)
    if (controller != markedDataFile) promoted.push_back(controller->scribbleController());
  if (settingsScribble_) promoted.push_back(settingsScribble_);
  if (fileSequence_) {
    fileSequence_->commit();
    promoted.push_back(fileSequence_->scribbleController());
  }
  // The security file goes with the files it describes: an archive whose records were
  // encrypted or decrypted in this commit never says otherwise after a kill.
  std::vector<PromotionStep> securitySteps;
  std::optional<std::pair<std::string, std::string>> security;
  if (securityInfo_) security = securityInfo_->writtenScribbleNames();
  if (security) securitySteps.push_back({PromotionStep::Kind::MoveScribble, security->first, security->second});
  promoteTogether(promoted, securitySteps);
  if (security) securityInfo_->didPromoteElsewhere();
  if (delegate) setStatusDescription(delegate, "Cleanup");
  for (auto& controller : finished)
    if (controller != markedDataFile) controller->didCommit();
  for (auto& controller : open)
    if (std::find(finished.begin(), finished.end(), controller) == finished.end()) controller->abandon();
  finishedFileControllers_.reset();
  settingsScribble_.reset();
  if (markedDataFile) clearSelfMendingFlags(markedDataFile);
}

void RepositoryPackage::addPromotionSteps(const std::vector<PromotionStep>& steps) {
  extraPromotionSteps_.insert(extraPromotionSteps_.end(), steps.begin(), steps.end());
}

void RepositoryPackage::promoteTogether(const std::vector<ScribbleFileControllerRef>& controllers,
                                        const std::vector<PromotionStep>& moreSteps) {
  // Records changed in place reach the disk before any index file that names them.
  if (packageStore_ && packageStore_->open() && packageStore_->content()->isWritable())
    packageStore_->content()->flush();
  std::vector<PromotionStep> steps = moreSteps;
  for (const auto& controller : controllers) controller->planPromotion(steps);
  steps.insert(steps.end(), extraPromotionSteps_.begin(), extraPromotionSteps_.end());
  extraPromotionSteps_.clear();
  PromotionJournal(packageDirectoryPath()).run(steps);
  for (const auto& controller : controllers) controller->didPromote();
}

// The last step of a commit that changed the data file in place: the header loses its
// flags and gets the sequence the sequence file now records, then the file is closed.
void RepositoryPackage::clearSelfMendingFlags(const std::shared_ptr<RepositoryFileController>& dataFile) {
  packageStore_->removeFlags(PackageStore::kDataFlagSelfMendingPoint | PackageStore::kDataFlagRefillFreeSpace);
  packageStore_->writeHeader();
  dataFile->close();
  dataFile->promoteDeferringCleanup(nullptr);
  dataFile->didCommit();
}

void RepositoryPackage::releaseControllers() {
  iconCache_.reset();
  layerSet_.reset();
  layerSetController_.reset();
  fillMap_.reset();
  dataHash_.reset();
  packageIndex_.reset();
  packageNames_.reset();
  packageDisplayNames_.reset();
  packageStore_.reset();
  fileSequence_.reset();
  finishedFileControllers_.reset();
  extraPromotionSteps_.clear();
  finishFailed_ = false;
  selfMending_ = false;
}

}  // namespace kavrell
