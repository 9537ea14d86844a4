// CaptureProcessor: captures one folder of a volume into the layer being written. It
// writes one directory record for the folder (or carries the previous layer's record
// over unchanged), decides for every file and subfolder whether it is excluded,
// unchanged since the previous layer (and so inherited by its record number) or to be
// captured again, and hands the folder's node in the new layer to its parent.
//
// Two files make the class: CaptureProcessor.cpp holds the folder and the decisions,
// CaptureProcessorFileData.cpp what happens to a file that must be captured (its record,
// its data blocks found again through the data hash or stored, its failures).
//
// Records: file records and the placeholders of excluded files are written by pending
// actions after the folder's file loop (so they follow all data of the folder's files);
// a folder's record is written in finishProcess, after every subfolder's, so children's
// record numbers are known before the parent's record is written. When the file loop
// ends by a failure the pending actions are dropped: no record of that folder's files
// joins its record.
//
// Hard links are recognised by device and inode (folders never count as linked); the
// registry of file records written for linked files lives in the capture context. A
// later link in the same folder as a first link still being captured names the first
// link's record as soon as that record is written (just before its own).
//
// Ownership and threads: processors are shared (make them with make<T>(...)); children
// hold their parent weakly, pending actions hold their processor weakly. Everything runs
// on the capture command's thread, except that the context's read-ahead may read the
// earlier layers' nodes of folders ahead, and frees those the walk is done with, on its
// own; the item-information service answers on its own and its replies are only read
// after the wait has seen the last one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/metadata/IconPackage.h"
#include "processing/FileCapturePreferences.h"
#include "processing/FileSystemHistoryProcessor.h"
#include "catalog/layer/LayerContainerNode.h"
#include "repository/package/DataHash.h"

namespace kavrell {

class ItemAttributeNames;

class CaptureContext;
class CaptureRepetitionRecognizer;
class CircularBufferBlaster;
class LayerFileInfo;
class Metadata;
class NewDirectoryPackage;
class NewFilePackage;
class RepositoryPackage;
class WBSymbolicLink;
class WBVolumeInfo;

// A file's identity among the hard links of one volume.
struct HardLinkKey {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// What the judgement of processFile hands on for a file that must be captured.
struct FileCaptureJudgement {
  std::shared_ptr<Metadata> metadata;             // the file's new metadata record
  std::optional<FileCapturePreferences> prefs;    // the file's own capture preferences
  std::shared_ptr<LayerFileInfo> history;         // its entry in the previous layer, or null
  std::optional<HardLinkKey> firstLink;           // set for the first link of an inode met
  bool readData = true;                           // NO: only the metadata changed
  bool withoutAttributes = false;                 // its attribute names were listed: none
};

class CaptureProcessor : public FileSystemHistoryProcessor {
 public:
  using Ref = std::shared_ptr<CaptureProcessor>;
  // A pending action: runs after the folder's file loop (holds the processor weakly).
  using PendingAction = std::function<void()>;

  // Block length of data records; largest zero run one record stands for.
  static constexpr size_t kBlockLength = 0x8000;
  static constexpr uint64_t kZeroRunLength = 0x1000000;
  // Generic icon numbers shown for folders and files whose icon is not asked for.
  static constexpr uint32_t kStatusFolderIcon = uint32_t(-255);
  static constexpr uint32_t kStatusFileIcon = uint32_t(-254);
  // How long the item-information service may take for a folder and for a file.
  static constexpr int kFolderMetadataTimeoutSeconds = 20;
  static constexpr int kFileMetadataTimeoutSeconds = 10;
  // The per-folder exclusion file.
  static constexpr const char* kExclusionFileName = ".kavrell_exclude_patterns.txt";

  // The root processor of a volume: no parent; the retry limit from the preferences.
  CaptureProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<CaptureContext> context);
  // A subfolder's processor: context, retry limit and the backup-exclusion switch from
  // the parent.
  CaptureProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent);
  ~CaptureProcessor() override;

