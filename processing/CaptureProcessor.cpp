/*
 * Captures one folder per processor object: compares the folder and its files with the earlier
 * record of the same folder and either names the old records again or writes new ones.
 * beginProcess() finds the history node and opens newDirectoryPkg_; processFile() and the child
 * processors then add to its sets, to newSubnodes_ and to aggregateSize_. finishProcess() weighs
 * those counts to carry the old folder record over or write a new one, and hands the result to the
 * parent, so children must finish before their parent. File record writes wait in
 * pendingFilePackageWrites_ until the folder's file pass is through.
 */
#include "processing/CaptureProcessor.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <typeinfo>

#include "status/FileCommandStatus.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/MetadataCapture.h"
#include "catalog/metadata/MetadataPorter.h"
#include "processing/CaptureCommandServices.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureHistoryReadAhead.h"
#include "processing/CaptureListingHandOff.h"
#include "processing/CaptureFileReader.h"
#include "processing/ItemAttributeNames.h"
#include "processing/ItemCount.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/package/FillMap.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr uint16_t kFlagDamaged = 0x0002;
constexpr uint16_t kFlagExcluded = 0x0040;
constexpr uint16_t kFlagMetadata = 0x0100;
constexpr uint16_t kFlagIncomplete = 0x0400;
constexpr uint16_t kFlagNoOwnership = 0x0800;

// Nothing when the exception carries no numeric error code. Comparing that empty optional with
// EACCES or ENOENT is simply false, so callers need no separate test.
std::optional<int64_t> posixErrOf(const KLException& exception) {
  auto found = exception.details().find("POSIXErr");
  if (found == exception.details().end() || !found->second.isNumber()) return std::nullopt;
  return found->second.intValue();
}

// Measures with a first snprintf, then prints into a string of exactly that length; the terminator
// lands on the string's own. "%s(%s)" with "A" and "b" measures 4 and yields "A(b)". A negative
// length, snprintf's sign of failure, gives an empty string. Strings go in as c_str(), since the
// values pass through C varargs.
std::string format(const char* pattern, auto... values) {
  int length = std::snprintf(nullptr, 0, pattern, values...);
  std::string text(size_t(length > 0 ? length : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, values...);
  return text;
}

uint64_t logicalSizeOf(const WBFileInfo::Ref& item) {
  if (auto file = item->asRegularFile()) return file->logicalSize();
  return 0;
}

// Null at any missing step (no folder, no details, no file list, no such name, another node type),
// which lets processFile() treat all of these as a file without history.
std::shared_ptr<LayerFileInfo> fileEntryNamed(const LayerContainerNodeRef& folder, const std::string& name) {
  if (!folder) return nullptr;
  LayerDetailsRef details = folder->resolvedDetails();
  if (!details) return nullptr;
  LayerSubnodeListRef files = details->fileList();
  if (!files) return nullptr;
  return std::dynamic_pointer_cast<LayerFileInfo>(files->nodeMatchingName(name));
}

LayerContainerNodeRef subnodeNamed(const LayerContainerNodeRef& folder, const std::string& name) {
  if (!folder) return nullptr;
  return std::dynamic_pointer_cast<LayerContainerNode>(folder->subnodes()->nodeMatchingName(name));
}

uint64_t fileListCount(const LayerContainerNodeRef& folder) {
  LayerDetailsRef details = folder->resolvedDetails();
  LayerSubnodeListRef files = details ? details->fileList() : nullptr;
  return files ? files->count() : 0;
}

// The identifier a folder's record (or its excluded placeholder) carries in this session.
std::shared_ptr<FileSystemDirectoryIdentifier> directoryIdentifierFor(const CaptureContext& context,
                                                                      const WBDirectory& folder,
                                                                      const WBVolumeInfo& volume,
                                                                      const SessionIdentifier& session) {
  const auto& client = context.client();
  return std::make_shared<FileSystemDirectoryIdentifier>(*folder.pathObject(), volume, context.originalVolume().get(),
                                                         session.number(), client ? client->serialNumber() : 0);
}

[[noreturn]] void inconsistency(const std::string& text) {
  throw KLException(KLException::Bug, text).setClass("CaptureProcessor");
}

// The answers of the item-information service for one folder. The service replies on
// its own queue; the processor reads the answers only once the last one (the kind) came.
struct DirectoryAnswers {
  std::mutex lock;
  std::condition_variable arrived;
  bool done = false;
  bool readable = true;
  std::optional<IconDataBySize> icon;
  std::optional<std::string> displayName;
  uint32_t itemInfoFlags = 0;
  std::optional<std::string> kind;
};

}  // namespace

// ---- Making ----

CaptureProcessor::CaptureProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<CaptureContext> context)
    : FileSystemHistoryProcessor(std::move(directory), nullptr), context_(std::move(context)) {
  // Only the root reads these settings; child processors copy them from their parent, so a whole
  // capture works with one set of values.
  recaptureRetryLimit_ =
      uint64_t(WBUserPreferences::sharedPreferences()->integerForKey("KLRecaptureRetryLimit", kHelperDomain, 2, 0, 9));
  if (auto setting = repository()->settingForKey("IgnoreExcludedItems")) ignoreExcludedItems_ = setting->boolValue();
  // The history walker's own decision lines follow the command's switch; children take it
  // from their parent.
  if (auto command = context_->captureCommand()) setLogCaptureDecisions(command->logCaptureDecisions());
  initOptimization();
}

CaptureProcessor::CaptureProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent)
    : FileSystemHistoryProcessor(std::move(directory), parent),
      context_(parent->context_),
      ignoreSystemBackupExclusions_(parent->ignoreSystemBackupExclusions_),
      recaptureRetryLimit_(parent->recaptureRetryLimit_),
      hadParent_(true),
      ignoreExcludedItems_(parent->ignoreExcludedItems_) {
  initOptimization();
}

CaptureProcessor::~CaptureProcessor() {
  // A child ends while the walk may still be going on, so this is left to the root's end.
  if (!hadParent_) killBufferBlaster();
}

