// CaptureProcessor: what happens to a file that must be captured: its record, display
// information and status, its data fork (read through CaptureFileReader, or the previous
// version's blocks taken over when only the metadata changed), its metadata and icon,
// the deferred write of its record, and the failures of one file.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <mutex>

#include "status/FileCommandStatus.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/IconPackage.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/MetadataCapture.h"
#include "catalog/metadata/MetadataPorter.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureFileReader.h"
#include "processing/CaptureProcessor.h"
#include "processing/CaptureRepetitionRecognizer.h"
#include "processing/ItemCount.h"
#include "repository/io/CircularBufferBlaster.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// The S_IFMT bits of the item's kind (0 for a kind that is none of file, folder or link).
uint32_t fileTypeOf(const WBFileInfo& item) {
  if (item.isRegularFile()) return S_IFREG;
  if (item.isDirectory()) return S_IFDIR;
  if (item.isSymbolicLink()) return S_IFLNK;
  return 0;
}

// Package numbers from here on are reserved (generic icons) and never join a package set.
constexpr uint32_t kFirstReservedNumber = 0xFFFFFF01;

// The answers of the item-information service for one file; shared with the blocks,
// which may run after the wait gave up.
struct FileInfoAnswers {
  std::mutex lock;
  std::optional<IconDataBySize> icon;
  std::optional<std::string> displayName;
  uint32_t flags = 0;
  std::optional<std::string> kind;
};

// The data fork of the previous version's file record, or none.
std::shared_ptr<ForkDataList> previousDataFork(const std::shared_ptr<LayerFileInfo>& history, RepositoryPackage& repository) {
  if (!history) return nullptr;
  std::shared_ptr<FilePackage> record = history->filePackage();
  if (!record && history->packageNumber() != 0) {
    record = std::dynamic_pointer_cast<FilePackage>(
        repository.packageStore()->packageSource()->package(history->packageNumber(), kPackageTypeFile));
  }
  return record ? record->forkWithName("") : nullptr;
}

void addToStatistics(CaptureStatistics& stats, int64_t physical) {
  stats.setPhysicalData(stats.physicalData() + physical);
}

// The failures of one file: a file that vanished is left out silently, other
// file-system failures are logged and counted and the folder goes on (answering the
// problem line, so the caller can say what it kept); everything else is logged,
// counted and raised again.
LogLine handleFileFailure(CaptureProcessor& processor, RepositoryPackage& repository, const WBFileInfo::Ref& item,
                       const KLException& failure, bool dataTaken) {
  if (dataTaken) repository.packageStore()->addFlags(1);
  auto& stats = *processor.context()->sessionStats();
  const std::string& name = failure.name();
  if (name == KLException::Cancel) {
    LogLine line = Logr::log(kLogCaution, processor.generalProblemLogLineForItem(item), "Capture canceled");
    Logr::log(kLogDetails, line, failure);
    stats.setFileFailures(stats.fileFailures() + 1);
    throw failure;
  }
  if (name == KLException::DiskFull) {
    Logr::logMessageWithExceptionDetails(kLogFailure, processor.generalProblemLogLineForItem(item), "Ran out of disk space",
                                         &failure);
    LogLine full = Logr::logMessageWithExceptionDetails(kLogFailure, LogLine(), "Disk full", &failure);
    if (auto volume = repository.volume()) {
      const uint64_t total = volume->totalBytes();
      const uint64_t free = volume->freeBytes();
      Logr::logFormat(kLogDetails, full, "volume capacity: %s", stringWithReadableSize(total).c_str());
      Logr::logFormat(kLogDetails, full, "available: %s (%.1f%%)", stringWithReadableSize(free).c_str(),
                      total ? double(free) * 100.0 / double(total) : 0.0);
    }
    stats.setFileFailures(stats.fileFailures() + 1);
    throw failure;
  }
  if (name == KLException::IO) {
    const auto err = failure.details().find("POSIXErr");
    const int64_t posix = err == failure.details().end() ? 0 : err->second.intValue();
    // The file went away between the folder's listing and its capture: nothing to say.
    if (posix == ENOENT) return LogLine();
    KLException noted(failure);
    if (posix == EACCES) noted.setDetail(PlistValue(std::string("prefsauthorization")), ".Help");
    LogLine line = processor.generalProblemLogLineForItem(item);
    Logr::logMessageWithExceptionDetails(noted.preferredLogClass(), line, "Could not capture file", &noted);
    stats.setFileFailures(stats.fileFailures() + 1);
    processor.context()->leftOutItems().note(item->cPath(), failure);
    return line;
  }
  Logr::logMessageWithExceptionDetails(kLogFailure, processor.generalProblemLogLineForItem(item),
                                       "Failed while capturing file",
                                       &failure);
  stats.setFileFailures(stats.fileFailures() + 1);
  throw failure;
}

}  // namespace

