// LoaderConfiguration: the library folders that the dynamic loader of a system
// tree searches, read from the tree's own configuration (<root>/etc/ld.so.conf
// with its "include" lines and their glob patterns) plus the folders the loader
// always searches. It decides whether restored items hold such a folder, so
// that the tree's library cache is rebuilt, and names the host's cache tool
// that does it.
//
// Everything is read beneath the root: absolute paths in the configuration and
// the targets of symbolic links inside the tree are taken relative to the root,
// and ".." never climbs above it, so a restored tree can make nothing outside
// itself be read. Nothing here runs a program.
//
// Threads: the static functions may be called from any thread; the cache tool's
// path is set by tests before the calls that use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrell {

class LoaderConfiguration {
 public:
  // The configuration file, relative to a root.
  static constexpr const char* kConfigurationPath = "/etc/ld.so.conf";
  // The host's cache tool, run with "-r" and a root; never a program of a
  // restored tree.
  static constexpr const char* kDefaultCacheToolPath = "/sbin/ldconfig";
  // Bounds on what a configuration may make us read: files, include depth and patterns.
  static constexpr size_t kMaxFiles = 256;
  static constexpr int kMaxIncludeDepth = 16;
  static constexpr size_t kMaxPatterns = 4096;
  // A configuration file longer than this is read only this far.
  static constexpr size_t kMaxFileLength = 1 << 20;

  // One entry of a configuration file: a folder (as written) or one include
  // pattern.
  struct Entry {
    bool include = false;
    std::string text;
    bool operator==(const Entry&) const = default;
  };
  // What one configuration file says, in order (comments, blank and "hwcap"
  // lines dropped; an include line gives one entry per pattern).
  static std::vector<Entry> parseText(std::string_view text);

  // The folders the loader searches without being told: /lib, /usr/lib, /lib64,
  // /usr/lib64 and the multiarch folders of this machine's architecture.
  static std::vector<std::string> defaultLibraryFolders();

  // The folders the root's configuration lists (its includes followed, cycles
  // and missing files skipped), then the default ones; each once, normalized,
  // beginning with "/" and meant relative to the root. Relative folder lines
  // are ignored.
  static std::vector<std::string> libraryFolders(const std::string& root);

  // The path made of "/" and the components of `path` with ".", "" and ".."
  // resolved lexically (never above "/"); "/" for the root itself.
  static std::string normalizedPath(std::string_view path);

  // Whether an item at `itemPath` holds the folder: the folder is the item or
  // lies inside it (component by component). Both are paths relative to the
  // same root.
  static bool itemHoldsFolder(const std::string& itemPath, const std::string& folder);

  // Whether `path` (relative to the root) is a folder of the tree, its symbolic
  // links resolved beneath the root.
  static bool isFolderBeneathRoot(const std::string& root, const std::string& path);

  // The first listed library folder that exists beneath the root and that one of the
  // restored items holds, with that item; none when no item holds one. The items are
  // absolute paths, taken with their links resolved; those that do not exist and those
  // outside the root are passed over.
  struct HeldFolder {
    std::string folder;
    std::string item;
  };
  static std::optional<HeldFolder> heldLibraryFolder(const std::string& root, const std::vector<std::string>& items);

  // The cache tool to run (kDefaultCacheToolPath unless a test replaced it); an
  // empty path puts the default back.
  static std::string cacheToolPath();
  static void setCacheToolPath(const std::string& path);
};

}  // namespace kavrell
