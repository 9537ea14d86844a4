/*
 * Shows alerts one at a time: each answer either ends the series or presents the entry at the next
 * index, until the completion runs past the last. An empty stack completes at once.
 */
#include "desktop/app/model/RecallAlertStack.h"

namespace kavrell {

void RecallAlertStack::add(AlertRequest alert, std::function<void(bool checked)> onChecked) {
  entries_.push_back({std::move(alert), std::move(onChecked)});
}

void RecallAlertStack::present(AlertWindow window, std::function<void()> completion) const {
  presentFrom(std::make_shared<const Entries>(entries_), 0, window, std::move(completion));
}

void RecallAlertStack::presentFrom(std::shared_ptr<const Entries> entries, size_t index, AlertWindow window,
                                   std::function<void()> completion) {
  if (index >= entries->size()) {
    if (completion) completion();
    return;
  }
  const Entry& entry = (*entries)[index];
  auto answered = [entries, index, window, completion](long response) {
    // An aborted alert counts as Cancel: neither the next alert nor the completion follows.
    if (response == kAlertFirstButtonReturn || response == kAlertAbortResponse) return;
    presentFrom(entries, index + 1, window, completion);
  };
  if (entry.onChecked) {
    AlertRequest alert = entry.alert;
    const long response = alert.runModal();
    // Reported before the answer is judged, so the callback hears the box's state even on Cancel.
    entry.onChecked(alert.suppressionChecked);
    answered(response);
    return;
  }
  AlertRequest alert = entry.alert;
  alert.beginSheet(window, answered);
}

}  // namespace kavrell
