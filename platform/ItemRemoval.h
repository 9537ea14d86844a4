// ItemRemoval: removes an item, or a folder with everything in it, beneath a folder the
// caller trusts, without ever following a symbolic link and without ever entering
// another mount.
//
// The trusted root is opened as it stands (links in the root's own path are the
// caller's business). Every name below it is reached from the folder above it by
// descriptor: openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH
// where the kernel has it, otherwise openat with O_NOFOLLOW | O_DIRECTORY for one
// name at a time followed by a check that the folder opened lies on the same mount
// as the folder the walk started from (statx mount ID, or st_dev where the kernel
// reports no mount ID; then a bind mount of the same file system is not told apart).
//  - A symbolic link, wherever it is met inside the removed tree, is unlinked itself;
//    its target is never touched. A link among the folders leading to the item makes
//    the whole removal fail with ELOOP; nothing is removed.
//  - A folder on another mount (a mount point, a bind mount) inside the tree is not
//    entered; it is reported with EXDEV and stays, and so do the folders holding it.
//    A mount among the folders leading to the item fails the removal with EXDEV.
//  - Names "." and ".." in the path are refused (EINVAL): a derived path never
//    leaves the root. Repeated and trailing slashes are harmless and ignored.
//
// Each folder level of the tree holds one descriptor while its contents go, so a tree
// deeper than the process's descriptor limit stops with EMFILE where the limit is met.
//
// Failures are errno values, never exceptions (this layer sits below the exception
// type); callers raise their own "IO" failures with the path and the errno.
//
// Threads: stateless functions; concurrent removals of different trees are fine.
#pragma once

#include <functional>
#include <string>

namespace kavrell {

// One item that could not be removed (or a folder that could not be entered).
struct ItemRemovalProblem {
  std::string path;  // absolute path of the item
  int error = 0;     // errno
  std::string call;  // the system call that failed ("unlinkat", "openat2", ...)
};

// Told of every problem; answers true to go on with the other items, false to stop.
// A folder whose contents could not all be removed is left without a problem of its
// own: the problems inside it say why it stays.
using ItemRemovalProblemHandler = std::function<bool(const ItemRemovalProblem&)>;

// Removes `path` (a file, a link, a device node, or a folder with everything in it).
// `root` is an absolute folder; `path` is the root itself (given as an absolute path),
// an absolute path below it, or a non-empty path relative to it (an empty one: EINVAL). Answers 0 when the item is gone, ENOENT (handler not told)
// when there was no such item, otherwise the errno of the first problem. Without a
// handler the removal stops at the first problem.
int removeItemBeneath(const std::string& root, const std::string& path,
                      const ItemRemovalProblemHandler& onProblem = {});

// Removes the entry `name` (one name) of the open folder `folderFd`, which the caller
// reached without following links (a walk by descriptor): the folder is the trusted
// root, and the walk below it keeps to the folder's mount. `folderPath` only names the
// items in problems. Answers as removeItemBeneath.
int removeItemAt(int folderFd, const std::string& folderPath, const std::string& name,
                 const ItemRemovalProblemHandler& onProblem = {});

// Whether removals resolve names with openat2 (false: the per-name fallback).
bool itemRemovalUsesOpenat2();

// Tests only: forces the per-name fallback (true) or lets the kernel's support decide
// (false). Not meant to race with removals in flight.
void setItemRemovalForcesFallback(bool force);

}  // namespace kavrell
