// DeleteProcessor: removes a folder with everything in it from disk; the restore uses
// it to delete a folder the restored state does not hold. The walk itself changes
// nothing: the folder is removed as a whole when it ends, beneath a folder the caller
// trusts (by default the folder's parent; in a walk by descriptor the open folder that
// holds it), never through a symbolic link and never into
// another mount (see ItemRemoval). Where an item could not be removed, the immutable and
// append-only flags of the item and of the folders holding it inside the tree are lifted
// where the process may (see LockFlagRelease) and the removal is tried once more. Items
// that still cannot be removed are logged one by one under "Could not delete folder",
// handed to the left-behind handler, and the rest are removed all the same.
//
// It is a root processor: no parent, no delegate unless the caller sets one, a filter
// that allows everything. The permission widening of MutationProcessor is not run:
// the folder is removed, not kept.
//
// Ownership and threads: as CatalogProcessor; one removal per processor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "status/CommandStatusMonitoring.h"
#include "status/FileCommandStatus.h"
#include "platform/DirectoryHandle.h"
#include "platform/ItemRemoval.h"
#include "processing/MutationProcessor.h"

namespace kavrell {

class DeleteProcessor : public MutationProcessor {
 public:
  // With a monitor, the removal is shown in a "Deleting" status. `trustedRoot` is the
  // folder above which nothing is checked (empty: the folder's parent); the folder must
  // lie beneath it.
  DeleteProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<CommandStatusMonitoring> statusMonitor,
                  std::string trustedRoot = {});
  // The folder is the entry of its name in the open folder `parent`, which a walk by
  // descriptor reached without following links: the removal starts there.
  DeleteProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<CommandStatusMonitoring> statusMonitor,
                  DirectoryHandle::Ref parent);

  void preProcess() override;
  void beginProcess() override;
  void endProcess() override;
  void finishProcess() override;
  void processFile(const WBFileInfo::Ref& item) override { (void)item; }
  Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  void logProgressException(const KLException& exception) override;
  // Told of each item the removal left behind, once the removal has ended.
  void setLeftBehindHandler(std::function<void(const ItemRemovalProblem&)> handler) {
    leftBehindHandler_ = std::move(handler);
  }

  // The "Could not delete folder" line, logged on first use.
  LogLine problemDetailsID();
  // Logs an item that could not be removed and answers true: the removal goes on.
  bool shouldProceedAfterError(const ItemRemovalProblem& problem);

  const std::shared_ptr<CommandStatusMonitoring>& statusMonitor() const { return statusMonitor_; }
  const std::shared_ptr<FileCommandStatus>& deleteStatus() const { return deleteStatus_; }

 private:
  std::shared_ptr<CommandStatusMonitoring> statusMonitor_;
  std::shared_ptr<FileCommandStatus> deleteStatus_;
  LogLine problemDetails_;
  std::string trustedRoot_;
  DirectoryHandle::Ref parent_;
  std::function<void(const ItemRemovalProblem&)> leftBehindHandler_;

  // One removal of the whole tree; the problems it met.
  std::vector<ItemRemovalProblem> removeTree();
  // Lifts the lock flags of the items that stayed and of their folders inside the tree;
  // true when any was lifted.
  bool releaseLockedItems(const std::vector<ItemRemovalProblem>& problems);
};

}  // namespace kavrell