// Tries the hand-off first and falls back to reading the folder itself when the hand-off is
// closed, the folder cannot be looked at, or no current listing is held. The look goes through the
// open descriptor, so the identity and times compared are those of the very folder being walked.
// take() also marks the folder as passed, so a listing offered later for it is refused.
void CaptureProcessor::readListingThroughDescriptor() {
  const auto& handOff = context_->listingHandOff();
  if (handOff && handOff->isOpen() && !directory()->isListingRead()) {
    if (const auto folder = CaptureListingHandOff::folderOf(directoryDescriptor())) {
      if (auto listing = handOff->take(*folder)) {
        directory()->adoptListing(*listing);
        // Disposed only after it was adopted: the move hands the listing's contents away, so the
        // order of these two lines matters.
        handOff->dispose(std::move(*listing));
        return;
      }
    }
  }
  FileSystemHistoryProcessor::readListingThroughDescriptor();
}

// Subfolders left out were passed: what the estimate read of them is not kept for later.
void CaptureProcessor::passSubfolders() {
  // Runs at the end of the folder, over the subfolders in its listing. Those that were entered
  // through the hand-off have been marked already, and a second discard changes nothing for them;
  // the others give their held entries back to the bound.
  const auto& handOff = context_->listingHandOff();
  if (!handOff || !handOff->isOpen() || !directory()->isListingRead()) return;
  for (WBFileInfo::Ref item = directory()->firstDirectory(); item; item = item->nextDirectory()) {
    if (const WBFileAttributes* attributes = item->attrs())
      handOff->discard(attributes->device, attributes->localIdentifier);
  }
}

void CaptureProcessor::initOptimization() {
  if (auto hash = repository()->dataHash()) methodStartTransaction_ = hash->startTransactionMethod();
}

std::shared_ptr<RepositoryPackage> CaptureProcessor::repository() const { return context_->repository(); }

CaptureProcessor::Ref CaptureProcessor::captureParent() const {
  return std::dynamic_pointer_cast<CaptureProcessor>(parentProcessor());
}

bool CaptureProcessor::logsCaptureDecisions() const {
  if (logCaptureDecisions()) return true;
  auto command = context_->captureCommand();
  return command && command->logCaptureDecisions();
}

void CaptureProcessor::logDecision(const std::string& text) const {
  if (logsCaptureDecisions()) Logr::log(kLogMinutia, "Capture Decision; " + text);
}

std::string CaptureProcessor::displayName() const {
  if (!hadParent_ && context_->originalVolume()) return context_->originalVolume()->displayName();
  return FileSystemHistoryProcessor::displayName();
}

bool CaptureProcessor::suppressItemStatus() const {
  return (contentsOpaque_ && !context_->monitorOpaqueFolders()) ||
         (contentsInvisible_ && !context_->monitorInvisibleFolders());
}

// A stop or a read failure means that the folder's contents may be only partly known, so
// finishNewDirectoryPackage() must not compare counts with history or describe the folder as
// complete.
bool CaptureProcessor::forceTransparent() const { return isStopped() || directoryIncomplete_; }

// ---- Per-folder exclusions ----

void CaptureProcessor::preProcess() {
  // Joins the patterns of the folder's own exclusion file with those of its capture preferences
  // and narrows the filter by them: what passes is what the present filter passes and none of the
  // definitions matches. If the present filter takes a file and two definitions exist, one match
  // is enough to leave it out.
  std::vector<std::shared_ptr<FilterDefinition>> definitions;
  bool haveDefinitions = false;
  auto addUnique = [&](const std::shared_ptr<FilterDefinition>& definition) {
    haveDefinitions = true;
    for (const auto& known : definitions)
      if (known->isEqual(*definition)) return;
    definitions.push_back(definition);
  };
  bool fileFailed = false;
  try {
    WBFileInfo::Ref item = directory()->objectMatchingName(kExclusionFileName);
    if (item) {
      // Read like any captured file: never through a link, never anything but a regular file.
      auto read = PatternFilterDef::filterDefsFromItemFile(*item, directoryDescriptor(), PatternFilterDef::itemEnvironment());
      // No value means that the read failed, unlike an empty list; the throw sends it to the
      // handler below, which logs it and lets the capture go on.
      if (!read) {
        throw KLException(KLException::IO, "cannot read the exclusion patterns").setFileInfo(*item);
      }
      haveDefinitions = true;
      for (const auto& definition : *read) addUnique(definition);
    }
  } catch (const KLException& e) {
    fileFailed = true;
    Logr::logMessageWithExceptionDetails(kLogCaution, nullptr, "unable to read capture exclusions", &e);
  }
  if (!fileFailed) {
    if (processDirectoryCapturePrefs_ && !processDirectoryCapturePrefs_->excludeFilterDefs.empty()) {
      for (const auto& definition : processDirectoryCapturePrefs_->excludeFilterDefs) addUnique(definition);
    }
    if (haveDefinitions) {
      auto excluded = OrFilter::filter();
      for (const auto& definition : definitions) excluded->addFilter(definition->filter());
      auto combined = AndFilter::filter();
      combined->addFilter(filter());
      combined->addFilter(NotFilter::filterInverting(excluded));
      setFilter(combined->optimized());
    }
  }
  FileSystemHistoryProcessor::preProcess();
}

// ---- The folder itself ----

