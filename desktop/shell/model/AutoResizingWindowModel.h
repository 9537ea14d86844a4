// AutoResizingWindowModel: the decisions of a window that grows to show all of its
// scrolling content (the action, stack and monitor windows). The window's height is
// "sticky" while it follows its content: it grows when the content grows, never
// shrinks by itself, stops following once it fills the screen's visible area or the
// user makes it smaller than the content, and follows again once the user sizes it so
// the content fits exactly. The views feed it the content's and the visible heights
// and apply the frames it answers.
//
// Rectangles are in screen coordinates with y downward (y is the top edge).
// Threads: main thread only.
#pragma once

#include <optional>

namespace kavrell {

struct WindowRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};

class AutoResizingWindowModel {
 public:
  bool windowSizeSticky() const { return sticky_; }

  // The user ended a live resize: sticky exactly when the content fits the visible part.
  void liveResizeEnded(double documentHeight, double visibleHeight);
  // The content's height changed: the window's new frame, or none when it stays.
  std::optional<WindowRect> documentSizeChanged(double documentHeight, double visibleHeight, bool inLiveResize,
                                                WindowRect frame, WindowRect screenVisibleFrame);

 private:
  bool sticky_ = true;
};

}  // namespace kavrell
