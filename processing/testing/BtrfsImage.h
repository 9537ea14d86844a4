// mountBtrfsImage: makes a small btrfs file system in an image file and loop-mounts it
// on a folder (made when missing), for tests of snapshots on a real volume. Answers the
// empty text when mounted, else why it could not be (not root, no mkfs.btrfs, no loop
// device), which the test gives as its reason to skip. The caller unmounts.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavrell::testing {

inline std::string mountBtrfsImage(const std::string& image, const std::string& volumePath) {
  if (::geteuid() != 0) return "needs root to mount a btrfs image";
  if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) return "mkfs.btrfs is not installed";
  std::filesystem::create_directories(volumePath);
  const std::string make = "truncate -s 128M '" + image + "' && mkfs.btrfs -q '" + image + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return "cannot make a btrfs image";
  const std::string attach = "mount -o loop '" + image + "' '" + volumePath + "' >/dev/null 2>&1";
  if (std::system(attach.c_str()) != 0) return "cannot loop-mount a btrfs image";
  return "";
}

}  // namespace kavrell::testing
