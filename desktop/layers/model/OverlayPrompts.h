// OverlayPrompts: the prompts of the overlay over the browser: "To capture items, drag
// and drop them here" while the open archive holds no items (fading in 0.05 per tick of
// 0.1 s up to 0.5), and the drop picture while a drag that can be dropped as a copy is
// over the window. The view shows what these states say and runs the timer while
// `fading()`.
#pragma once

namespace kavrell {

class OverlayPrompts {
 public:
  static constexpr double kFadeStep = 0.05;
  static constexpr double kFadeLimit = 0.5;
  static constexpr int kTickMilliseconds = 100;
  static constexpr const char* kEmptyPromptText = "To capture items, drag and drop them here";

  bool showEmptyPrompt() const { return empty_; }
  bool showDropPrompt() const { return drop_; }
  double emptyPromptAlpha() const { return alpha_; }
  bool fading() const { return empty_ && fading_; }

  // Showing a prompt that already shows does not restart its fade.
  void setShowEmptyPrompt(bool show);
  void setShowDropPrompt(bool show) { drop_ = show; }
  // One tick of the fade; answers whether the timer goes on.
  bool tick();

  void repositoryDidOpen(bool hasItems) { setShowEmptyPrompt(!hasItems); }
  void draggingEntered() {
    setShowEmptyPrompt(false);
    setShowDropPrompt(true);
  }
  void draggingExited(bool hasItems) {
    setShowDropPrompt(false);
    repositoryDidOpen(hasItems);
  }
  void close() {
    setShowEmptyPrompt(false);
    setShowDropPrompt(false);
  }

 private:
  bool empty_ = false;
  bool drop_ = false;
  bool fading_ = false;
  double alpha_ = 0;
};

}  // namespace kavrell
