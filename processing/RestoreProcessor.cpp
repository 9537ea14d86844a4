#include "processing/RestoreProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "status/FileCommandStatus.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBVolumeInfo.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/MetadataRestore.h"
#include "platform/FileFlags.h"
#include "platform/ItemRemoval.h"
#include "processing/DeleteProcessor.h"
#include "processing/ItemCount.h"
#include "processing/LockFlagRelease.h"
#include "processing/NameText.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreWriteQueue.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

std::shared_ptr<PackageSource> archiveSource(const std::shared_ptr<RestoreContext>& context) {
  if (!context || !context->repository()) return nullptr;
  auto store = context->repository()->packageStore();
  return store ? store->packageSource() : nullptr;
}

// Mode of a folder whose metadata follows (its own restore sets the final permissions)
// and of one that gets none.
constexpr uint16_t kPrivateFolderMode = 0700;
constexpr uint16_t kOpenFolderMode = 0775;

KLException folderFailure(const char* reason, int err, const char* call, const std::string& path) {
  return KLException(KLException::IO, reason).setPOSIXErr(err, call).setStrPath(path);
}

// The parent folder's path of a path ("/" for a top-level item).
std::string parentPathOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

RestoreProcessor::RestoreProcessor(std::shared_ptr<WBDirectory> volumeDirectory,
                                   std::shared_ptr<LayerContainerNode> volumeNode,
                                   std::shared_ptr<RestoreContext> context)
    : MutationProcessor(std::move(volumeDirectory), nullptr),
      context_(std::move(context)),
      packageSource_(archiveSource(context_)),
      restoreNode_(std::move(volumeNode)) {}

RestoreProcessor::RestoreProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<RestoreContext> context)
    : MutationProcessor(std::move(directory), nullptr),
      context_(std::move(context)),
      packageSource_(archiveSource(context_)) {}

RestoreProcessor::RestoreProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<LayerContainerNode> node,
                                   const std::shared_ptr<RestoreProcessor>& parent)
    : MutationProcessor(std::move(directory), parent),
      context_(parent->context_),
      packageSource_(parent->packageSource_),
      restoreNode_(std::move(node)) {}

RestoreProcessor::~RestoreProcessor() = default;

bool RestoreProcessor::isTransparent() { return restoreNode_ ? restoreNode_->isTransparent() : true; }

bool RestoreProcessor::deletesUnnamedItems() {
  return !isTransparent() && !(context_ && context_->keepsUnnamedItems());
}

void RestoreProcessor::noteReplaced(const std::string& itemPath) {
  if (context_ && context_->keepsUnnamedItems()) context_->noteReplacedItem(itemPath);
}

// ---- Names ----

bool RestoreProcessor::isSafeItemName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

uint32_t RestoreProcessor::itemFlags(const std::string& cPath) {
  uint32_t flags = 0;
  return readFileFlags(cPath, flags) == 0 ? flags : 0;
}

bool RestoreProcessor::volumeIsCaseSensitive() {
  if (!caseSensitive_) {
    auto volume = processDirectory_->volumeInfo();
    caseSensitive_ = volume ? volume->isCaseSensitive() : true;
  }
  return *caseSensitive_;
}

bool RestoreProcessor::namesMatch(const std::string& captured, const std::string& onDisk) {
  if (captured == onDisk) return true;
  return !volumeIsCaseSensitive() && namesEqual(captured, onDisk, true);
}

std::shared_ptr<LayerFileInfo> RestoreProcessor::fileNodeMatching(const std::string& name) {
  for (const auto& node : fileList_) {
    if (namesMatch(node->name().value_or(std::string()), name)) return node;
  }
  return nullptr;
}

std::shared_ptr<LayerContainerNode> RestoreProcessor::directoryNodeMatching(const std::string& name, size_t* index) {
  for (size_t i = 0; i < directoryList_.size(); ++i) {
    if (namesMatch(directoryList_[i]->name().value_or(std::string()), name)) {
      if (index) *index = i;
      return directoryList_[i];
    }
  }
  return nullptr;
}

// ---- Status ----

void RestoreProcessor::announceItem(const std::string& displayName, uint32_t iconPackageNumber) {
  if (auto status = context_ ? context_->statusReporter() : nullptr) status->setItemName(displayName, iconPackageNumber);
}

void RestoreProcessor::countItem(bool folder) {
  auto stats = context_ ? context_->stats() : nullptr;
  if (!stats) return;
  if (folder) {
    stats->setDirectoryCount(stats->directoryCount() + 1);
  } else {
    stats->setFileCount(stats->fileCount() + 1);
  }
  stats->setItemCount(uint32_t(itemsTaken(*stats)));
  if (auto status = context_->statusReporter()) status->setItemCount(stats->itemCount());
}

