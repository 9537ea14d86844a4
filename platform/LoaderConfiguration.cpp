#include "platform/LoaderConfiguration.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

namespace {

// The multiarch folder name of the machine this was built for (empty when
// unknown).
constexpr const char* multiarchTriplet() {
#if defined(__x86_64__) && defined(__ILP32__)
  return "x86_64-linux-gnux32";
#elif defined(__x86_64__)
  return "x86_64-linux-gnu";
#elif defined(__i386__)
  return "i386-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-linux-gnu";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  return "arm-linux-gnueabihf";
#elif defined(__arm__)
  return "arm-linux-gnueabi";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64-linux-gnu";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "powerpc64le-linux-gnu";
#elif defined(__s390x__)
  return "s390x-linux-gnu";
#else
  return "";
#endif
}

// Links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinks = 40;
// Folders held open while resolving one path (one descriptor each).
constexpr size_t kMaxDepth = 256;

using Descriptor = OwnedDescriptor;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Opens paths of a tree as if its root were "/": every component is looked at
// without following it, and a symbolic link is replaced by its target, an
// absolute target starting again at the root. ".." at the root stays at the
// root.
class RootResolver {
 public:
  explicit RootResolver(const std::string& root) : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  bool valid() const { return root_.valid(); }

  // The object at the path, opened with `flags` (O_NOFOLLOW is added: the final
  // item has been resolved already). Invalid when it cannot be reached, or when
  // `type` (S_IFREG, S_IFDIR...) is given and the item is of another type: then
  // it is not opened at all, since opening a device or a pipe of the tree can act.
  Descriptor open(std::string_view path, int flags, mode_t type = 0) const {
    if (!root_.valid()) return Descriptor();
    std::vector<Descriptor> stack;  // the folders resolved so far; empty for the root
    auto parts = components(path);
    std::deque<std::string> pending(parts.begin(), parts.end());
    int links = 0;
    auto current = [&] { return stack.empty() ? root_.get() : stack.back().get(); };
    while (!pending.empty()) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      if (part == ".") continue;
      if (part == "..") {
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      struct stat st {};
      if (::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Descriptor();
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return Descriptor();
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(current(), part.c_str(), target, sizeof target);
        if (length <= 0 || size_t(length) >= sizeof target) return Descriptor();
        const std::string_view text(target, size_t(length));
        auto targetParts = components(text);
        pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
        if (text.front() == '/') stack.clear();
        continue;
      }
      if (pending.empty()) {
        // The item itself: opened once, with the caller's flags, and only when of the
        // type asked for (even an O_PATH open of a device or pipe is a visible open).
        if (type != 0 && mode_t(st.st_mode & S_IFMT) != type) return Descriptor();
        return Descriptor(::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!S_ISDIR(st.st_mode) || stack.size() >= kMaxDepth) return Descriptor();
      Descriptor next(::openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return Descriptor();
      stack.push_back(std::move(next));
    }
    // The path ended at a folder (the root, or "." or ".." last).
    if (type != 0 && type != S_IFDIR) return Descriptor();
    return Descriptor(::openat(current(), ".", flags | O_CLOEXEC));
  }

 private:
  Descriptor root_;
};

bool hasGlobCharacters(const std::string& part) { return part.find_first_of("*?[") != std::string::npos; }

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\f\v");
  return text.substr(first, last - first + 1);
}

bool startsWithKeyword(std::string_view line, std::string_view keyword) {
  return line.size() > keyword.size() && line.substr(0, keyword.size()) == keyword &&
         (line[keyword.size()] == ' ' || line[keyword.size()] == '\t');
}

// The names in a folder of the tree (without "." and ".."); empty when it is no
// folder.
std::vector<std::string> folderEntries(const RootResolver& resolver, const std::string& path) {
  std::vector<std::string> names;
  Descriptor fd = resolver.open(path, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) return names;
  DIR* folder = ::fdopendir(fd.get());
  if (!folder) return names;
  fd.release();  // the stream owns it now
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  return names;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Reads a configuration and everything it includes, beneath one root.
class ConfigurationReader {
 public:
  explicit ConfigurationReader(const std::string& root) : resolver_(root) {}

  void read(const std::string& path, int depth) {
    if (!resolver_.valid() || depth > LoaderConfiguration::kMaxIncludeDepth) return;
    if (filesRead_ >= LoaderConfiguration::kMaxFiles) return;
    // Only a plain file is opened; O_NONBLOCK still, should one be swapped for a pipe.
    Descriptor fd = resolver_.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, S_IFREG);
    if (!fd.valid()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!seen_.insert({st.st_dev, st.st_ino}).second) return;  // a cycle, or read already
    ++filesRead_;
    const std::string directory = path.substr(0, path.find_last_of('/'));
    for (const auto& entry : LoaderConfiguration::parseText(contents(fd.get()))) {
      const std::string& text = entry.text;
      if (!entry.include) {
        if (text.front() == '/' && text.size() < PATH_MAX)
          folders_.push_back(LoaderConfiguration::normalizedPath(text));
        continue;
      }
      // Patterns are few in any real configuration; a flood of them is cut short.
      if (text.size() >= PATH_MAX || ++patterns_ > LoaderConfiguration::kMaxPatterns) continue;
      // A relative pattern names files beside the file that includes it.
      const std::string absolute = text.front() == '/' ? text : directory + "/" + text;
      for (const auto& match : expand(absolute)) read(match, depth + 1);
    }
  }

  const std::vector<std::string>& folders() const { return folders_; }

 private:
  static std::string contents(int fd) {
    std::string text;
    char buffer[8192];
    while (text.size() < LoaderConfiguration::kMaxFileLength) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, size_t(got));
    }
    if (text.size() > LoaderConfiguration::kMaxFileLength) text.resize(LoaderConfiguration::kMaxFileLength);
    return text;
  }

