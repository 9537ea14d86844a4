// FileCaching: the caching controls of an open file. Linux has no per-descriptor
// switch for the page cache, so "caching off" advises the kernel to drop and not keep
// the file's pages, and read-ahead maps to sequential or random access advice.
// Syncing goes through FileCalls (fdatasync for data, fsync for data and metadata).
// Each answers 0 on success and -1 with errno set (the advice calls return their error
// number in errno, as the caller expects of every call here).
//
// A one-pass reader of a big file that should leave the page cache as it found it asks
// which pages of a stretch are not cached (uncachedRuns, through mincore on a passing
// read-only mapping) before reading it, and drops exactly those once read
// (dropCachedRange). The kernel answers "all cached" for a file the caller may neither
// write nor owns; such a reader then drops nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrell {

int setCachingAdvice(int fd, bool caching);
int setReadAheadAdvice(int fd, bool readAhead);
// Asks the kernel to read [position, position + length) ahead of use.
int adviseWillNeed(int fd, uint64_t position, uint64_t length);

// A page-aligned stretch of a file: [position, position + length).
struct FilePageRun {
  uint64_t position = 0;
  uint64_t length = 0;
  bool operator==(const FilePageRun&) const = default;
};
// Appends the runs of pages of [position, position + length) that are not in the page
// cache now (page-aligned; the last may reach past the end of the file).
int uncachedRuns(int fd, uint64_t position, uint64_t length, std::vector<FilePageRun>& runs);
// Drops the cached pages that hold a byte of the range; pages still being written stay.
int dropCachedRange(int fd, uint64_t position, uint64_t length);
// Data (and the metadata needed to read it back) reach the device.
int syncData(int fd);
// Data and all metadata reach the device.
int syncFull(int fd);

}  // namespace kavrell
