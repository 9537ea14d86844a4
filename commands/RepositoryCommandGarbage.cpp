// Garbage collection and the rebuild of package references.
#include "commands/RepositoryCommand.h"

namespace kavrell {

void RepositoryCommand::collectGarbage() {}

void RepositoryCommand::rebuildPackageReferencesForLayers(const std::vector<std::shared_ptr<LayerSession>>*,
                                                          const std::vector<std::shared_ptr<LayerSession>>&) {}

void RepositoryCommand::eraseDirectoryPackagesInNode(const std::shared_ptr<LayerNode>&, bool, uint64_t,
                                                     ItemCommandStatus*) {}

}  // namespace kavrell
