// The seeding of composite trees: a composite node is filled with one node per item of
// its column's children, made from the newest layer that holds the item. Folders and
// volumes get placeholder details over their own column and are filled only when they
// resolve; clients and struts are expanded at once.
#include <typeinfo>

#include "foundation/KLException.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerDirectoryPackageDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/LayerVolumeStump.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/PackageNames.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSource.h"

namespace kavrell {

namespace {

// The subnodes of a node (all containers in a layer's tree).
std::vector<LayerContainerNodeRef> containersOf(const LayerContainerNodeRef& node) {
  std::vector<LayerContainerNodeRef> containers;
  for (const auto& subnode : node->subnodes()->unorderedNodes()) {
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(subnode)) containers.push_back(std::move(container));
  }
  return containers;
}

bool isMarkedDeleted(const LayerContainerNodeRef& node) {
  auto details = node->resolvedDetails();
  return details && details->isDeleted();
}

// The composite node for a column whose first non-strut node is `first`: a node of
// first's own class with placeholder details over the whole column.
LayerContainerNodeRef compositeNodeFor(const LayerContainerNodeRef& first, const LayerColumn& column,
                                       const LayerContainerNodeRef& child) {
  const LayerContainerNode& node = *first;
  const std::type_info& kind = typeid(node);
  // A stump answers no subnodes whatever it holds, so a composite volume is always a
  // full volume node (the layers under a composite have grown their stumps anyway).
  if (kind == typeid(LayerVolumeNode) || kind == typeid(LayerVolumeStump)) {
    return LayerVolumeNode::makeWithColumn(column, std::static_pointer_cast<LayerVolumeNode>(first)->volumeID());
  }
  if (kind == typeid(LayerDirectoryNode)) return LayerDirectoryNode::makeWithColumn(column, child->name().value_or(""));
  throw KLException(KLException::Bug, "cannot composite a node of this kind")
      .setClass(first->className())
      .setDetail(PlistValue(first->debugIdentifier()), "Node");
}

// The name of sub-folder record `number`: the archive's name index, else the record.
std::optional<std::string> nameOfFolderRecord(const PackageSourceRef& source, uint32_t number) {
  if (!source) return std::nullopt;
  if (const auto& names = source->packageNames()) {
    if (auto name = names->nameOfPackage(number)) return name;
  }
  auto record = std::dynamic_pointer_cast<DirectoryPackage>(source->package(number, kPackageTypeDirectory));
  if (!record) return std::nullopt;
  return record->name();
}

}  // namespace

void LayerContainerNode::seedCompositeChildren(const LayerColumn& column, bool makeDeleted) {
  for (uint64_t i = 0; i < column.size(); ++i) {
    for (const auto& child : containersOf(column[i])) seedCompositeChildWithColumn(column, i, child, makeDeleted);
  }
}

LayerContainerNodeRef LayerContainerNode::seedCompositeChildWithColumn(const LayerColumn& column, uint64_t startingIndex,
                                                                       const LayerContainerNodeRef& child,
                                                                       bool makeDeleted) {
  if (subnodes()->nodeMatchingNode(child)) return nullptr;
  const LayerColumn childColumn = columnForChild(child, column, startingIndex);
  if (childColumn.empty()) return nullptr;

  LayerContainerNodeRef made;
  for (const auto& node : childColumn) {
    if (node->isStrut()) continue;
    made = compositeNodeFor(node, childColumn, child);
    addNode(made);
    break;
  }
  if (!made) {
    // A strut in every layer: a plain copy whose children are seeded now. A strut has no
    // details to carry a deleted mark, so a deleted one passes the mark to its children.
    made = childColumn.front()->newEmptyCopy();
    addNode(made);
    made->seedCompositeChildren(childColumn, makeDeleted);
  }
  if (makeDeleted) made->makeDeletedIfMutable();
  return made;
}

void LayerContainerNode::seedCompositeChildrenWithChildrenOf(const LayerContainerNodeRef& node,
                                                             const LayerColumn& parentColumn,
                                                             bool compositeDeletedItems, bool makeDeleted) {
  for (const auto& child : containersOf(node)) {
    if (compositeDeletedItems || !isMarkedDeleted(child)) {
      seedCompositeChildWithColumn(parentColumn, 0, child, makeDeleted);
    }
  }

  auto record = std::dynamic_pointer_cast<LayerDirectoryPackageDetails>(node->resolvedDetails());
  if (!record) return;
  auto inherited = record->inheritedDirectorySet();
  if (!inherited || !inherited->hasPackages()) return;
  uint64_t index = 0;
  while (index < parentColumn.size() && parentColumn[index] != node) ++index;
  const uint64_t older = index + 1;

  for (uint32_t number : inherited->allPackages()) {
    LayerContainerNodeRef found;
    for (uint64_t j = older; j < parentColumn.size() && !found; ++j) {
      found = std::dynamic_pointer_cast<LayerContainerNode>(parentColumn[j]->subnodes()->nodeMatchingPackageNumber(number));
    }
    if (found) {
      if (compositeDeletedItems || !isMarkedDeleted(found)) {
        seedCompositeChildWithColumn(parentColumn, 0, found, makeDeleted);
      }
      continue;
    }
    auto root = node->rootNode();
    const auto name = nameOfFolderRecord(root ? root->packageSource() : nullptr, number);
    if (!name) continue;
    for (uint64_t j = older; j < parentColumn.size() && !found; ++j) {
      found = std::dynamic_pointer_cast<LayerContainerNode>(parentColumn[j]->subnodes()->nodeMatchingName(name));
    }
    if (found) seedCompositeChildWithColumn(parentColumn, 0, found, makeDeleted);
  }
}

LayerColumn LayerContainerNode::columnForChild(const LayerNodeRef& child, const LayerColumn& parentColumn,
                                               uint64_t startingLayer) {
  LayerColumn column;
  for (uint64_t i = startingLayer; i < parentColumn.size(); ++i) {
    auto match = std::dynamic_pointer_cast<LayerContainerNode>(parentColumn[i]->subnodes()->nodeMatchingNode(child));
    if (match) column.push_back(std::move(match));
  }
  return column;
}

}  // namespace kavrell
