/*
 * Works out a memory budget by going through the process's control-group list, walking from each
 * usable group up to the top of its hierarchy and keeping the smallest limit found. An absent
 * value means "no limit" throughout, so a missing file or an odd line drops out instead of
 * lowering the result. That limit is then weighed against the installed memory.
 */
#include "platform/MemoryBudget.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace kavrell {

namespace {

// A file that cannot be opened reads as empty text, which parseLimit turns into no limit.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<uint64_t> smaller(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The limits of a group and of every ancestor below the root, since each one caps its children.
std::optional<uint64_t> limitAlongPath(const std::string& base, std::string_view groupPath,
                                       std::initializer_list<const char*> files) {
  std::optional<uint64_t> limit;
  std::string path(groupPath);
  while (true) {
    for (const char* file : files) {
      std::string dir = base + (path == "/" ? "" : path);
      limit = smaller(limit, MemoryBudget::parseLimit(readSmallFile(dir + "/" + file)));
    }
    if (path.empty() || path == "/") break;
    auto slash = path.rfind('/');
    // "/a/b" is read as base/a/b, then base/a, then base itself. A path without a slash also
    // becomes "/", so the loop ends.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return limit;
}

bool listsController(std::string_view controllers, std::string_view name) {
  while (!controllers.empty()) {
    auto comma = controllers.find(',');
    // Compares whole names, so "memory" is found in "cpu,memory" but not in "cpu,memoryx". Without
    // a comma, substr takes all that is left.
    if (controllers.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<uint64_t> MemoryBudget::parseLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x" stops early, "-5" does not parse as unsigned, and a
  // value beyond 64 bits is out of range. All give no limit.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> MemoryBudget::cgroupLimitBytes(std::string_view procSelfCgroup, const std::string& cgroupRoot) {
  std::optional<uint64_t> limit;
  std::istringstream lines{std::string(procSelfCgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-ID:controller-list:cgroup-path"
    auto first = line.find(':');
    auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string_view groupPath = std::string_view(line).substr(second + 1);
    // Such a path could lead the file reads out of cgroupRoot.
    if (groupPath.find("..") != std::string_view::npos) continue;
    // The cgroup v2 line has ID 0 and no controllers, as in "0::/a/b"; v1 lines count if they list
    // the memory controller.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      limit = smaller(limit, limitAlongPath(cgroupRoot, groupPath, {"memory.max", "memory.high"}));
    } else if (listsController(controllers, "memory")) {
      limit = smaller(limit, limitAlongPath(cgroupRoot + "/memory", groupPath, {"memory.limit_in_bytes"}));
    }
  }
  return limit;
}

uint64_t MemoryBudget::installedMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return uint64_t(pages) * uint64_t(pageSize);
}

uint64_t MemoryBudget::physicalMemoryBytes() {
  uint64_t installed = installedMemoryBytes();
  auto limit = cgroupLimitBytes(readSmallFile("/proc/self/cgroup"), "/sys/fs/cgroup");
  // With the installed size unknown (0), the limit stands alone; with neither known the answer is
  // 0.
  if (limit && (installed == 0 || *limit < installed)) return *limit;
  return installed;
}

}  // namespace kavrell
