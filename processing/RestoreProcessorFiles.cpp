// Writing one captured file into the processor's folder: what to do with the item that
// is there (update it in place or replace it), hard links linked again through the
// context's registry, the content through the file data writer (which never leaves a
// half-written file under the final name), then the metadata after the content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "status/FileCommandStatus.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/MetadataRestore.h"
#include "platform/FileFlags.h"
#include "platform/ItemRemoval.h"
#include "processing/FileDataWriter.h"
#include "processing/LockFlagRelease.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreProcessor.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerFileInfo.h"
#include "repository/package/PackageSource.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

namespace {

constexpr uint16_t kOtherRead = 04;
// The flag a repair sets on a file record it kept without all its data.
constexpr uint16_t kDamagedRecordFlag = 0x0002;
constexpr uint16_t kOwnerReadWrite = 0600;
// The effective access a file needs to be updated in place.
constexpr uint16_t kReadWriteAccess = R_OK | W_OK;

std::string lastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<FilePackage> fileRecordOf(LayerFileInfo& node, const std::shared_ptr<PackageSource>& source) {
  if (node.filePackage()) return node.filePackage();
  if (!source) throw KLException(KLException::Bug, "no archive to read the file record from");
  auto record = std::dynamic_pointer_cast<FilePackage>(source->package(node.packageNumber(), kPackageTypeFile));
  if (!record) {
    throw KLException(KLException::Data, "unexpected package type")
        .setFlag(".IndexBad")
        .setPackageNumber(node.packageNumber());
  }
  return record;
}

// A private file of another user, which this process could not read back: only root
// restores it.
bool isPrivateFileOfAnotherUser(const Metadata& metadata, uid_t user) {
  return user != 0 && user != metadata.userID() && (metadata.accessMode() & kOtherRead) == 0;
}

// The files a job of the write queue takes at most, and the content above which a job
// takes no more: one job per file would cost more in handing over than small files
// cost to write.
constexpr size_t kFilesPerJob = 16;
constexpr uint64_t kBytesPerJob = 1 << 20;

uint64_t contentLength(const FilePackage& record) {
  uint64_t length = 0;
  for (size_t i = 0; i < record.forkCount(); ++i) length += uint64_t(std::max<int64_t>(record.forkAtIndex(i)->length(), 0));
  return length;
}

// Whether a failure of one file ends the whole restore (see fileFailed).
bool endsRestore(const KLException& failure) {
  if (RestoreProcessor::diskFullFailure(failure, std::string())) return true;
  return failure.name() != KLException::IO && !RestoreProcessor::isArchiveDamage(failure);
}

}  // namespace

// What the writing of one file needs and leaves: filled in by the walk's thread, then
// used by whichever thread writes the file, then read by the walk's thread again.
struct RestoreProcessor::FileWrite {
  std::shared_ptr<LayerFileInfo> node;
  WBFileInfo::Ref info;
  std::shared_ptr<FilePackage> record;
  std::shared_ptr<Metadata> metadata;
  DirectoryHandle::Ref folder;  // kept open until the file is written
  std::string name;
  std::string at;           // through the folder's descriptor
  std::string path;         // names the item (the writer reaches it from the folder's descriptor)
  std::string folderPath;   // for a "Data" failure of the writer
  bool inPlace = false;
  bool linked = false;
  bool replacing = false;  // an item of the same name was there
  // Left by the writing.
  bool created = false;
  bool contentDone = false;
  bool metadataApplied = true;
  uint64_t dataBytes = 0;  // data written on a worker, counted by the walk's thread
  uint64_t unchangedBytes = 0;  // of those, the bytes of a file found unchanged (not written)
  uint64_t countedBytes = 0;    // data counted on the walk's thread as it went
  uint64_t linkBytes = 0;
};

