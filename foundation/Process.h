// Process: what the running process is and may do (class operations only). The working
// user and group, the operating-system version (the kernel release, packed as
// major << 16 | minor << 8 | patch), the processor count, the time since boot, the
// protection status and the memory budget are computed once, on first use, and kept.
// Identity switches change the effective user and group of the whole process (every
// thread). All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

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
  static bool runAsRoot();
  static bool runAsUser();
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
