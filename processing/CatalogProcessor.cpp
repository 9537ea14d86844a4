/*
 * Runs the walk of one folder and recurses by making a child processor for a subfolder and calling
 * its process(). process() opens the folder when the walk goes by descriptor, runs the hooks
 * around the file and subfolder loops, and sends failures through translateProcessException() to
 * decide whether only this folder ends or the whole walk. Problem lines gather in troubleLines_
 * while the folder is at work and are finished at its end, so logging has to come before
 * finishTroubleLines(). A thread-local record names the processor and item at work, which lets
 * code deeper down find the right problem line without being handed a processor.
 */
#include "processing/CatalogProcessor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "foundation/Logr.h"
#include "processing/ItemOpening.h"

namespace kavrell {

namespace {

// The processor is held weakly, so the record does not prolong its life; the item is held strongly
// until it is replaced or the record is cleared.
struct ActiveRecord {
  std::weak_ptr<CatalogProcessor> working;
  WBFileInfo::Ref item;
};

ActiveRecord& activeRecord() {
  thread_local ActiveRecord record;
  return record;
}

// The file-system flag of items only entitled processes may read or write.
constexpr uint32_t kEntitledOnlyFlag = 0x80;

}  // namespace

// Filter and switches are taken over once, here; a later change on the parent does not reach a
// child already made. The parameter has been moved from, so the body must use processDirectory_.
CatalogProcessor::CatalogProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent)
    : processDirectory_(std::move(directory)), parent_(parent) {
  if (parent) {
    processDelegate_ = parent->processDelegate_;
    filter_ = Filter::orNothing(parent->filter_->filterForSubdirectory(processDirectory_));
    traverseDevices_ = parent->traverseDevices_;
    traverseMountpoints_ = parent->traverseMountpoints_;
  } else {
    filter_ = EverythingFilter::filter();
  }
}

// Catches lines opened outside process() or after it. After a normal walk the set is already empty
// and this does nothing.
CatalogProcessor::~CatalogProcessor() { finishTroubleLines(); }

std::string CatalogProcessor::displayName() const { return processDirectory_->displayName(); }

bool CatalogProcessor::contentsReachable() const {
  auto parent = parentProcessor();
  if (!parent) return true;
  if (!parent->contentsReachable()) return false;
  uint16_t access = processDirectory_->effectiveAccess();
  // Both bits are needed, 4 to read the folder and 1 to search it: an access of 5 or 7 passes, 4
  // or 6 does not.
  return (access & 4) && (access & 1);
}

// A soft failure counts as a stop from the moment it is caught until process() ends, so
// finishProcess() can tell a broken-off folder from a completed one.
bool CatalogProcessor::isStopped() const {
  if (softException_) return true;
  auto delegate = this->delegate();
  return delegate && delegate->canceled();
}