void CaptureProcessor::beginProcess() {
  FileSystemHistoryProcessor::beginProcess();
  Ref parent = captureParent();
  processVolumeInfo_ = parent ? parent->directory()->volumeInfo() : directory()->volumeInfo();
  // The earlier node is found by name below the parent's node, so a folder whose parent has no
  // history has none either. Without a parent processor no look-up happens here.
  if (parent && parent->historyNode()) {
    historyNode_ = subnodeNamed(parent->historyNode(), directory()->name());
    if (historyNode_) {
      if (const auto& readAhead = context_->historyReadAhead()) readAhead->enter(historyNode_.get());
      historyNode_->resolvedDetails();
      // An excluded placeholder says nothing of the folder's contents. Dropping it makes the files
      // and subfolders below count as having no history, so they are captured anew.
      if (historyNode_->excluded()) historyNode_.reset();
    }
  }

  const std::string accessPath = directoryAccessPath();
  bool datesOutOfRange = false;
  processDirectoryMetadata_ = metadataWithFSObject(*directory(), accessPath, &datesOutOfRange);
  if (datesOutOfRange) context_->noteDateOutOfRange(directory()->path());
  // The callback holds the processor weakly: it does not keep it alive, and it gives a null log
  // line once the processor is gone.
  auto self = std::weak_ptr<CatalogProcessor>(shared_from_this());
  captureAttributesForObject(*processDirectoryMetadata_, *directory(), accessPath, [self]() -> LogLine {
    auto processor = self.lock();
    return processor ? processor->generalProblemLogLineForItem(nullptr) : nullptr;
  });

  auto sink = repository()->packageStore()->packageSink();
  // From here to finishNewDirectoryPackage() this package collects the folder's file and subfolder
  // numbers. The count methods and inheritSubDirectory() test it for null because it is dropped
  // again there.
  newDirectoryPkg_ = std::make_shared<NewDirectoryPackage>(sink->envelopeSink());
  const SessionIdentifier session = context_->sessionID();
  newDirectoryPkg_->setSessionID(session);
  newDirectoryPkg_->setDirectory(directoryIdentifierFor(*context_, *directory(), *processVolumeInfo_, session));

  LayerDetailsRef history = historyNode_ ? historyNode_->resolvedDetails() : nullptr;
  offerSubfoldersToReadAhead();
  captureDirectoryDisplayInfo(history);
}

// The subfolders' earlier nodes, in the order the walk enters them.
void CaptureProcessor::offerSubfoldersToReadAhead() {
  const auto& readAhead = context_->historyReadAhead();
  if (!readAhead || !historyNode_ || !directory()->isListingRead()) return;
  std::vector<LayerContainerNodeRef> subfolders;
  for (WBFileInfo::Ref item = directory()->firstDirectory(); item; item = item->nextDirectory()) {
    if (LayerContainerNodeRef node = subnodeNamed(historyNode_, item->name())) subfolders.push_back(std::move(node));
  }
  readAhead->offer(historyNode_.get(), subfolders);
}

// Fills the folder's display info in one of three ways. Inside an opaque or invisible parent
// nothing is asked and the parent's flags pass down. With a recent enough history record only an
// icon for the status display is asked for, without waiting. Otherwise the service is asked and
// waited for. The first two take the stored display info from history, if there is any.
void CaptureProcessor::captureDirectoryDisplayInfo(const LayerDetailsRef& history) {
  Ref parent = captureParent();
  const bool parentOpaque = parent && parent->contentsOpaque_;
  const bool parentInvisible = parent && parent->contentsInvisible_;
  auto status = context_->captureStatus();
  Metadata& metadata = *processDirectoryMetadata_;
  bool readable = true;
  bool asked = false;

  if (parentOpaque || parentInvisible) {
    contentsOpaque_ = parentOpaque;
    contentsInvisible_ = parentInvisible;
    if (!suppressItemStatus() && status) status->setItemName(directory()->name(), kStatusFolderIcon);
  } else {
    const std::string path = context_->originalVolume() ? directory()->volumeRelativePath() : directory()->path();
    const auto reuseAfter = context_->reuseDisplayInfoDate();
    const auto captured = history ? history->captureDate() : std::nullopt;
    // The record must be strictly newer than the reuse date: with a reuse date of 1 March, a
    // record of 5 March is reused, while for one of 20 February, or of the very same moment, the
    // service is asked. It is also asked when either date is missing.
    if (history && history->iconPackageNumber() != 0 && history->metadata() && captured && reuseAfter &&
        *captured > *reuseAfter) {
      const std::string shown = history->metadata()->displayInfo()->displayNameFromFilename(directory()->name());
      std::weak_ptr<FileCommandStatus> weakStatus = status;
      auto folder = directory();
      // The block runs on the porter's thread: it holds copies of everything it uses.
      MetadataPorter::performMetadataTasks([path, weakStatus, shown, folder](MetadataService& service) {
        service.queryAsyncIconForPath(path, [weakStatus, shown, folder](const std::optional<IconDataBySize>& icon) {
          auto reporting = weakStatus.lock();
          if (!reporting) return;
          if (IconData data = IconPackage::makeWithObject(*folder, icon)->dataForIconSize(0)) {
            reporting->setItemName(shown, data);
          } else {
            reporting->setItemName(shown, kStatusFolderIcon);
          }
        });
      });
      // Kept so that endProcess() can cancel the query if the icon has not come by then.
      fastIconQueryPath_ = path;
    } else {
      asked = true;
      // Shared between this thread and the reply blocks: a reply that comes after the deadline
      // still finds its target alive, although nobody reads it any more.
      auto answers = std::make_shared<DirectoryAnswers>();
      // Fixed before the questions are handed over, so time spent there counts against the same
      // limit; the steady clock keeps a change of the system time out of it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFolderMetadataTimeoutSeconds);
      // Answered on this thread where that answers the same, without a hand-off per folder.
      MetadataPorter::performMetadataTasksInPlace([path, answers](MetadataService& service) {
        service.queryReadableForPath(path, [answers](bool value) {
          std::lock_guard<std::mutex> hold(answers->lock);
          answers->readable = value;
        });
        service.queryIconForPath(path, [answers](const std::optional<IconDataBySize>& icon) {
          std::lock_guard<std::mutex> hold(answers->lock);
          answers->icon = icon;
        });
        service.queryDisplayNameForPath(path, [answers](const std::optional<std::string>& name) {
          std::lock_guard<std::mutex> hold(answers->lock);
          answers->displayName = name;
        });
        service.queryLSFlagsForPath(path, [answers](uint32_t flags) {
          std::lock_guard<std::mutex> hold(answers->lock);
          answers->itemInfoFlags = flags;
        });
        service.queryKindForPath(path, [answers](const std::optional<std::string>& kind) {
          std::lock_guard<std::mutex> hold(answers->lock);
          answers->kind = kind;
          // Set with the kind because that question is put last. Another query added after it
          // could be missed by the waiting thread, which wakes on this flag.
          answers->done = true;
          answers->arrived.notify_all();
        });
      }, std::chrono::seconds(kFolderMetadataTimeoutSeconds));
      std::unique_lock<std::mutex> hold(answers->lock);
      // On a timeout the wait yields false: the folder keeps counting as readable, gets no icon
      // package and takes no display info from history either, since asked is set.
      if (answers->arrived.wait_until(hold, deadline, [&] { return answers->done; })) {
        readable = answers->readable;
        const std::string shownName = answers->displayName.value_or(directory()->name());
        captureDisplayInfoForObject(metadata, *directory(), shownName, answers->itemInfoFlags, answers->kind);
        directoryIconPackage_ = IconPackage::makeWithObject(*directory(), answers->icon);
        if (status) {
          if (IconData data = directoryIconPackage_->dataForIconSize(0)) {
            status->setItemName(shownName, data);
          } else {
            status->setItemName(shownName, kStatusFolderIcon);
          }
        }
      }
    }
  }
  if (!asked && history) {
    captureDisplayInfoFromHistory(metadata, history->metadata().get());
    directoryIconPackage_ = std::make_shared<IconPackage>(history->iconPackageNumber());
  }
  auto shown = metadata.displayInfo();
  // The flags speak of what lies inside, not of the folder itself, and they spread downwards. A
  // package folder can still count as an item of its own, but its subfolders do not:
  // finishNewDirectoryPackage() looks at the parent's flags for that.
  contentsOpaque_ = parentOpaque || shown->isPackage();
  contentsInvisible_ = parentInvisible || !readable || shown->isInvisible();
}

