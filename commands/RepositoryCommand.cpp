// RepositoryCommand: protocol values, preferences, cancel, the failure end, failure
// records, the scripts' environment and the description in the log. Opening the archive
// is in RepositoryCommandOpen.cpp, locating it and the disk check in
// RepositoryCommandLocation.cpp.
#include "commands/RepositoryCommand.h"

#include "commands/ReindexAfterUpgrade.h"

#include <algorithm>

#include "status/CommandStatusMonitoring.h"
#include "foundation/AlertInfo.h"
#include "foundation/Logr.h"
#include "foundation/URLResourceChaparone.h"
#include "foundation/WBCachedPreferences.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/io/FileSink.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {

// The picker starts with all layers, so a command that is never given one still has a choice to
// work with.
RepositoryCommand::RepositoryCommand() : layerPicker_(NumberedLayerPicker::layerPickerWithAllLayers()) {
  Command::setCanCancel(true);
}

// After a run, endOfRun has already set the observer numbers to 0 and nothing is removed twice; a
// number still set here belongs to an observation that was never ended.
RepositoryCommand::~RepositoryCommand() {
  removeRepositoryObservers();
  auto& center = NotificationCenter::defaultCenter();
  if (lostReadAccessObserver_) center.removeObserver(lostReadAccessObserver_);
}

// ---- Protocol operations ----

void RepositoryCommand::setRepositoryRef(RepositoryReference::Ref reference) {
  // A path from the user is made absolute here, where it enters; every later use (the
  // package, the status record, the scripts) sees the same absolute path.
  if (reference) {
    // Only a non-empty relative path is replaced, and the result is a plain path reference. A
    // reference without a path, or with an empty or absolute one, is kept as it came, with
    // whatever else it knows about the archive.
    auto path = reference->path();
    if (path && !path->empty() && path->front() != '/')
      reference = RepositoryPathReference::referenceToPath(absoluteRepositoryPath(*path));
  }
  std::lock_guard<std::mutex> guard(valuesMutex_);
  repositoryReference_ = std::move(reference);
}

void RepositoryCommand::queryRepositoryRefWithReply(const Reply<RepositoryReference::Ref>& reply) {
  if (reply) reply(repositoryRef());
}

void RepositoryCommand::setLockBreaker(bool on) { lockBreaker_.store(on); }

void RepositoryCommand::setLayerPicker(std::shared_ptr<LayerPicker> picker) {
  std::lock_guard<std::mutex> guard(valuesMutex_);
  layerPicker_ = std::move(picker);
}

void RepositoryCommand::setAlternateKeyFilePath(std::optional<std::string> path) {
  // No path clears the key file and an empty one is stored as it is; only a non-empty path goes
  // through absoluteRepositoryPath.
  if (path && !path->empty()) path = absoluteRepositoryPath(*path);
  std::lock_guard<std::mutex> guard(valuesMutex_);
  alternateKeyFilePath_ = std::move(path);
}

void RepositoryCommand::queryAlternateKeyFilePathWithReply(const Reply<std::optional<std::string>>& reply) {
  if (reply) reply(alternateKeyFilePath());
}

void RepositoryCommand::setPassword(std::optional<std::string> password) {
  std::lock_guard<std::mutex> guard(valuesMutex_);
  if (password_) std::fill(password_->begin(), password_->end(), '\0');
  password_ = std::move(password);
}

// ---- Properties ----

// Other threads ask this too: the package is seen only through its path and its access
// mode, the two things of it that may be read from any thread.
RepositoryReference::Ref RepositoryCommand::repositoryRef() const {
  // Locking the weak pointer keeps the package alive while its access mode is read. The path
  // reference is given only while the package exists, has a stored path and holds some access; in
  // all other cases the reference that was set is the answer, which may be null.
  std::lock_guard<std::mutex> guard(valuesMutex_);
  auto package = observedPackage_.lock();
  if (package && packagePath_ && package->accessMode() != RepositoryPackage::kAccessNone)
    return RepositoryPathReference::referenceToPath(*packagePath_);
  return repositoryReference_;
}

void RepositoryCommand::setRepository(RepositoryPackage::Ref repository) {
  // The three members change under one lock, so that a notification thread never pairs the path of
  // one package with the identity of another. The path is copied here because those threads must
  // not ask the package for it, and the weak pointer does not keep a closed package alive. A null
  // package clears all three.
  std::lock_guard<std::mutex> guard(valuesMutex_);
  repository_ = std::move(repository);
  packagePath_ = repository_ ? std::optional<std::string>(repository_->completePath()) : std::nullopt;
  observedPackage_ = repository_;
}

