// MountIdentity: a stable identity for a mounted tree, so that the same folder tree is
// the same volume in every capture and two mounts of different trees never merge.
//
// A Linux file system's UUID names the whole file system, but one file system can be
// mounted many times over different trees (bind mounts of subfolders, btrfs
// subvolumes: mountinfo's "root" field tells which folder of the file system a mount
// shows), and tmpfs, overlay, network and FUSE file systems have no UUID at all. So:
//  - file-system UUID and root "/": the file-system UUID itself (upper case);
//  - file-system UUID and another root: a name-based (SHA-1, version 5) UUID of
//    "fs\0<file-system UUID, lower case>\0<root>";
//  - no file-system UUID: a name-based UUID of
//    "mount\0<fs type>\0<source>\0<mount point>\0<root>".
// Derived UUIDs are upper-case text and use a namespace of their own, so they never
// collide with a file system's own UUID. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Volumes.h"

namespace kavrell {

// The identity UUID text of a mount whose file system has the given UUID (text in
// either case, or none / empty for a file system without one).
std::string mountIdentityUUID(const MountEntry& mount, const std::optional<std::string>& fileSystemUUID);

// Whether the mount shows the whole file system (its root field is "/").
bool mountShowsWholeFileSystem(const MountEntry& mount);

// The file-system ID to record for a mount: the file system's ID (statfs) unchanged for
// a mount of the whole file system or an unknown ID (0/0); for a mount of a folder
// inside the file system, the ID mixed with that folder, so that mounts of different
// trees of one file system get different IDs.
std::array<int32_t, 2> mountFilesystemID(const MountEntry& mount, std::array<int32_t, 2> fileSystemID);

}  // namespace kavrell