void CaptureProcessor::endProcess() {
  FileSystemHistoryProcessor::endProcess();
  if (fastIconQueryPath_) {
    const std::string path = *fastIconQueryPath_;
    MetadataPorter::performMetadataTasks([path](MetadataService& service) { service.cancelAsyncIconForPath(path); });
    fastIconQueryPath_.reset();
  }
  if (auto status = context_->captureStatus()) status->incrementEstimateItems(1);
  if (auto fillMap = repository()->fillMap()) fillMap->writeOverflowFillEnvelopes();
}

void CaptureProcessor::finishProcess() {
  FileSystemHistoryProcessor::finishProcess();
  passSubfolders();
  // A child adds its total before its parent finishes, so aggregateSize_ covers the subtree by
  // then. Files of 10 and 20 bytes and a child of 5 give 35, which goes up to the parent and into
  // this folder's own record.
  if (Ref parent = captureParent()) parent->addAggregateSize(aggregateSize_);
  // Done before the history node is emptied below, since the decision to carry over reads its
  // details and counts.
  if (newDirectoryPkg_) finishNewDirectoryPackage();
  if (historyNode_) {
    const auto& readAhead = context_->historyReadAhead();
    CaptureHistoryReadAhead::Released released;
    if (readAhead) {
      readAhead->leave(historyNode_.get());
      released = CaptureHistoryReadAhead::heldBy(*historyNode_);
    }
    // The folder's records (and those the layers' own nodes read for it) are not asked
    // again: their memory goes back now rather than at the end of the capture.
    historyNode_->collapseDetails();
    historyNode_->removeAllNodes();
    if (readAhead) readAhead->release(std::move(released));
  }
}

// Settles what becomes of the folder, in this order: carried over by naming its earlier record;
// dropped or reduced to a strut node when the walk was cut short with nothing of its own to
// record; otherwise written as a new record. The outcomes that create a layer node collect
// newSubnodes_ under it and hand it to the parent.
void CaptureProcessor::finishNewDirectoryPackage() {
  const LayerContainerNodeRef history = historyNode_;
  Ref parent = captureParent();
  auto stats = context_->sessionStats();

  // Carried over: nothing in the folder was written in this layer, and nothing changed.
  if (history && !forceCapture() && capturedDirectoryCount_ == 0 && capturedFileCount() == 0 &&
      newSubnodes_.empty()) {
    bool carryOver = false;
    LayerDetailsRef details = history->resolvedDetails();
    if (forceTransparent()) {
      carryOver = true;
    } else {
      // More inherited entries than history holds is a contradiction and throws; fewer means that
      // something is no longer inherited, so a new record is needed. With 12 files in history, 12
      // inherited allow the carry-over, 11 prevent it and 13 throw.
      const uint64_t historySubnodes = history->subnodes()->count();
      const uint64_t historyFiles = fileListCount(history);
      if (historySubnodes < inheritedDirectoryCount())
        inconsistency("new node inherits more subdirectories than exist in history");
      if (historyFiles < inheritedFileCount()) inconsistency("new node inherits more files than exist in history");
      // Equal counts are not enough: the folder's own metadata must match too, and a record marked
      // damaged or incomplete is not passed on.
      carryOver = !history->isTransparent() && details &&
                  processDirectoryMetadata_->probablyUnchangedFrom(details->metadata().get()) &&
                  !details->hasPackageFlags(kFlagDamaged | kFlagIncomplete) &&
                  inheritedDirectoryCount() >= historySubnodes && inheritedFileCount() >= historyFiles;
    }
    if (carryOver) {
      newDirectoryPkg_.reset();
      if (!parent) return;
      const uint32_t number = details ? details->sourcePackageNumber() : 0;
      if (number != 0) {
        parent->inheritSubDirectory(number);
        return;
      }
      auto describe = [](const LayerContainerNodeRef& node) {
        return format("%s(%s)", node->className().c_str(), node->name().value_or("").c_str());
      };
      // A record number of 0 is accepted only for a transparent node whose owner, if it has one,
      // is transparent as well. In that case there is no number to hand up, and the folder adds
      // nothing to the parent.
      if (!history->isTransparent()) {
        inconsistency(format("opaque history node %s without a package number", describe(history).c_str()));
      }
      LayerContainerNodeRef owner = history->owner();
      if (owner && !owner->isTransparent()) {
        inconsistency(format("transparent history node %s contained within an opaque node %s",
                             describe(history).c_str(), describe(owner).c_str()));
      }
      return;
    }
  }

  if (forceTransparent()) {
    newDirectoryPkg_->clearFlags(kFlagMetadata);
    // Captured subfolders are not tested here, because they stand in newSubnodes_: with any of
    // those, a strut node without a record carries them, and with none the folder adds no node to
    // the layer.
    if (!forceCapture() && capturedFileCount() == 0 && inheritedDirectoryCount() == 0 && inheritedFileCount() == 0) {
      newDirectoryPkg_.reset();
      if (newSubnodes_.empty()) {
        Logr::debugMessage("Layer node \"" + directory()->name() +
                           "\" has no children; probably due to unrecovered exceptions");
        return;
      }
      newLayerNode_ = LayerStrutNode::makeWithName(directory()->name());
    }
  } else {
    if (directoryIconPackage_ && directoryIconPackage_->hasImageData()) {
      if (uint64_t written = directoryIconPackage_->storeInRepository(*repository())) {
        stats->setPhysicalData(stats->physicalData() + int64_t(written));
        stats->setIconCount(stats->iconCount() + 1);
      }
    } else if (directoryIconPackage_ && directoryIconPackage_->hasPackageNumber()) {
      if (auto references = repository()->packageStore()->packageSink()->packageReferences())
        references->addPackage(directoryIconPackage_->number());
    }
    newDirectoryPkg_->setMetadata(processDirectoryMetadata_);
    newDirectoryPkg_->setIconPackageNumber(directoryIconPackage_ ? directoryIconPackage_->number() : 0);
    stats->setDirectoryCount(stats->directoryCount() + 1);
    if (auto status = context_->captureStatus()) status->setItemCount(itemsTaken(*stats));
    if (!parent || !(parent->contentsInvisible_ || parent->contentsOpaque_)) stats->setItemCount(stats->itemCount() + 1);
  }

  uint32_t written = 0;
  if (newDirectoryPkg_) {
    auto package = repository();
    if (newDirectoryPkg_->metadata())
      writeOverflowExtendedAttributesForPackage(*newDirectoryPkg_->metadata(), newDirectoryPkg_.get(), *package);
    newDirectoryPkg_->setAggregateSize(uint64_t(std::max<int64_t>(aggregateSize_, 0)));
    if (directory()->isMountPoint() && processVolumeInfo_ && !processVolumeInfo_->usesOwnership())
      newDirectoryPkg_->setFlags(kFlagNoOwnership);
    if (isStopped() || directoryIncomplete_) newDirectoryPkg_->setFlags(kFlagIncomplete);
    // Written after the blocks still being encoded, without waiting for them.
    uint64_t bytes = package->packageStore()->packageSink()->writePackageInTurn(
        *newDirectoryPkg_, CaptureFileReader::archiveWriteFailure(directory()));
    stats->setPhysicalData(stats->physicalData() + int64_t(bytes));
    stats->setDirectoryPackageCount(stats->directoryPackageCount() + 1);
    written = newDirectoryPkg_->number();
    newLayerNode_ = LayerDirectoryNode::makeWithPackageNumber(written, directory()->name());
    newDirectoryPkg_.reset();
  }
  // newLayerNode_ is set on the ways that lead here, as a strut node or as the new record's node;
  // the branches that create no node have returned.
  for (const auto& node : newSubnodes_) newLayerNode_->addNode(node);
  if (parent) {
    // A strut node has no record number, so only the node goes up; the parent then finds
    // newSubnodes_ filled and cannot be carried over.
    if (written != 0) parent->captureSubDirectory(written);
    parent->captureLayerSubnode(newLayerNode_);
  }
}