  // ---- Accessors ----
  const std::shared_ptr<CaptureContext>& context() const { return context_; }
  // At the root of a snapshot capture the original volume's name; else the folder's.
  std::string displayName() const override;
  // The same folder's node in the previous layer; set on the root by the capture command,
  // looked up by every other processor in beginProcess.
  const LayerContainerNodeRef& historyNode() const { return historyNode_; }
  void setHistoryNode(LayerContainerNodeRef node) { historyNode_ = std::move(node); }
  // The folder's node in the new layer (a folder or a strut); null until finishProcess
  // made it, and when the folder was carried over or left nothing.
  const LayerContainerNodeRef& newLayerNode() const { return newLayerNode_; }
  const std::shared_ptr<NewDirectoryPackage>& newDirectoryPackage() const { return newDirectoryPkg_; }
  const std::shared_ptr<WBVolumeInfo>& processVolumeInfo() const { return processVolumeInfo_; }
  const std::shared_ptr<Metadata>& processDirectoryMetadata() const { return processDirectoryMetadata_; }
  const std::optional<FileCapturePreferences>& processDirectoryCapturePrefs() const {
    return processDirectoryCapturePrefs_;
  }
  void setProcessDirectoryCapturePrefs(std::optional<FileCapturePreferences> prefs) {
    processDirectoryCapturePrefs_ = std::move(prefs);
  }
  bool contentsOpaque() const { return contentsOpaque_; }
  bool contentsInvisible() const { return contentsInvisible_; }
  bool directoryIncomplete() const { return directoryIncomplete_; }
  int64_t aggregateSize() const { return aggregateSize_; }
  void addAggregateSize(int64_t size) { aggregateSize_ += size; }
  bool ignoreSystemBackupExclusions() const { return ignoreSystemBackupExclusions_; }
  void setIgnoreSystemBackupExclusions(bool ignore) { ignoreSystemBackupExclusions_ = ignore; }
  uint64_t recaptureRetryLimit() const { return recaptureRetryLimit_; }
  void setRecaptureRetryLimit(uint64_t limit) { recaptureRetryLimit_ = limit; }

  // Folders inside packages or invisible folders report no item names (unless the
  // context asks to monitor them).
  bool suppressItemStatus() const;
  // Overridden by the capture-set processor.
  virtual bool ignoreIgnorePreferences() const { return false; }
  // isStopped or directoryIncomplete: the folder's record carries no metadata.
  virtual bool forceTransparent() const;
  virtual bool forceCapture() const { return false; }

  // ---- The walk (CaptureProcessor.cpp) ----
  void preProcess() override;
  void beginProcess() override;
  void endProcess() override;
  void finishProcess() override;
  // Carries the folder over, or writes its record and makes its new node.
  void finishNewDirectoryPackage();
  // Marks the folder incomplete, adds the help key to permission failures, then the
  // base rule.
  KLException translateProcessException(const KLException& exception) override;
  // The base file loop between an empty list of pending actions and their running.
  void processFiles() override;
  // Logs the decision, then excludeFile.
  void filteredFile(const WBFileInfo::Ref& item) override;
  // An excluded placeholder (or the previous layer's placeholder inherited).
  void excludeFile(const WBFileInfo::Ref& item);
  // The judgement of one file: excluded, inherited, or handed to captureJudgedFile.
  void processFile(const WBFileInfo::Ref& item) override;
  CatalogProcessor::Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  // Logs the decision, then excludeSubdirectory.
  void filteredSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  // Writes an excluded folder's placeholder record at once (or inherits the previous one).
  void excludeSubdirectory(const std::shared_ptr<WBDirectory>& directory);
  // What a child processor hands up.
  void captureLayerSubnode(const LayerNodeRef& node);
  void captureSubDirectory(uint32_t packageNumber);
  void inheritSubDirectory(uint32_t packageNumber);
  uint64_t capturedFileCount() const;
  uint64_t inheritedFileCount() const;
  uint64_t capturedDirectoryCount() const { return capturedDirectoryCount_; }
  uint64_t inheritedDirectoryCount() const;
  std::string generalProblemMessage() const override { return "Capture issues"; }
  // The item's line under "Excluded items" / "Ignored changes", below its folder's path.
  LogLine excludedLogLineForItem(const WBFileInfo::Ref& item);
  LogLine ignoredLogLineForItem(const WBFileInfo::Ref& item);
  // Queues an action to run after the folder's file loop.
  void addPendingFilePackageWrite(PendingAction action);

  // ---- A file that must be captured (CaptureProcessorFileData.cpp) ----
  // The capture part of processFile: the record, display information and status, the
  // data fork, metadata and icon, and the pending write of the record; the failures of
  // one file (logged and counted; the folder goes on, unless the failure ends the walk).
  void captureJudgedFile(const WBFileInfo::Ref& item, FileCaptureJudgement judgement);
  // After a file-system failure of a file that was captured before: its earlier record
  // stays in the folder (a file left out would read as deleted).
  void keepEarlierCapture(const FileCaptureJudgement& judgement, const LogLine& problemLine);
  // Reads the data fork and appends its blocks to the record.
  void captureFile(const WBFileInfo::Ref& item, NewFilePackage& package,
                   std::shared_ptr<CaptureRepetitionRecognizer> recognizer);
  // Stores a symbolic link's target as the record's data fork.
  void captureLink(const std::shared_ptr<WBSymbolicLink>& link, NewFilePackage& package);
  // Stores or finds one block (a zero run when data is the shared zero buffer) and
  // appends it to the fork; whether a new data record was written.
  bool captureVarnixToFile(NewFilePackage& package, size_t fork, const uint8_t* data, size_t length,
                           uint64_t checksum, CaptureRepetitionRecognizer* recognizer);
  // Looks one block up without storing it: its record number, or 0.
  uint32_t findVarnix(const uint8_t* data, size_t length, uint64_t checksum, CaptureRepetitionRecognizer* recognizer);
  // The running thread's read-ahead ring (made on first use); killBufferBlaster ends it.
  static std::shared_ptr<CircularBufferBlaster> sharedBufferBlaster();
  static void killBufferBlaster();
  static constexpr size_t dataBufferMargin() { return 0x10000; }

