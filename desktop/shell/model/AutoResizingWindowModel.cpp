/*
 * Works out when a window follows its content's height and the frame it then gets. Both methods
 * set sticky_, and documentSizeChanged grows the frame only while it is true.
 */
#include "desktop/shell/model/AutoResizingWindowModel.h"

namespace kavrell {

void AutoResizingWindowModel::liveResizeEnded(double documentHeight, double visibleHeight) {
  sticky_ = documentHeight == visibleHeight;
}

std::optional<WindowRect> AutoResizingWindowModel::documentSizeChanged(double documentHeight, double visibleHeight,
                                                                       bool inLiveResize, WindowRect frame,
                                                                       WindowRect screenVisibleFrame) {
  if (inLiveResize) return std::nullopt;
  if (documentHeight == visibleHeight) {
    sticky_ = true;
    return std::nullopt;
  }
  if (!sticky_ || documentHeight < visibleHeight) return std::nullopt;
  // The content rectangle grows by the missing height; the top edge stays.
  const double growth = documentHeight - visibleHeight;
  // Growth under one point is ignored without ending stickiness.
  if (growth < 1) return std::nullopt;
  // Adding the difference keeps whatever height the frame has beyond the visible part: content 300
  // in a visible 200 turns a frame of 250 into 350.
  frame.height += growth;
  const double visibleBottom = screenVisibleFrame.y + screenVisibleFrame.height;
  if (frame.y + frame.height > visibleBottom) frame.y = visibleBottom - frame.height;
  if (frame.y < screenVisibleFrame.y) {
    // Filling the screen: the window stops following its content.
    frame.y = screenVisibleFrame.y;
    frame.height = screenVisibleFrame.height;
    sticky_ = false;
  }
  return frame;
}

}  // namespace kavrell
