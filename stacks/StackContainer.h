// StackContainer: the storage of one stack, shared by every back end. It fixes the
// container layout, creates and destroys containers and reads and checks the
// container information; every storage operation (list, create, remove, move, open a
// stream) is an overridable operation a back end supplies.
//
// Layout, relative to the parent of the root (the root's name is the container name):
//   <root>/stack.plist                     XML property list {"version": "1", "stackID",
//                                          "repID"} written by createContainer
//   <root>/prefs.plist, security.plist     snapshots written by the stack commands
//   <root>/deletion.plist                  {"sessions": [numbers]} while slices are
//                                          being deleted
//   <root>/slice_%06u[_scribble]/          one folder per slice; "_scribble" while being
//                                          written
//   <slice>/slice.index                    the slice's object stream
//   <slice>/%03lu/%02lu.data               part n as file n % 100 of cluster n / 100
// Anything else in the root is ignored by slice operations.
//
// Ownership and threads: held by std::shared_ptr (make it with std::make_shared); it
// owns its root folder item. A command uses a container from one thread at a time;
// the item tree may be read from worker threads. Calling order: beginSession;
// readInfo and validateInfo; the slice work (or createContainer); endSession.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/PlistValue.h"
#include "stacks/StackContainerFile.h"
#include "stacks/StackContainerFolder.h"

namespace kavrell {

class PackageNumberSet;
class ProcessDelegate;
class Slice;
class SlicePart;
class SourceEnvelope;
class StackFileStream;
class StackState;

// What a container needs to know of its stack.
struct StackContainerIdentity {
  std::string containerName;  // the root folder's name
  std::string stackID;        // the stack's UUID
  std::string repositoryID;   // the archive's repositoryUUID
};

// A container's status as the stack utility shows it.
struct StackContainerStatus {
  std::set<std::string> flags;  // "reach", "auth", "exist", "match", "ready"
  std::optional<std::string> msg;
  std::optional<PlistValue> info;
};

class StackContainer : public std::enable_shared_from_this<StackContainer> {
 public:
  using Ref = std::shared_ptr<StackContainer>;
  using FolderRef = StackContainerFolder::Ref;
  using FileRef = StackContainerFile::Ref;
  using ItemRef = StackContainerItem::Ref;
  using SliceRef = std::shared_ptr<Slice>;
  using PartRef = std::shared_ptr<SlicePart>;
  // One batch of envelopes of one record type read from a part file, with their
  // package numbers (1 to kEnvelopeBatchSize of each, in file order).
  using EnvelopeBatchBlock = std::function<void(int type, const std::vector<uint32_t>& numbers,
                                                const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes)>;

  static constexpr const char* kInfoFileName = "stack.plist";
  static constexpr const char* kPrefsFileName = "prefs.plist";
  static constexpr const char* kSecurityFileName = "security.plist";
  static constexpr const char* kDeletionFileName = "deletion.plist";
  static constexpr const char* kSliceIndexName = "slice.index";
  static constexpr const char* kSliceFolderPrefix = "slice_";
  static constexpr const char* kInfoVersion = "1";
  static constexpr uint32_t kLastSessionNumber = 4294967293u;
  static constexpr int64_t kDefaultPartSizeLimit = 134217728;  // 128 MiB
  static constexpr size_t kEnvelopeBatchSize = 256;
  static constexpr long kEnvelopeBatchesAhead = 1;

  explicit StackContainer(StackContainerIdentity identity) : identity_(std::move(identity)) {}
  StackContainer(const StackContainer&) = delete;
  StackContainer& operator=(const StackContainer&) = delete;
  virtual ~StackContainer() = default;

  const StackContainerIdentity& identity() const { return identity_; }
  // The running command's cancel and pause checkpoints; held weakly, so the container
  // never keeps its command alive.
  std::shared_ptr<ProcessDelegate> processDelegate() const;
  void setProcessDelegate(const std::shared_ptr<ProcessDelegate>& delegate);
  // The root folder item, made on first use.
  FolderRef packageFolder();

