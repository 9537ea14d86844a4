// RepresentedObjectOf: the browser node an item view's row stands for. Every item view
// (icons, list, columns) and the window's commands map rows to items through it: the
// browser's item model answers its node directly, any other model through its node role
// (BrowserItemModel::NodeRole, a std::shared_ptr<ItemBrowserNode>).
//
// Threads: main thread, like the models.
#pragma once

#include <QModelIndex>
#include <memory>

namespace kavrell {

class ItemBrowserNode;

// The row's node; nullptr for the invalid index or a row without one.
std::shared_ptr<ItemBrowserNode> RepresentedObjectOf(const QModelIndex& index);

}  // namespace kavrell