void RestoreProcessor::recallFile(const std::shared_ptr<LayerFileInfo>& node,
                                  const std::shared_ptr<RestoreWriteQueue::Batch>& batch) {
  std::string name;
  try {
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
    Logr::logMessageWithExceptionDetails(kLogCaution, generalProblemLogLineForItem(nullptr), "Skipped file", &refused);
    noteLeftOut(processDirectory_->cPath() + "/" + name, refused.reason());
    return;
  }
  // Everything below reaches the item through the folder's descriptor: `at` never
  // follows a link in place of a folder, and `path` only names the item.
  auto write = std::make_shared<FileWrite>();
  write->node = node;
  write->name = name;
  write->folder = handle_;
  write->at = handle_->pathOf(name);
  write->path = processDirectory_->pathForName(name)->cPath();
  write->info = processDirectory_->objectMatchingName(name);
  if (!write->info) write->info = WBNonexistentFile::make(processDirectory_->pathForName(name));
  const int folder = handle_->fd();
  const std::string& path = write->path;
  const WBFileInfo::Ref& info = write->info;
  bool gathered = false;
  try {
    // The node holds its record unless its folder is too wide to keep them all; then the
    // record is read by whichever thread writes the file (the entry's metadata is the
    // record's), so that the walk does not wait for one read per file.
    write->record = node->filePackage();
    write->metadata = write->record && write->record->metadata() ? write->record->metadata() : node->metadata();
    const std::shared_ptr<Metadata>& metadata = write->metadata;
    const std::shared_ptr<DisplayInfo> display = metadata ? metadata->displayInfo() : nullptr;
    const bool invisible = display && display->isInvisible();

    if (metadata && isPrivateFileOfAnotherUser(*metadata, effectiveUser())) {
      KLException refused =
          KLException::errnoWithName(KLException::Security, "cannot restore a private file belonging to another user");
      char mode[16];
      std::snprintf(mode, sizeof mode, "%03o", unsigned(metadata->accessMode()));
      refused.setDecimalDetail(long(metadata->userID()), "UID")
          .setDetail(PlistValue(metadata->userName()), "ownerName")
          .setDetail(PlistValue(std::string(mode)), "mode");
      Logr::log(kLogFailure, generalProblemLogLineForItem(info), refused);
      noteLeftOut(path, refused.reason());
      return;
    }
    if (!contentsHidden_ && !invisible) {
      const std::string shown = display ? display->displayNameFromFilename(name) : name;
      announceItem(shown.empty() ? name : shown, node->iconPackageNumber());
    }
    if (node->isDeleted() && context_) context_->setRecalledDeletedItems(true);

    // A folder this restore has just made holds only what the restore put there, so
    // nothing of a captured name is looked for (a look-up there would wait on the
    // workers that are creating its files).
    struct stat there {};
    bool exists = !madeEmpty_ && ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && !madeEmpty_ && errno != ENOENT) {
      throw KLException(KLException::IO, "failed to probe object vtype").setPOSIXErr(errno, "fstatat").setStrPath(path);
    }
    bool inPlace = false;
    if (exists) {
      if (info->isRestricted()) {
        incrementRestrictedItemCount();
        return;
      }
      // The lock flags are read from the item itself: the file information does not keep them.
      const uint32_t flags = itemFlags(write->at);
      const uint32_t lockFlags = flags & kLockFlags;
      if (!write->record) write->record = fileRecordOf(*node, packageSource_);
      const FilePackage& record = *write->record;
      bool updatable = record.forkCount() == 1 && record.forkAtIndex(0)->name() == ForkDataList::kDataForkName &&
                       S_ISREG(there.st_mode) &&
                       !(metadata && (metadata->isSymbolicLink() || metadata->isHardLink())) && lockFlags == 0;
      if (updatable && ::faccessat(folder, name.c_str(), kReadWriteAccess, AT_EACCESS) != 0) {
        // An own file this process may not read or write is opened up for the update
        // (its recorded permissions come back with its metadata).
        updatable = there.st_uid == effectiveUser() &&
                    ::fchmodat(folder, name.c_str(), (there.st_mode & 07777) | kOwnerReadWrite, 0) == 0;
      }
      if (!updatable) {
        if (restricted()) {
          incrementRestrictedItemCount();
          return;
        }
        // The record's own flags come back with its metadata.
        if (lockFlags != 0) releaseLockFlags(write->at, flags);
        if (S_ISDIR(there.st_mode)) {
          // Nothing can be renamed over a folder: it goes first, from this folder down.
          const int err = removeItemAt(folder, processDirectory_->cPath(), name);
          if (err != 0 && err != ENOENT) {
            throw KLException(KLException::IO, "cannot delete item").setPOSIXErr(err).setStrPath(path);
          }
          exists = false;
        }
        // Anything else stays until its successor is complete and renamed over it (a
        // locked item that could not be unlocked refuses that, and is kept).
      }
      inPlace = updatable;
    }

    if (!inPlace) {
      if (restricted()) {
        incrementRestrictedItemCount();
        return;
      }
      if (metadata && metadata->isHardLink() && context_) {
        const uint32_t key = metadata->hardLinkPackage() ? metadata->hardLinkPackage() : node->packageNumber();
        write->linked = linkToHardLinkGroup(key, name, path, info);
      }
    }
    write->inPlace = inPlace;
    write->replacing = exists;
    // A failure names the file by its own path (fileFailed): the folder's path serves the
    // writer, without the volume look-up its shown path costs.
    write->folderPath = processDirectory_->cPath();

    // A member of a hard-link group is written here, so that the group's first file is
    // complete before another is linked to it; any other file goes to the workers, a
    // few small ones to a job.
    gathered = batch && context_ && !(metadata && metadata->isHardLink());
    if (!gathered) writeContentAndMetadata(*write, false);
  } catch (const KLException& caught) {
    fileFailed(*write, caught);
    return;
  }
  if (!gathered) {
    fileWritten(*write);
    return;
  }
  // Handed over outside the file's own failure handling: what the queue raises
  // belongs to another file (and was handled as that file's already).
  pendingBytes_ += write->record ? contentLength(*write->record) : uint64_t(std::max<int64_t>(node->totalLength(), 0));
  pendingWrites_.push_back(std::move(write));
  if (pendingWrites_.size() >= kFilesPerJob || pendingBytes_ >= kBytesPerJob) submitPendingWrites(batch);
}