// Marks the folder incomplete before anything else, which makes forceTransparent() true and later
// puts the incomplete flag on a record written for it. Input and output failures are also counted
// and noted as left out, unless they are soft already or carry .DataBad or .IndexBad.
KLException CaptureProcessor::translateProcessException(const KLException& exception) {
  directoryIncomplete_ = true;
  KLException translated = exception;
  if (exception.name() == KLException::IO && posixErrOf(exception) == EACCES)
    translated.setDetail("prefsauthorization", ".Help");
  // A folder that could not be read counts once, where the failure arose (a failure
  // already made soft comes up from a subfolder that counted it).
  if (exception.name() == KLException::IO && !exception.isSoft() && !exception.hasFlag(".DataBad") &&
      !exception.hasFlag(".IndexBad")) {
    auto stats = context_->sessionStats();
    stats->setDirectoryFailures(stats->directoryFailures() + 1);
    auto path = exception.details().find("Path");
    context_->leftOutItems().note(path != exception.details().end() && path->second.string()
                                      ? *path->second.string()
                                      : processDirectory_->cPath(),
                                  exception);
  }
  return FileSystemHistoryProcessor::translateProcessException(translated);
}

// ---- Files ----

void CaptureProcessor::processFiles() {
  // An engaged optional means that writes are queued. The queue is moved out and reset before it
  // is run, so an action that queues another runs it at once instead of growing the vector being
  // iterated. If the pass throws, the queued writes are dropped with it.
  pendingFilePackageWrites_.emplace();
  pendingFirstLinks_.clear();
  try {
    FileSystemHistoryProcessor::processFiles();
  } catch (...) {
    pendingFilePackageWrites_.reset();
    pendingFirstLinks_.clear();
    throw;
  }
  std::vector<PendingAction> actions = std::move(*pendingFilePackageWrites_);
  pendingFilePackageWrites_.reset();
  pendingFirstLinks_.clear();
  // Run in the order queued: a later hard link relies on the first link's action having registered
  // its record.
  for (const auto& action : actions) action();
}

void CaptureProcessor::addPendingFilePackageWrite(PendingAction action) {
  if (pendingFilePackageWrites_) {
    pendingFilePackageWrites_->push_back(std::move(action));
  } else {
    action();
  }
}

// With ignoreExcludedItems_ set, an exclude mark counts only if it is meant for all archives,
// either on the item or on the folder being walked. Without it any exclude mark counts.
bool CaptureProcessor::excludedByPreference(const std::optional<FileCapturePreferences>& prefs) const {
  if (!prefs || prefs->option != FileCapturePreferences::kExclude) return false;
  const bool markedForAll =
      prefs->allArchives || (processDirectoryCapturePrefs_ && processDirectoryCapturePrefs_->allArchives);
  return !ignoreExcludedItems_ || markedForAll;
}

bool CaptureProcessor::scrapesItem(const std::optional<FileCapturePreferences>& prefs,
                                   const std::optional<PlistDate>& captured) const {
  return (prefs && prefs->scrapeItemCaptured(captured)) ||
         (processDirectoryCapturePrefs_ && processDirectoryCapturePrefs_->scrapeContentCaptured(captured));
}

