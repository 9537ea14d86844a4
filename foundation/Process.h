// Process: what the running process is and may do (class operations only). The working
// user and group, the operating-system version (the kernel release, packed as
// major << 16 | minor << 8 | patch), the processor count, the time since boot, the
// protection status and the memory budget are computed once, on first use, and kept.
// actForUser makes the whole process (every thread) act for one user once, at start;
// runAsRoot and runAsUser then switch the calling thread alone between root and that
// user, groups with the user: a command thread that works as root never changes what
// the other threads may do. All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kavrell {

class Process {
 public:
  static int cpuCount();
  static int optimalConcurrentQueueSize();
  // Seconds since boot, counting time spent suspended.
  static double upTimeInterval();

  static bool isPrivileged();
  static uid_t userID();
  static gid_t groupID();
  static bool isRunningAsUser();
  static bool isRunningAsRoot();
  // The calling thread only: root (with root's groups), or the working user with the
  // working group and the user's supplementary groups. True when the thread is then so.
  static bool runAsRoot();
  static bool runAsUser();
  // Every thread of the process acts for the user from now on: the user's supplementary
  // groups, primary group and user become the effective ones; the real and saved ids
  // stay root's, so that runAsRoot can switch back. Call it at start, before the working
  // identity is first asked for. False (nothing changed) when the process is not root
  // or the user is unknown.
  static bool actForUser(uid_t user);
  // The supplementary groups a login of the user gets (with its primary group); only
  // the primary group when the user is unknown.
  static std::vector<gid_t> groupsOfUser(uid_t user, gid_t group);
  static void setAllowRootUser(bool allow);

  static uint32_t osVersion();
  static std::string readableOSVersion();
  static std::string osNickname();
  static bool isOrLaterThanOSVersion(uint32_t first, uint32_t before);
  // The packed form of a release text such as "6.1.0-18-amd64" (0 when it has no number).
  static uint32_t packedVersionOfRelease(const std::string& release);

  // The version gates of the original platform's releases. Every capability they guard
  // is given by this system's own platform layer, so all answer true.
  static bool isTigerOrLater() { return true; }
  static bool isLeopardOrLater() { return true; }
  static bool isSnowLeopardOrLater() { return true; }
  static bool isLionOrLater() { return true; }
  static bool isMountainLionOrLater() { return true; }
  static bool isMavericksOrLater() { return true; }
  static bool isYosemiteOrLater() { return true; }
  static bool isElCapitanOrLater() { return true; }
  static bool isSierraOrLater() { return true; }
  static bool isHighSierraOrLater() { return true; }
  static bool isMojaveOrLater() { return true; }
  static bool isCatalinaOrLater() { return true; }
  static bool isBigSurOrLater() { return true; }
  static bool isMontereyOrLater() { return true; }
  static bool isVenturaOrLater() { return true; }
  static bool isSonomaOrLater() { return true; }

  // System integrity protection does not exist here: always false.
  static bool isSIPEnabled();

  // The no-idle-sleep activity: while asserted, the login manager is asked to hold back
  // idle sleep (never a sleep the user asks for); where none answers, a log line says so
  // once and the activity is only tracked. In effect means asserted and not rescinded.
  static void assertSingleNoIdleSleepWithDescription(const std::string& reason);
  static void rescindSinglePowerManagerAssertion();
  static bool powerManagerAssertionInEffect();
};

// The memory budget in MiB: the KLPhysicalMemoryMB preference of "com.kavrell.helper"
// clamped to 256..8192 when set, else the physical memory (capped by the control group).
int64_t PhysicalMemorySizeInMegabytes();
// PhysicalMemorySizeInMegabytes clamped to 256..8192.
int64_t AddressableMemorySizeInMegabytes();
// The budget rule itself: preference value (INT64_MAX when not set) and physical bytes.
int64_t memoryBudgetInMegabytes(int64_t preference, uint64_t physicalBytes);

}  // namespace kavrell
