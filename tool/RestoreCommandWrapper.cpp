/*
 * Turns the items and options of a restore command line into settings on an archive command. Each
 * one is passed on through performOnRestoreCommand as soon as it is parsed, while the wrapper
 * keeps a few counts and flags for the checks that need the whole line. setup reads those flags,
 * so it must run after the last argument.
 */
#include "tool/RestoreCommandWrapper.h"

#include <filesystem>

#include "commands/RestoreCommand.h"
#include "foundation/KLException.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBPath.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "commands/ArchiveCommandSettings.h"

namespace kavrell {

RestoreCommandWrapper::RestoreCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

const ToolOptionTable& RestoreCommandWrapper::argsDef() {
  // Static, because optionTables hands out pointers to this table. The cast in the last row picks
  // the setOwnershipOption overload that takes no parameters.
  static const ToolOptionTable table = {
      {'t', "tovolume", true, 't', toolOption(&RestoreCommandWrapper::altVolumeOption)},
      {'d', "deleted", false, 'd', toolOption(&RestoreCommandWrapper::deletedOption)},
      {0, "disregard-ownership", false, 0, toolOption(&RestoreCommandWrapper::ignoreOwnershipOption)},
      {0, "restore-ownership", false, 0,
       toolOption(static_cast<void (RestoreCommandWrapper::*)()>(&RestoreCommandWrapper::setOwnershipOption))},
  };
  return table;
}

void RestoreCommandWrapper::performOnRestoreCommand(const std::function<void(RestoreCommandSettings&)>& block) {
  // The block is captured by reference, so it has to run before this call returns.
  performOnArchiveCommand([&block](ArchiveCommandSettings& settings) { block(settings); });
}

void RestoreCommandWrapper::parseNonOptionArgument(const std::string& argument) { addItem(argument); }

void RestoreCommandWrapper::addItem(const std::string& text) {
  std::shared_ptr<const FullyQualifiedIdentifier> item = parseItemArg(text);
  performOnRestoreCommand([&item](RestoreCommandSettings& command) { command.addNodeIdentifiedBy(item); });
  ++itemCount_;
  // Overwritten by each item, so it says something about the whole line only together with a count
  // of 1, as volumeRecall uses it.
  lastItemWasVolume_ = item->length() == FullyQualifiedIdentifier::kVolumeLevel;
}

void RestoreCommandWrapper::altVolumeOption(const std::string& path) {
  std::error_code ignored;
  // On failure absolute returns an empty path, which leads to the refusal below.
  const std::string absolute = std::filesystem::absolute(path, ignored).string();
  WBDirectory::Ref directory;
  try {
    directory = absolute.empty() ? nullptr : WBPath::realPath(absolute)->directory();
  } catch (const std::exception&) {
    directory = nullptr;  // an item that cannot be looked at is no volume root either
  }
  // The code after this dereferences directory and relies on invalidArgument not returning.
  if (!directory || !directory->isMountPoint())
    invalidArgument(path, "--tovolume path must be the root directory of a mounted volume.");
  WBVolumeInfoRef volume = directory->volumeInfo();
  performOnRestoreCommand([&volume](RestoreCommandSettings& command) { command.setRestoreVolume(volume); });
  altVolume_ = true;
}

void RestoreCommandWrapper::deletedOption() {
  performOnRestoreCommand([](RestoreCommandSettings& command) { command.setIncludeDeleted(true); });
}

void RestoreCommandWrapper::ignoreOwnershipOption() {
  setOwnershipOption(RestoreCommand::kOwnershipDisregard, "--disregard-ownership");
}

void RestoreCommandWrapper::setOwnershipOption() {
  setOwnershipOption(RestoreCommand::kOwnershipRestore, "--restore-ownership");
}

void RestoreCommandWrapper::setOwnershipOption(int32_t edict, const std::string& option) {
  // The flag does not remember which edict was set, so giving the same option twice is refused
  // too.
  if (ownershipEdictSet_) invalidArgument(option, kOwnershipConflict);
  performOnRestoreCommand([edict](RestoreCommandSettings& command) { command.setOwnershipEdict(edict); });
  ownershipEdictSet_ = true;
}

void RestoreCommandWrapper::setup() {
  if (itemCount_ == 0) invalidArgument(std::nullopt, "Must specify one or more items to " + primaryCommand());
  // Checked here because --tovolume may come before or after the items.
  if (altVolume_ && !volumeRecall())
    toolFailure("--tovolume option can only be used when restoring a single volume item.");
  RepositoryCommandWrapper::setup();
}

}  // namespace kavrell
