// BulkAttributes: the attributes of file-system items in one call each (statx), and
// folder listings read in batches of raw entries (getdents64). Stands in for the
// design's attribute calls. Names are raw bytes and pass through unchanged.
//
// Threads: the functions keep no state; a DirectoryBatchReader belongs to one thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrell {

// What statx told about one item.
struct ItemAttributes {
  uint32_t mode = 0;        // type and permission bits
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;      // 512-byte blocks allocated
  uint64_t device = 0;      // dev_t of the containing file system
  timespec birthTime{};
  timespec modifyTime{};
  timespec changeTime{};
  timespec accessTime{};
  bool hasBirthTime = false;
  // Whether the item is the root of a mount; known only where the kernel reports it.
  bool mountRootKnown = false;
  bool isMountRoot = false;
  // The item's flags in the metadata record's bits (FileFlags.h), where the file system
  // reports them in the same call; empty where the item must be asked itself.
  std::optional<uint32_t> fileFlags;
};

// The statx mask every caller asks for.
unsigned bulkAttributeMask();

// statx of `path` relative to `dirfd` (AT_FDCWD for plain paths), never following a
// final symbolic link. An empty path with dirfd >= 0 describes the descriptor itself.
// Answers 0 or the errno.
int statItem(int dirfd, const std::string& path, ItemAttributes& out);
// statx that only asks for the type; answers 0 or the errno.
int statItemType(int dirfd, const std::string& path, uint32_t& mode);

// Reads a folder's entries in batches through getdents64 on an open descriptor.
// "." and ".." are skipped.
class DirectoryBatchReader {
 public:
  struct Entry {
    std::string_view name;  // valid until the next call of nextBatch
    unsigned char type;     // DT_* value (DT_UNKNOWN when the file system gives none)
  };
  explicit DirectoryBatchReader(int fd, size_t bufferSize = 0x4000);
  // Reads into a caller's buffer (reused across folders to save an allocation each);
  // the buffer must outlive the reader and hold at least one entry (about 300 bytes).
  DirectoryBatchReader(int fd, char* buffer, size_t size);
  // Fills `entries` with the next batch; answers false at the end. Throws nothing:
  // a failing call answers false with error() set to the errno.
  bool nextBatch(std::vector<Entry>& entries);
  int error() const { return error_; }

 private:
  int fd_;
  std::vector<char> ownBuffer_;
  char* buffer_;
  size_t size_;
  int error_ = 0;
};

// Counts a folder's entries ("." and ".." excluded) by name only; answers -errno on failure.
int64_t countDirectoryEntries(const std::string& path);

}  // namespace kavrell