// Leaves a placeholder record in the folder's file set, so that the layer tells an excluded file
// from a missing one. If history already has such a placeholder it is inherited by number, with no
// new record and no log line.
void CaptureProcessor::excludeFile(const WBFileInfo::Ref& item) {
  if (auto previous = fileEntryNamed(historyNode_, item->name()); previous && previous->excluded()) {
    newDirectoryPkg_->inheritedFileSet()->addPackage(previous->packageNumber());
    return;
  }
  excludedLogLineForItem(item);
  std::weak_ptr<CatalogProcessor> weakSelf = shared_from_this();
  const std::string name = item->name();
  // Queued with the other file writes to keep their order. Only the name is copied, and the
  // processor is held weakly, so the action does nothing once the processor or its package is
  // gone.
  addPendingFilePackageWrite([weakSelf, name]() {
    auto self = std::static_pointer_cast<CaptureProcessor>(weakSelf.lock());
    if (!self || !self->newDirectoryPkg_) return;
    auto package = self->repository();
    NewFilePackage placeholder(package->packageStore()->packageSink()->envelopeSink());
    placeholder.setName(name);
    placeholder.setExcluded(true);
    uint64_t bytes = package->packageStore()->writePackage(placeholder);
    auto stats = self->context_->sessionStats();
    stats->setPhysicalData(stats->physicalData() + int64_t(bytes));
    self->newDirectoryPkg_->fileSet()->addPackage(placeholder.number());
  });
}

void CaptureProcessor::filteredFile(const WBFileInfo::Ref& item) {
  logDecision(format("folder %s excluded file %s", displayName().c_str(), item->displayName().c_str()));
  excludeFile(item);
}

// Judges a file in stages that may each settle it: failed look, exclusion by preference, no usable
// history, different size, unchanged or ignored, changed metadata. The backup exclusion mark is
// looked at just before a capture, so an unchanged file is inherited without that look. The
// judgement collects what captureJudgedFile() needs and is moved there.
void CaptureProcessor::processFile(const WBFileInfo::Ref& item) {
  // Counted as the estimate counts it, whatever becomes of the item; its bytes follow
  // as they are read or inherited.
  if (auto status = context_->captureStatus()) status->incrementEstimateItems(1);
  const std::string name = item->name();
  FileCaptureJudgement judgement;
  try {
    bool datesOutOfRange = false;
    // The path is only asked for the flags, which the listing told on most file systems.
    const WBFileAttributes* listed = item->attrs();
    const std::string accessPath = listed && listed->inodeFlags ? std::string() : itemAccessPath(*item);
    judgement.metadata = metadataWithFSObject(*item, accessPath, &datesOutOfRange, directoryDescriptor());
    if (datesOutOfRange) context_->noteDateOutOfRange(item->path());
  } catch (const KLException& e) {
    // The file went away or cannot be looked at: it is left out of the layer.
    if (e.name() != KLException::IO) throw;
    // Gone between the listing and this look: ordinary on a live file system, so neither logged
    // nor counted as a failure.
    if (posixErrOf(e) == ENOENT) return;
    Logr::logMessageWithExceptionDetails(e.preferredLogClass(), generalProblemLogLineForItem(item),
                                         "Could not capture file", &e);
    auto stats = context_->sessionStats();
    stats->setFileFailures(stats->fileFailures() + 1);
    context_->leftOutItems().note(item->cPath(), e);
    return;
  }
  Metadata& metadata = *judgement.metadata;
  const uint64_t size = logicalSizeOf(item);
  aggregateSize_ += int64_t(size);

  std::shared_ptr<LayerFileInfo> history = fileEntryNamed(historyNode_, name);
  bool listed = false;
  const ItemAttributeNames attributeNames = attributeNamesOf(*item, metadata, history, listed);
  // Only a listing made now lets the capture leave the attributes unread.
  judgement.withoutAttributes = listed && attributeNames.knownEmpty();
  auto prefs = capturePreferencesOf(*item, attributeNames);
  if (excludedByPreference(prefs)) {
    logDecision("excluded file " + item->displayName());
    excludeFile(item);
    return;
  }

  if (metadata.isHardLink()) {
    // The listing's attributes name the inode: no second look at the item by its path.
    {
      // Three cases: the inode's record is known and named now; its first link is still queued, so
      // naming it is queued too; or this is the first link, which is remembered so that its record
      // can be registered.
      HardLinkKey key{item->deviceID(), item->localIdentifier()};
      if (uint32_t known = context_->packageNumberForINode(key.device, key.inode)) {
        metadata.setHardLinkPackage(known);
      } else if (pendingFirstLinks_.count({key.device, key.inode})) {
        // An earlier link of this folder is being captured: its record is written (and
        // registered) by a pending action queued before this file's own, so this link
        // names it once it is known instead of standing as a separate file.
        std::weak_ptr<CaptureContext> weakContext = context_;
        std::shared_ptr<Metadata> linked = judgement.metadata;
        addPendingFilePackageWrite([weakContext, linked, key]() {
          auto context = weakContext.lock();
          if (!context) return;
          if (uint32_t first = context->packageNumberForINode(key.device, key.inode)) linked->setHardLinkPackage(first);
        });
      } else {
        judgement.firstLink = key;
        pendingFirstLinks_.insert({key.device, key.inode});
      }
    }
  }

  if (!history || history->hasPackageFlags(kFlagExcluded | kFlagDamaged)) {
    if (excludeIfMarked(item, attributeNames)) return;
    judgement.prefs = std::move(prefs);
    captureJudgedFile(item, std::move(judgement));
    return;
  }

  const auto captured = history->captureDate();
  const bool ignoring = prefs && prefs->ignoreChangesSince(captured);
  if (history->totalLength() != int64_t(size) && !ignoring) {
    // Whatever made it change, a file marked since to stay out of backups stays out.
    if (excludeIfMarked(item, attributeNames)) return;
    logDecision(format("recapture file %s because total file size is different; was %lld, now %lld",
                       item->displayName().c_str(), (long long)history->totalLength(), (long long)size));
    judgement.prefs = std::move(prefs);
    judgement.history = history;
    captureJudgedFile(item, std::move(judgement));
    return;
  }
  const bool unchanged = metadata.probablyUnchangedFrom(history->metadata().get());
  if (unchanged || ignoring) {
    // The last argument is true only when the file did change and the preference alone keeps the
    // old record; a file that is unchanged anyway is not reported as ignored.
    inheritFile(item, history, prefs, judgement.firstLink, !unchanged);
    return;
  }
  if (excludeIfMarked(item, attributeNames)) return;
  // Here the size is the same and changes are not ignored, so it is the metadata that differs.
  // Matching modification dates mean that the contents need no reading: a changed permission alone
  // leads to readData false and the log's "metadata of".
  const bool datesMatch = history->metadata() && metadata.modDatesMatch(*history->metadata());
  if (logsCaptureDecisions()) {
    logDecision(format("recapture %s '%s' because %s", datesMatch ? "metadata of" : "file",
                       item->displayName().c_str(),
                       metadata.describeChangeFrom(history->metadata().get()).value_or("").c_str()));
  }
  judgement.prefs = std::move(prefs);
  judgement.history = history;
  judgement.readData = !datesMatch;
  captureJudgedFile(item, std::move(judgement));
}

