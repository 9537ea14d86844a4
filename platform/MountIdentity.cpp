/*
 * Gives a mount its identity from its own fields: the file system's UUID where that fits,
 * otherwise a UUID hashed from a name built of those fields. The same name and namespace give the
 * same UUID on every run, so changing the namespace, a tag or the order of parts changes the
 * derived identities.
 */
#include "platform/MountIdentity.h"

#include <uuid/uuid.h>

#include <cstring>

namespace kavrell {
namespace {

// Namespace of the derived identities (a fixed random UUID of our own).
constexpr uuid_t kMountIdentityNamespace = {0x6b, 0x2f, 0x41, 0x9e, 0x0c, 0x57, 0x4d, 0x8a,
                                            0x9f, 0x13, 0xe2, 0x7a, 0x55, 0xc0, 0x3b, 0x81};

std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

uuid_t* nameBasedUUID(const std::string& name, uuid_t& out) {
  ::uuid_generate_sha1(out, kMountIdentityNamespace, name.data(), name.size());
  return &out;
}

std::string upperText(const uuid_t& uuid) {
  // 36 characters and the closing NUL.
  char text[37];
  ::uuid_unparse_upper(uuid, text);
  return text;
}

// The NUL after each part keeps "ab" + "c" apart from "a" + "bc", and the leading tag keeps the
// two forms apart.
std::string identityName(const MountEntry& mount, const std::optional<std::string>& fileSystemUUID) {
  std::string name;
  if (fileSystemUUID && !fileSystemUUID->empty()) {
    name.append("fs").push_back('\0');
    name.append(lowerCase(*fileSystemUUID)).push_back('\0');
    name.append(mount.root);
    return name;
  }
  name.append("mount").push_back('\0');
  name.append(mount.fsType).push_back('\0');
  name.append(mount.source).push_back('\0');
  name.append(mount.mountPoint).push_back('\0');
  name.append(mount.root);
  return name;
}

}  // namespace

bool mountShowsWholeFileSystem(const MountEntry& mount) { return mount.root == "/" || mount.root.empty(); }

std::string mountIdentityUUID(const MountEntry& mount, const std::optional<std::string>& fileSystemUUID) {
  const bool hasUUID = fileSystemUUID && !fileSystemUUID->empty();
  if (hasUUID && mountShowsWholeFileSystem(mount)) {
    uuid_t parsed;
    // A UUID as the device reports it: keep its identity, in the upper-case text form.
    if (::uuid_parse(fileSystemUUID->c_str(), parsed) == 0) return upperText(parsed);
  }
  // Also reached when the reported text is no UUID, such as the serial "1A2B-3C4D", which then
  // goes into the name in lower case.
  uuid_t derived;
  nameBasedUUID(identityName(mount, fileSystemUUID), derived);
  return upperText(derived);
}

std::array<int32_t, 2> mountFilesystemID(const MountEntry& mount, std::array<int32_t, 2> fileSystemID) {
  if (mountShowsWholeFileSystem(mount) || (fileSystemID[0] == 0 && fileSystemID[1] == 0)) return fileSystemID;
  uuid_t derived;
  nameBasedUUID(std::string("root") + '\0' + mount.root, derived);
  uint32_t words[2];
  std::memcpy(words, derived, sizeof words);
  // XOR with words hashed from the root alone: one folder mounted twice gets one ID, while
  // different file systems with equal roots stay different.
  return {int32_t(uint32_t(fileSystemID[0]) ^ words[0]), int32_t(uint32_t(fileSystemID[1]) ^ words[1])};
}

}  // namespace kavrell
