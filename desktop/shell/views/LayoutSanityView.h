// LayoutSanityView: a view that lays out its content only while it is at least 10
// points wide and high; smaller, the layout pass is skipped and the children keep their
// frames (so a collapsing pane never squeezes its content into a degenerate layout).
// Give it its content layout with setContentLayout.
// Threads: GUI thread.
#pragma once

#include <QLayout>
#include <QWidget>

namespace kavrell {

class LayoutSanityView : public QWidget {
  Q_OBJECT

 public:
  explicit LayoutSanityView(QWidget* parent = nullptr);

  // Takes the layout (owned by the view from now on).
  void setContentLayout(QLayout* layout);
  QLayout* contentLayout() const;
};

}  // namespace kavrell
