// Writing one captured file into the processor's folder: what to do with the item that
// is there (update it in place or replace it), hard links linked again through the
// context's registry, the content through the file data writer (which never leaves a
// half-written file under the final name), then the metadata after the content.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "status/FileCommandStatus.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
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
bool isPrivateFileOfAnotherUser(const Metadata& metadata) {
  const uid_t user = ::geteuid();
  return user != 0 && user != metadata.userID() && (metadata.accessMode() & kOtherRead) == 0;
}

}  // namespace

void RestoreProcessor::recallFile(const std::shared_ptr<LayerFileInfo>& node) {
  if (node->excluded()) return;
  const std::string name = node->name().value_or(std::string());
  if (!isSafeItemName(name)) {
    KLException refused(KLException::Data, "unusable item name");
    refused.setDetail(PlistValue(name), "name").setFolder(PlistValue(processDirectory_->displayPath()));
    Logr::logMessageWithExceptionDetails(kLogCaution, generalProblemLogLineForItem(nullptr), "Skipped file", &refused);
    return;
  }
  WBFileInfo::Ref info = processDirectory_->infoForName(name);
  if (!info) info = WBNonexistentFile::make(processDirectory_->pathForName(name));
  auto stats = context_ ? context_->stats() : nullptr;
  bool created = false;
  try {
    const std::shared_ptr<FilePackage> record = fileRecordOf(*node, packageSource_);
    const std::shared_ptr<Metadata> metadata = record->metadata() ? record->metadata() : node->metadata();
    const std::shared_ptr<DisplayInfo> display = metadata ? metadata->displayInfo() : nullptr;
    const bool invisible = display && display->isInvisible();

    if (metadata && isPrivateFileOfAnotherUser(*metadata)) {
      KLException refused =
          KLException::errnoWithName(KLException::Security, "cannot restore a private file belonging to another user");
      char mode[16];
      std::snprintf(mode, sizeof mode, "%03o", unsigned(metadata->accessMode()));
      refused.setDecimalDetail(long(metadata->userID()), "UID")
          .setDetail(PlistValue(metadata->userName()), "ownerName")
          .setDetail(PlistValue(std::string(mode)), "mode");
      Logr::log(kLogFailure, generalProblemLogLineForItem(info), refused);
      return;
    }
    if (!contentsHidden_ && !invisible) {
      const std::string shown = display ? display->displayNameFromFilename(name) : name;
      announceItem(shown.empty() ? name : shown, node->iconPackageNumber());
    }
    if (node->isDeleted() && context_) context_->setRecalledDeletedItems(true);

    if (info->exists()) {
      if (info->isRestricted()) {
        incrementRestrictedItemCount();
        return;
      }
      // The lock flags are read from the item itself: the file information does not keep them.
      const uint32_t flags = itemFlags(info->cPath());
      const uint32_t lockFlags = flags & kLockFlags;
      bool updatable = record->forkCount() == 1 && record->forkAtIndex(0)->name() == ForkDataList::kDataForkName &&
                       info->isRegularFile() && !info->isSymbolicLink() &&
                       !(metadata && (metadata->isSymbolicLink() || metadata->isHardLink())) && lockFlags == 0;
      if (updatable && (info->effectiveAccess() & kReadWriteAccess) != kReadWriteAccess) {
        try {
          info->setAccess(uint16_t(info->access() | kOwnerReadWrite));
          info->setModifiedAttributes();
        } catch (const KLException&) {
          info->flushAttributes();
          updatable = false;
        }
      }
      if (!updatable) {
        if (restricted()) {
          incrementRestrictedItemCount();
          return;
        }
        if (lockFlags != 0 && Process::isPrivileged()) {
          // Linux lets only a privileged process lift immutable and append-only; the
          // record's own flags come back with its metadata.
          writeFileFlags(info->cPath(), flags & ~kLockFlags);
        }
        if (info->isDirectory()) {
          // Nothing can be renamed over a folder: it goes first.
          try {
            info = info->deleteFile();
          } catch (const KLException&) {
            info = info->reevaluateType();
            if (info && info->exists()) throw;
            info = WBNonexistentFile::make(processDirectory_->pathForName(name));
          }
        } else {
          // The item stays until its successor is complete and renamed over it (a
          // locked item that could not be unlocked refuses that, and is kept).
          info = WBNonexistentFile::make(info->pathObject());
        }
      }
    }

    bool linked = false;
    if (!info->exists()) {
      if (restricted()) {
        incrementRestrictedItemCount();
        return;
      }
      if (metadata && metadata->isHardLink() && context_) {
        const uint32_t key = metadata->hardLinkPackage() ? metadata->hardLinkPackage() : node->packageNumber();
        if (auto known = context_->pathToHardLinkForPackageNumber(key)) {
          const int err = FileDataWriter::linkFile(*known, info->path());
          if (err == 0) {
            linked = true;
          } else {
            LogLine line = Logr::logFormat(kLogCaution, generalProblemLogLineForItem(info),
                                           "Could not recreate hard link %s", lastComponent(*known).c_str());
            Logr::log(kLogDetails, line, "link", PlistValue(*known));
            Logr::logFormat(kLogDetails, line, "errno: %d(%s)", err, std::strerror(err));
          }
        } else {
          context_->registerHardLinkPath(info->path(), key);
        }
      }
    }

    if (!linked) {
      const uint8_t type = metadata ? metadata->type() : Metadata::kTypeRegular;
      if (type == Metadata::kTypeRegular) {
        bool altered = false;
        writeFile(info, *record, altered);
        created = altered;
      } else if (type == Metadata::kTypeSymlink) {
        writeLink(info, *record);
        created = true;
      }
    }

    if (auto fresh = info->reevaluateType()) info = fresh;
    if (metadata && info->exists()) {
      info->flushAttributes();
      restoreAttributesForObject(*metadata, *info, packageSource_,
                                 [this, info] { return generalProblemLogLineForItem(info); });
    }
    if (stats) stats->setFileCount(stats->fileCount() + 1);
    if (!contentsHidden_ && !invisible) countItem();
  } catch (const KLException& failure) {
    const std::string path = processDirectory_->pathForName(name)->path();
    const KLException raised = diskFullFailure(failure, path).value_or(failure);
    const bool cancelled = raised.name() == KLException::Cancel;
    if (stats && !cancelled) stats->setFileFailures(stats->fileFailures() + 1);
    LogLine line = cancelled ? LogLine() : generalProblemLogLineForItem(info);
    if (raised.name() == KLException::IO) Logr::logMessageWithExceptionDetails(kLogFailure, line, "Could not recall file", &raised);
    if (created) {
      const int err = removeItemBeneath(processDirectory_->cPath(), name);
      if (err != 0 && err != ENOENT) {
        KLException leftOver(KLException::IO, "cannot delete item");
        leftOver.setPOSIXErr(err).setStrPath(path);
        Logr::logMessageWithExceptionDetails(kLogWarning, generalProblemLogLineForItem(info),
                                             "Could not delete partially recalled file", &leftOver);
      }
    }
    if (raised.name() == KLException::IO) return;
    if (!cancelled) Logr::logMessageWithExceptionDetails(kLogFailure, line, "Unable to recall file", &raised);
    throw raised;
  }
}

