/*
 * Sorts the positional arguments of a recall by one flag: until a destination has been accepted an
 * argument is tried as a folder, and from then on each goes to addItem. Setup reads the same flag,
 * so it belongs after the arguments have been parsed.
 */
#include "tool/RecallCommandWrapper.h"

#include <filesystem>

#include "foundation/KLException.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBPath.h"
#include "commands/ArchiveCommandSettings.h"

namespace kavrell {

RecallCommandWrapper::RecallCommandWrapper(const ToolVerbProfile& profile) : RestoreCommandWrapper(profile) {}

const ToolOptionTable& RecallCommandWrapper::argsDef() {
  static const ToolOptionTable table;
  return table;
}

void RecallCommandWrapper::parseNonOptionArgument(const std::string& argument) {
  if (gotRecallPath_) {
    addItem(argument);
    return;
  }
  std::error_code ignored;
  // With an error code, absolute returns an empty path instead of throwing. The empty string then
  // yields no directory, so this failure ends in the same refusal as a missing folder.
  const std::string absolute = std::filesystem::absolute(argument, ignored).string();
  // Links are resolved first, so that a link to a folder names that folder.
  const std::string destination = absolute.empty() ? std::string() : WBPath::realPath(absolute)->path();
  WBDirectory::Ref directory;
  try {
    directory = destination.empty() ? nullptr : WBDirectory::directoryWithPath(destination);
  } catch (const std::exception&) {
    directory = nullptr;  // what cannot be looked at is no destination
  }
  if (!directory) invalidArgument(argument, "path must be an existing directory");
  performOnArchiveCommand([&destination](ArchiveCommandSettings& command) { command.setRecallPath(destination); });
  gotRecallPath_ = true;
}

void RecallCommandWrapper::altVolumeOption(const std::string&) {
  invalidArgument(std::string("--tovolume"), "To recall an entire volume, use the 'restore -tovolume ...' command.");
}

void RecallCommandWrapper::setup() {
  // Checked before restore's setup, so the user hears of the missing destination first.
  if (!gotRecallPath_) invalidArgument(std::nullopt, "destination directory path required");
  RestoreCommandWrapper::setup();
}

}  // namespace kavrell
