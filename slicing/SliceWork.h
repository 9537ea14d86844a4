// SliceWork: what the stack engine's transfer steps share: the open archive, the
// stack's container and its state, the stack's identifier, and the running command's
// checkpoints and transfer status. The cascade command fills it once and hands it to
// the part assembly, the transfer, the commit and the restoration.
//
// TransferFailure keeps the first failure raised on a background queue during a
// transfer; later ones are dropped. The transferring thread raises it at its checks.
//
// Ownership and threads: a value holding shared references; the checkpoints are
// called on the command's thread (cancelCheckpoint also from workers), as
// ProcessDelegate allows. TransferFailure may be set from any thread.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "stacks/StackContainer.h"
#include "stacks/StackState.h"
#include "status/ProcessDelegate.h"
#include "status/SliceCommandStatus.h"

namespace kavrell {

class RepositoryPackage;

struct SliceWork {
  std::shared_ptr<RepositoryPackage> repository;  // open; modify access for a restore
  StackContainer::Ref container;
  std::shared_ptr<StackState> state;              // the container's state, kept current by commits
  std::string stackIdentifier;                    // the configuration's UUID (archive's state cache)
  std::shared_ptr<ProcessDelegate> delegate;      // null: nothing to cancel or pause
  std::shared_ptr<SliceCommandStatus> status;     // the transfer status; null: not shown
  unsigned encodingThreads = 0;                   // records re-encoded at once; 0: one per processor

  void cancelOrPauseCheckpoint() const {
    if (delegate) delegate->cancelOrPauseCheckpoint();
  }
  void cancelCheckpoint() const {
    if (delegate) delegate->cancelCheckpoint();
  }
  bool canceled() const { return delegate && delegate->canceled(); }
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() const {
    return delegate ? delegate->statusMonitor() : nullptr;
  }
};

class TransferFailure {
 public:
  // Keeps the exception unless one is kept already; answers whether it was kept.
  bool keep(std::exception_ptr failure) {
    std::lock_guard<std::mutex> hold(lock_);
    if (first_) return false;
    first_ = std::move(failure);
    return true;
  }
  void keepCurrent() { keep(std::current_exception()); }
  bool isSet() const {
    std::lock_guard<std::mutex> hold(lock_);
    return first_ != nullptr;
  }
  std::exception_ptr failure() const {
    std::lock_guard<std::mutex> hold(lock_);
    return first_;
  }
  // Raises the kept exception, if any.
  void raiseIfSet() const {
    if (std::exception_ptr failure = this->failure()) std::rethrow_exception(failure);
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    first_ = nullptr;
  }

 private:
  mutable std::mutex lock_;
  std::exception_ptr first_;
};

}  // namespace kavrell
