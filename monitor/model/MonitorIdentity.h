#pragma once

#include <string_view>

namespace kavrell::monitor_identity {

// The names under which the session's activity monitor is known to its peers.
inline constexpr std::string_view kPreferenceDomain = "com.kavrell.monitor";
inline constexpr std::string_view kApplicationName = "Kavrell Monitor";

// Exit statuses: the service manager restarts the monitor after any status but
// success, which it gives only when the session or the system ends.
inline constexpr int kExitSessionEnded = 0;
inline constexpr int kExitQuit = 75;

}  // namespace kavrell::monitor_identity
