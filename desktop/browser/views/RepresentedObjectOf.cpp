#include "desktop/browser/views/RepresentedObjectOf.h"

#include <QVariant>

#include "desktop/browser/model/ItemBrowserNode.h"

namespace kavrell {

std::shared_ptr<ItemBrowserNode> RepresentedObjectOf(const QModelIndex& index) {
  if (!index.isValid()) return nullptr;
  return index.data(kItemNodeRole).value<std::shared_ptr<ItemBrowserNode>>();
}

int BackgroundSelectorOf(const ItemBrowserNode& node) {
  if (!node.isDeleted()) return 0;
  return node.alternateDeleteStyle() ? 2 : 1;
}

}  // namespace kavrell