// Setting or removing an extended attribute changes the item's change time, which the
// earlier record keeps with its attributes. So a file that looks unchanged from a record
// that holds an (empty) attribute array has no attributes now, and its names need no
// listing: the preference and exclusion look-ups answer as they would after one.
ItemAttributeNames CaptureProcessor::attributeNamesOf(const WBFileInfo& item, const Metadata& metadata,
                                                      const std::shared_ptr<LayerFileInfo>& history,
                                                      bool& listed) const {
  const Metadata* earlier = history && !history->hasPackageFlags(kFlagExcluded | kFlagDamaged)
                                ? history->metadata().get()
                                : nullptr;
  if (earlier && typeid(*earlier) == typeid(Metadata) && earlier->hasExtendedAttributeArray() &&
      earlier->extendedAttributes().empty() && metadata.probablyUnchangedFrom(earlier)) {
    // Tells processFile() that the empty list is a conclusion and not a reading, so
    // withoutAttributes stays false.
    listed = false;
    return ItemAttributeNames(std::vector<std::string>());
  }
  listed = true;
  return ItemAttributeNames::of(*this, item);
}

std::optional<FileCapturePreferences> CaptureProcessor::capturePreferencesOf(const WBFileInfo& item,
                                                                           const ItemAttributeNames& names) const {
  if (!names.mayHave(FileCapturePreferences::kAttributeName)) return std::nullopt;
  return FileCapturePreferences::capturePreferencesForPath(*WBPath::pathWithPath(itemAccessPath(item)));
}

bool CaptureProcessor::excludedFromBackup(const WBFileInfo& item, const ItemAttributeNames& names) const {
  if (ignoreSystemBackupExclusions_ || !names.mayHave(ItemAttributeNames::kExcludedFromBackup)) return false;
  return item.isExcludedFromBackup();
}

bool CaptureProcessor::excludeIfMarked(const WBFileInfo::Ref& item, const ItemAttributeNames& names) {
  if (!excludedFromBackup(*item, names)) return false;
  logDecision("excluded file " + item->displayName());
  excludeFile(item);
  return true;
}

// Keeps the earlier record by adding its number to the inherited set; no data is read.
// inheritedFileCount() grows by it, which finishNewDirectoryPackage() compares with history.
void CaptureProcessor::inheritFile(const WBFileInfo::Ref& item, const std::shared_ptr<LayerFileInfo>& history,
                                   const std::optional<FileCapturePreferences>& prefs,
                                   const std::optional<HardLinkKey>& firstLink, bool onlyIgnoring) {
  const uint32_t number = history->packageNumber();
  newDirectoryPkg_->inheritedFileSet()->addPackage(number);
  // Registered at once, so a later link to the same inode finds this record by number instead of
  // waiting on the queue.
  if (firstLink) context_->registerFilePackage(number, firstLink->device, firstLink->inode);
  const auto captured = history->captureDate();
  if (scrapesItem(prefs, captured)) context_->scrape(item);
  // A link's text is no data the estimate counts.
  if (auto status = context_->captureStatus(); status && !item->asSymbolicLink()) {
    status->incrementEstimateProgress(int64_t(logicalSizeOf(item)));
  }
  if (onlyIgnoring) {
    auto stats = context_->sessionStats();
    stats->setItemsIgnored(stats->itemsIgnored() + 1);
    if (captured) Logr::log(kLogDetails, ignoredLogLineForItem(item), "captured", PlistValue(*captured));
    if (auto command = context_->captureCommand()) command->addIgnoredDirectory(directory());
    logDecision("ignoring changes in file " + item->displayName());
  }
}

// ---- Subfolders ----

CatalogProcessor::Ref CaptureProcessor::catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& folder) {
  // Tests in order of precedence: exclusion by preference, contents left out, carry-over, backup
  // mark, and last the normal walk. A null result means that the folder was recorded here and
  // needs no processor of its own. Because the carry-over comes before the backup mark, a folder
  // whose record is inherited is not asked for that mark.
  const ItemAttributeNames attributeNames = ItemAttributeNames::of(*this, *folder);
  auto prefs = capturePreferencesOf(*folder, attributeNames);
  if (excludedByPreference(prefs)) {
    logDecision("excluded folder " + folder->displayName());
    excludeSubdirectory(folder);
    return nullptr;
  }
  auto self = std::static_pointer_cast<CaptureProcessor>(shared_from_this());
  if (prefs && prefs->option == FileCapturePreferences::kExcludeContents) {
    auto child = CatalogProcessor::make<CaptureProcessor>(folder, self);
    // The folder itself is still captured; the filter that takes nothing leaves its contents out.
    child->setFilter(NothingFilter::filter());
    return child;
  }
  if (historyNode_ && (contentAssumedStable() || prefs) && carryOverSubdirectory(folder, prefs)) return nullptr;
  if (excludedFromBackup(*folder, attributeNames)) {
    logDecision(format("folder %s excluded folder %s", displayName().c_str(), folder->displayName().c_str()));
    excludeSubdirectory(folder);
    return nullptr;
  }
  auto child = CatalogProcessor::make<CaptureProcessor>(folder, self);
  if (prefs) child->setProcessDirectoryCapturePrefs(prefs);
  if (scrapesItem(prefs, std::nullopt)) context_->scrape(folder);
  return child;
}