  // The paths a pattern names: a component with glob characters matches the
  // names of its folder (a leading "." only explicitly), in sorted order; other
  // components are taken as they stand.
  std::vector<std::string> expand(const std::string& pattern) const {
    std::vector<std::string> candidates{"/"};
    for (const auto& part : components(LoaderConfiguration::normalizedPath(pattern))) {
      std::vector<std::string> next;
      for (const auto& candidate : candidates) {
        if (!hasGlobCharacters(part)) {
          next.push_back(joined(candidate, part));
          continue;
        }
        auto names = folderEntries(resolver_, candidate);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
          if (::fnmatch(part.c_str(), name.c_str(), FNM_PERIOD) == 0) next.push_back(joined(candidate, name));
          if (next.size() >= LoaderConfiguration::kMaxFiles) break;
        }
        if (next.size() >= LoaderConfiguration::kMaxFiles) break;
      }
      candidates = std::move(next);
      if (candidates.empty()) break;
    }
    return candidates;
  }

  RootResolver resolver_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  size_t filesRead_ = 0;
  size_t patterns_ = 0;
  std::vector<std::string> folders_;
};

// The path with its links resolved; none when it does not lead to an item.
std::optional<std::string> resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

std::mutex toolMutex;
std::string& toolPath() {
  static std::string path = LoaderConfiguration::kDefaultCacheToolPath;
  return path;
}

}  // namespace

std::vector<LoaderConfiguration::Entry> LoaderConfiguration::parseText(std::string_view text) {
  std::vector<Entry> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trimmed(line);
    if (line.empty()) continue;
    if (startsWithKeyword(line, "include")) {
      std::string_view rest = line.substr(7);
      while (!(rest = trimmed(rest)).empty()) {
        const size_t space = rest.find_first_of(" \t");
        lines.push_back({true, std::string(rest.substr(0, space))});
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
      }
      continue;
    }
    if (startsWithKeyword(line, "hwcap")) continue;
    lines.push_back({false, std::string(line)});
  }
  return lines;
}

std::vector<std::string> LoaderConfiguration::defaultLibraryFolders() {
  std::vector<std::string> folders{"/lib", "/usr/lib", "/lib64", "/usr/lib64"};
  if (const std::string triplet = multiarchTriplet(); !triplet.empty()) {
    folders.push_back("/lib/" + triplet);
    folders.push_back("/usr/lib/" + triplet);
  }
  return folders;
}

std::vector<std::string> LoaderConfiguration::libraryFolders(const std::string& root) {
  ConfigurationReader reader(root);
  reader.read(kConfigurationPath, 0);
  std::vector<std::string> folders;
  std::set<std::string> known;
  for (const auto& folder : reader.folders()) {
    if (known.insert(folder).second) folders.push_back(folder);
  }
  for (const auto& folder : defaultLibraryFolders()) {
    if (known.insert(folder).second) folders.push_back(folder);
  }
  return folders;
}

std::string LoaderConfiguration::normalizedPath(std::string_view path) {
  std::vector<std::string> kept;
  for (auto& part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string result;
  for (const auto& part : kept) result += "/" + part;
  return result.empty() ? "/" : result;
}

bool LoaderConfiguration::itemHoldsFolder(const std::string& itemPath, const std::string& folder) {
  const std::string item = normalizedPath(itemPath);
  const std::string held = normalizedPath(folder);
  if (item == "/" || item == held) return true;
  return held.size() > item.size() && held.compare(0, item.size(), item) == 0 && held[item.size()] == '/';
}

bool LoaderConfiguration::isFolderBeneathRoot(const std::string& root, const std::string& path) {
  RootResolver resolver(root);
  Descriptor fd = resolver.open(path, O_PATH, S_IFDIR);
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<LoaderConfiguration::HeldFolder> LoaderConfiguration::heldLibraryFolder(
    const std::string& root, const std::vector<std::string>& items) {
  // Items are compared where they really are: a destination given through a link to
  // the tree (or a tree reached through one) still lies on it.
  const std::string base = normalizedPath(resolvedPath(root).value_or(root));
  std::optional<std::vector<std::string>> folders;  // read once, when an item needs them
  for (const auto& item : items) {
    const std::optional<std::string> resolved = resolvedPath(item);
    if (!resolved) continue;  // gone, or a link to nothing
    const std::string path = normalizedPath(*resolved);
    std::string relative;
    if (base == "/") {
      relative = path;
    } else if (path == base) {
      relative = "/";
    } else if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
      relative = path.substr(base.size());
    } else {
      continue;  // not on this tree
    }
    if (!folders) folders = libraryFolders(base);
    for (const auto& folder : *folders) {
      if (itemHoldsFolder(relative, folder) && isFolderBeneathRoot(base, folder)) return HeldFolder{folder, item};
    }
  }
  return std::nullopt;
}

std::string LoaderConfiguration::cacheToolPath() {
  std::lock_guard<std::mutex> lock(toolMutex);
  return toolPath();
}

void LoaderConfiguration::setCacheToolPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(toolMutex);
  toolPath() = path.empty() ? std::string(kDefaultCacheToolPath) : path;
}

}  // namespace kavrell
