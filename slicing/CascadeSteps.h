// CascadeSteps: the per-group work the cascade command hands off — copying a slice
// group into the stack, restoring one into the archive — and the container's clean-up
// after the copies. The command chooses and orders the groups; the steps move the data.
// Made once per run by the maker the command is given, on the command's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "slicing/SliceGroup.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"

namespace kavrell {

class ProcessDelegate;
class RepositoryPackage;
class SliceCommandStatus;

// What every step works on; all of it stays valid for the run.
struct CascadeContext {
  std::shared_ptr<RepositoryPackage> repository;  // open
  StackContainer::Ref container;                  // in session
  std::shared_ptr<StackState> state;              // the container's state, kept current by commits
  std::string stackIdentifier;                    // the configuration's UUID
  std::shared_ptr<ProcessDelegate> delegate;      // the command's checkpoints
  std::shared_ptr<SliceCommandStatus> status;     // the transfer status
  bool postVerify = false;                        // read new slices back before committing them
};

class CascadeSteps {
 public:
  virtual ~CascadeSteps() = default;
  // Copies the group's archive layers into new slices of the stack.
  virtual void transferGroup(SliceGroup& group) = 0;
  // Rebuilds the group's layers in the archive from its slices.
  virtual void restoreGroup(SliceGroup& group) = 0;
  // A transferred group replaced slices, so the stack wants trimming.
  virtual bool needsTrimming() const = 0;
  // Removes scribble slice folders left after the transfers.
  virtual void scrubScribble() = 0;
  // Drops shared data no slice needs any more.
  virtual void trimStack() = 0;
};

using CascadeStepsMaker = std::function<std::unique_ptr<CascadeSteps>(const CascadeContext& context)>;

}  // namespace kavrell
