// SystemFolders: the only places a root installer writes, and how it reaches them and
// what it copies. Root works on descriptors: every folder beneath the local root is
// opened from the one above without following a link, and what it copies must be a
// regular, root-owned file in root-owned folders that no one else may change, so a
// client cannot point a root step at a file of its own or at a folder elsewhere.
//   system folders  <local root>/opt/kavrell, <local root>/etc/systemd/system and
//                   <local root>/var/lib/kavrell
// A process that is not root reaches folders as its own user would (links followed only
// where UserFolders allows) and copies any regular file it can read.
// Functions raise "IO" or "Security" KLExceptions naming the path; reentrant.
#pragma once

#include <string>
#include <vector>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

namespace SystemFolders {

std::vector<std::string> roots();
// Whether path is absolute, plain (no ".", ".." or empty names) and lies beneath one
// of the roots (or is one).
bool contain(const std::string& path);
// Whether path is absolute and plain (no ".", ".." or empty names).
bool plainAbsolute(const std::string& path);
// Whether this thread works as root (then every write must stay in the roots).
bool workingAsRoot();

// Opens the folder at path, making missing folders (mode 0755). As root the path must
// lie in the roots, each name is opened without following a link, and folders made are
// root's. Raises "Security" for a path outside the roots, "IO" otherwise.
OwnedDescriptor openFolder(const std::string& path);
// Opens a file to copy from. As root: regular, one link, owned by root and not
// writable by group or others, in folders with the same rule (a sticky folder may be
// writable by others), reached without following a link. Raises "Security" or "IO".
OwnedDescriptor openSource(const std::string& path);
// Opens a file to copy from under root's rules whoever works now (a root process
// judging a client's request before it switches identity).
OwnedDescriptor openTrustedSource(const std::string& path);

// Opens a folder to copy from, by the rules of openSource (as root: every folder on the
// way and the folder itself root's alone, none a link).
OwnedDescriptor openSourceFolder(const std::string& path);
// Copies the open source folder as name into the folder: the whole tree is made under
// a temporary name, then exchanged with (or renamed to) name, and the old tree removed,
// so a reader sees the old tree or the new one. Files and folders keep their modes
// without the set-user-ID and set-group-ID bits; as root they are owner 0, group 0,
// and the tree may hold only regular files with one link and folders, all root's alone.
// Raises "Security" or "IO" (nothing of the tree is left then).
void copyFolder(int source, int folder, const std::string& name, const std::string& path);

// Writes bytes as name in the folder under a temporary name, then renames it over
// name, so a reader (or a crash) sees the old file or the new one, never a part. As
// root the file is owner 0, group 0. Raises "IO".
void writeFile(int folder, const std::string& name, const std::string& bytes, mode_t mode);
// Copies the open source to name in the folder the same way; answers the bytes copied.
std::string copyFile(int source, int folder, const std::string& name, mode_t mode);
// The whole content of an open file.
std::string readAll(int fd);
// Reads the file at path, or answers false when it is absent or not a regular file.
bool readFile(const std::string& path, std::string& content);
// Removes the file, link or folder tree at path without following links: 1 removed,
// 0 absent, -errno on failure.
int removeFile(const std::string& path);
// Whether anything (a link included) is at path.
bool exists(const std::string& path);

}  // namespace SystemFolders

}  // namespace kavrell
