// The seeding of composite trees: a composite node is filled with one node per item of
// its column's children, made from the newest layer that holds the item. Folders and
// volumes get placeholder details over their own column and are filled only when they
// resolve; clients and struts are expanded at once.
#include <typeinfo>

#include "foundation/KLException.h"
#include "repository/layer/DirectoryPackage.h"
#include "repository/layer/LayerContainerNode.h"
#include "repository/layer/LayerDirectoryNode.h"
#include "repository/layer/LayerDirectoryPackageDetails.h"
#include "repository/layer/LayerRoot.h"
#include "repository/layer/LayerSubnodeList.h"
#include "repository/layer/LayerVolumeNode.h"
#include "repository/layer/LayerVolumeStump.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageNumberSet.h"
#include "repository/package/PackageSource.h"

namespace kavrell {

namespace {

// A container answers from its resolved details and counts as not deleted when it has none; any
// other node answers for itself.
bool isMarkedDeleted(const LayerNodeRef& node) {
  auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
  if (!container) return node->isDeleted();
  auto details = container->resolvedDetails();
  return details && details->isDeleted();
}

// The composite node for a column whose first non-strut node is `first`: a node of
// first's own class with placeholder details over the whole column.
LayerContainerNodeRef compositeNodeFor(const LayerContainerNodeRef& first, const LayerColumn& column,
                                       const LayerNodeRef& child) {
  // typeid compares the exact class, so a node of a class derived from one of these three matches
  // none of them and ends at the throw.
  const std::type_info& kind = typeid(*first);
  if (kind == typeid(LayerVolumeStump)) {
    return LayerVolumeStump::makeWithColumn(column, std::static_pointer_cast<LayerVolumeNode>(first)->volumeID());
  }
  if (kind == typeid(LayerVolumeNode)) {
    return LayerVolumeNode::makeWithColumn(column, std::static_pointer_cast<LayerVolumeNode>(first)->volumeID());
  }
  if (kind == typeid(LayerDirectoryNode)) return LayerDirectoryNode::makeWithColumn(column, child->name());
  throw KLException(KLException::Bug, "cannot composite a node of this kind")
      .setClass(first->className())
      .setDetail(PlistValue(first->debugIdentifier()), "Node");
}

// The name of sub-folder record `number`: the archive's name index, else the record.
std::optional<std::string> nameOfFolderRecord(const PackageSourceRef& source, uint32_t number) {
  if (!source) return std::nullopt;
  // A number the index does not know falls through to the record itself, so a partial index costs
  // a package read, not a lost name.
  if (const auto& names = source->packageNames()) {
    if (auto name = names->nameOfPackage(number)) return name;
  }
  auto record = std::dynamic_pointer_cast<DirectoryPackage>(source->package(number, kPackageTypeDirectory));
  if (!record) return std::nullopt;
  return record->name();
}

}  // namespace

// Each layer offers its children in column order. An item already seeded from an earlier layer is
// turned away, so an item in layers 0 and 2 gets one node, made at i = 0 with both layers in its
// column. Starting the search at i is enough, since the earlier layers have already offered
// theirs.
void LayerContainerNode::seedCompositeChildren(const LayerColumn& column) {
  for (uint64_t i = 0; i < column.size(); ++i) {
    for (const auto& child : column[i]->subnodes()->unorderedNodes()) seedCompositeChildWithColumn(column, i, child, false);
  }
}

// Null means that nothing was added: a matching node is already here, or no layer from
// startingIndex on holds the item as a container.
LayerContainerNodeRef LayerContainerNode::seedCompositeChildWithColumn(const LayerColumn& column, uint64_t startingIndex,
                                                                       const LayerNodeRef& child, bool makeDeleted) {
  if (subnodes()->nodeMatchingNode(child)) return nullptr;
  const LayerColumn childColumn = columnForChild(child, column, startingIndex);
  if (childColumn.empty()) return nullptr;

  LayerContainerNodeRef made;
  for (const auto& node : childColumn) {
    // Struts are passed over only when choosing the class; they stay in childColumn. With a strut
    // in layer 0 and a volume in layer 1, the result is a volume node over both.
    if (node->isStrut()) continue;
    made = compositeNodeFor(node, childColumn, child);
    addNode(made);
    break;
  }
  if (!made) {
    // A strut in every layer: a plain copy whose children are seeded now.
    made = childColumn.front()->newEmptyCopy();
    addNode(made);
    made->seedCompositeChildren(childColumn);
  }
  // Only the node made here is marked: children seeded below a strut were made with makeDeleted
  // false.
  if (makeDeleted) made->makeDeletedIfMutable();
  return made;
}

// Works in two passes: first the nodes that `node` holds itself, then the folders its record only
// names by number as inherited. Both seed from index 0, so a newer layer's version of the item
// still comes first in the child's column.
void LayerContainerNode::seedCompositeChildrenWithChildrenOf(const LayerContainerNodeRef& node,
                                                             const LayerColumn& parentColumn,
                                                             bool compositeDeletedItems, bool makeDeleted) {
  for (const auto& child : node->subnodes()->unorderedNodes()) {
    if (compositeDeletedItems || !isMarkedDeleted(child)) {
      seedCompositeChildWithColumn(parentColumn, 0, child, makeDeleted);
    }
  }

  auto record = std::dynamic_pointer_cast<LayerDirectoryPackageDetails>(node->resolvedDetails());
  if (!record) return;
  auto inherited = record->inheritedDirectorySet();
  if (!inherited || !inherited->hasPackages()) return;
  // Inherited folders are looked for only in layers after node's own: with node at index 1 of 4,
  // layers 2 and 3 are searched. If node is not in the column, older passes the end and neither
  // search below runs.
  uint64_t index = 0;
  while (index < parentColumn.size() && parentColumn[index] != node) ++index;
  const uint64_t older = index + 1;

  for (uint32_t number : inherited->allPackages()) {
    LayerNodeRef found;
    for (uint64_t j = older; j < parentColumn.size() && !found; ++j) {
      found = parentColumn[j]->subnodes()->nodeMatchingPackageNumber(number);
    }
    if (found) {
      if (compositeDeletedItems || !isMarkedDeleted(found)) {
        seedCompositeChildWithColumn(parentColumn, 0, found, makeDeleted);
      }
      continue;
    }
    // No older layer knows the number, so the folder is looked up by name instead. Without a root,
    // a package source or a name, the number is skipped.
    auto root = node->rootNode();
    const auto name = nameOfFolderRecord(root ? root->packageSource() : nullptr, number);
    if (!name) continue;
    for (uint64_t j = older; j < parentColumn.size() && !found; ++j) {
      found = parentColumn[j]->subnodes()->nodeMatchingName(name);
    }
    if (found) seedCompositeChildWithColumn(parentColumn, 0, found, makeDeleted);
  }
}

// Keeps the layer order but leaves out layers with no match or with a match that is no container.
// The result can be shorter than parentColumn, so its indexes do not line up with the parent's.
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