// ---- Walk hooks ----

void RestoreProcessor::process() {
  // The top of the walk holds the walk lock for as long as it works (see RestoreWriteQueue).
  const bool top = context_ && !std::dynamic_pointer_cast<RestoreProcessor>(parentProcessor());
  std::optional<RestoreWriteQueue::WalkHold> hold;
  if (top) hold.emplace(*context_->writeQueue());
  try {
    MutationProcessor::process();
    // The top's own end finishes every folder below; a top that ended early (a failure
    // it absorbed) finishes them here.
    if (top) context_->writeQueue()->finishAllFolders();
  } catch (...) {
    if (top) context_->writeQueue()->dropWaitingFolders();
    releaseHandle();
    throw;
  }
  // The descriptor goes with the folder's walk (a folder that finishes later keeps it
  // until then): a wide tree must not hold one per folder.
  if (!finishingLater_) releaseHandle();
}

void RestoreProcessor::releaseHandle() {
  processDirectory_->setHandle(nullptr);
  handle_.reset();
}

void RestoreProcessor::preProcess() {
  auto parent = std::dynamic_pointer_cast<RestoreProcessor>(parentProcessor());
  if (!handle_) {
    int err = 0;
    if (parent && parent->handle_) {
      handle_ = parent->handle_->openChild(processDirectory_->cName(), err);
    } else {
      handle_ = DirectoryHandle::openTrusted(processDirectory_->cPath(), err);
    }
    if (!handle_) throw folderFailure("cannot read folder", err, "openat", processDirectory_->cPath());
  }
  if (parent) {
    relativePath_ = parent->relativePath_.empty() ? processDirectory_->cName()
                                                  : parent->relativePath_ + "/" + processDirectory_->cName();
  }
  // From here on the folder is read through its descriptor, its attributes included.
  processDirectory_->setHandle(handle_);
  processDirectory_->flushAttributes();
  MutationProcessor::preProcess();
}

std::shared_ptr<RestoreProcessor> RestoreProcessor::topProcessor() {
  auto top = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
  while (auto parent = std::dynamic_pointer_cast<RestoreProcessor>(top->parentProcessor())) top = parent;
  return top;
}

void RestoreProcessor::beginProcess() {
  MutationProcessor::beginProcess();
  // The flags are read only for a folder whose own record the restore will write.
  if (!restricted() && restoreNode_ && !isTransparent() && restoreNode_->hasDetails()) {
    if (const uint32_t flags = itemFlags(handle_->pathOf("")); flags & kLockFlags) unlockFolder(flags);
  }
  if (!restoreNode_) return;

  auto details = restoreNode_->resolvedDetails();
  // A folder a repair rebuilt without items it lost comes back without them.
  if (details && details->hasPackageFlags(LayerPackageFlags::kDamaged)) {
    Logr::log(kLogCaution, generalProblemLogLineForItem(nullptr),
              processDirectory_->cPath() + ": " + kFolderDamagedByRepair);
    noteLeftOut(processDirectory_->cPath(), kFolderDamagedByRepair);
  }
  directoryList_.clear();
  for (const auto& node : restoreNode_->subnodes()->alphabeticalNodes()) {
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(node)) directoryList_.push_back(container);
  }
  fileList_.clear();
  if (details && details->fileList()) {
    for (const auto& node : details->fileList()->alphabeticalNodes()) {
      if (auto file = std::dynamic_pointer_cast<LayerFileInfo>(node)) fileList_.push_back(file);
    }
  }

  auto parent = std::dynamic_pointer_cast<RestoreProcessor>(parentProcessor());
  if (parent && parent->contentsHidden_) {
    contentsHidden_ = true;
    return;
  }
  std::shared_ptr<Metadata> metadata = details ? details->metadata() : nullptr;
  std::shared_ptr<DisplayInfo> display = metadata ? metadata->displayInfo() : nullptr;
  bool invisible = display && display->isInvisible();
  contentsHidden_ = invisible || (display && display->isPackage());
  if (invisible) return;
  std::string name = restoreNode_->name().value_or(processDirectory_->name());
  std::string shown = display ? display->displayNameFromFilename(name) : name;
  announceItem(shown.empty() ? name : shown, details ? details->iconPackageNumber() : 0);
}

