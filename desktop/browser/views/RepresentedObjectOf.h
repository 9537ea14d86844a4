// RepresentedObjectOf: the browser node an item view's row stands for. Every item view
// (icons, list, columns) and the window's commands map rows to items through it, so
// rows made by any model that answers the node role work alike.
//
// Threads: main thread, like the models.
#pragma once

#include <QModelIndex>
#include <Qt>
#include <memory>

namespace kavrell {

class ItemBrowserNode;

// The role under which the browser's item model answers a row's node
// (std::shared_ptr<ItemBrowserNode>).
inline constexpr int kItemNodeRole = Qt::UserRole + 1;

// The row's node; nullptr for the invalid index or a row without one.
std::shared_ptr<ItemBrowserNode> RepresentedObjectOf(const QModelIndex& index);

// What a cell's background shows for an item: 0 an ordinary item, 1 a deleted item,
// 2 a deleted item in the alternate style (mirrored stripes).
int BackgroundSelectorOf(const ItemBrowserNode& node);

}  // namespace kavrell