void RestoreProcessor::writeFile(const WBFileInfo::Ref& destination, const FilePackage& package, bool& altered) {
  FileDataWriter::Observer observer;
  auto delegate = this->delegate();
  if (delegate) observer.checkpoint = [delegate] { delegate->cancelOrPauseCheckpoint(); };
  auto context = context_;
  observer.recordDone = [context](uint64_t length) {
    auto stats = context ? context->stats() : nullptr;
    if (!stats) return;
    stats->setLogicalData(stats->logicalData() + int64_t(length));
    if (auto status = context->statusReporter()) {
      status->setByteCount(stats->logicalData());
      status->incrementEstimateProgress(int64_t(length));
    }
  };
  observer.problemLine = [this, destination] { return generalProblemLogLineForItem(destination); };
  auto folder = processDirectory_;
  observer.sparseVolume = [folder] {
    auto volume = folder->volumeInfo();
    return volume && volume->hasSparseFiles();
  };
  FileDataWriter writer(packageSource_, std::move(observer));
  // Only a regular file is updated in place; anything else at the path is replaced.
  const bool inPlace = destination->exists() && destination->isRegularFile() && !destination->isSymbolicLink();
  if (writer.writeFile(destination->path(), package, inPlace, processDirectory_->displayPath()))
    altered = true;
}

void RestoreProcessor::writeLink(const WBFileInfo::Ref& destination, const FilePackage& package) {
  FileDataWriter writer(packageSource_, {});
  const uint64_t length = writer.writeLink(destination->path(), package);
  if (auto stats = context_ ? context_->stats() : nullptr) stats->setLogicalData(stats->logicalData() + int64_t(length));
}

std::vector<uint8_t>& RestoreProcessor::sharedDataBuffer() { return FileDataWriter::sharedDataBuffer(); }

}  // namespace kavrell
