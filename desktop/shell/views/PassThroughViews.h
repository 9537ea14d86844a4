// Views that never take clicks: a click inside them goes to the widget under them (the
// table row that holds them). InertControlContainerView holds a cell's controls;
// TableCellBoxView is a borderless, transparent box without margins.
// Threads: GUI thread.
#pragma once

#include <QFrame>
#include <QWidget>

namespace kavrell {

class InertControlContainerView : public QWidget {
  Q_OBJECT

 public:
  explicit InertControlContainerView(QWidget* parent = nullptr);
};

class TableCellBoxView : public QFrame {
  Q_OBJECT

 public:
  explicit TableCellBoxView(QWidget* parent = nullptr);
};

}  // namespace kavrell
