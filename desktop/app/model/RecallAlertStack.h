// RecallAlertStack: the series of warnings before a recall or restore. Each shows on
// its own, in order; "Cancel" (the first, default button) ends the series with nothing
// done, any other answer shows the next; after the last the completion runs. A
// warning with a checkbox reports the box's state when it ends; it runs as a modal
// alert, the one form whose presenter hands the box back.
//
// Main thread; the stack copies what it shows, so it may go before its alerts end.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"

namespace kavrell {

class RecallAlertStack {
 public:
  void add(AlertRequest alert, std::function<void(bool checked)> onChecked = {});
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void present(AlertWindow window, std::function<void()> completion) const;

 private:
  struct Entry {
    AlertRequest alert;
    std::function<void(bool)> onChecked;
  };
  using Entries = std::vector<Entry>;
  static void presentFrom(std::shared_ptr<const Entries> entries, size_t index, AlertWindow window,
                          std::function<void()> completion);

  Entries entries_;
};

}  // namespace kavrell