// Unlike repositoryRef(), this never swaps in a bare path reference for the open package, so the
// callers that describe the archive get the reference that was set.
RepositoryReference::Ref RepositoryCommand::givenReference() const {
  std::lock_guard<std::mutex> guard(valuesMutex_);
  return repositoryReference_;
}

std::string RepositoryCommand::repositoryDisplayName() const {
  auto reference = repositoryRef();
  if (!reference) return {};
  return reference->displayName().value_or(std::string());
}

std::shared_ptr<LayerPicker> RepositoryCommand::layerPicker() const {
  std::lock_guard<std::mutex> guard(valuesMutex_);
  return layerPicker_;
}

std::optional<std::string> RepositoryCommand::alternateKeyFilePath() const {
  std::lock_guard<std::mutex> guard(valuesMutex_);
  return alternateKeyFilePath_;
}

// The list has to follow the protocol setters and queries by hand: an operation missing here is
// answered by the base class alone.
bool RepositoryCommand::supportsOperation(const std::string& operation) const {
  static const char* const operations[] = {"setRepositoryRef",     "queryRepositoryRefWithReply",
                                           "setLockBreaker",       "setLayerPicker",
                                           "setAlternateKeyFilePath", "queryAlternateKeyFilePathWithReply",
                                           "setPassword"};
  for (const char* name : operations)
    if (operation == name) return true;
  return Command::supportsOperation(operation);
}

// ---- Preferences ----

std::shared_ptr<AlertInfo> RepositoryCommand::exceptionExplanation() {
  std::exception_ptr exception = executionException();
  if (!exception) return nullptr;
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr. When there is no file
    // explanation, or the exception is not a std::exception, control falls out of the try block to
    // the base's answer.
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    if (auto info = AlertInfoForFileException(&e)) return info;
  } catch (...) {
  }
  return Command::exceptionExplanation();
}

void RepositoryCommand::loadPreferences() {
  WBCachedPreferences::sharedPreferences()->cacheValuesForKeys(
      {kAuditFileSystemHistoryDaysKey, kPhysicalMemoryMBKey}, kHelperDomain);
  Command::loadPreferences();
}

double RepositoryCommand::trustFSEventHistoryInterval() {
  double days = WBCachedPreferences::sharedPreferences()->doubleForKey(
      kAuditFileSystemHistoryDaysKey, kHelperDomain, kDefaultAuditFileSystemHistoryDays, 0.0, 365.0);
  // Days become seconds: the default of 6.9 days gives 596160.
  return days * 86400.0;
}

// ---- Security ----

std::optional<std::string> RepositoryCommand::securityAsksForPassword(RepositorySecurity& security,
                                                                      PasswordRequestReason reason) {
  (void)security;
  (void)reason;
  // The password set beforehand is the answer whatever the security object or the reason; nobody
  // is prompted here. The result is empty when none was set, and again after the run, once
  // endOfRun has cleared it.
  std::lock_guard<std::mutex> guard(valuesMutex_);
  return password_;
}

// Needs repository_ to be set, since it is used without a check. The lock breaker is read once at
// this point, so a later setLockBreaker does not change this package.
void RepositoryCommand::didMakeRepositoryPackage() {
  if (auto keyFile = alternateKeyFilePath()) {
    repository_->securityInfo()->setAlternateKeyFilePath(*keyFile);
    Logr::debugFormat("%s alternate key file location: %s", "didMakeRepositoryPackage", keyFile->c_str());
  }
  repository_->setResetAccessLock(lockBreaker());
}

// ---- Cancel ----

void RepositoryCommand::allowQuickCancelOnly() {
  // With quickCancel_ set the command stays cancelable, and stopWithException then abandons the
  // changes. Without a package, or with one component that writes in place, dropping the changes
  // is not possible, so canceling is switched off instead.
  if (repository_ && repository_->allScribble()) {
    quickCancel_.store(true);
  } else {
    setCanCancel(false);
  }
}

void RepositoryCommand::setCanCancel(bool canCancel) {
  // Allowing cancel in general withdraws the quick-cancel mode, so allowQuickCancelOnly has to
  // come after any setCanCancel(true). Passing false leaves the flag alone.
  if (canCancel) quickCancel_.store(false);
  Command::setCanCancel(canCancel);
}

