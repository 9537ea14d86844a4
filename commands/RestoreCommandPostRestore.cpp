// RestoreCommand: the post-restore system steps. Placeholder bodies until the steps
// are written; they do nothing.
#include "commands/RestoreCommand.h"

namespace kavrell {

void RestoreCommand::postRestoreInPaths(const std::vector<std::string>& paths) {
  updateDylibsInPaths(paths);
  blessSystemInPaths(paths);
}

void RestoreCommand::postRestoreInItems(const std::vector<LayerNodeRef>& nodes) { (void)nodes; }

void RestoreCommand::updateDylibsInPaths(const std::vector<std::string>& paths) { (void)paths; }

void RestoreCommand::blessSystemInPaths(const std::vector<std::string>& paths) { (void)paths; }

}  // namespace kavrell
