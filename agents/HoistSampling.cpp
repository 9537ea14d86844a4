/*
 * Checks a request in full, then runs one detached thread per process that creates its report and
 * samples into it, while one more thread waits and sends the reply. Places in a process-wide count
 * are reserved for the whole request before the threads start, and a sampler gives its place back
 * when it ends. The threads hold their SampleGroup through a shared pointer, because samplers may
 * outlive the wait. Reports are opened on a short-lived thread when ids have to be changed.
 */
#include "agents/HoistSampling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "agents/ProcessSampler.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/MessageConnection.h"
#include "platform/ChildProcess.h"

namespace kavrell {

namespace {

struct SampleTarget {
  pid_t process;
  std::string report;
};

struct ClockSlot {
  std::mutex mutex;
  std::function<HoistSampling::Clock::time_point()> clock;
};

// Allocated and never destroyed, so that detached threads can still use it while the process is
// exiting.
ClockSlot& clockSlot() {
  static ClockSlot& slot = *new ClockSlot;
  return slot;
}

HoistSampling::Clock::time_point now() {
  std::function<HoistSampling::Clock::time_point()> clock;
  {
    std::lock_guard guard(clockSlot().mutex);
    // Copied under the lock and called outside it, so a clock may itself call setClock without a
    // deadlock.
    clock = clockSlot().clock;
  }
  return clock ? clock() : HoistSampling::Clock::now();
}

// The samplers running in the hoist, of every caller.
struct RunningCount {
  std::mutex mutex;
  size_t running = 0;
};

RunningCount& runningCount() {
  static RunningCount& count = *new RunningCount;
  return count;
}

// Takes places for count samplers; false when that would run more than the hoist allows.
bool reserveSamplers(size_t count) {
  std::lock_guard guard(runningCount().mutex);
  // Test and increase share one lock, so two requests cannot both take the last places. With 6
  // running, a request for 3 is refused whole, since 9 exceeds 8, and the count stays 6.
  if (runningCount().running + count > HoistSampling::kMaxRunning) return false;
  runningCount().running += count;
  return true;
}

void releaseSampler() {
  std::lock_guard guard(runningCount().mutex);
  --runningCount().running;
}

// What the samplers of one request share with the wait for them.
struct SampleGroup {
  std::mutex mutex;
  std::condition_variable changed;
  size_t remaining = 0;
  bool allWritten = true;