void RepositoryCommand::cancelFrom(int32_t source) {
  // The base goes first, so that a wait woken below finds the cancel already in place; woken
  // earlier, it could see none and go back to waiting.
  Command::cancelFrom(source);
  // A command waiting for a busy archive, or for the activity monitor to find it, wakes
  // and meets the cancel at its next checkpoint.
  repositoryAccessChangedNotification(nullptr);
  cancelResolution();
}

// ---- Execution ----

void RepositoryCommand::executeWhenReady() {
  auto& center = NotificationCenter::defaultCenter();
  // The notification may arrive on another thread while the command is being released. The
  // callback uses the raw pointer only after locking this weak one, which keeps the command alive
  // until the callback returns.
  std::weak_ptr<Command> weak = weak_from_this();
  lostReadAccessObserver_ = center.addObserver(kLostSharedReadAccess, {}, [this, weak](const Notification& note) {
    auto self = weak.lock();
    if (!self) return;
    const void* const* object = std::get_if<const void*>(&note.object);
    RepositoryPackage::Ref package;
    {
      // The lock covers only the copy of the pointer: valuesMutex_ cannot be locked twice by one
      // thread, so the cancel below must run without it.
      std::lock_guard<std::mutex> guard(valuesMutex_);
      package = observedPackage_.lock();
    }
    // The access mode is the one state of the package that other threads may read.
    if (!object || !package || *object != static_cast<const void*>(package.get())) return;
    // A package that holds no access has none to lose, so the notice does not cancel the run.
    if (package->accessMode() == RepositoryPackage::kAccessNone) return;
    cancelWithMessage("Action canceled; another action is modifying the archive", kCancelSourceAnotherAction);
  });
  // Shared by the normal and the failing end of the run, and its order matters. The observers go
  // first, so that a notice sent during the closing does not cancel a run that is already over;
  // the archive is closed next, before the reindex that needs it closed; the password goes last.
  auto endOfRun = [this, &center] {
    center.removeObserver(lostReadAccessObserver_);
    lostReadAccessObserver_ = 0;
    removeRepositoryObservers();
    closeRepositoryIfOpen();
    // A reindex the upgrade asked for waits for the archive to be closed.
    ReindexAfterUpgrade::startRequested(this);
    // The password is needed only while the archive is opened and used.
    std::lock_guard<std::mutex> guard(valuesMutex_);
    // The characters are overwritten before the reset, which by itself would release the string
    // without clearing it.
    if (password_) std::fill(password_->begin(), password_->end(), '\0');
    password_.reset();
  };
  try {
    Command::executeWhenReady();
  } catch (...) {
    endOfRun();
    throw;
  }
  endOfRun();
}

void RepositoryCommand::executionCleanup() {
  stopResourceAccess();
  Command::executionCleanup();
  // The kept disk failure is raised last, when the resource access has ended and the base has
  // cleaned up; raised sooner, it would skip those steps.
  if (smartException_) throw *smartException_;
}

// A subclass that ended without closing its archive (an exception that bypassed its
// failure end) must not leave the archive held: the package is closed here, its
// uncommitted changes dropped.
void RepositoryCommand::closeRepositoryIfOpen() {
  // A package already closed by the subclass or by stopWithException ends the method here, so
  // calling it on every path does no harm.
  if (!repository_ || !repository_->isOpen()) return;
  try {
    repository_->setAbandon(true);
    repository_->close();
  } catch (const std::exception& e) {
    // A failed close is logged and not passed on: endOfRun may be running inside the handler of
    // executeWhenReady, where a new exception would replace the one that ended the run.
    auto line = Logr::log(kLogFailure, "Problem closing archive");
    Logr::log(kLogDetails, line, e);
  }
  stopResourceAccess();
}

// ---- The failure end ----