  // ---- Layout names ----
  static std::string sliceFolderNameForSession(uint32_t session);
  // The session of a slice folder name ("slice_" and 1..4294967293, optionally
  // "_scribble"; prefix and suffix in any case); 0 for any other name. The scribble
  // state is stored only for a slice folder name.
  static uint32_t sessionNumberOfSliceFolderName(const std::string& name, bool* scribble = nullptr);
  static std::string clusterFolderNameForPartNumber(uint64_t part);
  static std::string clusterFileNameForPartNumber(uint64_t part);
  virtual uint32_t partsPerCluster() const { return 100; }

  // ---- The tree ----
  // The folder's child of that name, or a new item attached to it; storage untouched.
  virtual FolderRef promiseFolderWithName(const std::string& name, const FolderRef& folder);
  virtual FileRef promiseFileWithName(const std::string& name, const FolderRef& folder);
  // The first slice folder of that session whose scribble state is `incomplete`.
  FolderRef folderForSlice(uint32_t session, bool incomplete);
  std::vector<FolderRef> sliceFoldersPassingTest(const std::function<bool(uint32_t, bool)>& test);
  FolderRef promiseSliceFolderForSession(uint32_t session);

  // ---- Container life ----
  // Creates the root and writes "stack.plist".
  void createContainer();
  // Removes the slice folders (incomplete ones first, then complete ones newest first),
  // the root files of the layout, and the root itself when nothing else is left in it.
  // A kind that keeps items out of the tree (remains of cut writes) removes those too.
  virtual void destroyContainer();
  // ---- Slice deletion (StackContainerDeletion.cpp) ----
  // The record of a deletion: written before the first slice folder of those sessions
  // is renamed or removed, removed once the last is gone. A deletion cut short (a kill,
  // a cancel) is finished by the next writer to open the stack, so that the stack never
  // keeps some of the slices the user deleted as slices to resume or to restore.
  void recordDeletion(const std::vector<uint32_t>& sessions);
  void endDeletion();
  // Removes every slice folder (complete or scribble) of the sessions an interrupted
  // deletion recorded, then the record; answers those sessions (none without a record).
  std::vector<uint32_t> finishInterruptedDeletion();
  // "Data" "no container info" when the root has no "stack.plist".
  PlistValue readInfo();
  // "Data" "unsupported stack version", "wrong archive identifier", "wrong stack
  // identifier", checked in that order.
  void validateInfo(const PlistValue& info) const;
  // The objects (a slice's record and its parts) written as the folder's "slice.index".
  void writeSliceObjects(const std::vector<std::shared_ptr<WritableContent>>& objects, const FolderRef& folder);

  // ---- Reading slices (StackContainerReading.cpp) ----
  // Every complete and incomplete slice of the container, read concurrently and checked
  // against its part files: a damaged part is recorded in its slice; a slice needing
  // data that no earlier complete slice holds is marked dangling; a complete slice whose
  // antecedent date breaks the chain of session dates is marked disinherited. A slice
  // folder that cannot be read is logged (Caution) and listed in the state's
  // unreadableSliceFolders. Raises only what listing the root raises.
  std::shared_ptr<StackState> readStackState();
  // The slice recorded in the folder's "slice.index", incomplete for a scribble folder;
  // "Data" "no slice container index" (.SliceBad) when there is none.
  SliceRef readSliceInFolder(const FolderRef& folder);
  // Raises "Data" (.SliceBad) when the slice's folder, its cluster folders or its part
  // files are missing or a part file has another size than recorded.
  void validateSlice(const Slice& slice);
  // The envelopes of every part of each slice in turn (onlyPackages, when given, keeps
  // only the parts holding any of them and the envelopes of those packages).
  void processEnvelopeBatchesInSlices(const std::vector<SliceRef>& slices, const PackageNumberSet* onlyPackages,
                                      const EnvelopeBatchBlock& block);
  // The envelopes of the given parts (all when null) of the slice, in its folder.
  void processEnvelopeBatchesOfSlice(const SliceRef& slice, const std::vector<PartRef>* parts,
                                     const PackageNumberSet* onlyPackages, const EnvelopeBatchBlock& block);
  // Reads the parts' files in order on this thread and hands batches to the block on a
  // serial queue, at most three ahead of it. Every part file is found before any is
  // read ("Data" "missing container part"); every envelope is read, filtered or not,
  // and a part must end after its last one ("Data" "unexpected data at end of part").
  // The first failure of the block stops the reading and is raised once every queued
  // batch has run; the block never runs after this returns or raises.
  void processEnvelopeBatchesOfSlice(const SliceRef& slice, const FolderRef& folder, const std::vector<PartRef>& parts,
                                     const PackageNumberSet* filter, const EnvelopeBatchBlock& block);

