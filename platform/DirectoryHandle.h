// DirectoryHandle: an open folder that a privileged walk works in by descriptor, so that
// no folder on its way can be swapped for a symbolic link between two steps and no path
// grows longer than the system takes.
//
// The top folder is opened as it stands (links in its own path are the caller's
// business); every folder below it is opened from the folder above by one name, never
// through a link: openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH where the kernel
// has it, otherwise openat with O_NOFOLLOW | O_DIRECTORY. A folder the process may not
// read is held as an O_PATH descriptor (it can still be searched and named).
//
// pathOf() answers a short path anchored at the descriptor ("/proc/self/fd/N/name"):
// calls that take a path and never follow a final link (lchown, lsetxattr, rename,
// unlink, open with O_NOFOLLOW or O_EXCL, utimensat with AT_SYMLINK_NOFOLLOW) reach
// exactly the entry of this folder through it, however deep the folder lies. It is
// valid only while the handle is alive.
//
// Failures are errno values. Threads: a handle is immutable; share it freely.
#pragma once

#include <memory>
#include <string>

namespace kavrell {

class DirectoryHandle {
 public:
  using Ref = std::shared_ptr<const DirectoryHandle>;

  // Takes over an open folder descriptor.
  explicit DirectoryHandle(int fd) : fd_(fd) {}
  ~DirectoryHandle();
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  // The folder at an absolute path, as it stands; null with `err` set on failure.
  static Ref openTrusted(const std::string& path, int& err);
  // The subfolder `name` (one entry: not empty, ".", ".." nor holding "/"), never
  // through a link (ELOOP for a link, ENOTDIR for another kind of item).
  Ref openChild(const std::string& name, int& err) const;
  // The folder reached by the names of `relative` ("a/b/c"), one at a time; this
  // folder itself for an empty one.
  Ref openBelow(const std::string& relative, int& err) const;

  int fd() const { return fd_; }
  // "/proc/self/fd/N/name"; "/proc/self/fd/N/." for an empty name (the folder itself).
  std::string pathOf(const std::string& name) const;
  // "/proc/self/fd/N": the folder itself through its descriptor (calls that follow it
  // reach this very folder).
  std::string selfPath() const;

  // Whether child folders are opened with openat2 (false: the per-name fallback).
  static bool usesOpenat2();
  // Tests only: forces the per-name fallback (true) or lets the kernel decide (false).
  static void setForcesFallback(bool force);

 private:
  Ref self() const;
  int fd_;
};

// "/proc/self/fd/N" for any open descriptor: calls that follow a final link reach the
// very item the descriptor was opened on (the way to chmod or set the access list of
// an item held by an O_PATH descriptor).
std::string descriptorPath(int fd);

}  // namespace kavrell