// ---- The read-ahead ring of the thread ----

std::shared_ptr<CircularBufferBlaster> CaptureProcessor::sharedBufferBlaster() {
  return CaptureFileReader::sharedBufferBlaster();
}

void CaptureProcessor::killBufferBlaster() { CaptureFileReader::killBufferBlaster(); }

// ---- Data ----

void CaptureProcessor::captureFile(const WBFileInfo::Ref& item, NewFilePackage& package,
                                   std::shared_ptr<CaptureRepetitionRecognizer> recognizer) {
  CaptureFileReader reader(*context_, *this, methodStartTransaction_);
  reader.captureFile(item, package, std::move(recognizer), recaptureRetryLimit_, processVolumeInfo_);
}

void CaptureProcessor::captureLink(const std::shared_ptr<WBSymbolicLink>& link, NewFilePackage& package) {
  CaptureFileReader reader(*context_, *this, methodStartTransaction_);
  reader.captureLink(link, package);
}

bool CaptureProcessor::captureVarnixToFile(NewFilePackage& package, size_t fork, const uint8_t* data, size_t length,
                                           uint64_t checksum, CaptureRepetitionRecognizer* recognizer) {
  CaptureFileReader reader(*context_, *this, methodStartTransaction_);
  return reader.captureBlock(package, fork, data, length, checksum, recognizer);
}

uint32_t CaptureProcessor::findVarnix(const uint8_t* data, size_t length, uint64_t checksum,
                                      CaptureRepetitionRecognizer* recognizer) {
  CaptureFileReader reader(*context_, *this, methodStartTransaction_);
  return reader.findBlock(data, length, checksum, recognizer);
}

// ---- One file ----

// A file that could not be read this time keeps the record of its earlier capture: left
// out, it would read as deleted in this layer, and a restore of the layer would remove
// it from the disk.
void CaptureProcessor::keepEarlierCapture(const FileCaptureJudgement& judgement, const LogLine& problemLine) {
  if (!problemLine || !judgement.history || !newDirectoryPkg_) return;
  constexpr uint16_t kExcludedOrDamaged = 0x0040 | 0x0002;
  if (judgement.history->hasPackageFlags(kExcludedOrDamaged)) return;
  newDirectoryPkg_->inheritedFileSet()->addPackage(judgement.history->packageNumber());
  Logr::log(kLogDetails, problemLine, "Kept the file as it was captured before");
}