namespace {

[[noreturn]] void folderUnreadable(const WBDirectory& directory, int err) {
  throw KLException(KLException::IO, "cannot read folder").setPOSIXErr(err, "open").setStrPath(directory.cPath());
}

// The folder's listing is read lazily and lists an unopenable folder as empty; a walk
// must not take that for an empty folder, so it opens the folder first and reports why
// it cannot.
void checkFolderReadable(const WBDirectory& directory) {
  int fd = directory.openForListing();
  if (fd < 0) folderUnreadable(directory, errno);
  ::close(fd);
}

// Closes the folder's descriptor however process() ends.
struct DescriptorCloser {
  // A reference, because the closer is built before the descriptor is opened and must see the
  // value at the end. Setting it back to -1 prevents a second close and makes
  // directoryDescriptor() answer -1 again.
  int& fd;
  ~DescriptorCloser() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

int CatalogProcessor::openDirectoryDescriptor() {
  Ref parent = parentProcessor();
  // The owner only decides whether the access time may be kept: a folder whose
  // attributes cannot be read is opened without that, and fails where they are read.
  uint32_t owner = UINT32_MAX;
  try {
    owner = processDirectory_->ownerID();
  } catch (const KLException& e) {
    Logr::log(kLogDebug, e);
  }
  // With the parent's descriptor open only the folder's own name is used, so the length of the
  // full path does not matter. The top folder, or one whose parent has no descriptor, is opened by
  // its full path.
  int fd = parent && parent->directoryFd_ >= 0 ? openFolderAt(parent->directoryFd_, processDirectory_->cName(), owner)
                                               : openFolderAt(AT_FDCWD, processDirectory_->cPath(), owner);
  if (fd < 0) return errno;
  directoryFd_ = fd;
  return 0;
}

void CatalogProcessor::readListingThroughDescriptor() { processDirectory_->readListingFromDescriptor(directoryFd_); }

std::string CatalogProcessor::itemAccessPath(const WBFileInfo& item) const {
  return pathThroughDescriptor(directoryFd_, item.cName(), item.cPath());
}

std::string CatalogProcessor::directoryAccessPath() const {
  return pathThroughDescriptor(directoryFd_, ".", processDirectory_->cPath());
}

void CatalogProcessor::process() {
  // Registered before anything can fail, so that problems met while opening are put down to this
  // folder.
  registerActiveProcessorItem(nullptr);
  DescriptorCloser closer{directoryFd_};
  const bool byDescriptor = walksByDescriptor();
  // A failure to open is kept and raised only after preProcess() and beginProcess(), so those
  // hooks run for an unreadable folder too and the failure takes the same path as others.
  const int openFailure = byDescriptor ? openDirectoryDescriptor() : 0;
  auto failed = [this](const KLException& exception) {
    KLException translated = translateProcessException(exception);
    // abandon() throws, so softException_ is set only for soft failures. A soft failure from
    // finishProcess() replaces an earlier one, and only the last is logged.
    if (!asSoftException(translated)) abandon(translated);
    softException_ = translated;
  };
  // The inner blocks turn failures into soft or hard; the outer one sees what abandon() throws and
  // exceptions of other types. After a soft failure finishProcess() still runs, after a hard one
  // it does not.
  try {
    try {
      if (directoryFd_ >= 0) readListingThroughDescriptor();
      preProcess();
      beginProcess();
      if (!byDescriptor) {
        checkFolderReadable(*processDirectory_);
      } else if (openFailure != 0) {
        folderUnreadable(*processDirectory_, openFailure);
      }
      if (depthFirst()) {
        processDirectories();
        processFiles();
      } else {
        processFiles();
        processDirectories();
      }
      // Each child clears the thread's record when it ends, so this folder has to enter itself
      // again before endProcess().
      registerActiveProcessorItem(nullptr);
      endProcess();
    } catch (const KLException& exception) {
      failed(exception);
    }
    try {
      finishProcess();
    } catch (const KLException& exception) {
      failed(exception);
    }
  } catch (const KLException&) {
    throw;  // abandoned: already logged and tidied
  } catch (...) {
    // Exceptions that are not KLExceptions get the same tidying but no log line here.
    finishTroubleLines();
    unregisterActiveProcessor();
    throw;
  }
  if (softException_) logProgressException(*softException_);
  finishTroubleLines();
  unregisterActiveProcessor();
  processDirectory_->flushDirectoryContents();
  if (softException_) {
    // Copied and cleared before the throw, so isStopped() does not go on reporting a walk that is
    // over. With ".Continue" the parent just moves to its next item; a soft failure without it
    // goes up, where the parent's own translation decides.
    KLException soft = *softException_;
    softException_.reset();
    if (!soft.hasFlag(".Continue")) throw soft;
  }
}

void CatalogProcessor::abandon(const KLException& failure) {
  logProgressException(failure);
  finishTroubleLines();
  unregisterActiveProcessor();
  throw failure;
}

void CatalogProcessor::processFiles() {
  for (WBFileInfo::Ref item = processDirectory_->firstContentFile(); item; item = item->nextContentFile()) {
    if (auto delegate = this->delegate()) delegate->cancelOrPauseCheckpoint();
    // An item refused here is passed over silently, while one refused by the filter is reported to
    // filteredFile().
    if (!shouldProcessFile(*item)) continue;
    if (filter_->allowsFile(*item)) {
      registerActiveProcessorItem(item);
      processFile(item);
    } else {
      filteredFile(item);
    }
  }
  // Without this, problems logged after the loop would be put down to the last file.
  registerActiveProcessorItem(nullptr);
}

void CatalogProcessor::processDirectories() {
  for (WBFileInfo::Ref item = processDirectory_->firstDirectory(); item; item = item->nextDirectory()) {
    if (auto delegate = this->delegate()) delegate->cancelOrPauseCheckpoint();
    auto subdirectory = item->asDirectory();
    if (!subdirectory || !shouldProcessSubdirectory(*subdirectory)) continue;
    if (filter_->allowsSubdirectory(*subdirectory)) {
      // A null child leaves the subfolder out. A failure marked ".Continue" has been absorbed
      // inside the child's process(), so the loop carries on with the next sibling.
      if (Ref child = catalogProcessorForSubdirectory(subdirectory)) child->process();
    } else {
      filteredSubdirectory(subdirectory);
    }
  }
}

bool CatalogProcessor::shouldProcessFile(WBFileInfo& item) {
  if (!traverseDevices_ && item.deviceID() != processDirectory_->deviceID()) return false;
  if (item.fileFlags() & kEntitledOnlyFlag) return false;
  return true;
}

bool CatalogProcessor::shouldProcessSubdirectory(WBDirectory& directory) {
  if (!traverseDevices_ && directory.deviceID() != processDirectory_->deviceID()) return false;
  // The device test alone is not enough: a bind mount of the same file system has the same device
  // ID and is recognised only as a mount point.
  if (!traverseMountpoints_ && directory.isMountPoint()) return false;
  if (directory.fileFlags() & kEntitledOnlyFlag) return false;
  return true;
}

// Runs before the loops, so children derive their filters from the prepared one. An override that
// does not call this leaves the filter unprepared.
void CatalogProcessor::preProcess() { filter_ = filter_->prepareForDirectory(processDirectory_); }

KLException CatalogProcessor::translateProcessException(const KLException& exception) {
  KLException translated = exception;
  if (exception.name() == KLException::IO && !exception.hasFlag(".DataBad") && !exception.hasFlag(".IndexBad")) {
    translated.setSoft(true);
    translated.setFlag(".Continue");
  }
  return translated;
}

void CatalogProcessor::logProgressException(const KLException& exception) {
  // A hard failure passes through each folder above it. If it arose in a/b/c, "c" logs it, and
  // "b", "a" and the top find it no longer new and return here.
  if (!Logr::shared()->isNewException(exception)) return;
  LogLine line = generalProblemLogLineForItem(nullptr);
  LogLine record = exception.isSoft() ? Logr::log(kLogCaution, line, "Stopped processing folder")
                                      : Logr::log(kLogFailure, line, "Could not process folder");
  Logr::log(kLogDetails, record, exception);
}

CatalogProcessor::Ref CatalogProcessor::catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>&) {
  return nullptr;
}

// ---- The thread's record ----

void CatalogProcessor::registerActiveProcessorItem(const WBFileInfo::Ref& item) {
  ActiveRecord& record = activeRecord();
  record.working = weak_from_this();
  record.item = item;
}

// Does not bring back the parent's entry; the parent registers itself again with its next file or
// before endProcess().
void CatalogProcessor::unregisterActiveProcessor() {
  ActiveRecord& record = activeRecord();
  record.working.reset();
  record.item.reset();
}

CatalogProcessor::Ref CatalogProcessor::activeProcessor() { return activeRecord().working.lock(); }

WBFileInfo::Ref CatalogProcessor::activeItem() { return activeRecord().item; }

LogLine CatalogProcessor::activeGeneralProblemLine() {
  Ref processor = activeProcessor();
  if (!processor) return nullptr;
  return processor->generalProblemLogLineForItem(activeItem());
}

// ---- Problem lines ----

namespace {

// any_cast matches the exact type only: a pointer to a derived processor, or a non-const one, must
// be cast to const CatalogProcessor* before it is stored, or null comes back.
const CatalogProcessor* processorOf(const std::any& path) {
  if (const auto* processor = std::any_cast<const CatalogProcessor*>(&path)) return *processor;
  return nullptr;
}

template <typename Part>
PathLogKeys chainFromTop(const CatalogProcessor* processor, Part part) {
  PathLogKeys keys;
  for (auto current = processor->shared_from_this(); current; current = current->parentProcessor()) {
    // Climbs from the folder to the top and inserts at the front, so the keys read downwards: for
    // one/two/three below a folder "top" the result is top, one, two, three.
    keys.insert(keys.begin(), part(*current));
  }
  return keys;
}

}  // namespace

std::optional<PathLogKeys> CatalogProcessor::pathLogKeyTransformation(const std::any& path) {
  const CatalogProcessor* processor = processorOf(path);
  if (!processor) return std::nullopt;
  return chainFromTop(processor, [](const CatalogProcessor& p) { return p.directory()->name(); });
}

std::optional<PathLogKeys> CatalogProcessor::pathLogMessageTransformation(const std::any& path) {
  const CatalogProcessor* processor = processorOf(path);
  if (!processor) return std::nullopt;
  // Has as many entries as the key chain, in the same order, so names and display names pair up by
  // position.
  return chainFromTop(processor, [](const CatalogProcessor& p) { return p.displayName(); });
}

RootPathLogDefinition CatalogProcessor::generalProblemLogDefinition() {
  RootPathLogDefinition definition(generalProblemLineKey());
  definition.setMessage(generalProblemMessage());
  return definition;
}

LogLine CatalogProcessor::generalProblemLogLineForItem(const WBFileInfo::Ref& item) {
  return logLineInRoot(generalProblemLogDefinition(), item);
}

LogLine CatalogProcessor::logLineInRoot(const RootPathLogDefinition& definition, const WBFileInfo::Ref& item) {
  RootPathLogLine::Ref root = RootPathLogLine::logPathRootWithDefinition(definition, nullptr);
  // A root without a delegate is tied to the topmost processor, which also keeps it among its own
  // lines. The root is thus finished with the top of the walk and not with the subfolder that
  // first reported a problem.
  if (!root->delegate()) {
    Ref topmost = shared_from_this();
    while (Ref parent = topmost->parentProcessor()) topmost = parent;
    root->setDelegate(topmost);
    topmost->troubleLines_.insert(root);
  }
  PathLogLine::Ref line = root->lineForPath(std::any(static_cast<const CatalogProcessor*>(this)));
  // Only the folder's line is kept here; an item's line hangs below it and is not entered
  // separately.
  troubleLines_.insert(line);
  if (item) {
    line = line->childLineForKey(item->name());
    line->setMessage(item->displayName());
  }
  return line->logLine();
}

void CatalogProcessor::finishTroubleLines() {
  // The set is emptied before the lines are finished, so the loop is not disturbed if finishing
  // one leads back to this processor. The clear() is needed because a moved-from set has no
  // guaranteed content.
  auto lines = std::move(troubleLines_);
  troubleLines_.clear();
  for (const auto& line : lines) line->finished();
}

std::string CatalogProcessor::description() const {
  // A 64-bit address takes at most 19 bytes here, "0x", 16 digits and the terminator, so 32 are
  // enough.
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<CatalogProcessor(" + processDirectory_->name() + "): " + address + ">";
}

}  // namespace kavrell
