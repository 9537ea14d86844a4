// ItemOpening: how a walk opens the items it reads. Every item is reached relative to
// its folder's descriptor, so the depth of its path never matters and no folder on the
// way can be swapped for a link under a running walk. Nothing is opened through a
// link; what opens a file first checks it is the regular file the walk listed; the
// access time is left alone wherever the process may ask for that (its own items, or
// any item as root).
//
// Threads: stateless functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace kavrell {

// Whether the kernel lets this process open an item of that owner without updating
// its access time.
bool mayKeepAccessTime(uint32_t owner);

// Opens a folder for listing: `name` relative to `dirfd` (AT_FDCWD with a full path),
// no link followed, the access time kept where allowed. Answers the descriptor, or -1
// with errno set.
int openFolderAt(int dirfd, const std::string& name, uint32_t owner);

// A regular file opened for reading, or why it was not.
struct OpenedFile {
  int fd = -1;
  int err = 0;            // errno of a failing open or fstat
  bool replaced = false;  // a link, not a regular file, or another file than the listed one
  struct stat status {};
};

// Opens `name` relative to `dirfd` for reading: no link followed, non-blocking while it
// opens (a pipe put in the file's place must not hang the reader; the flag is cleared
// once it is known to be a regular file), the access time kept where allowed. With
// `device` and `inode` given (nonzero), the opened file must be that one.
// The open goes through the file calls (FileCalls.h), which know the file by `path`, its
// full path; close the descriptor through them too.
OpenedFile openRegularFileAt(int dirfd, const std::string& name, const std::string& path, uint32_t owner,
                             uint64_t device = 0, uint64_t inode = 0);

// A path to `name` inside the folder open as `dirfd` that goes through the descriptor
// ("/proc/self/fd/<dirfd>/<name>"; "." names the folder itself): short whatever the
// folder's depth, for the calls Linux offers by path only (extended attributes, access
// lists). `fallback` when the descriptor is closed or the proc file system is missing.
std::string pathThroughDescriptor(int dirfd, const std::string& name, const std::string& fallback);

}  // namespace kavrell
