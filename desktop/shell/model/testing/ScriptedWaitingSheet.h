// ScriptedWaitingSheet: a waiting sheet without a window for tests. It records what its
// controller showed (the texts in order, the spinner) and lets the test press its
// buttons (press: ends it with that code, as the dialog's buttons do).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/model/WaitingSheet.h"

namespace kavrell::testing {

class ScriptedWaitingSheet : public WaitingSheet {
 public:
  explicit ScriptedWaitingSheet(std::string format = kCommandWaitingExplanation) : format_(std::move(format)) {}

  void begin(AlertWindow window, std::function<void(int code)> ended) override {
    attached_ = true;
    window_ = window;
    ended_ = std::move(ended);
    ++begun;
  }
  void end(int code) override {
    if (!attached_) return;
    attached_ = false;
    ended.push_back(code);
    if (auto handler = std::exchange(ended_, nullptr)) handler(code);
  }
  bool isAttached() const override { return attached_; }
  std::string explanationFormat() const override { return format_; }
  void setExplanation(const std::string& text) override { explanations.push_back(text); }
  void setSpinning(bool on) override { spinning = on; }

  // A button of the dialog.
  void press(int code) { end(code); }
  AlertWindow window() const { return window_; }

  int begun = 0;
  std::vector<int> ended;
  std::vector<std::string> explanations;
  bool spinning = false;

 private:
  std::string format_;
  bool attached_ = false;
  AlertWindow window_ = nullptr;
  std::function<void(int)> ended_;
};

}  // namespace kavrell::testing