  // ---- Back-end properties ----
  virtual bool allowsFullVerify() const { return false; }
  // The failure to report for a failed transfer; `undo` set when the partial slice
  // must be erased.
  virtual KLException translateException(const KLException& e, bool& undo) {
    (void)undo;
    return e;
  }
  virtual std::string packageFolderDescription() const { return "Undefined"; }
  // Moving an item, a whole slice folder included, is one cheap step.
  virtual bool atomic() const { return true; }
  virtual void beginSession() {}
  virtual void endSession() {}
  // Keeps every other writer of this stack out until endSession or the container's end,
  // in this process or another: two writers would build the same scribble slice. Raises
  // "Process" kStackInUse at once when another holds it. Storage without locks (a bucket)
  // admits every writer.
  static constexpr const char* kStackInUse = "another cascade is using this stack";
  virtual void claimExclusiveUse() {}
  virtual void releaseExclusiveUse() {}
  virtual void populateStatus(StackContainerStatus& status);
  virtual void willCreateContainer() {}
  virtual void didCreateContainer() {}
  // Tells the handler on the main queue whether the storage accepted this process (a
  // folder needs no sign-in: always yes, with no object).
  virtual void authenticate(std::function<void(bool, PlistValue)> handler);
  // The names of the stack containers found at the same place.
  virtual std::vector<std::string> listStacks() { return {}; }
  // The size at which a part file is full.
  virtual int64_t stackPartSizeLimit() { return kDefaultPartSizeLimit; }

  // ---- Storage operations of the back ends ----
  virtual FolderRef makeFolderItem(const std::string& name) { return StackContainerFolder::make(name); }
  virtual FileRef makeFileItem(const std::string& name) { return StackContainerFile::make(name); }
  // Promises one item per child found in storage.
  virtual void readContentsOfFolder(StackContainerFolder& folder) { (void)folder; }
  virtual void createFolder(StackContainerFolder& folder) { (void)folder; }
  virtual void removeItems(const std::vector<ItemRef>& items);
  // Removes the item (a folder with everything in it) and detaches it.
  virtual void removeItem(StackContainerItem& item) { (void)item; }
  // Removes the folder only when storage holds nothing in it; answers whether it did.
  virtual bool removeEmptyFolder(StackContainerFolder& folder);
  // Renames and relocates the item in the tree (null folder or name: unchanged).
  virtual ItemRef moveItem(const ItemRef& item, FolderRef folder, std::optional<std::string> name);
  virtual std::shared_ptr<StackFileStream> startReadingFile(const FileRef& file) {
    (void)file;
    return nullptr;
  }
  virtual std::shared_ptr<StackFileStream> startWritingFile(const FileRef& file) {
    (void)file;
    return nullptr;
  }

 protected:
  PlistDictionary infoDictionary() const;

 private:
  void removeLayoutRootFiles(const FolderRef& root);
  // readStackState's work on one folder: the slice and its checked part files, or null
  // (logged) when the folder cannot be read.
  SliceRef readCheckedSlice(const FolderRef& folder);
  void checkPartFiles(Slice& slice, const FolderRef& folder);

  StackContainerIdentity identity_;
  mutable std::mutex rootLock_;  // the root folder and the delegate
  FolderRef rootFolder_;
  std::weak_ptr<ProcessDelegate> processDelegate_;
};

}  // namespace kavrell
