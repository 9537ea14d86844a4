// CatalogProcessor: the per-folder tree walker every processor derives from. One
// processor handles one folder: it is made for it, asked to process(), and makes one
// child processor per subfolder it enters; children hold their parent weakly, so the
// chain of live processors mirrors the path from the top of the walk to the folder at
// work. The base fixes the order of the hooks, the admission and filter questions asked
// of every item, how failures inside a folder are translated, logged, absorbed or passed
// up, the per-thread record of the processor and item at work, and the grouping of
// problem log lines by folder path.
//
// Failures: a file-system ("IO") failure that does not mark archive damage becomes a
// soft failure flagged ".Continue" and ends only the folder where it arose; any other
// failure (a cancellation among them) ends the walk and reaches the caller. Each is
// logged once, by the innermost folder that sees it.
//
// Ownership and threads: processors are shared (make them with make<T>(...) so the
// walk can hand itself out); a walk runs on one thread from start to end, and the
// active processor and item live in that thread's own record.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "foundation/KLException.h"
#include "foundation/LogLineIdent.h"
#include "foundation/WBDirectory.h"
#include "processing/Filter.h"
#include "processing/PathLogLine.h"
#include "status/ProcessDelegate.h"

namespace kavrell {

class CatalogProcessor : public PathLogTransforming, public std::enable_shared_from_this<CatalogProcessor> {
 public:
  using Ref = std::shared_ptr<CatalogProcessor>;

  // Stores the folder and the parent (weakly) with the parent's delegate; with a parent
  // the filter is the parent's filter for this folder (a NothingFilter for none) and the
  // traversal switches are the parent's; without one the filter is an EverythingFilter.
  CatalogProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent);
  ~CatalogProcessor() override;
  CatalogProcessor(const CatalogProcessor&) = delete;
  CatalogProcessor& operator=(const CatalogProcessor&) = delete;

  virtual std::string displayName() const;
  virtual bool depthFirst() const { return true; }
  // At the top of the walk YES; below, the parent's contents are reachable and this
  // folder may be read and searched.
  bool contentsReachable() const;
  virtual void setFilter(const FilterRef& filter) { filter_ = filter; }
  bool isStopped() const;

  // Walks the folder.
  virtual void process();
  virtual void processFiles();
  virtual void processDirectories();
  virtual bool shouldProcessFile(WBFileInfo& item);
  virtual bool shouldProcessSubdirectory(WBDirectory& directory);
  virtual void preProcess();
  virtual void beginProcess() {}
  virtual void endProcess() {}
  virtual void finishProcess() {}
  // "IO" failures without ".DataBad" or ".IndexBad" become soft and ".Continue".
  virtual KLException translateProcessException(const KLException& exception);
  virtual void logProgressException(const KLException& exception);
  virtual void processFile(const WBFileInfo::Ref& item) { (void)item; }
  // The child processor, or null to leave the subfolder out (the base enters none).
  virtual Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory);
  virtual void filteredFile(const WBFileInfo::Ref& item) { (void)item; }
  virtual void filteredSubdirectory(const std::shared_ptr<WBDirectory>& directory) { (void)directory; }

  // The per-thread record of the processor and item at work.
  void registerActiveProcessorItem(const WBFileInfo::Ref& item);
  void unregisterActiveProcessor();
  static Ref activeProcessor();
  static WBFileInfo::Ref activeItem();
  // The active processor's problem line for the active item; null when none is at work.
  static LogLine activeGeneralProblemLine();

  // Problem lines by path: the folder names (and display names) from the top of the walk
  // down to a processor.
  std::optional<PathLogKeys> pathLogKeyTransformation(const std::any& path) override;
  std::optional<PathLogKeys> pathLogMessageTransformation(const std::any& path) override;
  virtual std::string generalProblemMessage() const { return "Processing issues"; }
  virtual std::string generalProblemLineKey() const { return "CatProc.general"; }
  virtual RootPathLogDefinition generalProblemLogDefinition();
  LogLine generalProblemLogLineForItem(const WBFileInfo::Ref& item);
  LogLine logLineInRoot(const RootPathLogDefinition& definition, const WBFileInfo::Ref& item);
  void finishTroubleLines();
  std::string description() const;

  Ref parentProcessor() const { return parent_.lock(); }
  const std::shared_ptr<WBDirectory>& directory() const { return processDirectory_; }
  const FilterRef& filter() const { return filter_; }
  std::shared_ptr<ProcessDelegate> delegate() const { return processDelegate_.lock(); }
  void setDelegate(const std::shared_ptr<ProcessDelegate>& delegate) { processDelegate_ = delegate; }
  bool traverseDevices() const { return traverseDevices_; }
  void setTraverseDevices(bool traverse) { traverseDevices_ = traverse; }
  bool traverseMountpoints() const { return traverseMountpoints_; }
  void setTraverseMountpoints(bool traverse) { traverseMountpoints_ = traverse; }
  // While process() runs on a walk by descriptor, the folder's open descriptor; else -1.
  int directoryDescriptor() const { return directoryFd_; }
  // A path to an item of this folder, or with the name "." to the folder itself, that
  // goes through the folder's descriptor (see pathThroughDescriptor); the item's own path
  // when the walk is not by descriptor.
  std::string itemAccessPath(const WBFileInfo& item) const;
  std::string directoryAccessPath() const;
  // Counts a protected item on mutation processors; nothing on others.
  virtual void incrementRestrictedItemCount() {}

  template <typename T, typename... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }

 protected:
  // Whether process() opens the folder relative to its parent's descriptor and lists it
  // through that descriptor, keeping it open while the folder is processed, so that the
  // folder's items are reached whatever the depth of its path.
  virtual bool walksByDescriptor() const { return false; }
  // On a walk by descriptor, reads the folder's listing through its open descriptor;
  // a processor may take a listing read ahead instead.
  virtual void readListingThroughDescriptor();
  // The hard-failure path of process(): logged, lines finished, record cleared, raised.
  [[noreturn]] void abandon(const KLException& failure);

  std::shared_ptr<WBDirectory> processDirectory_;
  std::weak_ptr<CatalogProcessor> parent_;
  std::weak_ptr<ProcessDelegate> processDelegate_;
  FilterRef filter_;
  std::set<std::shared_ptr<PathLogLine>> troubleLines_;
  std::optional<KLException> softException_;
  bool traverseDevices_ = false;
  bool traverseMountpoints_ = false;

 private:
  // Opens the folder's descriptor; answers 0 or the errno.
  int openDirectoryDescriptor();
  int directoryFd_ = -1;
};

}  // namespace kavrell
