// ScribbleFileController: one archive file (the "primary") with its shadow "scribble"
// copy beside it. When the file is to be changed, the primary is copied to the scribble
// in the background, every write goes to the scribble, and promotion exchanges the two
// files so the primary changes all at once or not at all. When a copy would cost more
// than the budget (a large file on a volume that cannot clone files), writes go to the
// primary itself and self-mending protects it instead. No-copy mode writes a new file
// from scratch into the scribble. Child controllers (the adjunct and other dependent
// files) follow their parent's fate: closed, promoted, sanitised and deleted with it.
//
// Names: the scribble of "base.ext" is "base_scribble.ext"; the child for suffix S is
// "baseS.ext" with its own scribble "baseS_scribble.ext". Content with companion files
// (page checksums, correction codes) pairs the primary's and the scribble's content
// paths position by position and promotes them file by file.
//
// After a promotion the package folder is synced (fsync of the directory), so the
// exchanges and moves survive a power loss.
//
// Ownership and threads: held by shared_ptr; owns its contents, copies and children; the
// delegate is held weakly. Used by one thread at a time; background copies run on the
// file-copy queue, and clean-up tasks may be handed to a caller's queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WBFileContent.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBPath.h"
#include "platform/Dispatch.h"
#include "repository/package/PromotionJournal.h"

namespace kavrell {

class FileCopy;
class ProcessDelegate;
class ScribbleFileController;
using ScribbleFileControllerRef = std::shared_ptr<ScribbleFileController>;

// Optional hooks of a scribble controller's owner.
class ScribbleFileDelegate {
 public:
  virtual ~ScribbleFileDelegate() = default;
  // The primary's content object for a path; null lets the controller make a plain one.
  virtual WBFileContentRef contentForPath(const WBPathRef& path) {
    (void)path;
    return nullptr;
  }
  virtual void scribbleWillWrite(ScribbleFileController& controller) { (void)controller; }
  virtual void scribbleWillClose(ScribbleFileController& controller) { (void)controller; }
  virtual void scribbleDidClose(ScribbleFileController& controller) { (void)controller; }
};

// One contiguous extent of the scribble file on its device, for the defragmenter.
struct ScribbleFragment {
  int64_t position = 0;  // file position
  int64_t length = 0;    // bytes contiguous on the device from there
  int64_t distance = -1;  // |device offset - end of the previous extent|; -1 first or unknown
};

class ScribbleFileController : public std::enable_shared_from_this<ScribbleFileController> {
 public:
  static constexpr const char* kScribbleSuffix = "_scribble";
  static constexpr const char* kAdjunctSuffix = "_adjunct";
  // The synced copy of a run being defragmented, beside the scribble.
  static constexpr const char* kDefragSuffix = "_defrag";

  // initWithName:inDirectory:
  ScribbleFileController(const std::string& name, WBPathRef directory);
  static ScribbleFileControllerRef make(const std::string& name, WBPathRef directory) {
    return std::make_shared<ScribbleFileController>(name, std::move(directory));
  }
  virtual ~ScribbleFileController();
  ScribbleFileController(const ScribbleFileController&) = delete;
  ScribbleFileController& operator=(const ScribbleFileController&) = delete;

  // ---- Options ----
  bool readOnly() const { return readOnly_; }
  void setReadOnly(bool on) { readOnly_ = on; }
  bool noCopy() const { return noCopy_; }
  void setNoCopy(bool on) { noCopy_ = on; }
  bool reflectScribble() const { return reflectScribble_; }
  void setReflectScribble(bool on) { reflectScribble_ = on; }
  int64_t budget() const { return budget_; }
  void setBudget(int64_t budget) { budget_ = budget; }
  std::shared_ptr<ScribbleFileDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<ScribbleFileDelegate>& delegate) { delegate_ = delegate; }
  bool lazy() const { return lazy_; }
  // Switching lazy off while the primary's content exists starts the background copy.
  void setLazy(bool on);

  // ---- Paths and information ----
  const WBPathRef& directory() const { return directory_; }
  const WBPathRef& primaryPath() const { return primaryPath_; }
  std::string scribbleName() const;
  const WBPathRef& scribblePath();
  std::shared_ptr<WBFileInfo> primaryFileInfo() const;
  std::shared_ptr<WBFileInfo> scribbleFileInfo();
  // "base.ext" with `suffix` inserted before the last extension.
  static std::string nameWithSuffix(const std::string& name, const std::string& suffix);

  // ---- Contents ----
  const WBFileContentRef& primaryContent();
  const WBFileContentRef& scribbleContent();
  // Reading always reads the primary; unless lazy, the background copy starts.
  const WBFileContentRef& readableContent();
  std::string readableURL() { return readableContent()->pathObject()->url(); }
  // When scribbling: starts the copy, waits for it (raising its failure), tells the
  // delegate and answers the scribble; otherwise the primary.
  const WBFileContentRef& writableContent();
  std::string writableURL() { return writableContent()->pathObject()->url(); }