void RepositoryCommand::stopWithException(const std::exception& exception) {
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Stopping");
  // The cause is logged and flushed before the archive is touched, so it stands in the log ahead
  // of any trouble with the closing.
  log(-1, std::nullopt, &exception);
  Logr::shared()->flush();
  try {
    if (repository_) {
      // Only a soft exception lets the archive be finished; after a hard one it goes straight to
      // close(). For a quick cancel the abandon flag must be set before finish(), which otherwise
      // would not know that the changes are to be dropped.
      if (asSoftException(exception)) {
        if (canceled() && quickCancel()) repository_->setAbandon(true);
        repository_->finish();
      }
    }
  } catch (const std::exception& e) {
    auto line = Logr::log(kLogFailure, "Problem closing archive");
    Logr::log(kLogDetails, line, e);
  }
  // The close has its own try block, so that a failure in finish() does not keep the archive from
  // being closed.
  try {
    if (repository_) repository_->close();
  } catch (const std::exception& e) {
    auto line = Logr::log(kLogFailure, "Problem closing archive");
    Logr::log(kLogDetails, line, e);
  }
  stopResourceAccess();
}

void RepositoryCommand::updateRepositoryStatus(RepositoryStatus::Ref status,
                                               const std::optional<std::string>& warningPropertyName,
                                               const std::exception& exception) {
  // Remembers whose record this is: one fetched here is also saved here, while a given one is
  // changed and left unsaved. With neither a record nor a package there is nothing to mark.
  const bool fetched = !status;
  if (fetched) {
    if (!repository_) return;
    status = RepositoryStatus::statusForRepository(*repository_);
  }
  auto line = commandDescriptionLogLine();
  // A command that failed before its description was logged has no line of its own, so the root
  // line stands in.
  if (!line) line = Logr::rootLogLine();
  const std::optional<std::string> lineText = line ? std::optional<std::string>(line->description()) : std::nullopt;
  const KLException* known = asKLException(exception);
  // An exception that is not a KLException is a program failure: as hard as any.
  const bool hard = !known || known->isHard();
  // A canceled run leaves no warning, however hard its exception is.
  if (hard && !canceled()) {
    status->setPropertyForKey(PlistValue(true), warningPropertyName.value_or(RepositoryStatus::kCaptureWarningKey));
    status->setLogLineIdentifier(lineText);
  }
  // Damage is judged apart from hardness and cancel: a soft exception flagged ".DataBad" sets no
  // warning above, yet still marks the archive as needing repair.
  if (known && (known->hasFlag(".DataBad") || known->hasFlag(".IndexBad"))) {
    status->setNeedsRepair(true);
    status->setLogLineIdentifier(lineText);
  }
  if (fetched) status->save();
}

void RepositoryCommand::recordFailureInArchiveStatus(const std::exception& failure) {
  if (!repository_) return;
  try {
    auto status = RepositoryStatus::statusForRepository(*repository_);
    // Since a record is passed in, updateRepositoryStatus does not save it; the marks and the new
    // sizes are written together by the one save below.
    updateRepositoryStatus(status, std::nullopt, failure);
    status->updateSizes();
    status->save();
  } catch (const std::exception& statusFailure) {
    Logr::log(kLogFailure, statusFailure);
  }
}

// ---- Scripts and the log ----

void RepositoryCommand::composePrologEnvironment(ScriptEnvironment& environment) {
  Command::composePrologEnvironment(environment);
  // The reference as it was set is used, not repositoryRef(), whose path reference for an open
  // package could lack the volume and the identifiers. A value the reference does not have leaves
  // its variable unset.
  RepositoryReference::Ref reference = givenReference();
  if (!reference) return;
  if (auto path = reference->path()) environment["KL_ARCHIVE_PATH"] = *path;
  if (auto name = reference->name()) environment["KL_ARCHIVE_NAME"] = *name;
  if (auto display = reference->displayName()) environment["KL_ARCHIVE_NAME_DISPLAY"] = *display;
  if (auto volume = reference->volumeName()) {
    environment["KL_ARCHIVE_VOLUME_NAME"] = *volume;
    environment["KL_ARCHIVE_VOLUME_NAME_DISPLAY"] = reference->volumeDisplayName().value_or(*volume);
  }
  if (auto uuid = reference->volumeUUID()) environment["KL_ARCHIVE_VOLUME_UUID"] = *uuid;
  const bool reachable = reference->reachable();
  environment["KL_ARCHIVE_REACHABLE"] = std::string(1, reachable ? '1' : '0');
  // For an archive that cannot be reached, the mount point and the archive's UUID are left unset,
  // so a script should test KL_ARCHIVE_REACHABLE first.
  if (!reachable) return;
  if (auto path = reference->path()) {
    try {
      if (auto volume = WBVolumeInfo::volumeInfoForPath(*path)) environment["KL_ARCHIVE_VOLUME_MOUNTPOINT"] = volume->path();
    } catch (const std::exception& e) {
      // A failed volume lookup costs the script one variable; it does not stop the command.
      Logr::log(kLogDebug, Logr::debugMessage("no volume for the archive's path"), e);
    }
  }
  if (auto uuid = reference->repositoryUUID()) environment["KL_ARCHIVE_UUID"] = *uuid;
}

