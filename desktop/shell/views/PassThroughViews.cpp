/*
 * Both views set WA_TransparentForMouseEvents once, when built; Qt then skips the widget and its
 * children in mouse delivery, so controls placed inside get no clicks either.
 */
#include "desktop/shell/views/PassThroughViews.h"

namespace kavrell {

InertControlContainerView::InertControlContainerView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

TableCellBoxView::TableCellBoxView(QWidget* parent) : QFrame(parent) {
  QRect frame = geometry();
  setFrameShape(QFrame::NoFrame);
  setContentsMargins(0, 0, 0, 0);
  setAutoFillBackground(false);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(frame);  // the set-up may not move it
}

}  // namespace kavrell
