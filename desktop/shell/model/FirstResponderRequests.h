// FirstResponderRequests: the report of a window's focus changes for observers outside
// the window (the merge preview follows it). Every change made through it joins one
// process-wide list of requests; the outermost change, when it succeeds, posts
// "WindowFirstResponderChanged" with the window as object on the default center, and
// the user information "request" (every responder requested while it ran, in request
// order, nested requests included) and "old" (the responder before it, absent when
// there was none). Responders travel as their addresses (responderValue).
//
// Threads: main thread only (the list is one process-wide value).
#pragma once

#include <functional>

#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"

namespace kavrell {

class FirstResponderRequests {
 public:
  using Responder = const void*;
  static constexpr const char* kNotificationName = "WindowFirstResponderChanged";

  // Runs `change` (the platform's own change of the window's focus to `requested`; none
  // stands for the window itself) and answers its result. Without `postChanges` it only
  // runs the change. `current` is the window's focus before the change.
  static bool makeFirstResponder(Responder window, bool postChanges, Responder requested, Responder current,
                                 const std::function<bool()>& change,
                                 NotificationCenter& center = NotificationCenter::defaultCenter());

  // How a responder appears in the notification's user information.
  static PlistValue responderValue(Responder responder);
};

}  // namespace kavrell
