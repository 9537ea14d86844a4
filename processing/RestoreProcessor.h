// RestoreProcessor: brings one folder on disk into the state a captured folder of a
// layer records. One processor handles one folder together with the captured node
// (restoreNode) that says what the folder must hold: during the walk it removes what
// does not belong (unless it is transparent), keeps or replaces what exists, writes
// the captured files, creates the captured subfolders that are missing and restores
// every item's metadata after its content, a folder's after everything inside it.
//
// Two policies: a transparent processor (the node records only part of the folder, or
// a recall or restore set) only adds and replaces, it never deletes what the layer does
// not name; a processor whose folder is restricted deletes and creates nothing there
// and counts what it would have touched instead. An item that does not belong is deleted
// after its immutable or append-only flags are lifted where the process may (see
// LockFlagRelease); one that still cannot go stays and is noted as left out.
//
// The folder-level work lives in RestoreProcessor.cpp; writing one file (recallFile,
// writeFile, writeLink, hard links, holes, the comparison of existing content) lives in
// RestoreProcessorFiles.cpp.
//
// The content and metadata of a file are written by the context's write queue
// (RestoreWriteQueue) while the walk goes on to the next files and folders; the walk
// itself decides what becomes of each file, links hard-link groups again (those files
// are written by the walk's thread, so that the group's first file is complete before
// it is linked). A folder's own metadata is set only once its files are written and
// every folder below it is finished: the walk hands that last step to the write queue
// and goes on to the next folder (RestoreWriteQueue::finishLater), so the files of many
// small folders are written side by side; the top of the walk finishes last, after
// everything. A folder whose permissions the walk widened finishes before the walk
// leaves it. Without a context every file is written by the walk's thread.
//
// A full disk ends the whole restore: a write, a creation or a link that fails with
// ENOSPC or EDQUOT becomes a "DiskFull" failure naming the item (diskFullFailure), and
// the file that was being written is removed first, so no half-written file remains
// under its final name.
//
// The walk works by descriptor (DirectoryHandle): the top folder is opened as it
// stands, each folder below from its parent's descriptor without following a link, and
// everything inside a folder (reading it, writing, renaming, removing, metadata) goes
// through that folder's descriptor, so that a folder swapped for a link between two
// steps leads nowhere and the depth of a folder does not matter. Removals start from
// the descriptor of the folder that holds the item.
//
// A metadata step that fails (owner, group, mode, flags, attributes, access list)
// never removes the content written: the item stays, the failure is logged and the
// item counted as a failure. An item whose record cannot be read (a damaged archive)
// is named in the log, counted as not recalled, and the walk goes on.
//
// Ownership and threads: as CatalogProcessor; the context, its statistics, its
// hard-link registry and its status reporter are shared by every processor of one
// command and used on that command's thread only (a write job reaches them through its
// completion, which runs there).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DirectoryHandle.h"
#include "processing/MutationProcessor.h"
#include "processing/RestoreWriteQueue.h"

namespace kavrell {

class FilePackage;
class LayerContainerNode;
class LayerFileInfo;
class Metadata;
class PackageSource;
class RestoreContext;

class RestoreProcessor : public MutationProcessor {
 public:
  using FileNodeList = std::vector<std::shared_ptr<LayerFileInfo>>;
  using DirectoryNodeList = std::vector<std::shared_ptr<LayerContainerNode>>;

  // Lock flags of the file-system flag word: user immutable and append-only, system
  // immutable and append-only.
  static constexpr uint32_t kUserLockFlags = 0x6;
  static constexpr uint32_t kSystemLockFlags = 0x60000;
  static constexpr uint32_t kLockFlags = kUserLockFlags | kSystemLockFlags;