// A folder that carries a lock flag cannot take the restore: it is removed and made
// again empty, unless only the user flags are set and this process may clear them.
void RestoreProcessor::unlockFolder(uint32_t flags) {
  WBDirectory& folder = *processDirectory_;
  const std::string self = handle_->pathOf("");
  if (!(flags & kSystemLockFlags) && (folder.ownerID() == getuid() || Process::isPrivileged())) {
    if (int err = writeFileFlags(self, flags & ~kUserLockFlags)) {
      throw KLException(KLException::IO, "unable to set BSD flags").setPOSIXErr(err).setStrPath(folder.cPath());
    }
    return;
  }
  // A super-user may lift the flags, without which nothing below could be removed.
  if (Process::isPrivileged()) writeFileFlags(self, flags & ~kLockFlags);
  // A recall never empties a folder to write into it: what the flags still refuse is
  // named where its writing fails.
  if (context_ && context_->keepsUnnamedItems()) return;
  auto ignore = [](const ItemRemovalProblem&) { return true; };
  auto parent = std::dynamic_pointer_cast<RestoreProcessor>(parentProcessor());
  if (parent && parent->handle_) {
    const int at = parent->handle_->fd();
    removeItemAt(at, parent->processDirectory_->cPath(), folder.cName(), ignore);
    ::mkdirat(at, folder.cName().c_str(), kOpenFolderMode);
    int err = 0;
    handle_ = parent->handle_->openChild(folder.cName(), err);
    if (!handle_) throw folderFailure("cannot read folder", err, "openat", folder.cPath());
  } else {
    // The top of the walk is trusted as it stands.
    removeItemBeneath(parentPathOf(folder.cPath()), folder.cName(), ignore);
    ::mkdir(folder.cPath().c_str(), kOpenFolderMode);
    int err = 0;
    handle_ = DirectoryHandle::openTrusted(folder.cPath(), err);
    if (!handle_) throw folderFailure("cannot read folder", err, "open", folder.cPath());
  }
  folder.setHandle(handle_);
  folder.flushAttributes();
  folder.flushDirectoryContents();
}

void RestoreProcessor::processFile(const WBFileInfo::Ref& item) {
  const std::string& name = item->name();
  if (auto match = fileNodeMatching(name)) {
    if (match->name() == name || match->excluded()) return;  // kept; recallFile decides
    noteReplaced(item->cPath());
    deleteExistingFile(item);
    return;
  }
  if (deletesUnnamedItems()) {
    deleteExistingFile(item);
  } else if (directoryNodeMatching(name)) {
    Logr::logFormat(kLogMinutia, generalProblemLogLineForItem(item), "File %s replaced by folder", name.c_str());
    noteReplaced(item->cPath());
    deleteExistingFile(item);
  }
}

void RestoreProcessor::deleteExistingFile(const WBFileInfo::Ref& item) {
  if (restricted()) {
    incrementRestrictedItemCount();
    return;
  }
  int err = removeItemAt(handle_->fd(), processDirectory_->cPath(), item->cName());
  if (err == EPERM && releaseLockFlags(item->cPath())) {
    err = removeItemAt(handle_->fd(), processDirectory_->cPath(), item->cName());
  }
  if (err == 0 || err == ENOENT) {
    deletedItems_ = true;
    return;
  }
  KLException failure(KLException::IO, "cannot delete item");
  failure.setPOSIXErr(err).setStrPath(item->cPath());
  Logr::logMessageWithExceptionDetails(kLogCaution, generalProblemLogLineForItem(item), "Could not delete existing file",
                                       &failure);
  // The folder does not end as the layer holds it.
  noteLeftOut(item->cPath(), notDeletedReason(err));
}

std::string RestoreProcessor::notDeletedReason(int err) {
  return std::string("could not be deleted (") + std::strerror(err) + ")";
}

CatalogProcessor::Ref RestoreProcessor::catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) {
  const std::string& name = directory->name();
  size_t index = 0;
  auto match = directoryNodeMatching(name, &index);
  if (match && !match->excluded()) {
    directoryList_.erase(directoryList_.begin() + long(index));
    auto self = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
    return make<RestoreProcessor>(directory, match, self);
  }
  if (!match && deletesUnnamedItems()) return deleteSubdirectory(directory);
  if (fileNodeMatching(name)) {
    Logr::logFormat(kLogMinutia, generalProblemLogLineForItem(directory), "Folder %s replaced by file", name.c_str());
    noteReplaced(directory->cPath());
    return deleteSubdirectory(directory);
  }
  return nullptr;
}

