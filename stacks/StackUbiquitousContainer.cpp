#include "stacks/StackUbiquitousContainer.h"

namespace kavrell {

std::shared_ptr<StackUbiquitousContainer> StackUbiquitousContainer::make(const std::string& containerPath,
                                                                          const std::string& stackID,
                                                                          const std::string& repositoryID) {
  // The folder container decides the place (and refuses an invalid name).
  auto folder = StackURLContainer::make(containerPath, stackID, repositoryID);
  return std::make_shared<StackUbiquitousContainer>(Private{}, folder->parentPath(), folder->identity());
}

}  // namespace kavrell
