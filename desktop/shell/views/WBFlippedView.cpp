/*
 * Switches a view between flipped and unflipped by moving its direct children to mirrored
 * positions, leaving their sizes alone.
 */
#include "desktop/shell/views/WBFlippedView.h"

#include "desktop/shell/model/InterfaceUtilities.h"

namespace kavrell {

void WBFlippedView::setFlipped(bool flipped) {
  if (flipped == isFlipped()) return;
  unFlipped_ = !flipped;
  flipSubviews();
}

void WBFlippedView::flipSubviews() {
  QList<QWidget*> children = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  std::vector<ViewFrame> frames;
  for (QWidget* child : children) {
    QRect g = child->geometry();
    frames.push_back({double(g.x()), double(g.y()), double(g.width()), double(g.height())});
  }
  frames = MirroredSubviewFrames(height(), frames);
  for (qsizetype i = 0; i < children.size(); ++i) {
    // Frames are matched to children by index, so both lists must keep the same order.
    const ViewFrame& f = frames[size_t(i)];
    children[i]->move(int(f.x), int(f.y));
  }
}

}  // namespace kavrell
