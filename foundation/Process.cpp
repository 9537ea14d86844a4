#include "foundation/Process.h"

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/Logr.h"
#include "foundation/WBCachedPreferences.h"
#include "platform/IdleSleepInhibitor.h"
#include "platform/MemoryBudget.h"

namespace kavrell {

namespace {

// Identity and version, fixed at the class's first use.
struct ProcessFacts {
  uid_t workingUser;
  gid_t workingGroup;
  uint32_t osVersion;
  std::string release;
};

const ProcessFacts& facts() {
  static const ProcessFacts shared = [] {
    struct utsname names {};
    std::string release = uname(&names) == 0 ? names.release : "";
    return ProcessFacts{geteuid(), getegid(), Process::packedVersionOfRelease(release), release};
  }();
  return shared;
}

std::mutex activityLock;
std::optional<std::string> activityReason;

// The process's one idle-sleep hold (made on first use, kept for the process's life).
IdleSleepInhibitor& idleSleepInhibitor() {
  static IdleSleepInhibitor inhibitor;
  return inhibitor;
}

}  // namespace

int Process::cpuCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? int(count) : 1;
}

int Process::optimalConcurrentQueueSize() {
  int count = cpuCount();
  return count < 5 ? count + 1 : count;
}

double Process::upTimeInterval() {
  struct timespec now {};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    // Without a boot clock nothing time-based can work: a fatal internal error.
    fprintf(stderr, "Process::upTimeInterval: assertion failed: clock_gettime(CLOCK_BOOTTIME) == 0\n");
    abort();
  }
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

bool Process::isPrivileged() { return getuid() == 0; }
uid_t Process::userID() { return facts().workingUser; }
gid_t Process::groupID() { return facts().workingGroup; }
bool Process::isRunningAsUser() { return geteuid() == facts().workingUser; }
bool Process::isRunningAsRoot() { return geteuid() == 0; }

bool Process::runAsRoot() {
  if (isRunningAsRoot()) return true;
  facts();  // the working user is whoever we were before the switch
  // Root first: only then may the group change.
  if (seteuid(getuid()) != 0) return isRunningAsRoot();
  if (setegid(getgid()) != 0) { /* reported through the user ID alone */ }
  return isRunningAsRoot();
}

bool Process::runAsUser() {
  const ProcessFacts& f = facts();
  if (!isRunningAsRoot() || f.workingUser == 0) return true;
  // The group first, while still root; after the user switch it could not change.
  if (setegid(f.workingGroup) != 0) { /* reported through the user ID alone */ }
  if (seteuid(f.workingUser) != 0) return isRunningAsUser();
  return isRunningAsUser();
}

void Process::setAllowRootUser(bool) {}

uint32_t Process::osVersion() { return facts().osVersion; }

std::string Process::readableOSVersion() { return "Linux " + facts().release; }

std::string Process::osNickname() { return "Unknown"; }

bool Process::isOrLaterThanOSVersion(uint32_t first, uint32_t before) {
  uint32_t version = osVersion();
  return first <= version && version < before;
}

uint32_t Process::packedVersionOfRelease(const std::string& release) {
  unsigned parts[3] = {0, 0, 0};
  const char* p = release.c_str();
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') {
      if (i == 0) return 0;
      break;
    }
    unsigned long value = strtoul(p, const_cast<char**>(&p), 10);
    parts[i] = unsigned(std::min(value, i == 0 ? 0xFFFFul : 0xFFul));
    if (*p != '.') break;
    ++p;
  }
  return parts[0] << 16 | parts[1] << 8 | parts[2];
}

bool Process::isSIPEnabled() { return false; }

void Process::assertSingleNoIdleSleepWithDescription(const std::string& reason) {
  std::lock_guard guard(activityLock);
  activityReason = reason;
  if (idleSleepInhibitor().hold(reason)) return;
  // Machines without a login manager (containers) never get the hold: say so once.
  static bool told = false;
  if (!std::exchange(told, true))
    Logr::log(kLogMinutia, "idle sleep is not held back: " + idleSleepInhibitor().lastFailure());
}

void Process::rescindSinglePowerManagerAssertion() {
  std::lock_guard guard(activityLock);
  activityReason.reset();
  idleSleepInhibitor().release();
}

bool Process::powerManagerAssertionInEffect() {
  std::lock_guard guard(activityLock);
  return activityReason.has_value();
}

int64_t memoryBudgetInMegabytes(int64_t preference, uint64_t physicalBytes) {
  if (preference == INT64_MAX) return int64_t(physicalBytes / (1024 * 1024));
  return std::clamp<int64_t>(preference, 256, 8192);
}

int64_t PhysicalMemorySizeInMegabytes() {
  static std::atomic<int64_t> budget{0};
  int64_t known = budget.load(std::memory_order_relaxed);
  if (known != 0) return known;
  int64_t preference =
      WBCachedPreferences::sharedPreferences()->integerForKey("KLPhysicalMemoryMB", "com.kavrell.helper", INT64_MAX);
  known = memoryBudgetInMegabytes(preference, MemoryBudget::physicalMemoryBytes());
  budget.store(known, std::memory_order_relaxed);
  return known;
}

int64_t AddressableMemorySizeInMegabytes() { return std::clamp<int64_t>(PhysicalMemorySizeInMegabytes(), 256, 8192); }

}  // namespace kavrell
