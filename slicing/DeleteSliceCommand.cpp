/*
 * Deletes a run of slices at the end of a stack. execute() opens the archive, then the container
 * in an exclusive session, reads the stack state into state_ and turns the picker's choice into
 * slices. deleteSlices() then records the deletion, stages the folders, removes them and writes
 * the shortened state into the archive. state_ is filled by openStack(), so the check for
 * unreadable folders and the selection must follow it; both refuse before the deletion is
 * recorded.
 */
#include "slicing/DeleteSliceCommand.h"

#include "catalog/layer/IndexSet.h"
#include "catalog/layer/LayerPicker.h"
#include "catalog/layer/LayerSet.h"
#include "commands/CommandInfo.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/CommandStatusMonitor.h"
#include "repository/package/RepositoryPackage.h"
#include "slicing/CascadeCommand.h"
#include "slicing/SliceCommit.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackState.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

// Compared with the layer set's format in openArchive(): an archive of format 2 is refused as
// needing an upgrade, one of format 3 passes.
constexpr uint32_t kFirstLayerFormatWithStacks = 3;

// A slice as the layer picker reads it.
class PickedSlice : public LayerPicking {
 public:
  explicit PickedSlice(Slice::Ref slice) : slice_(std::move(slice)) {}
  uint32_t sessionNumber() const override { return slice_->sessionNumber(); }
  std::optional<PlistDate> sessionDate() const override { return slice_->sessionDate(); }

 private:
  Slice::Ref slice_;
};

}  // namespace

DeleteSliceCommand::DeleteSliceCommand(Private) {
  // No selection deletes nothing: the picker of all layers a command starts with would
  // make a forgotten range delete the whole stack.
  setLayerPicker(nullptr);
}

std::shared_ptr<DeleteSliceCommand> DeleteSliceCommand::make() { return std::make_shared<DeleteSliceCommand>(Private{}); }

void DeleteSliceCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

std::string DeleteSliceCommand::functionalDescriptionBrief(bool) const {
  return configuration() ? "Delete slices in " + configuration()->displayName() : "Delete slices";
}

void DeleteSliceCommand::execute() {
  openArchive();
  // Comes after openArchive(), which refuses a missing configuration, so the description names the
  // stack.
  Process::assertSingleNoIdleSleepWithDescription(functionalDescriptionBrief(false));
  if (auto monitor = std::dynamic_pointer_cast<CommandStatusMonitor>(statusMonitor())) {
    monitor->startRunTimeBroadcasting();
  }
  try {
    openStack();
    // An unreadable folder also moves every later slice's place in the selection.
    refuseUnreadableFolders();
    std::vector<Slice::Ref> slices = pickedSlices();
    deleteSlices(slices);
  } catch (...) {
    // The command object may outlive its failure: the stack is free for the next writer.
    if (StackContainer::Ref stack = madeContainer()) stack->releaseExclusiveUse();
    throw;
  }
  // By now deleteSlices() has written the cached state, which needs the repository still open.
  container()->endSession();
  repository()->finish();
  repository()->close();
}

void DeleteSliceCommand::openArchive() {
  prepareStackRepository();
  // Later steps use configuration()->UUID() without a check of their own and rely on this refusal.
  if (!configuration()) throw KLException(KLException::Process, kStackNotDefined).setExplanation("nostack");
  if (repository()->layerSet()->formatVersion() < kFirstLayerFormatWithStacks) {
    throw KLException(KLException::Process, CascadeCommand::kNeedsUpgrade).setExplanation("needsv3");
  }
}

void DeleteSliceCommand::openStack() {
  auto status = CommandStatus::make(statusMonitor(), "Opening stack");
  status->setProgressIndeterminate();
  StackContainer::Ref stack = beginExclusiveContainerSession();
  // Read inside the exclusive session, so the slices picked from this state are the ones then
  // deleted.
  state_ = stack->readStackState();
}

std::vector<Slice::Ref> DeleteSliceCommand::pickedSlices() {
  std::shared_ptr<LayerPicker> picker = layerPicker();
  if (!picker) throw KLException(KLException::Syntax, kNothingSelected);
  const std::vector<Slice::Ref> slices = state_->slices();
  std::vector<LayerPickingRef> pickings;
  // One picking per slice in the same order, so an index the picker answers is also an index into
  // slices.
  for (const Slice::Ref& slice : slices) pickings.push_back(std::make_shared<PickedSlice>(slice));
  picker->setLayers(std::move(pickings));
  const IndexSet picked = picker->pickedLayers();
  // An empty set has no range either; without this test it would be reported as not contiguous.
  if (picked.empty()) throw KLException(KLException::Syntax, kNothingSelected);
  // Touching runs merge in the set: one range is one contiguous run.
  if (picked.ranges().size() != 1) throw KLException(KLException::Syntax, kNotContiguous);
  const IndexRange run = picked.ranges().front();
  // Of four slices, picking the last two gives location 2 and length 2, and 2 + 2 equals 4;
  // picking only the first gives 0 + 1, which is refused.
  if (run.location + run.length != slices.size()) throw KLException(KLException::Syntax, kNotLastSlices);
  return std::vector<Slice::Ref>(slices.begin() + long(run.location), slices.end());
}

