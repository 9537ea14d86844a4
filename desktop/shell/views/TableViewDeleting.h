// TableViewDeleting: what a table's delegate adopts to take the delete key (and the
// remove controls) as "remove the selected rows". routeDeleteToDelegate is the table's
// delete: with a delegate that adopts it, the delegate removes; with any other delegate
// nothing happens.
// Threads: GUI thread.
#pragma once

#include <QHeaderView>
#include <QObject>

namespace kavrell {

class TableViewDeleting {
 public:
  virtual ~TableViewDeleting() = default;
  virtual void doRemoveSelectedItems(QObject* sender) = 0;
};

// True when the delegate adopts TableViewDeleting and was asked to remove.
bool routeDeleteToDelegate(QObject* delegate, QObject* sender);

// The last column takes the width the other shown columns leave of boundsWidth (hidden
// columns count neither their width nor a spacing); nothing without columns.
void fixLastColumnWidth(QHeaderView& header, int boundsWidth, int intercellSpacing = 0);

}  // namespace kavrell