 protected:
  // A capture reaches every item through its folder's descriptor.
  bool walksByDescriptor() const override { return true; }
  // Takes the listing the size estimate read ahead, when it is still current.
  void readListingThroughDescriptor() override;
  // Fetches the data hash's transaction entry point once.
  void initOptimization();
  // The archive the capture writes.
  std::shared_ptr<RepositoryPackage> repository() const;
  // The parent when it is a capture processor.
  Ref captureParent() const;
  // Whether the "Capture Decision" lines are written.
  bool logsCaptureDecisions() const;

  bool contentsOpaque_ = false;
  bool contentsInvisible_ = false;
  std::shared_ptr<NewDirectoryPackage> newDirectoryPkg_;
  LayerContainerNodeRef newLayerNode_;
  std::shared_ptr<CaptureContext> context_;
  LayerContainerNodeRef historyNode_;
  std::shared_ptr<WBVolumeInfo> processVolumeInfo_;
  std::shared_ptr<Metadata> processDirectoryMetadata_;
  std::optional<FileCapturePreferences> processDirectoryCapturePrefs_;
  IconPackage::Ref directoryIconPackage_;
  std::optional<std::vector<PendingAction>> pendingFilePackageWrites_;
  std::optional<std::string> fastIconQueryPath_;
  bool directoryIncomplete_ = false;
  std::vector<LayerNodeRef> newSubnodes_;
  uint64_t capturedDirectoryCount_ = 0;
  int64_t aggregateSize_ = 0;
  DataHash::TransactionMethod methodStartTransaction_ = nullptr;
  bool ignoreSystemBackupExclusions_ = false;
  uint64_t recaptureRetryLimit_ = 2;

 private:
  bool hadParent_ = false;           // made for a subfolder (the root ends the read-ahead ring)
  bool ignoreExcludedItems_ = false;  // the archive setting "IgnoreExcludedItems"
  // First links of this folder's file loop whose records are still pending (device, inode).
  std::set<std::pair<uint64_t, uint64_t>> pendingFirstLinks_;

  // The parts of beginProcess: the folder's display information and icon.
  void captureDirectoryDisplayInfo(const std::shared_ptr<LayerDetails>& history);
  // Hands the subfolders' earlier nodes to the context's read-ahead, if any.
  void offerSubfoldersToReadAhead();
  // The judgement steps of processFile.
  bool excludedByPreference(const std::optional<FileCapturePreferences>& prefs) const;
  // The item's own capture preferences and backup exclusion, looked up only where its
  // attribute names show them.
  std::optional<FileCapturePreferences> capturePreferencesOf(const WBFileInfo& item,
                                                             const ItemAttributeNames& names) const;
  bool excludedFromBackup(const WBFileInfo& item, const ItemAttributeNames& names) const;
  // The item's attribute names, listed unless its earlier record shows there are none;
  // `listed` tells which.
  ItemAttributeNames attributeNamesOf(const WBFileInfo& item, const Metadata& metadata,
                                      const std::shared_ptr<LayerFileInfo>& history, bool& listed) const;
  // Leaves out a file marked excluded from backups (answers true), before any capture of
  // it, whether it is new, grown or changed in place.
  bool excludeIfMarked(const WBFileInfo::Ref& item, const ItemAttributeNames& names);
  // Whether an item captured at `captured` is to be deleted afterwards: by its own
  // preferences, or by those of this folder for its contents.
  bool scrapesItem(const std::optional<FileCapturePreferences>& prefs, const std::optional<PlistDate>& captured) const;
  void inheritFile(const WBFileInfo::Ref& item, const std::shared_ptr<LayerFileInfo>& history,
                   const std::optional<FileCapturePreferences>& prefs, const std::optional<HardLinkKey>& firstLink,
                   bool onlyIgnoring);
  // Carry-over of a subfolder without walking it (step 4 of catalogProcessorForSubdirectory).
  bool carryOverSubdirectory(const std::shared_ptr<WBDirectory>& directory,
                             const std::optional<FileCapturePreferences>& prefs);
  void logDecision(const std::string& text) const;
  void passSubfolders();
};

}  // namespace kavrell