void CaptureProcessor::captureJudgedFile(const WBFileInfo::Ref& item, FileCaptureJudgement judgement) {
  bool dataTaken = false;
  try {
    auto repository = this->repository();
    auto sink = repository->packageStore()->packageSink();
    auto& stats = *context_->sessionStats();
    const auto& status = context_->captureStatus();
    const std::shared_ptr<Metadata>& metadata = judgement.metadata;
    const std::shared_ptr<LayerFileInfo>& history = judgement.history;
    const std::string name = item->name();

    // 1. The record, display information and status.
    auto record = std::make_shared<NewFilePackage>(sink->envelopeSink());
    record->setName(name);
    IconPackage::Ref icon;
    bool queried = false;
    bool answeredInTime = false;
    std::optional<std::string> asyncIconPath;
    auto answers = std::make_shared<FileInfoAnswers>();
    const bool visibleContents = !contentsOpaque_ && !contentsInvisible_;
    if (visibleContents) {
      const std::string path = context_->originalVolume() ? item->volumeRelativePath() : item->path();
      const auto& reuseAfter = context_->reuseDisplayInfoDate();
      const auto captured = history ? history->captureDate() : std::nullopt;
      if (history && history->iconPackageNumber() != 0 && history->metadata() && captured && reuseAfter &&
          *captured > *reuseAfter) {
        icon = std::make_shared<IconPackage>(history->iconPackageNumber());
        if (!suppressItemStatus() && status) {
          asyncIconPath = path;
          std::shared_ptr<WBFileInfo> shown = item;
          auto iconStatus = status;
          MetadataPorter::performMetadataTasks([path, shown, name, iconStatus](MetadataService& service) {
            service.queryAsyncIconForPath(path, [shown, name, iconStatus](const std::optional<IconDataBySize>& data) {
              if (data) {
                iconStatus->setItemName(name, IconPackage::makeWithObject(*shown, data)->dataForIconSize(0));
              } else {
                iconStatus->setItemName(name, kStatusFileIcon);
              }
            });
          });
        }
      } else {
        queried = true;
        // The item-information flags follow from the kind the listing gave and the name:
        // the item is not looked up again by its path.
        answers->flags = itemInfoFlagsFor(fileTypeOf(*item), name);
        answeredInTime = MetadataPorter::performMetadataTasksInPlace(
            [path, answers](MetadataService& service) {
              service.queryIconForPath(path, [answers](const std::optional<IconDataBySize>& data) {
                std::lock_guard<std::mutex> guard(answers->lock);
                answers->icon = data;
              });
              service.queryDisplayNameForPath(path, [answers](const std::optional<std::string>& shown) {
                std::lock_guard<std::mutex> guard(answers->lock);
                answers->displayName = shown;
              });
              service.queryKindForPath(path, [answers](const std::optional<std::string>& kind) {
                std::lock_guard<std::mutex> guard(answers->lock);
                answers->kind = kind;
              });
            },
            std::chrono::seconds(kFileMetadataTimeoutSeconds));
        std::lock_guard<std::mutex> guard(answers->lock);
        icon = IconPackage::makeWithObject(*item, answeredInTime ? answers->icon : std::nullopt);
        if (!suppressItemStatus() && status) {
          const std::string shown = answeredInTime && answers->displayName ? *answers->displayName : name;
          status->setItemName(shown, icon->dataForIconSize(0));
        }
      }
    } else if (!suppressItemStatus() && status) {
      status->setItemName(name, kStatusFileIcon);
    }

    // 2. The data fork.
    auto previous = previousDataFork(history, *repository);
    auto regular = item->asRegularFile();
    auto link = item->asSymbolicLink();
    if (link) link->contentsAt(directoryDescriptor());
    const uint64_t dataLength = regular ? regular->dataLength() : link ? link->dataLength() : 0;
    const uint64_t previousLength = previous ? uint64_t(previous->length()) : 0;
    if (!judgement.readData && previousLength == dataLength) {
      // The earlier capture's data is kept: its bytes are done as far as the progress goes.
      if (status && regular && !link) status->incrementEstimateProgress(int64_t(dataLength));
      if (previous) {
        const size_t fork = record->createFork("", previous->length());
        auto references = sink->packageReferences();
        if (const auto& list = previous->packageList()) {
          list->iterateNumbers([&](uint32_t number, bool, bool&) {
            record->appendDataPackage(number, fork);
            if (references) references->addPackage(number);
          });
        }
      }
    } else {
      if ((item->effectiveAccess() & 4) == 0) {
        LogLine line = Logr::log(kLogCaution, generalProblemLogLineForItem(item), "Insufficient privileges to read file");
        Logr::logFormat(kLogDetails, line, "permissions: %o", unsigned(item->access()));
      }
      if (metadata->hfsCompressed()) {
        record->setUncompressedSize(dataLength);
      } else if (dataLength == 0) {
        // No data fork.
      } else if (link) {
        captureLink(link, *record);
        dataTaken = true;
      } else {
        std::shared_ptr<CaptureRepetitionRecognizer> recognizer;
        if (previous) recognizer = CaptureRepetitionRecognizer::repetitionRecognizerForPackageList(previous);
        captureFile(item, *record, std::move(recognizer));
        dataTaken = true;
      }
    }

    // 3. Metadata, icon and the deferred write of the record.
    std::weak_ptr<CatalogProcessor> weakSelf = shared_from_this();
    if (judgement.withoutAttributes) {
      captureNoAttributes(*metadata);
    } else {
      captureAttributesForObject(*metadata, *item, itemAccessPath(*item), [weakSelf, item]() -> LogLine {
        auto self = weakSelf.lock();
        return self ? self->generalProblemLogLineForItem(item) : LogLine();
      });
    }
    if (queried) {
      if (answeredInTime) {
        std::lock_guard<std::mutex> guard(answers->lock);
        captureDisplayInfoForObject(*metadata, *item, answers->displayName, answers->flags, answers->kind);
      }
    } else if (history) {
      captureDisplayInfoFromHistory(*metadata, history->metadata().get());
      if (asyncIconPath) {
        const std::string path = *asyncIconPath;
        MetadataPorter::performMetadataTasks([path](MetadataService& service) { service.cancelAsyncIconForPath(path); });
      }
    }
    record->setMetadata(metadata);
    addToStatistics(stats, int64_t(writeOverflowExtendedAttributesForPackage(*metadata, record.get(), *repository)));
    if (metadata->resourceForkAttribute() && !metadata->hfsCompressed() && regular) {
      record->setMultiForkSize(regular->logicalSize());
    }
    if (icon) {
      if (icon->hasImageData()) {
        if (uint64_t written = icon->storeInRepository(*repository)) {
          addToStatistics(stats, int64_t(written));
          stats.setIconCount(stats.iconCount() + 1);
        }
      }
      if (icon->hasPackageNumber()) {
        record->setIconPackageNumber(icon->number());
        if (icon->number() < kFirstReservedNumber) {
          if (auto references = sink->packageReferences()) references->addPackage(icon->number());
        }
      }
    }
    std::weak_ptr<CatalogProcessor> owner = shared_from_this();
    std::optional<HardLinkKey> firstLink = judgement.firstLink;
    addPendingFilePackageWrite([owner, record, firstLink, item]() {
      auto self = std::static_pointer_cast<CaptureProcessor>(owner.lock());
      if (!self) return;
      auto& statistics = *self->context_->sessionStats();
      // Written after the file's blocks still being encoded, without waiting for them.
      const uint64_t bytes = self->repository()->packageStore()->packageSink()->writePackageInTurn(
          *record, CaptureFileReader::archiveWriteFailure(item));
      statistics.setPhysicalData(statistics.physicalData() + int64_t(bytes));
      statistics.setFileCount(statistics.fileCount() + 1);
      if (auto status = self->context_->captureStatus()) status->setItemCount(itemsTaken(statistics));
      statistics.setFilePackageCount(statistics.filePackageCount() + 1);
      if (firstLink) self->context_->registerFilePackage(record->number(), firstLink->device, firstLink->inode);
      if (self->newDirectoryPkg_) self->newDirectoryPkg_->fileSet()->addPackage(record->number());
    });
    auto display = metadata->displayInfo();
    if (visibleContents && !(display && display->isInvisible())) stats.setItemCount(stats.itemCount() + 1);
    if (scrapesItem(judgement.prefs, std::nullopt)) context_->scrape(item);
  } catch (const KLException& failure) {
    LogLine line = handleFileFailure(*this, *repository(), item, failure, dataTaken);
    keepEarlierCapture(judgement, line);
  } catch (const std::exception& failure) {
    // Not one of this system's failures: logged and counted like any failure that ends the walk.
    if (dataTaken) repository()->packageStore()->addFlags(1);
    Logr::log(kLogFailure, Logr::log(kLogFailure, generalProblemLogLineForItem(item), "Failed while capturing file"),
              failure);
    auto& stats = *context_->sessionStats();
    stats.setFileFailures(stats.fileFailures() + 1);
    throw;
  }
}

}  // namespace kavrell
