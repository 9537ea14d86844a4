// SampleTree: builds, in an empty folder, a tree holding every kind of item a capture and
// a restore must carry over: empty and 100,000-byte files, a sparse file with a 40 MiB
// hole, a symbolic link, two hard links to one file in different folders, user extended
// attributes, a POSIX access control list, mode 0640, names that are not valid UTF-8, a
// 40-level deep folder chain, and modification times with nanoseconds on every item.
//
// Test support only; single-threaded. Failures to build (other than an access control
// list the file system refuses) throw std::system_error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kavrell::testing {

class SampleTree {
 public:
  // Names of the items, relative to the root.
  static constexpr const char* kEmptyFile = "empty";
  static constexpr const char* kMidFile = "hundred-thousand";
  static constexpr const char* kSparseFile = "sparse";
  static constexpr const char* kSymbolicLink = "link-to-hundred-thousand";
  static constexpr const char* kHardLinkA = "hard-a";
  static constexpr const char* kHardLinkB = "folder/hard-b";
  static constexpr const char* kAttributesFile = "folder/with-attributes";
  static constexpr const char* kAccessListFile = "folder/with-access-list";
  static constexpr const char* kPrivateFile = "private-0640";
  static constexpr const char* kDeepFolder = "deep";

  static constexpr uint64_t kMidFileSize = 100000;
  // The sparse file: data, a hole, data.
  static constexpr uint64_t kSparseHeadSize = 1 << 20;
  static constexpr uint64_t kSparseHoleSize = uint64_t(40) << 20;
  static constexpr uint64_t kSparseTailSize = 1 << 20;
  static constexpr int kDeepLevels = 40;

  // Builds the tree inside `root` (an existing, empty folder).
  static SampleTree build(const std::string& root);

  const std::string& root() const { return root_; }
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }
  // The file whose name is not valid UTF-8, relative to the root.
  static std::string invalidUTF8File();
  // The folder whose name is not valid UTF-8, relative to the root.
  static std::string invalidUTF8Folder();
  // The path of the innermost folder of the deep chain, relative to the root.
  static std::string deepestFolder();
  // Whether the file system took the access control list (some refuse it).
  bool hasAccessList() const { return hasAccessList_; }

  // Bytes of a given length, the same for a given seed in every run.
  static std::string patternBytes(size_t length, uint32_t seed);
  // Writes `bytes` as the whole file at `path` (created with `mode` when new).
  static void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
  // Sets the modification (and access) time of an item, never following a final link.
  static void setTimes(const std::string& path, int64_t seconds, long nanoseconds);

 private:
  explicit SampleTree(std::string root) : root_(std::move(root)) {}
  void makeItems();
  void makeDeepChain();
  bool applyAccessList(const std::string& path);
  void stampTimes();

  std::string root_;
  bool hasAccessList_ = false;
};

}  // namespace kavrell::testing