void DeleteSliceCommand::refuseUnreadableFolders() const {
  // Trimming refuses for the same reason: what such a folder holds is unknown.
  if (state_->unreadableSliceFolders().empty()) return;
  LogLine line = Logr::log(kLogCaution, "Slices not deleted: the stack holds slice folders that cannot be read");
  for (const auto& path : state_->unreadableSliceFolders()) Logr::log(kLogDetails, line, "path", PlistValue(path));
  // The log lists all the unreadable folders; the exception carries just the first.
  throw KLException(KLException::Process, SliceCommit::kUnreadableSlices)
      .setFolder(PlistValue(state_->unreadableSliceFolders().front()));
}

std::vector<StackContainer::FolderRef> DeleteSliceCommand::foldersOf(const std::vector<Slice::Ref>& slices) {
  std::vector<StackContainer::FolderRef> folders;
  for (const Slice::Ref& slice : slices) {
    // A slice without a folder is skipped, so the result can be shorter than the selection; the
    // order of the slices is kept.
    if (auto folder = container()->folderForSlice(slice->sessionNumber(), false)) folders.push_back(folder);
  }
  return folders;
}

void DeleteSliceCommand::deleteSlices(const std::vector<Slice::Ref>& slices) {
  const std::vector<StackContainer::FolderRef> folders = foldersOf(slices);
  auto status = CommandStatus::make(statusMonitor(), "Staging slices");
  // The maximum counts folders, not slices, and serves both passes: remove() only sets the
  // position back to zero.
  status->setProgressMinMax(0, int64_t(folders.size()));
  std::vector<uint32_t> sessions;
  for (const Slice::Ref& slice : slices) sessions.push_back(slice->sessionNumber());
  // From here the deletion is finished by the next writer should this run not end it.
  container()->recordDeletion(sessions);
  try {
    // stage() finishes before remove() begins. A cancel or failure in either skips endDeletion(),
    // so the record stays for the next writer.
    remove(stage(folders, *status), *status);
    container()->endDeletion();
  } catch (...) {
    // What was staged or removed stays so; the cache must say what the stack now holds.
    cacheContainerState();
    throw;
  }
  // After full success the state in memory is shortened to match; only the failure path has to
  // read the container again.
  state_->removeSlices(slices);
  repository()->writeStackState(*state_, configuration()->UUID());
}

std::vector<StackContainer::FolderRef> DeleteSliceCommand::stage(const std::vector<StackContainer::FolderRef>& folders,
                                                                 CommandStatus& status) {
  StackContainer& stack = *container();
  // Without atomic moves nothing is renamed and neither the hook nor a checkpoint runs here; the
  // folders are only put in reverse order for remove().
  if (!stack.atomic()) return std::vector<StackContainer::FolderRef>(folders.rbegin(), folders.rend());
  std::vector<StackContainer::FolderRef> staged;
  // Newest first, so a stop leaves the complete slices as an unbroken run from the start: deleting
  // 2, 3 and 4 and stopping after two renames leaves 1 and 2 complete.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    const std::string scribble = StackContainerItem::scribbleNameFromName((*folder)->name());
    // The item answered by the move is kept, since remove() must address the folder under its new
    // name.
    staged.push_back(std::static_pointer_cast<StackContainerFolder>(stack.moveItem(*folder, nullptr, scribble)));
    status.incrementProgress();
    // Runs before the checkpoint, so a hook that cancels at a count stops the run with exactly
    // that many folders staged.
    if (stagedHook_) stagedHook_(staged.size());
    cancelOrPauseCheckpoint();
  }
  return staged;
}

void DeleteSliceCommand::remove(const std::vector<StackContainer::FolderRef>& staged, CommandStatus& status) {
  status.setTaskDescription("Deleting slices");
  status.setProgressLongLong(0);
  for (const StackContainer::FolderRef& folder : staged) {
    container()->removeItem(*folder);
    status.incrementProgress();
    cancelOrPauseCheckpoint();
  }
}

void DeleteSliceCommand::cacheContainerState() noexcept {
  try {
    // Called while another exception is being handled, so a failure here is logged and the first
    // one still reaches the caller.
    repository()->writeStackState(*container()->readStackState(), configuration()->UUID());
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogCaution, "Cached stack state not written");
    Logr::log(kLogDetails, line, e);
  }
}

}  // namespace kavrell