void RestoreProcessor::submitPendingWrites(const std::shared_ptr<RestoreWriteQueue::Batch>& batch) {
  if (pendingWrites_.empty()) return;
  std::vector<std::shared_ptr<FileWrite>> writes;
  writes.swap(pendingWrites_);
  pendingBytes_ = 0;
  auto self = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
  auto queue = context_->writeQueue();
  queue->submit(batch, [self, writes = std::move(writes), queue]() -> RestoreWriteQueue::Completion {
    // Each file's failure, in the order of the files; the files after the job stopped
    // are left out.
    std::vector<std::optional<KLException>> failures;
    for (const auto& write : writes) {
      if (queue->stopped()) break;
      failures.emplace_back();
      try {
        self->writeContentAndMetadata(*write, true);
      } catch (const KLException& caught) {
        failures.back() = caught;
        // A failure that ends the restore (a full disk, a cancel) stops the other
        // workers from starting more files.
        if (endsRestore(caught)) queue->stop();
      }
    }
    return [self, writes, failures = std::move(failures)] {
      for (size_t i = 0; i < failures.size(); ++i) {
        if (!failures[i]) {
          self->fileWritten(*writes[i]);
          continue;
        }
        auto delegate = self->delegate();
        if (delegate && failures[i]->name() == KLException::Cancel) delegate->cancelCheckpoint();
        self->fileFailed(*writes[i], *failures[i]);
      }
    };
  });
}