  // ---- Copy cost and state ----
  // 0 for no-copy or read-only, 1 on a volume that clones files, else the primary's size.
  int64_t cost();
  bool cheap() { return cost() < 2; }
  bool scribbling();
  void startScribbleCopy();
  void sleepUntilCopyFinished();
  bool scribbleCopyStarted() const { return copiers_.has_value(); }
  bool scribbleCopyFinished() const;
  bool scribbleCopyInFlight() const { return scribbleCopyStarted() && !scribbleCopyFinished(); }
  bool writeReady() const { return !readOnly_ && (noCopy_ || scribbleCopyFinished()); }
  bool writeCommitted() const { return !readOnly_ && !noCopy_ && scribbleCopyStarted(); }
  std::optional<double> copyDuration() const { return copyDuration_; }
  std::optional<double> commitDuration() const { return commitDuration_; }
  void processPathPairs(const std::function<void(const WBPathRef& primary, const WBPathRef& scribble)>& block);

  // ---- Lifecycle ----
  void close();
  // Makes the written scribble the primary (queue: where clean-up runs; null: at once).
  // Only a scribble this controller copied or wrote since its copy started is promoted:
  // one found without that was left by a process that died, and is deleted instead.
  void promoteDeferringCleanup(const DispatchQueue* queue);
  // What promotion would do (children included), without doing it: the steps an archive
  // writes to its promotion journal. The scribble files to be moved are synced first.
  void planPromotion(std::vector<PromotionStep>& steps);
  // Bookkeeping once the planned steps have run (children included).
  void didPromote();
  // Deletes every scribble file (failures ignored), forgets the copies, sanitises children.
  void sanitize();
  // sanitize, then deletes every primary file and every child's.
  void deleteAll();

  // ---- Children ----
  using ChildInitializer = std::function<void(ScribbleFileController&)>;
  ScribbleFileControllerRef adjunctController(const ChildInitializer& initializer = nullptr);
  ScribbleFileControllerRef childController(const std::string& suffix, const ChildInitializer& initializer = nullptr);
  const std::map<std::string, ScribbleFileControllerRef>& childControllers() const { return childControllers_; }

  // ---- Defragmentation of a written scribble (ScribbleDefragmenter.cpp) ----
  bool defragCandidate();
  void buildFragmentList();
  void refreshSimpleFragmentList();
  void defragScribbleWithProgress(const std::shared_ptr<ProcessDelegate>& delegate);
  WBPathRef defragStagingPath();
  const std::vector<ScribbleFragment>& frags() const { return frags_; }
  uint64_t fragCount() const { return fragCount_; }
  uint64_t fragSize() const { return fragSize_; }

  bool isEqual(const ScribbleFileController& other) const { return primaryPath_->isEqual(*other.primaryPath_); }
  size_t hash() const { return primaryPath_->hash(); }

 private:
  // A scribble of this controller's own is there to promote; a leftover is deleted.
  bool hasOwnScribble();
  void discardLeftoverScribble();
  std::vector<WBPathRef> primaryContentPaths();
  std::vector<WBPathRef> scribbleContentPaths();
  void promoteScribble(std::vector<DispatchBlock>& cleanup);
  void reflectPrimary(std::vector<DispatchBlock>& cleanup);
  void runCleanup(std::vector<DispatchBlock>& tasks, const DispatchQueue* queue);
  void syncDirectory();
  void appendFragment(const ScribbleFragment& fragment);
  void mapExtents(WBFileContent& file);
  void defragmentOpenScribble(const std::shared_ptr<ProcessDelegate>& delegate, int64_t maximumRun);

  WBPathRef directory_;
  WBPathRef scribblePath_;
  WBFileContentRef primaryContent_;
  WBFileContentRef scribbleContent_;
  std::optional<std::vector<std::shared_ptr<FileCopy>>> copiers_;
  std::optional<double> copyDuration_;
  std::optional<double> commitDuration_;
  std::chrono::steady_clock::time_point copyStart_;
  std::map<std::string, ScribbleFileControllerRef> childControllers_;
  std::vector<ScribbleFragment> frags_;
  uint64_t fragCount_ = 0;
  uint64_t fragSize_ = 0;
  bool readOnly_ = false;
  bool noCopy_ = false;
  bool reflectScribble_ = false;
  bool lazy_ = false;
  std::weak_ptr<ScribbleFileDelegate> delegate_;
  int64_t budget_ = std::numeric_limits<int64_t>::max();
  WBPathRef primaryPath_;
};

}  // namespace kavrell
