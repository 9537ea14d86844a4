// DeleteSliceCommand ("deleteslice"): deletes the last slices of a stack. The caller's
// slice selection (the layer picker, read against the stack's complete slices) must be
// one run that ends with the last slice; without a selection nothing is deleted. Every
// chosen folder is first renamed to its scribble name (last slice first) where the
// container moves atomically, so a stop leaves incomplete slices that the next cascade
// clears, never a complete slice with parts missing; then the folders are removed. The
// archive's cached copy of the stack state is written afterwards, as a commit does.
// A stack with a slice folder that cannot be read is refused before anything changes:
// the deletion could not tell what that folder holds.
//
// Threads: the setters may be called from any thread before the run; execute() runs on
// the command's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/StackCommand.h"
#include "slicing/CascadeCommand.h"
#include "stacks/Slice.h"
#include "stacks/StackContainer.h"

namespace kavrell {

class CommandStatus;
class StackState;

class DeleteSliceCommand : public StackCommand {
 public:
  static constexpr const char* kCommandName = "deleteslice";
  static constexpr const char* kClassName = "DeleteSliceCommand";
  static constexpr const char* kNothingSelected = "no slices selected";
  static constexpr const char* kNotContiguous = "slices must form a single, contiguous, range";
  static constexpr const char* kNotLastSlices = "slice range to delete must include the last slice";
  // The archive is only read (its layer index too, for its format), as by a cascade's
  // reads: the command changes no component, only the cached stack state beside them.
  static constexpr uint64_t kPreparationMode = CascadeCommand::kReadMode;

  struct Private {};
  explicit DeleteSliceCommand(Private);
  static std::shared_ptr<DeleteSliceCommand> make();
  static void registerInCommandTable();

  // Called after each folder is staged, with the number staged so far (tests).
  void setStagedHook(std::function<void(size_t)> hook) { stagedHook_ = std::move(hook); }

  // ---- Overrides ----
  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  uint64_t preparationMode() const override { return kPreparationMode; }
  void execute() override;

 private:
  void openArchive();
  void openStack();
  std::vector<Slice::Ref> pickedSlices();
  void refuseUnreadableFolders() const;
  std::vector<StackContainer::FolderRef> foldersOf(const std::vector<Slice::Ref>& slices);
  // Renames each folder to its scribble name, last slice first, where the container
  // moves atomically; answers the folders to remove, last slice first.
  std::vector<StackContainer::FolderRef> stage(const std::vector<StackContainer::FolderRef>& folders,
                                               CommandStatus& status);
  void remove(const std::vector<StackContainer::FolderRef>& staged, CommandStatus& status);
  void deleteSlices(const std::vector<Slice::Ref>& slices);
  void cacheContainerState() noexcept;

  std::shared_ptr<StackState> state_;
  std::function<void(size_t)> stagedHook_;
};

}  // namespace kavrell
