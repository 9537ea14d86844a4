// Fuzz target: text item lists as the restore and recall commands take them (owner,
// volume, folders and item separated by ":"), resolved in a small fixed item tree with
// two owners, and alone (owners allowed). A list either names a node or ends with a
// "Syntax" failure; anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/RestoreCommand.h"
#include "commands/testing/RestoreItemTree.h"
#include "foundation/KLException.h"
#include "catalog/layer/LayerCatalogRegistration.h"

namespace kavrell {
namespace {

const std::shared_ptr<LayerRoot>& fixedTree() {
  static const std::shared_ptr<LayerRoot> tree = [] {
    registerLayerCatalog();
    return testing::restoreItemTree(true, true);
  }();
  return tree;
}

void resolve(const PlistArray& list, bool allowOwner) {
  try {
    auto node = RestoreCommand::convertIDToNode(list, fixedTree(), allowOwner);
    if (!node && !(allowOwner && list.empty())) std::abort();
    if (node) node->hfsPath();
  } catch (const KLException& e) {
    if (e.name() != KLException::Syntax) std::abort();
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto command = RestoreCommand::make();
  command->addNodeIdentifiedByString(text);
  const std::vector<PlistArray> lists = command->restoreList();
  if (lists.size() != 1) std::abort();
  RestoreCommand::stringFromIDList(lists.front());
  resolve(lists.front(), false);
  resolve(lists.front(), true);
  try {
    RestoreCommand::minimalTreeOfRestoreNodes(RestoreCommand::convertIDArray({lists.front(), lists.front()}, fixedTree()));
  } catch (const KLException& e) {
    if (e.name() != KLException::Syntax) std::abort();
  }
  return 0;
}
