#include "foundation/Process.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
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
#include <vector>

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
  std::vector<gid_t> workingGroups;
  uint32_t osVersion;
  std::string release;
};

// The calling thread's supplementary groups.
std::vector<gid_t> currentGroups() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int count = getgroups(0, nullptr);
    if (count <= 0) return {};
    std::vector<gid_t> groups(size_t(count), 0);
    count = getgroups(count, groups.data());
    if (count >= 0) {
      groups.resize(size_t(count));
      return groups;
    }
  }
  return {};
}

const ProcessFacts& facts() {
  static const ProcessFacts shared = [] {
    struct utsname names {};
    std::string release = uname(&names) == 0 ? names.release : "";
    return ProcessFacts{geteuid(), getegid(), currentGroups(), Process::packedVersionOfRelease(release), release};
  }();
  return shared;
}

// Root's supplementary groups, as they were before actForUser gave the process the
// user's (runAsRoot takes them back); none recorded: the groups at first use.
std::mutex rootGroupsLock;
std::optional<std::vector<gid_t>> rootGroups;

std::vector<gid_t> groupsOfRoot() {
  std::lock_guard guard(rootGroupsLock);
  return rootGroups ? *rootGroups : facts().workingGroups;
}

// The raw system calls change the calling thread alone; the C library's wrappers would
// change every thread of the process.
bool setThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}
bool setThreadEffectiveGroup(gid_t group) { return syscall(SYS_setresgid, gid_t(-1), group, gid_t(-1)) == 0; }
bool setThreadEffectiveUser(uid_t user) { return syscall(SYS_setresuid, uid_t(-1), user, uid_t(-1)) == 0; }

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
  // Root first: only then may the groups change.
  if (!setThreadEffectiveUser(getuid()) || !isRunningAsRoot()) return false;
  // A group that does not change is reported through the user ID alone.
  (void)setThreadEffectiveGroup(getgid());
  (void)setThreadGroups(groupsOfRoot());
  return isRunningAsRoot();
}

bool Process::runAsUser() {
  const ProcessFacts& f = facts();
  if (!isRunningAsRoot() || f.workingUser == 0) return true;
  // The groups first, while still root; after the user switch they could not change.
  if (!setThreadGroups(f.workingGroups) || !setThreadEffectiveGroup(f.workingGroup)) {
    // Acting as the user with root's groups would give the user more than their own:
    // the thread stays root, and the answer says it is not the user.
    (void)setThreadEffectiveGroup(getgid());
    (void)setThreadGroups(groupsOfRoot());
    return false;
  }
  (void)setThreadEffectiveUser(f.workingUser);
  return isRunningAsUser();
}

std::vector<gid_t> Process::groupsOfUser(uid_t user, gid_t group) {
  std::vector<gid_t> groups{group};
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return groups;
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    groups.assign(size_t(count), 0);
    int wanted = count;
    if (getgrouplist(found->pw_name, group, groups.data(), &wanted) >= 0) {
      groups.resize(size_t(wanted));
      return groups;
    }
    count = wanted > count ? wanted : count * 2;
  }
  return {group};
}

bool Process::actForUser(uid_t user) {
  if (geteuid() != 0 || user == 0) return false;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  const gid_t group = found->pw_gid;
  const std::vector<gid_t> groups = groupsOfUser(user, group);
  {
    std::lock_guard guard(rootGroupsLock);
    rootGroups = currentGroups();
  }
  // The C library's calls, which change every thread: the whole process acts for the
  // user. Groups before the user, while still root.
  if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid_t(-1), group, gid_t(-1)) != 0 ||
      setresuid(uid_t(-1), user, uid_t(-1)) != 0) {
    const std::vector<gid_t> root = groupsOfRoot();
    (void)setgroups(root.size(), root.data());
    (void)setresgid(gid_t(-1), getgid(), gid_t(-1));
    return false;
  }
  return true;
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
