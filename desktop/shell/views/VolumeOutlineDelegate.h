// VolumeOutlineDelegate: the behaviour of the volumes list in the archive window's left
// sidebar: its items can be opened but never closed by the user (a closed item opens
// again at once), and its name column draws with the name cell it is given.
// Ownership: a child of the outline view; the name cell is owned by the caller (usually
// parented to the view). Threads: GUI thread.
#pragma once

#include <QAbstractItemDelegate>
#include <QObject>
#include <QPointer>
#include <QTreeView>

namespace kavrell {

class VolumeOutlineDelegate : public QObject {
  Q_OBJECT

 public:
  explicit VolumeOutlineDelegate(QTreeView* outlineView);

  // The cell of the "name" column; other columns keep the view's own delegate.
  void setNameCell(QAbstractItemDelegate* cell, int nameColumn = 0);
  QAbstractItemDelegate* nameCell() const { return nameCell_; }

  static bool shouldExpandItem() { return true; }
  static bool shouldCollapseItem() { return false; }

 private:
  QPointer<QTreeView> view_;
  QPointer<QAbstractItemDelegate> nameCell_;
};

}  // namespace kavrell