void RestoreProcessor::writeContentAndMetadata(FileWrite& write, bool onWorker) {
  if (!write.record) write.record = fileRecordOf(*write.node, packageSource_);
  const uint8_t type = write.metadata ? write.metadata->type() : Metadata::kTypeRegular;
  const bool made = !write.linked && (type == Metadata::kTypeRegular || type == Metadata::kTypeSymlink);
  if (made && type == Metadata::kTypeRegular) {
    writeFileContent(write, onWorker);
  } else if (made) {
    writeLinkContent(write);
    write.created = true;
  }
  write.contentDone = true;
  if (!write.metadata) return;

  // A metadata step that fails keeps the content: the file is there, the failure
  // was logged, and the item counts among the failures. What was just written is
  // there; anything else is looked for first.
  const int folder = write.folder->fd();
  struct stat there {};
  if (!made && ::fstatat(folder, write.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
  ProblemLineSource problemLine = [this, info = write.info] { return generalProblemLogLineForItem(info); };
  if (onWorker) {
    auto self = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
    auto queue = context_->writeQueue();
    problemLine = [self, queue, info = write.info] {
      std::lock_guard hold(queue->walkLock());
      return self->generalProblemLogLineForItem(info);
    };
  }
  write.metadataApplied = restoreAttributesAt(*write.metadata, folder, write.name, write.path, packageSource_, problemLine);
}

void RestoreProcessor::fileWritten(const FileWrite& write) {
  auto stats = context_ ? context_->stats() : nullptr;
  if (stats && (write.dataBytes || write.linkBytes)) {
    stats->setLogicalData(stats->logicalData() + int64_t(write.dataBytes - write.unchangedBytes + write.linkBytes));
    auto status = context_->statusReporter();
    if (status && write.dataBytes) {
      status->setByteCount(stats->logicalData());
      status->incrementEstimateProgress(int64_t(write.dataBytes));
    }
  }
  if (!write.metadataApplied) {
    if (stats) stats->setFileFailures(stats->fileFailures() + 1);
    noteLeftOut(write.path, kMetadataNotSet);
  }
  // A file a repair kept without the data it lost is there, but not whole.
  if (write.record && write.record->hasAnyFlags(kDamagedRecordFlag)) {
    Logr::log(kLogCaution, generalProblemLogLineForItem(write.info), write.path + ": " + kFileDamagedByRepair);
    noteLeftOut(write.path, kFileDamagedByRepair);
  }
  // An item that only had the same content is not replaced.
  if (write.replacing && (write.created || write.linked)) noteReplaced(write.path);
  countItem(false);
}

void RestoreProcessor::fileFailed(const FileWrite& write, const KLException& caught) {
  const std::string& path = write.path;
  KLException failure = caught;
  // Named by its own path, not the descriptor's.
  if (failure.details().count("Path")) failure.setStrPath(path);
  const KLException raised = diskFullFailure(failure, path).value_or(failure);
  const bool cancelled = raised.name() == KLException::Cancel;
  auto stats = context_ ? context_->stats() : nullptr;
  if (stats && !cancelled) stats->setFileFailures(stats->fileFailures() + 1);
  LogLine line = cancelled ? LogLine() : generalProblemLogLineForItem(write.info);
  if (write.created && !write.contentDone) {
    const int err = removeItemAt(write.folder->fd(), processDirectory_->cPath(), write.name);
    if (err != 0 && err != ENOENT) {
      KLException leftOver(KLException::IO, "cannot delete item");
      leftOver.setPOSIXErr(err).setStrPath(path);
      Logr::logMessageWithExceptionDetails(kLogWarning, generalProblemLogLineForItem(write.info),
                                           "Could not delete partially recalled file", &leftOver);
    }
  }
  if (raised.name() == KLException::IO) {
    Logr::logMessageWithExceptionDetails(kLogFailure, line, "Could not recall file", &raised);
    if (context_) context_->leftOutItems().note(path, raised);
    return;
  }
  if (isArchiveDamage(raised)) {
    // What the archive cannot give back is named and left; the rest goes on.
    itemNotRecalled(path, raised, line);
    return;
  }
  if (!cancelled) Logr::logMessageWithExceptionDetails(kLogFailure, line, "Unable to recall file", &raised);
  throw raised;
}

bool RestoreProcessor::linkToHardLinkGroup(uint32_t key, const std::string& name, const std::string& path,
                                           const WBFileInfo::Ref& info) {
  auto place = context_->hardLinkPlaceForPackageNumber(key);
  if (!place) {
    const std::string below = relativePath_.empty() ? name : relativePath_ + "/" + name;
    context_->registerHardLinkPlace(path, key, {topProcessor()->handle_, below});
    return false;
  }
  // The group's first file is reached from the top of its walk, one folder at a time.
  const std::string known = *context_->pathToHardLinkForPackageNumber(key);
  const size_t slash = place->relativePath.rfind('/');
  const std::string knownFolder = slash == std::string::npos ? std::string() : place->relativePath.substr(0, slash);
  const std::string knownName = place->relativePath.substr(slash == std::string::npos ? 0 : slash + 1);
  int err = 0;
  DirectoryHandle::Ref holder = place->top ? place->top->openBelow(knownFolder, err) : nullptr;
  if (!place->top) err = ENOENT;
  if (holder) err = FileDataWriter::linkFile(holder->pathOf(knownName), handle_->pathOf(name));
  if (err == 0) return true;
  LogLine line = Logr::logFormat(kLogCaution, generalProblemLogLineForItem(info), "Could not recreate hard link %s",
                                 lastComponent(known).c_str());
  Logr::log(kLogDetails, line, "link", PlistValue(known));
  Logr::logFormat(kLogDetails, line, "errno: %d(%s)", err, std::strerror(err));
  return false;
}

void RestoreProcessor::writeFileContent(FileWrite& write, bool onWorker) {
  FileDataWriter::Observer observer;
  auto self = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
  auto delegate = this->delegate();
  if (delegate && onWorker) {
    // The checkpoints belong to the command's thread: a worker only asks whether the
    // command was cancelled, and the completion raises the cancellation itself.
    observer.checkpoint = [delegate] {
      if (delegate->canceled()) throw KLException(KLException::Cancel, "canceled");
    };
  } else if (delegate) {
    observer.checkpoint = [delegate] { delegate->cancelOrPauseCheckpoint(); };
  }
  if (onWorker) {
    // Counted by the walk's thread once the file is written.
    observer.recordDone = [&write](uint64_t length) { write.dataBytes += length; };
    auto queue = context_->writeQueue();
    observer.problemLine = [self, queue, info = write.info] {
      std::lock_guard hold(queue->walkLock());
      return self->generalProblemLogLineForItem(info);
    };
    observer.sparseVolume = [self, queue] {
      std::lock_guard hold(queue->walkLock());
      return self->folderKeepsHoles();
    };
  } else {
    auto context = context_;
    observer.recordDone = [context, &write](uint64_t length) {
      write.countedBytes += length;
      auto stats = context ? context->stats() : nullptr;
      if (!stats) return;
      stats->setLogicalData(stats->logicalData() + int64_t(length));
      if (auto status = context->statusReporter()) {
        status->setByteCount(stats->logicalData());
        status->incrementEstimateProgress(int64_t(length));
      }
    };
    observer.problemLine = [this, info = write.info] { return generalProblemLogLineForItem(info); };
    observer.sparseVolume = [this] { return folderKeepsHoles(); };
  }
  FileDataWriter writer(packageSource_, std::move(observer));
  const FileDataWriter::Place place{write.folder->fd(), write.name, write.path};
  if (writer.writeFile(place, *write.record, write.inPlace, write.folderPath)) {
    write.created = true;
    return;
  }
  // The file was there with this content: nothing was written, whatever was compared.
  write.unchangedBytes = onWorker ? write.dataBytes : 0;
  auto stats = context_ && !onWorker ? context_->stats() : nullptr;
  if (stats) stats->setLogicalData(stats->logicalData() - int64_t(write.countedBytes));
}

void RestoreProcessor::writeLinkContent(FileWrite& write) {
  FileDataWriter writer(packageSource_, {});
  write.linkBytes = writer.writeLink({write.folder->fd(), write.name, write.path}, *write.record);
}

bool RestoreProcessor::folderKeepsHoles() {
  if (!keepsHoles_) {
    auto volume = processDirectory_->volumeInfo();
    keepsHoles_ = volume && volume->hasSparseFiles();
  }
  return *keepsHoles_;
}

uid_t RestoreProcessor::effectiveUser() {
  if (!effectiveUser_) effectiveUser_ = ::geteuid();
  return *effectiveUser_;
}

std::vector<uint8_t>& RestoreProcessor::sharedDataBuffer() { return FileDataWriter::sharedDataBuffer(); }

}  // namespace kavrell
