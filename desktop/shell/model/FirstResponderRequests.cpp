/*
 * Collects the focus requests made while one change runs and posts them together. The call that
 * finds no open list owns it; nested calls only append and return. The owner closes the list on
 * success, failure or exception alike.
 */
#include "desktop/shell/model/FirstResponderRequests.h"

#include <cstdint>
#include <optional>

namespace kavrell {

namespace {

// The open list of requests; none between outermost changes.
std::optional<PlistArray>& openRequests() {
  static std::optional<PlistArray> requests;
  return requests;
}

}  // namespace

PlistValue FirstResponderRequests::responderValue(Responder responder) {
  return PlistValue(uint64_t(reinterpret_cast<uintptr_t>(responder)));
}

bool FirstResponderRequests::makeFirstResponder(Responder window, bool postChanges, Responder requested,
                                                Responder current, const std::function<bool()>& change,
                                                NotificationCenter& center) {
  if (!postChanges) return change();
  auto& requests = openRequests();
  bool outermost = !requests.has_value();
  if (outermost) requests.emplace();
  requests->push_back(responderValue(requested != nullptr ? requested : window));

  bool changed = false;
  try {
    changed = change();
  } catch (...) {
    // A list left open would make the next change look nested, and it would never post.
    if (outermost) requests.reset();
    throw;
  }
  if (!outermost) return changed;

  // Closed before posting, so a focus change made by an observer starts its own list.
  PlistArray listed = std::move(*requests);
  requests.reset();
  if (changed) {
    PlistDictionary info{{"request", PlistValue(std::move(listed))}};
    if (current != nullptr) info["old"] = responderValue(current);
    center.post(kNotificationName, window, info);
  }
  return changed;
}

}  // namespace kavrell
