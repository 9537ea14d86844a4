// FileCaching: the caching controls of an open file. Linux has no per-descriptor
// switch for the page cache, so "caching off" advises the kernel to drop and not keep
// the file's pages, and read-ahead maps to sequential or random access advice.
// Syncing goes through FileCalls (fdatasync for data, fsync for data and metadata).
// Each answers 0 on success and -1 with errno set (the advice calls return their error
// number in errno, as the caller expects of every call here).
#pragma once

#include <cstdint>

namespace kavrell {

int setCachingAdvice(int fd, bool caching);
int setReadAheadAdvice(int fd, bool readAhead);
// Asks the kernel to read [position, position + length) ahead of use.
int adviseWillNeed(int fd, uint64_t position, uint64_t length);
// Data (and the metadata needed to read it back) reach the device.
int syncData(int fd);
// Data and all metadata reach the device.
int syncFull(int fd);

}  // namespace kavrell