// Inherits a whole subfolder unwalked. False leaves the counts and sets as they were, and the
// caller goes on with its other tests; the checks that can fail therefore come before the first
// count or log line.
bool CaptureProcessor::carryOverSubdirectory(const std::shared_ptr<WBDirectory>& folder,
                                             const std::optional<FileCapturePreferences>& prefs) {
  LayerContainerNodeRef node = subnodeNamed(historyNode_, folder->name());
  if (!node) return false;
  LayerDetailsRef details = node->resolvedDetails();
  if (!details || details->sourcePackageNumber() == 0) return false;
  const uint32_t number = details->sourcePackageNumber();
  const auto captured = details->captureDate();
  if (!contentAssumedStable()) {
    if (!prefs || !prefs->ignoreChangesSince(captured) || ignoreIgnorePreferences()) return false;
    auto stats = context_->sessionStats();
    stats->setItemsIgnored(stats->itemsIgnored() + 1);
    LogLine group = Logr::logPlaceholder(kLogPlain, nullptr, "Ignored changes", "ignorechanges");
    LogLine line = Logr::log(kLogDetails, group, "Folder " + folder->displayName());
    Logr::log(kLogDetails, line, "path", PlistValue(folder->path()));
    if (captured) Logr::log(kLogDetails, line, "captured", PlistValue(*captured));
    if (auto command = context_->captureCommand()) command->addIgnoredDirectory(folder);
  }
  // An unknown size stays 0: this folder's total then comes out too small, which the log line
  // mentions.
  int64_t size = 0;
  if (details->knowsAggregateSize()) {
    size = details->aggregateSize();
  } else {
    LogLine line = Logr::log(kLogCurious, nullptr,
                             "Captured folder doesn't know its aggregate size; folder sizes may not be accurate");
    Logr::log(kLogMinutia, line, "folder", PlistValue(folder->displayPath()));
    Logr::log(kLogDebug, line, "package", PlistValue(int64_t(number)));
  }
  if (logsCaptureDecisions()) {
    Logr::log(kLogDebug, format("%s(%s) content assumed stable: inherit package %u (%s)", "CaptureProcessor",
                                folder->displayPath().c_str(), number,
                                stringWithReadableSize(uint64_t(std::max<int64_t>(size, 0))).c_str()));
  }
  inheritSubDirectory(number);
  // The subtree's size is added here because no child processor will run to do it in
  // finishProcess().
  aggregateSize_ += size;
  if (scrapesItem(prefs, captured)) context_->scrape(folder);
  return true;
}

void CaptureProcessor::filteredSubdirectory(const std::shared_ptr<WBDirectory>& folder) {
  logDecision(format("folder %s excluded folder %s", displayName().c_str(), folder->displayName().c_str()));
  excludeSubdirectory(folder);
}

void CaptureProcessor::excludeSubdirectory(const std::shared_ptr<WBDirectory>& folder) {
  // A placeholder from history is inherited by number. If its details cannot be resolved, a new
  // one is written as for a folder excluded for the first time.
  if (LayerContainerNodeRef previous = subnodeNamed(historyNode_, folder->name()); previous && previous->excluded()) {
    if (LayerDetailsRef details = previous->resolvedDetails()) {
      newDirectoryPkg_->inheritedDirectorySet()->addPackage(details->sourcePackageNumber());
      return;
    }
  }
  excludedLogLineForItem(folder);
  auto package = repository();
  NewDirectoryPackage placeholder(package->packageStore()->packageSink()->envelopeSink());
  const SessionIdentifier session = context_->sessionID();
  placeholder.setSessionID(session);
  placeholder.setDirectory(directoryIdentifierFor(*context_, *folder, *processVolumeInfo_, session));
  placeholder.setExcluded(true);
  // Written at once, unlike a file's placeholder, because the number is needed for the node below.
  uint64_t bytes = package->packageStore()->writePackage(placeholder);
  auto stats = context_->sessionStats();
  stats->setPhysicalData(stats->physicalData() + int64_t(bytes));
  newSubnodes_.push_back(LayerDirectoryNode::makeWithPackageNumber(placeholder.number(), folder->name()));
  // Counted like a captured subfolder, so this folder gets a new record and is not carried over.
  ++capturedDirectoryCount_;
}

// ---- What children hand up ----

void CaptureProcessor::captureLayerSubnode(const LayerNodeRef& node) {
  if (newSubnodes_.empty()) newSubnodes_.reserve(8);
  newSubnodes_.push_back(node);
}

// The number is not needed: the count alone rules out a carry-over, and the node arrives through
// captureLayerSubnode().
void CaptureProcessor::captureSubDirectory(uint32_t) { ++capturedDirectoryCount_; }

void CaptureProcessor::inheritSubDirectory(uint32_t packageNumber) {
  if (newDirectoryPkg_) newDirectoryPkg_->inheritedDirectorySet()->addPackage(packageNumber);
}

// Counts come from the package's own sets, so a file is counted when its number is added, not when
// it is judged. A queued write shows up only after processFiles() has run its actions.
uint64_t CaptureProcessor::capturedFileCount() const {
  return newDirectoryPkg_ ? newDirectoryPkg_->fileSet()->packageCount() : 0;
}

uint64_t CaptureProcessor::inheritedFileCount() const {
  return newDirectoryPkg_ ? newDirectoryPkg_->inheritedFileSet()->packageCount() : 0;
}

uint64_t CaptureProcessor::inheritedDirectoryCount() const {
  return newDirectoryPkg_ ? newDirectoryPkg_->inheritedDirectorySet()->packageCount() : 0;
}

// ---- Log groups ----

LogLine CaptureProcessor::excludedLogLineForItem(const WBFileInfo::Ref& item) {
  RootPathLogDefinition definition("CapProc.excluded");
  definition.setMessage("Excluded items");
  return logLineInRoot(definition, item);
}

LogLine CaptureProcessor::ignoredLogLineForItem(const WBFileInfo::Ref& item) {
  RootPathLogDefinition definition("CapProc.ignored");
  definition.setMessage("Ignored changes");
  return logLineInRoot(definition, item);
}

}  // namespace kavrell
