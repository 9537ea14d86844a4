// MemoryBudget: how much memory this process may plan to use: the machine's physical
// memory, capped by the limits (memory.max, memory.high under cgroup v2;
// memory.limit_in_bytes under cgroup v1) of the control group the process runs in
// and of its ancestors. Stateless and thread-safe; callers cache the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrell {

class MemoryBudget {
 public:
  // Physical memory in bytes, capped by the process's control-group limits.
  static uint64_t physicalMemoryBytes();
  // The installed physical memory in bytes (sysconf), 0 when unknown.
  static uint64_t installedMemoryBytes();
  // The smallest limit that applies to the groups listed in procSelfCgroup (the text of
  // /proc/self/cgroup), reading the limit files under cgroupRoot (normally /sys/fs/cgroup);
  // none when no limit is set.
  static std::optional<uint64_t> cgroupLimitBytes(std::string_view procSelfCgroup, const std::string& cgroupRoot);
  // A limit file's value: a byte count, or none for "max" and unreadable text.
  static std::optional<uint64_t> parseLimit(std::string_view text);
};

}  // namespace kavrell
