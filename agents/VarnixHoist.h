// VarnixHoist: the hoist process (program kavrell-hoist). Root runs it as a service
// behind a socket unit: it takes its listening socket from the service manager
// (socket activation) or, started directly (tests), listens itself at
// <local root>/run/kavrell/com.kavrell.hoist (0666). Only root and the members named by
// --users are served; any other peer is closed before a byte is read, and logged. Engines
// it launches couple back to this same service.
//
// It ends by itself: its deadline is 1226 s after the start of the minute in which it
// started; a launch request that arrives when at most 26 s remain moves the deadline to
// 1226 s after the start of the request's minute.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavrell {

class VarnixHoist {
 public:
  using Clock = std::chrono::system_clock;

  // The members of "--users UID ..." (one or more decimal user ids); none when the
  // arguments are anything else.
  static std::optional<std::set<uid_t>> membersFromArguments(const std::vector<std::string>& arguments);
  // The deadline after a keep-alive at now.
  static Clock::time_point keptAlive(Clock::time_point deadline, Clock::time_point now);

  // Serves until the deadline; answers the exit status (1 for bad arguments or when it
  // cannot listen).
  static int run(const std::vector<std::string>& arguments);
};

}  // namespace kavrell
