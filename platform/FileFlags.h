// FileFlags: an item's inode flags (FS_IOC_GETFLAGS / FS_IOC_SETFLAGS), in the bits of
// the metadata record's flags word:
//
//   immutable    FS_IMMUTABLE_FL <-> SF_IMMUTABLE (0x20000); UF_IMMUTABLE (0x2) sets it too
//   append-only  FS_APPEND_FL    <-> SF_APPEND    (0x40000); UF_APPEND    (0x4) sets it too
//   no dump      FS_NODUMP_FL    <-> UF_NODUMP    (0x1)
//
// Immutable and append-only map to the system flags because on Linux only a process
// with CAP_LINUX_IMMUTABLE may change them. The file system's own compression flag
// (FS_COMPR_FL) is never reported: bit 0x20 of the record means the data lives in
// attributes, and capture would leave the data out. Every other inode flag (extents,
// no copy-on-write, compression, ...) is kept as it is when flags are set.
//
// Only regular files and folders carry flags here: links cannot be opened without
// following them, and devices or pipes must not be opened at all; they answer no flags.
// A file system without inode flags answers none as well. Reading takes the flags from
// statx's attributes where the file system reports all three there, so the item is
// not opened; elsewhere it opens the item and asks FS_IOC_GETFLAGS.
//
// Threads: stateless functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kavrell {

enum FileFlagBits : uint32_t {
  kUFNoDump = 0x00000001,
  kUFImmutable = 0x00000002,
  kUFAppend = 0x00000004,
  kUFCompressed = 0x00000020,
  kSFImmutable = 0x00020000,
  kSFAppend = 0x00040000,
};

// The item's flags (record bits; 0 where none can be kept). Answers 0 or the errno of
// reaching the item.
int readFileFlags(const std::string& path, uint32_t& flags);
// The same for the item `name` inside the folder open as `dirfd`, asked in one step from
// the descriptor; `path` (the item's path) where the item must be opened to tell them.
// A dirfd of -1 reads by `path` alone.
int readFileFlagsAt(int dirfd, const std::string& name, const std::string& path, uint32_t& flags);
// The flags a status (statx, with the attributes) tells: 0 for an item that carries
// none, nullopt when the file system does not report them there.
std::optional<uint32_t> fileFlagsOfStatus(const struct statx& info);
// Makes the item's flags those of `flags` as far as Linux keeps them (see
// representableFileFlags); other inode flags are left alone. Answers 0 or the errno
// (EPERM without the right to change immutable or append-only; ENOTSUP when the item
// or its file system cannot keep a flag that is asked for).
int writeFileFlags(const std::string& path, uint32_t flags);
// The record bits that reading the flags back would answer after writeFileFlags(flags):
// the user immutable and append bits become the system ones, bits Linux cannot keep
// are dropped.
uint32_t representableFileFlags(uint32_t flags);

}  // namespace kavrell