CatalogProcessor::Ref RestoreProcessor::deleteSubdirectory(const std::shared_ptr<WBDirectory>& directory) {
  if (restricted()) {
    incrementRestrictedItemCount();
    return nullptr;
  }
  deletedItems_ = true;
  auto command = context_ ? context_->command() : nullptr;
  auto remover = make<DeleteProcessor>(directory, command ? command->statusMonitor() : nullptr, handle_);
  remover->setDelegate(delegate());
  remover->setLeftBehindHandler([context = context_](const ItemRemovalProblem& problem) {
    if (context) context->leftOutItems().note(problem.path, notDeletedReason(problem.error));
  });
  return remover;
}

void RestoreProcessor::endProcess() {
  if (auto delegate = this->delegate()) delegate->cancelOrPauseCheckpoint();
  if (deletedItems_) processDirectory_->flushDirectoryContents();
  // The files are written by the workers while the subfolders are made; the folder's
  // own metadata waits for both.
  auto queue = context_ ? context_->writeQueue() : nullptr;
  auto batch = queue ? queue->makeBatch() : nullptr;
  const bool later = batch && finishesLater();
  try {
    for (const auto& file : FileNodeList(fileList_)) recallFile(file, batch);
    if (batch) submitPendingWrites(batch);
    if (!restricted()) {
      for (const auto& folder : DirectoryNodeList(directoryList_)) recallDirectory(folder);
    }
    // A folder that finishes now does so after every folder below it.
    if (queue && !later) queue->finishAllFolders();
  } catch (...) {
    pendingWrites_.clear();
    if (batch) queue->finishQuietly(*batch);
    throw;
  }
  std::shared_ptr<Metadata> metadata = folderMetadataToRestore();
  // A folder only passed through (the destination, a level above the chosen items) is
  // no item of the restore.
  if (!isTransparent()) countItem(true);
  MutationProcessor::endProcess();
  if (later) {
    // The walk goes on; the folder is finished once its files are written. What it
    // read of the archive goes now (each file being written holds its own record).
    finishingLater_ = true;
    if (restoreNode_) restoreNode_->collapseDetails();
    fileList_.clear();
    directoryList_.clear();
    auto self = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
    queue->finishLater(batch, [self, metadata, handle = handle_] { self->finishFolder(metadata, handle); });
    return;
  }
  if (batch) queue->finish(*batch);
  if (metadata) applyFolderMetadata(*metadata, *handle_);
  // Everything inside the folder is written: the records read for it go back to the
  // archive (the node keeps its name and children, and reads them again if asked).
  if (restoreNode_) restoreNode_->collapseDetails();
}

bool RestoreProcessor::finishesLater() {
  // The top waits for everything; a folder whose permissions the walk widened puts
  // them back as soon as it is done, so its files must be written by then.
  return std::dynamic_pointer_cast<RestoreProcessor>(parentProcessor()) && !restricted() && !temporaryModeChange();
}

std::shared_ptr<Metadata> RestoreProcessor::folderMetadataToRestore() {
  if (isTransparent() || !restoreNode_ || !restoreNode_->hasDetails()) return nullptr;
  if (restricted()) {
    if (auto parent = parentProcessor()) parent->incrementRestrictedItemCount();
    return nullptr;
  }
  auto details = restoreNode_->resolvedDetails();
  return details ? details->metadata() : nullptr;
}

void RestoreProcessor::applyFolderMetadata(const Metadata& metadata, const DirectoryHandle& handle) {
  // Owner, permissions, dates, attributes, access list and flags, after everything
  // inside; Linux cannot set a birth date, so the recorded one is not given back.
  processDirectory_->flushAttributes();
  const bool applied = restoreAttributesAt(metadata, handle.fd(), "", processDirectory_->cPath(), packageSource_,
                                           [this] { return generalProblemLogLineForItem(nullptr); });
  clearTemporaryModeChange();
  // The folder and its contents stay; the folder counts among the failures.
  auto stats = context_ ? context_->stats() : nullptr;
  if (!applied && stats) stats->setDirectoryFailures(stats->directoryFailures() + 1);
  if (!applied) noteLeftOut(processDirectory_->cPath(), kMetadataNotSet);
}

void RestoreProcessor::finishFolder(const std::shared_ptr<Metadata>& metadata, const DirectoryHandle::Ref& handle) {
  try {
    if (metadata) applyFolderMetadata(*metadata, *handle);
  } catch (const KLException& failure) {
    // This folder's own failure, met while the walk is elsewhere: handled as the folder's
    // walk would have (a damaged record is named and the rest goes on).
    const KLException translated = translateProcessException(failure);
    logProgressException(translated);
    if (!translated.isSoft()) throw translated;
  }
  finishingLater_ = false;
  releaseHandle();
}

