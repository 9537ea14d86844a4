/*
 * Resolves a row to its node, asking BrowserItemModel directly when that is the index's model and
 * unpacking a QVariant for other models.
 */
#include "desktop/browser/views/RepresentedObjectOf.h"

#include <QVariant>

#include "desktop/browser/views/BrowserItemModel.h"

namespace kavrell {

std::shared_ptr<ItemBrowserNode> RepresentedObjectOf(const QModelIndex& index) {
  if (!index.isValid()) return nullptr;
  if (auto* model = qobject_cast<const BrowserItemModel*>(index.model())) return model->nodeForIndex(index);
  return index.data(BrowserItemModel::NodeRole).value<std::shared_ptr<ItemBrowserNode>>();
}

}  // namespace kavrell