  // The root of a whole-volume restore: no parent; records are read from the context's
  // archive.
  RestoreProcessor(std::shared_ptr<WBDirectory> volumeDirectory, std::shared_ptr<LayerContainerNode> volumeNode,
                   std::shared_ptr<RestoreContext> context);
  // A root without a node (the recall and restore-set processors).
  RestoreProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<RestoreContext> context);
  // A child: context and record source are the parent's.
  RestoreProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<LayerContainerNode> node,
                   const std::shared_ptr<RestoreProcessor>& parent);
  ~RestoreProcessor() override;

  // The folder's files are handled before its subfolders are entered.
  bool depthFirst() const override { return false; }
  // The node's transparency (a processor without a node is transparent).
  virtual bool isTransparent();
  // Whether items of the folder that no captured item names are deleted: a folder
  // restored in place ends exactly as captured, a recall keeps them.
  bool deletesUnnamedItems();

  const std::shared_ptr<RestoreContext>& context() const { return context_; }
  const std::shared_ptr<PackageSource>& packageSource() const { return packageSource_; }
  const std::shared_ptr<LayerContainerNode>& restoreNode() const { return restoreNode_; }
  const FileNodeList& fileList() const { return fileList_; }
  const DirectoryNodeList& directoryList() const { return directoryList_; }
  bool contentsHidden() const { return contentsHidden_; }
  bool deletedItems() const { return deletedItems_; }

  // The folder's descriptor (opened by preProcess; null before and after the walk of
  // the folder). The top of a walk may be given one (a folder the caller opened).
  const DirectoryHandle::Ref& handle() const { return handle_; }
  void setHandle(DirectoryHandle::Ref handle) { handle_ = std::move(handle); }
  // The folder's path below the top of the walk ("" at the top).
  const std::string& relativePath() const { return relativePath_; }

  // ---- Walk hooks ----
  void process() override;
  void preProcess() override;
  void beginProcess() override;
  void processFile(const WBFileInfo::Ref& item) override;
  CatalogProcessor::Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  void endProcess() override;
  // Counts the failure in directoryFailures (a cancellation is none); a disk that is
  // full becomes "DiskFull", which ends the restore.
  KLException translateProcessException(const KLException& exception) override;
  std::string generalProblemMessage() const override { return "Recall issues"; }

  // Creates one captured subfolder that is missing on disk and restores it at once.
  void recallDirectory(const std::shared_ptr<LayerContainerNode>& node);

  // ---- Writing files (RestoreProcessorFiles.cpp) ----
  // Writes one captured file into this folder: updated in place or replaced, hard
  // links linked again, then its metadata. An "IO" failure is logged and counted and
  // the walk goes on; any other failure removes what this restore wrote of the file
  // and is raised again. With a batch (endProcess's) the writing may be gathered for
  // the write queue; the failure is then raised when the batch is finished.
  void recallFile(const std::shared_ptr<LayerFileInfo>& node,
                  const std::shared_ptr<RestoreWriteQueue::Batch>& batch = nullptr);
  // The calling thread's comparison buffer (32 KiB), made on first use.
  static std::vector<uint8_t>& sharedDataBuffer();

  // A file-system failure caused by a full disk or an exhausted quota (POSIXErr ENOSPC
  // or EDQUOT), restated as "DiskFull" "disk full" naming the item (its path and the
  // original failure as cause); nullopt for any other failure.
  static std::optional<KLException> diskFullFailure(const KLException& failure, const std::string& itemPath);
  // Whether a failure says the archive could not give an item back (a damaged or
  // unreadable record: "Data", or ".DataBad").
  static bool isArchiveDamage(const KLException& failure);
  // Whether a captured name can be used as one entry of this folder: not empty, not "."
  // or "..", without "/" or NUL. Names read from an archive are checked before anything
  // is made under them, so that no item is ever written outside its folder.
  static bool isSafeItemName(const std::string& name);
  // The item's file-system flag word (lock flags included), read from the item itself,
  // never following a final link; 0 when it cannot be read. The file information
  // objects do not carry these flags.
  static uint32_t itemFlags(const std::string& cPath);

 protected:
  // Name matching of captured nodes against items on disk: equal ignoring case, and
  // either exactly equal or the folder's volume is not case-sensitive. The first match
  // in list order; null when none.
  std::shared_ptr<LayerFileInfo> fileNodeMatching(const std::string& name);
  std::shared_ptr<LayerContainerNode> directoryNodeMatching(const std::string& name, size_t* index = nullptr);
  bool namesMatch(const std::string& captured, const std::string& onDisk);
  bool volumeIsCaseSensitive();
  // The status reporter and statistics of the context (either may be null in a walk
  // started without them).
  void announceItem(const std::string& displayName, uint32_t iconPackageNumber);
  // One more file or folder brought back (see ItemCount).
  void countItem(bool folder);
  // Notes an item the restore left out or could not finish (the context's list).
  void noteLeftOut(const std::string& itemPath, const std::string& reason);
  // The reason noted for an item whose content is there but whose metadata is not.
  static constexpr const char* kMetadataNotSet = "metadata could not be set";
  // The reasons noted for items a repair marked damaged: a file that lost data, a folder
  // that lost items.
  static constexpr const char* kFileDamagedByRepair = "marked damaged by a repair: brought back without the data it lost";
  static constexpr const char* kFolderDamagedByRepair =
      "marked damaged by a repair: items it held were lost and are not brought back";
  // An existing item in the way of a recalled one is counted and named (recall only).
  void noteReplaced(const std::string& itemPath);
  // The reason noted for an item that does not belong and could not be deleted.
  static std::string notDeletedReason(int err);

  std::shared_ptr<RestoreContext> context_;
  std::shared_ptr<PackageSource> packageSource_;
  std::shared_ptr<LayerContainerNode> restoreNode_;
  FileNodeList fileList_;
  DirectoryNodeList directoryList_;
  bool contentsHidden_ = false;
  bool deletedItems_ = false;

 private:
  // Removes a folder that carries a lock flag (its flag word `flags`), or clears the
  // user flags when it may.
  void unlockFolder(uint32_t flags);
  void deleteExistingFile(const WBFileInfo::Ref& item);
  CatalogProcessor::Ref deleteSubdirectory(const std::shared_ptr<WBDirectory>& directory);
  // Links the file `name` of this folder to the group's first file when one was
  // written (answers true); otherwise registers this one as the group's first.
  bool linkToHardLinkGroup(uint32_t key, const std::string& name, const std::string& path,
                           const WBFileInfo::Ref& info);
  // The top processor of the walk (this one at the top).
  std::shared_ptr<RestoreProcessor> topProcessor();
  // Logs an item the archive could not give back, counts it and notes it as left out.
  void itemNotRecalled(const std::string& itemPath, const KLException& failure, const LogLine& line);

  // ---- One file's writing (RestoreProcessorFiles.cpp) ----
  struct FileWrite;
  // The content and metadata steps, on the walk's thread (`onWorker` false) or on a
  // worker of the write queue.
  void writeContentAndMetadata(FileWrite& write, bool onWorker);
  // Hands the files gathered for the workers to the queue as one job.
  void submitPendingWrites(const std::shared_ptr<RestoreWriteQueue::Batch>& batch);
  void writeFileContent(FileWrite& write, bool onWorker);
  void writeLinkContent(FileWrite& write);
  // On the walk's thread: what a file written counts, or what its failure does.
  void fileWritten(const FileWrite& write);
  void fileFailed(const FileWrite& write, const KLException& caught);
  // ---- The folder's end (RestoreProcessor.cpp) ----
  // Whether the folder's metadata may wait until its files are written while the walk
  // goes on (see RestoreWriteQueue::finishLater).
  bool finishesLater();
  // The folder's own record to restore, or null when this restore writes none.
  std::shared_ptr<Metadata> folderMetadataToRestore();
  void applyFolderMetadata(const Metadata& metadata, const DirectoryHandle& handle);
  // The last step of a folder that finished later, on the walk's thread.
  void finishFolder(const std::shared_ptr<Metadata>& metadata, const DirectoryHandle::Ref& handle);
  void releaseHandle();

  // Whether the folder's volume keeps holes (asked once per folder).
  bool folderKeepsHoles();
  // The effective user, asked once per folder.
  uid_t effectiveUser();

  std::optional<bool> caseSensitive_;
  // The folder was made empty by recallDirectory for this processor.
  bool madeEmpty_ = false;
  // The folder waits in the write queue for its files; it keeps its descriptor till then.
  bool finishingLater_ = false;
  std::optional<bool> keepsHoles_;
  std::optional<uid_t> effectiveUser_;
  std::vector<std::shared_ptr<FileWrite>> pendingWrites_;
  uint64_t pendingBytes_ = 0;
  DirectoryHandle::Ref handle_;
  std::string relativePath_;
};

}  // namespace kavrell