void RestoreProcessor::recallDirectory(const std::shared_ptr<LayerContainerNode>& node) {
  std::string name;
  try {
    node->resolvedDetails();
    if (node->excluded()) return;
    name = node->name().value_or(std::string());
  } catch (const KLException& failure) {
    if (!isArchiveDamage(failure)) throw;
    itemNotRecalled(processDirectory_->pathForName(node->name().value_or("?"))->cPath(), failure,
                    generalProblemLogLineForItem(nullptr));
    return;
  }
  if (!isSafeItemName(name)) {
    KLException refused(KLException::Data, "unusable item name");
    refused.setDetail(PlistValue(name), "name").setFolder(PlistValue(processDirectory_->displayPath()));
    Logr::logMessageWithExceptionDetails(kLogCaution, generalProblemLogLineForItem(nullptr), "Skipped folder", &refused);
    noteLeftOut(processDirectory_->cPath() + "/" + name, refused.reason());
    return;
  }
  // A folder of that name that the walk left out (the filter, another volume) is not
  // made again, nor entered. A folder this restore has just made holds none.
  struct stat existing {};
  if (!madeEmpty_ && fstatat(handle_->fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(existing.st_mode))
    return;
  if (node->isDeleted() && context_) context_->setRecalledDeletedItems(true);
  const uint16_t mode = node->isTransparent() ? kOpenFolderMode : kPrivateFolderMode;
  if (::mkdirat(handle_->fd(), name.c_str(), mode) != 0) {
    throw folderFailure("could not create directory", errno, "mkdirat", processDirectory_->pathForName(name)->cPath())
        .setDecimalDetail(mode, "mode");
  }
  auto created = WBDirectory::make(processDirectory_->pathForName(name));
  auto self = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
  auto child = make<RestoreProcessor>(created, node, self);
  child->madeEmpty_ = true;
  child->process();
}

// ---- Failures ----

std::optional<KLException> RestoreProcessor::diskFullFailure(const KLException& failure, const std::string& itemPath) {
  if (failure.name() != KLException::IO) return std::nullopt;
  auto code = failure.details().find("POSIXErr");
  if (code == failure.details().end() || !code->second.isNumber()) return std::nullopt;
  int64_t err = code->second.intValue();
  if (err != ENOSPC && err != EDQUOT) return std::nullopt;
  KLException full(KLException::DiskFull, "disk full");
  full.setFlag(".DiskFull").setExplanation("diskfull").setStrPath(itemPath).setCause(failure);
  return full;
}

bool RestoreProcessor::isArchiveDamage(const KLException& failure) {
  return failure.name() == KLException::Data || failure.hasFlag(".DataBad");
}

void RestoreProcessor::noteLeftOut(const std::string& itemPath, const std::string& reason) {
  if (context_) context_->leftOutItems().note(itemPath, reason);
}

void RestoreProcessor::itemNotRecalled(const std::string& itemPath, const KLException& failure, const LogLine& line) {
  if (context_) {
    context_->countUnrecalledItem();
    context_->leftOutItems().note(itemPath, failure);
  }
  Logr::logMessageWithExceptionDetails(kLogFailure, line, "Could not recall " + itemPath, &failure);
}

KLException RestoreProcessor::translateProcessException(const KLException& exception) {
  // A cancellation is the user's choice, not a folder that failed.
  auto stats = context_ ? context_->stats() : nullptr;
  if (stats && exception.name() != KLException::Cancel) stats->setDirectoryFailures(stats->directoryFailures() + 1);
  auto path = exception.details().find("Path");
  std::string itemPath = path != exception.details().end() && path->second.isString() ? *path->second.string()
                                                                                      : processDirectory_->cPath();
  if (auto full = diskFullFailure(exception, itemPath)) return *full;
  // A folder that failed for the file system is left with what is inside it (the
  // archive's damage is noted where it is named, below).
  if (context_ && exception.name() == KLException::IO && !exception.isSoft()) {
    context_->leftOutItems().note(itemPath, exception);
  }
  if (isArchiveDamage(exception)) {
    // A folder whose record cannot be read is left, named; the rest of the tree goes on.
    itemNotRecalled(processDirectory_->cPath(), exception, generalProblemLogLineForItem(nullptr));
    KLException soft = exception;
    soft.setSoft(true).setFlag(".Continue");
    return soft;
  }
  return MutationProcessor::translateProcessException(exception);
}

}  // namespace kavrell
