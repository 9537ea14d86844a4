/*
 * Gives a file a scribble copy to write to and later puts that copy in its place. The state turns
 * on copiers_: unset means no copy was started, set means the scribble is this controller's own,
 * and set but empty means there is nothing left to wait for. Reading or writing starts the copies,
 * and writing also waits for them. Promotion syncs the new data, changes the names, syncs the
 * folder, and only then deletes the old files. An archive with a journal uses planPromotion and
 * didPromote instead, which leave the renaming to it.
 */
#include "repository/package/ScribbleFileController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "foundation/FileCopy.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCalls.h"
#include "platform/FolderSync.h"

namespace kavrell {

namespace {

// Does not follow links, so a dangling symbolic link exists. Any failure of lstat, not just a
// missing file, counts as absent.
bool itemExists(const WBPathRef& path) {
  struct stat info;
  return ::lstat(path->cPath().c_str(), &info) == 0;
}

// Deletes a file through the file calls, so fault-injecting tests see it; failures are
// ignored (leftovers are sanitised by the next run).
void removeQuietly(const WBPathRef& path) {
  // A file that is already gone counts as deleted; any other failure gets one more attempt, whose
  // result is dropped.
  if (FileCalls::current().unlink(path->cPath().c_str()) == 0 || errno == ENOENT) return;
  (void)path->tryToDeleteFile();
}

// Returns the exception for the caller to throw. The caller's errno arrives as an argument, so it
// is read before building the strings can change it.
KLException promotionFailure(int err, const char* reason, const char* api, const WBPathRef& path,
                             const WBPathRef& other) {
  return KLException(KLException::IO, reason)
      .setPOSIXErr(err, api)
      .setPathObject(*path)
      .setDetail(other->cPath(), "with");
}

// The file's bytes reach the device before its name is exchanged into place: a rename
// that survives a power loss must never expose content that did not.
void syncFileData(const WBPathRef& path) {
  FileCalls& calls = FileCalls::current();
  // O_NOFOLLOW refuses a symbolic link at this name, and O_NONBLOCK keeps the open from hanging on
  // a FIFO. Reading rights are enough for fdatasync.
  int fd = calls.open(path->cPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  // Zero means an open regular file. If the open itself failed, errno is kept and the check is not
  // run.
  const int openErr = fd < 0 ? errno : WBFileContent::keepOnlyRegularFile(fd, true);
  if (openErr) {
    // The check can fail with the descriptor still open, so it is closed before either exception
    // is thrown.
    if (fd >= 0) calls.close(fd);
    if (auto notRegular = WBFileContent::notRegularFileFailure(openErr, path->cPath())) throw *notRegular;
    throw KLException(KLException::IO, "cannot sync scribble file").setPOSIXErr(openErr, "open").setPathObject(*path);
  }
  int result = calls.fdatasync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  calls.close(fd);
  if (result != 0) {
    throw KLException(KLException::IO, "cannot sync scribble file").setPOSIXErr(err, "fdatasync").setPathObject(*path);
  }
}

// The steady clock keeps durations right when the system time is changed.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// directory_ is declared before primaryPath_ and so is initialised first; the path must be built
// from the member, since the parameter has been moved from.
ScribbleFileController::ScribbleFileController(const std::string& name, WBPathRef directory)
    : directory_(std::move(directory)), primaryPath_(directory_->pathOfChild(name)) {}

ScribbleFileController::~ScribbleFileController() {
  // A copy still running holds itself; it only needs to finish before its files go.
  if (copiers_) {
    // Only waits: a copy's failure is not raised from the destructor, and no file is deleted here.
    for (const auto& copier : *copiers_) copier->blockUntilFinished();
  }
}

void ScribbleFileController::setLazy(bool on) {
  lazy_ = on;
  if (!on && primaryContent_) startScribbleCopy();
}

// With suffix _scribble, "file.index" becomes "file_scribble.index" and "a.b.c" becomes
// "a.b_scribble.c". A leading dot is not an extension, so ".name" becomes ".name_scribble".
std::string ScribbleFileController::nameWithSuffix(const std::string& name, const std::string& suffix) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string ScribbleFileController::scribbleName() const { return nameWithSuffix(primaryPath_->name(), kScribbleSuffix); }

const WBPathRef& ScribbleFileController::scribblePath() {
  if (!scribblePath_) scribblePath_ = directory_->pathOfChild(scribbleName());
  return scribblePath_;
}

// Null both when nothing is there and when the item is not a regular file.
std::shared_ptr<WBFileInfo> ScribbleFileController::primaryFileInfo() const {
  auto info = WBFileInfo::infoForCPath(primaryPath_->cPath());
  return info && info->isRegularFile() ? info : nullptr;
}

std::shared_ptr<WBFileInfo> ScribbleFileController::scribbleFileInfo() {
  auto info = WBFileInfo::infoForCPath(scribblePath()->cPath());
  return info && info->isRegularFile() ? info : nullptr;
}

// The delegate is asked first, but only until a content object exists; a delegate set later does
// not replace it.
const WBFileContentRef& ScribbleFileController::primaryContent() {
  if (!primaryContent_) {
    if (auto owner = delegate()) primaryContent_ = owner->contentForPath(primaryPath_);
    if (!primaryContent_) primaryContent_ = WBFileContent::contentOfPathObject(primaryPath_);
  }
  return primaryContent_;
}

const WBFileContentRef& ScribbleFileController::scribbleContent() {
  if (!scribbleContent_) scribbleContent_ = primaryContent()->cloneAtPath(scribblePath());
  return scribbleContent_;
}

std::vector<WBPathRef> ScribbleFileController::primaryContentPaths() { return primaryContent()->contentPaths(); }

std::vector<WBPathRef> ScribbleFileController::scribbleContentPaths() { return scribbleContent()->contentPaths(); }

void ScribbleFileController::processPathPairs(
    const std::function<void(const WBPathRef& primary, const WBPathRef& scribble)>& block) {
  std::vector<WBPathRef> primaries = primaryContentPaths();
  std::vector<WBPathRef> scribbles = scribbleContentPaths();
  // Extra paths in the longer list are ignored: three primaries and two scribbles give two calls.
  // Both lists are copies, so the block does not disturb the loop.
  for (size_t i = 0; i < primaries.size() && i < scribbles.size(); ++i) block(primaries[i], scribbles[i]);
}

const WBFileContentRef& ScribbleFileController::readableContent() {
  if (!lazy_) startScribbleCopy();
  return primaryContent();
}

// The wait has to come before the scribble is handed out, or the running copy could write over the
// caller's bytes. Later calls find copiers_ set and empty and go straight through.
const WBFileContentRef& ScribbleFileController::writableContent() {
  if (!scribbling()) return primaryContent();
  startScribbleCopy();
  sleepUntilCopyFinished();
  if (auto owner = delegate()) owner->scribbleWillWrite(*this);
  return scribbleContent();
}

int64_t ScribbleFileController::cost() {
  if (noCopy_ || readOnly_) return 0;
  try {
    auto volume = WBVolumeInfo::volumeInfoForPath(directory_->cPath());
    if (volume && volume->hasFileCloning()) return 1;
  } catch (const KLException&) {
    // An unknown volume cannot be assumed to clone: the copy costs the file's size.
  }
  // The open content knows its own end, so the file on disk is asked only when the content is not
  // open.
  if (primaryContent_ && primaryContent_->isOpen()) return int64_t(primaryContent_->eof());
  struct stat info;
  if (::stat(primaryPath_->cPath().c_str(), &info) != 0) return 0;
  // st_blocks counts units of 512 bytes, so a sparse file costs only what is allocated: 8 blocks
  // cost 4096, whatever its length. A missing primary costs 0.
  return int64_t(info.st_blocks) * 512;
}

// Read-only wins over no-copy. The unlimited default budget is tested first to avoid asking the
// volume and the file. With budget 0, even a cloning volume is over it, as its cost is 1.
bool ScribbleFileController::scribbling() {
  if (readOnly_) return false;
  if (noCopy_ || budget_ == std::numeric_limits<int64_t>::max()) return true;
  return cost() <= budget_;
}

void ScribbleFileController::startScribbleCopy() {
  // A set copiers_, even an empty one, means this was already done, so repeated calls start
  // nothing.
  if (copiers_ || !scribbling()) return;
  if (!noCopy_ && itemExists(primaryPath_)) {
    copyDuration_.reset();
    // Collected locally first, so an exception while starting a copy leaves copiers_ unset and the
    // scribble not yet claimed.
    std::vector<std::shared_ptr<FileCopy>> copies;
    processPathPairs([&](const WBPathRef& primary, const WBPathRef& scribble) {
      // A companion file may be missing although the main file exists; its pair is then left out.
      if (!itemExists(primary)) return;
      auto copy = FileCopy::make(primary, scribble->parent()->cPath(), scribble->name());
      copy->start();
      copies.push_back(copy);
    });
    copyStart_ = std::chrono::steady_clock::now();
    copiers_ = std::move(copies);
  } else {
    // Nothing to copy, so leftovers are removed and writing starts from an empty place. This must
    // come before emplace, because sanitize resets copiers_ and would undo it.
    sanitize();
    copiers_.emplace();
  }
}

void ScribbleFileController::sleepUntilCopyFinished() {
  if (!copiers_) return;
  std::exception_ptr failure;
  // Waits for every copy even after one has failed, so none is still running when the first
  // failure is raised.
  for (const auto& copier : *copiers_) {
    copier->blockUntilFinished();
    if (!failure) failure = copier->result();
  }
  // Measures up to the end of this wait, so a copy that finished earlier is counted until now.
  if (!copiers_->empty() && !copyDuration_) copyDuration_ = secondsSince(copyStart_);
  // Cleared, not reset: the optional must stay set, since hasOwnScribble would otherwise take the
  // written scribble for a leftover and delete it.
  copiers_->clear();
  if (failure) std::rethrow_exception(failure);
}

// False when no copy was started, but true for an empty list, as in no-copy mode or after the
// wait.
bool ScribbleFileController::scribbleCopyFinished() const {
  if (!copiers_) return false;
  for (const auto& copier : *copiers_) {
    if (!copier->finished()) return false;
  }
  return true;
}

void ScribbleFileController::close() {
  // Held for the whole call, so the delegate told of the start is still there to be told of the
  // end.
  auto owner = delegate();
  if (owner) owner->scribbleWillClose(*this);
  std::optional<KLException> failure;
  for (const WBFileContentRef* content : {&primaryContent_, &scribbleContent_}) {
    if (*content && (*content)->isOpen()) {
      // A failure is kept, not thrown, so the other content and the children are closed too. The
      // first one is thrown at the end.
      auto problem = (*content)->closeReturningException();
      if (problem && !failure) failure = problem;
    }
  }
  for (auto& [suffix, child] : childControllers_) child->close();
  if (owner) owner->scribbleDidClose(*this);
  if (failure) throw *failure;
}

bool ScribbleFileController::hasOwnScribble() {
  if (!scribbleCopyStarted()) {
    discardLeftoverScribble();
    return false;
  }
  // Started is not enough: in no-copy mode nothing may have been written, and then there is no
  // file to promote.
  return itemExists(scribblePath());
}

void ScribbleFileController::discardLeftoverScribble() {
  if (!itemExists(scribblePath())) return;
  Logr::debugFormat("%s discards %s", "promote", scribblePath()->cPath().c_str());
  for (const auto& path : scribbleContentPaths()) removeQuietly(path);
}

// The new names are synced before the clean-up runs, so old content is deleted only once its
// replacement is in place for good. The recorded duration leaves out the children, and with a
// queue it covers only handing over the deletions, not doing them.
void ScribbleFileController::promoteDeferringCleanup(const DispatchQueue* queue) {
  if (!scribbling()) return;
  auto start = std::chrono::steady_clock::now();
  std::vector<DispatchBlock> cleanup;
  if (hasOwnScribble()) {
    promoteScribble(cleanup);
  } else if (reflectScribble_) {
    reflectPrimary(cleanup);
  }
  runCleanup(cleanup, queue);
  commitDuration_ = secondsSince(start);
  // Forgets the copies, so the next write starts again from the file just promoted.
  copiers_.reset();
  for (auto& [suffix, child] : childControllers_) child->promoteDeferringCleanup(queue);
}

void ScribbleFileController::planPromotion(std::vector<PromotionStep>& steps) {
  if (!scribbling()) return;
  auto nameIn = [this](const WBPathRef& path) {
    // Steps carry bare names, which only make sense inside this folder; a path elsewhere is
    // refused before its step is added.
    if (!path->parent()->isEqual(*directory_)) {
      throw KLException(KLException::Bug, "archive file outside its folder").setPathObject(*path);
    }
    return path->name();
  };
  if (hasOwnScribble()) {
    processPathPairs([&](const WBPathRef& primary, const WBPathRef& scribble) {
      if (!itemExists(scribble)) return;
      syncFileData(scribble);
      steps.push_back({PromotionStep::Kind::MoveScribble, nameIn(primary), nameIn(scribble)});
    });
  } else if (reflectScribble_) {
    processPathPairs([&](const WBPathRef& primary, const WBPathRef& scribble) {
      if (itemExists(primary)) steps.push_back({PromotionStep::Kind::RemovePrimary, nameIn(primary), nameIn(scribble)});
    });
  }
  for (auto& [suffix, child] : childControllers_) child->planPromotion(steps);
}

void ScribbleFileController::didPromote() {
  copiers_.reset();
  for (auto& [suffix, child] : childControllers_) child->didPromote();
}

// Collects and syncs all pairs before the first name changes, so a failed sync leaves every file
// where it was.
void ScribbleFileController::promoteScribble(std::vector<DispatchBlock>& cleanup) {
  std::vector<std::pair<WBPathRef, WBPathRef>> pairs;
  processPathPairs([&](const WBPathRef& primary, const WBPathRef& scribble) {
    if (itemExists(scribble)) pairs.emplace_back(primary, scribble);
  });
  for (const auto& [primary, scribble] : pairs) syncFileData(scribble);
  FileCalls& calls = FileCalls::current();
  calls.point("scribble.promote.begin");
  for (const auto& [primary, scribble] : pairs) {
    if (itemExists(primary)) {
      // After the exchange the scribble's name holds the old primary, which is why the clean-up
      // deletes that path. swapWith takes over if the exchange call fails.
      if (calls.exchange(primary->cPath().c_str(), scribble->cPath().c_str()) != 0) primary->swapWith(*scribble);
      WBPathRef old = scribble;
      cleanup.push_back([old] { removeQuietly(old); });
    } else if (calls.rename(scribble->cPath().c_str(), primary->cPath().c_str()) != 0) {
      throw promotionFailure(errno, "cannot move scribble file into place", "rename", scribble, primary);
    }
    calls.point("scribble.promote.file");
  }
  syncDirectory();
  calls.point("scribble.promote.end");
}

// The primary is renamed to the scribble's name and deleted only later. If the process dies in
// between, what remains is an ordinary leftover scribble, which a later promotion or sanitize
// removes.
void ScribbleFileController::reflectPrimary(std::vector<DispatchBlock>& cleanup) {
  FileCalls& calls = FileCalls::current();
  bool moved = false;
  processPathPairs([&](const WBPathRef& primary, const WBPathRef& scribble) {
    if (!itemExists(primary)) return;
    if (calls.rename(primary->cPath().c_str(), scribble->cPath().c_str()) != 0) {
      throw promotionFailure(errno, "cannot remove archive file", "rename", primary, scribble);
    }
    moved = true;
    WBPathRef old = scribble;
    cleanup.push_back([old] { removeQuietly(old); });
  });
  if (moved) syncDirectory();
}

void ScribbleFileController::runCleanup(std::vector<DispatchBlock>& tasks, const DispatchQueue* queue) {
  for (auto& task : tasks) {
    if (queue) {
      // The task is moved away, so the list holds only spent entries until it is cleared.
      queue->async(std::move(task));
    } else {
      task();
    }
  }
  tasks.clear();
}

void ScribbleFileController::syncDirectory() { syncFolder(directory_->cPath(), "cannot sync archive folder"); }

void ScribbleFileController::sanitize() {
  if (copiers_) {
    // A copy still running could go on writing files that are being deleted, so all must end
    // first. Their failures do not matter here.
    for (const auto& copier : *copiers_) copier->blockUntilFinished();
  }
  for (const auto& path : scribbleContentPaths()) removeQuietly(path);
  // A rewrite that failed while writing back can leave its copy behind; it is no content path, so
  // it is deleted separately.
  removeQuietly(defragStagingPath());
  copiers_.reset();
  for (auto& [suffix, child] : childControllers_) child->sanitize();
}

void ScribbleFileController::deleteAll() {
  // Comes first because it waits for copies still reading the primary. Children are sanitised
  // again by their own deleteAll, which does no harm, as missing files are accepted.
  sanitize();
  for (const auto& path : primaryContentPaths()) removeQuietly(path);
  for (auto& [suffix, child] : childControllers_) child->deleteAll();
}

ScribbleFileControllerRef ScribbleFileController::adjunctController(const ChildInitializer& initializer) {
  return childController(kAdjunctSuffix, initializer);
}

ScribbleFileControllerRef ScribbleFileController::childController(const std::string& suffix,
                                                                  const ChildInitializer& initializer) {
  // One child per suffix: a later call returns the same object and does not run its initializer.
  auto found = childControllers_.find(suffix);
  if (found != childControllers_.end()) return found->second;
  auto child = make(nameWithSuffix(primaryPath_->name(), suffix), directory_);
  // Copied once, so a later setReadOnly on the parent does not reach the child. The initializer
  // runs afterwards and can change it; budget and no-copy keep their defaults unless it sets them.
  child->setReadOnly(readOnly_);
  if (initializer) initializer(*child);
  // Stored only after the initializer returns, so one that throws leaves no half-prepared child
  // behind.
  childControllers_.emplace(suffix, child);
  return child;
}

}  // namespace kavrell