  void finished(bool written) {
    // The place is given back before remaining drops, so once the wait sees 0, the group's places
    // are already free for the caller's next request.
    releaseSampler();
    std::lock_guard guard(mutex);
    --remaining;
    allWritten = allWritten && written;
    changed.notify_all();
  }
  // Whether every sampler ended before the limit passed on the sampling clock.
  bool waitUntilDone(HoistSampling::Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // The count is looked at before the clock, so samplers that finish just as the deadline passes
    // still count as done.
    while (remaining > 0) {
      if (now() >= deadline) return false;
      // A short step: the clock may be one that a test moves.
      changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }
};

std::optional<pid_t> processOf(const PlistValue& value) {
  if (value.kind() != PlistValue::Kind::Integer && value.kind() != PlistValue::Kind::Unsigned) return std::nullopt;
  const int64_t number = value.intValue(-1);
  // The range is checked before narrowing to pid_t; otherwise 4294967297 could turn into process
  // 1.
  if (number <= 0 || number > INT_MAX) return std::nullopt;
  return pid_t(number);
}

// One bad pair discards the whole list. Two empty lists are valid and yield no targets; sample
// then has nothing to wait for and replies true.
std::optional<std::vector<SampleTarget>> targetsOf(const PlistArray& processes, const PlistArray& reports) {
  if (processes.size() != reports.size()) return std::nullopt;
  std::vector<SampleTarget> targets;
  for (size_t i = 0; i < processes.size(); ++i) {
    std::optional<pid_t> process = processOf(processes[i]);
    const std::string* report = reports[i].string();
    if (!process || !report || report->empty() || report->front() != '/') return std::nullopt;
    targets.push_back({*process, *report});
  }
  return targets;
}

// The real, effective, saved and file-system user ids of process; empty when unknown.
std::vector<uid_t> userIDsOf(pid_t process) {
  // For a process that no longer exists the file does not open and the list stays empty, which
  // maySample refuses.
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  std::vector<uid_t> ids;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    for (unsigned long id; fields >> id;) ids.push_back(uid_t(id));
  }
  return ids;
}

void refuse(const std::string& reason, uid_t caller, const HoistSampling::Reply& reply) {
  LogLine line = Logr::log(kLogFailure, "sample refused");
  Logr::log(kLogDetails, line, "reason", PlistValue(reason));
  Logr::log(kLogDetails, line, "user", PlistValue(uint64_t(caller)));
  reply(false);
}

void sampleInto(const SampleTarget& target, uid_t caller, const std::shared_ptr<SampleGroup>& group) {
  OwnedDescriptor report = HoistSampling::createReport(target.report, caller);
  if (!report.valid()) {
    // Taken at once, because logging can change errno.
    const int error = errno;
    LogLine line = Logr::log(kLogFailure, "cannot create the sample report");
    Logr::log(kLogDetails, line, "path", PlistValue(target.report));
    Logr::log(kLogDetails, line, "POSIXErr", PlistValue(int64_t(error)));
    group->finished(false);
    return;
  }
  bool written = true;
  // An exception leaving a thread's function would end the process, and without finished the place
  // would stay taken, so it is logged and counted as not written.
  try {
    ProcessSampler::shared()->sample(target.process, report.get());
    Logr::debugFormat("%s sample of process %d written to %s", "asyncSample", int(target.process),
                      target.report.c_str());
  } catch (const std::exception& e) {
    Logr::log(kLogFailure, e);
    written = false;
  }
  group->finished(written);
}

}  // namespace

std::chrono::milliseconds HoistSampling::waitLimit() {
  // The caller's connection gives its call as long as ours do; the margin carries the
  // reply there.
  constexpr std::chrono::milliseconds kReplyMargin{5000};
  const std::chrono::milliseconds call = ConnectionLimits::defaults().call;
  // A call limit of 60 seconds gives 55, cut to 50; 30 gives 25; 3 gives minus 2, raised to 1.
  return std::clamp(call - kReplyMargin, std::chrono::milliseconds(1000), std::chrono::milliseconds(kWaitLimit));
}

size_t HoistSampling::runningSamplers() {
  std::lock_guard guard(runningCount().mutex);
  return runningCount().running;
}

void HoistSampling::setClock(std::function<Clock::time_point()> clock) {
  std::lock_guard guard(clockSlot().mutex);
  clockSlot().clock = std::move(clock);
}

bool HoistSampling::maySample(pid_t process, uid_t caller, const std::set<pid_t>& engines) {
  // An engine passes whatever user ids it runs under.
  if (engines.count(process)) return true;
  const std::vector<uid_t> ids = userIDsOf(process);
  if (ids.size() != 4) return false;
  for (uid_t id : ids)
    if (id != caller) return false;
  // The kernel gives a process that is not dumpable (a set-id program among them) to root.
  struct stat entry {};
  return ::stat(("/proc/" + std::to_string(process)).c_str(), &entry) == 0 && entry.st_uid == caller;
}

OwnedDescriptor HoistSampling::createReport(const std::string& path, uid_t caller) {
  const std::optional<ChildIdentity> identity = ChildIdentity::forUser(caller);
  if (!identity) {
    errno = ENOENT;
    return OwnedDescriptor();
  }
  const std::vector<gid_t> groups = Process::groupsOfUser(caller, identity->gid);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (::geteuid() != 0) {
    // Only root can take on another's ids; anyone else makes reports as itself only.
    if (caller != ::geteuid()) {
      errno = EPERM;
      return OwnedDescriptor();
    }
    return OwnedDescriptor(::open(path.c_str(), kFlags, 0600));
  }
  int descriptor = -1;
  int error = 0;
  // Raw calls on a thread of its own: they change this thread alone, which ends after.
  std::thread([&] {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
      error = errno;
      return;
    }
    ::syscall(SYS_setfsgid, identity->gid);
    ::syscall(SYS_setfsuid, caller);
    // setfsuid and setfsgid report no failure, only the id in force before the call. Passing the
    // invalid id -1 changes nothing and so reads back the current one, which shows whether the two
    // calls above took effect.
    if (uid_t(::syscall(SYS_setfsuid, uid_t(-1))) != caller || gid_t(::syscall(SYS_setfsgid, gid_t(-1))) != identity->gid) {
      error = EPERM;
      return;
    }
    descriptor = ::open(path.c_str(), kFlags, 0600);
    // Each thread has its own errno, so the value is carried out in error and set again for the
    // calling thread after the join.
    error = errno;
  }).join();
  errno = error;
  return OwnedDescriptor(descriptor);
}

void HoistSampling::sample(uid_t caller, const std::set<pid_t>& engines, const PlistArray& processes,
                           const PlistArray& reports, Reply reply) {
  std::optional<std::vector<SampleTarget>> targets = targetsOf(processes, reports);
  if (!targets) return refuse("the lists differ in length or hold something other than pids and absolute paths",
                              caller, reply);
  if (targets->size() > kMaxEntries)
    return refuse("more than " + std::to_string(kMaxEntries) + " processes in one request", caller, reply);
  for (const SampleTarget& target : *targets) {
    if (!maySample(target.process, caller, engines))
      return refuse("process " + std::to_string(target.process) + " is not the user's", caller, reply);
  }
  // Comes after the other checks, so that no refusal has places to give back.
  if (!reserveSamplers(targets->size()))
    return refuse("more than " + std::to_string(kMaxRunning) + " samplers would run at once", caller, reply);
  auto group = std::make_shared<SampleGroup>();
  // Set before a sampler starts, since an early finished would otherwise take it below zero and
  // wrap.
  group->remaining = targets->size();
  const Clock::time_point deadline = now() + waitLimit();
  // A sampler still running at the deadline keeps its place until it ends, so it counts against
  // later requests.
  for (const SampleTarget& target : *targets) std::thread(sampleInto, target, caller, group).detach();
  std::thread([group, deadline, reply = std::move(reply)] {
    const bool done = group->waitUntilDone(deadline);
    if (!done) Logr::debugFormat("%s %s", "asyncSample", "Timed out waiting for processes to finish sampling");
    bool allWritten;
    {
      // After a timeout, samplers may still be changing allWritten, so it is read under the lock.
      std::lock_guard guard(group->mutex);
      allWritten = group->allWritten;
    }
    reply(done && allWritten);
  }).detach();
}

}  // namespace kavrell