void RepositoryCommand::logCommandDescriptionWithClassification(int classification) {
  // Asked before the base call, which may create the line. Later calls thus reach the base but do
  // not log the archive's lines again.
  const bool firstTime = !commandDescriptionLogLine();
  Command::logCommandDescriptionWithClassification(classification);
  if (!firstTime) return;
  RepositoryReference::Ref reference = givenReference();
  if (!reference) return;
  const std::string path = reference->path().value_or(std::string());
  auto line = Logr::log(kLogPlain, LogLine(), "archive", PlistValue(reference->displayName().value_or(path)));
  Logr::log(kLogDetails, line, "path", PlistValue(path));
  Logr::log(kLogSubrosa, LogLine(), "repPath", PlistValue(path));
  if (auto identifier = RepositoryStatus::storedUUIDForRepositoryURL(reference->url()))
    Logr::log(kLogSubrosa, LogLine(), "repID", PlistValue(*identifier));
}

// ---- Notifications during the execution ----

void RepositoryCommand::outOfSpaceNotification() {
  KLException full(KLException::DiskFull, "disk full");
  full.setFlag(".DiskFull").setExplanation("diskfull");
  // The volume's figures are extra detail: without a package or a known volume the command is
  // still canceled as disk full.
  if (repository_) {
    if (auto volume = repository_->volume()) {
      full.setDetail(PlistValue(volume->displayName()), "volume")
          .setDetail(PlistValue(volume->totalBytes()), "capacity")
          .setDetail(PlistValue(volume->availableBytes()), "available");
    }
  }
  cancelWithMessage("Archive volume is almost full", full);
}

void RepositoryCommand::fileSizeLimitNotification(const PlistDictionary& userInfo) {
  KLException limit(KLException::Cancel, "approaching archive file size limit");
  // A notice without "limit" loses only that detail; the cancel goes ahead.
  auto found = userInfo.find("limit");
  if (found != userInfo.end()) limit.setDetail(found->second, "limit");
  limit.setExplanation("softsize");
  cancelWithMessage("Archive approaching size limit", limit);
}

void RepositoryCommand::observeDataSink() {
  auto store = repository_ ? repository_->packageStore() : nullptr;
  auto sink = store ? store->packageSink() : nullptr;
  auto fileSink = sink ? std::dynamic_pointer_cast<FileSink>(sink->envelopeSink()) : nullptr;
  // The free-space and size limits are watched only when the data goes to a FileSink; a missing
  // store or another kind of sink registers nothing.
  if (!fileSink) return;
  auto& center = NotificationCenter::defaultCenter();
  // The sink's address is the filter of both observations, so limits reached by another command's
  // sink do not cancel this one.
  const void* identity = static_cast<const void*>(fileSink.get());
  std::weak_ptr<Command> weak = weak_from_this();
  // The observer numbers are overwritten here, so removeRepositoryObservers has to run before a
  // second sink is observed; a number that was lost could not be removed any more.
  freeSpaceObserver_ = center.addObserver(FileSink::kFreeSpaceLimitReached, identity, [this, weak](const Notification&) {
    if (auto self = weak.lock()) outOfSpaceNotification();
  });
  fileSizeObserver_ =
      center.addObserver(FileSink::kFileSizeLimitReached, identity, [this, weak](const Notification& note) {
        if (auto self = weak.lock()) fileSizeLimitNotification(note.userInfo);
      });
}

// Every observation of the command but the loss of read access, which executeWhenReady
// owns.
void RepositoryCommand::removeRepositoryObservers() {
  auto& center = NotificationCenter::defaultCenter();
  if (freeSpaceObserver_) center.removeObserver(freeSpaceObserver_);
  if (fileSizeObserver_) center.removeObserver(fileSizeObserver_);
  // Zero means no observer, which makes a second call harmless: both the end of the run and the
  // destructor call this.
  freeSpaceObserver_ = fileSizeObserver_ = 0;
  endBusyWait();
}

}  // namespace kavrell
