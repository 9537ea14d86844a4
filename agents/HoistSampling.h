// HoistSampling: the hoist's process samples for one caller. A request pairs process ids
// with report paths; it is refused as a whole (NO, nothing written) when the lists differ
// in length, a path is not absolute or a process is neither the caller's own (every user
// id of it the caller's, and its /proc entry the caller's, so not a set-id program) nor an
// engine the hoist launched for the caller. Each report is created by a thread that
// carries the caller's file-system ids and groups (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), so
// it is never a file the caller could not have made, never an existing file, never
// reached through a link in its last step; its mode is never changed afterwards. The
// reply is YES when every report was made and every sampler ended within waitLimit()
// (read on an injectable clock), so that it reaches the caller before the caller's
// connection gives up on it; samplers still running after that are left to finish.
// Each sampler is a root process: a request of more than kMaxEntries processes, or one
// that would run more than kMaxRunning samplers at once in the hoist, is refused as a
// whole (NO, nothing started) and the refusal logged with its reason.
// Threads: sample returns at once; the reply comes from a thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "platform/OwnedDescriptor.h"
#include "platform/PlistValue.h"

namespace kavrell {

class HoistSampling {
 public:
  using Clock = std::chrono::steady_clock;
  using Reply = std::function<void(bool)>;
  static constexpr std::chrono::seconds kWaitLimit{50};
  static constexpr size_t kMaxEntries = 8;
  static constexpr size_t kMaxRunning = 8;

  // The longest wait for the samplers: kWaitLimit, or less so that the reply still
  // comes within the limit a connection gives a call.
  static std::chrono::milliseconds waitLimit();
  // Samplers of all callers running now.
  static size_t runningSamplers();

  // The clock the wait for the samplers reads (nullptr: the steady clock).
  static void setClock(std::function<Clock::time_point()> clock);

  static bool maySample(pid_t process, uid_t caller, const std::set<pid_t>& engines);
  // The new report at path, made as caller; invalid (errno set) when it cannot be made.
  static OwnedDescriptor createReport(const std::string& path, uid_t caller);

  static void sample(uid_t caller, const std::set<pid_t>& engines, const PlistArray& processes,
                     const PlistArray& reports, Reply reply);
};

}  // namespace kavrell
