/*
 * Reads each property list in a keys folder and prints what kind of key it holds and whether the
 * archive it points to still uses that key. The verb's argument is checked first, then the folder
 * is located and its sorted names are handed one at a time to the per-file check, which loads the
 * dictionary and passes it on to the archive check. Each step writes straight to the given stream
 * and returns early once a problem makes the later questions pointless. Unreadable key files and
 * unreadable security information become lines in the listing, so one bad entry does not hide
 * those after it.
 */
#include "tool/KeysWrapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/WBBookmarkPath.h"
#include "platform/PropertyList.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {

namespace {

// A key file is a small property list; anything much larger is not one.
constexpr size_t kLargestKeyFile = 1 << 20;

// The match is case-sensitive and needs at least one character before the extension: "a.plist"
// passes, ".plist" alone and "a.PLIST" do not.
bool hasPlistExtension(const std::string& name) {
  static const std::string kExtension = ".plist";
  return name.size() > kExtension.size() && name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) == 0;
}

// The entry's names in sorted order (the listing is the same on every file system).
std::vector<std::string> plistEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(folder.c_str());
  // A folder that cannot be opened gives an empty list, so the listing then ends after its
  // heading.
  if (!directory) return names;
  while (const dirent* entry = ::readdir(directory)) {
    if (hasPlistExtension(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

// The file as a dictionary; none when it cannot be read or is no dictionary. A process
// running as root does not follow a link it did not make.
std::optional<PlistDictionary> readKeyFile(const std::string& path) {
  // O_NOFOLLOW concerns only the last path component: the open fails if that is a link, and the
  // entry is then reported as unreadable.
  const int flags = O_RDONLY | O_CLOEXEC | (::geteuid() == 0 ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  PlistData bytes;
  uint8_t buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file, a read error and an oversized file all leave the loop here. The size is tested
    // before the bytes are appended, so exactly 1048576 bytes are accepted and one more is
    // refused. A negative count is caught first and is not converted to an unsigned size.
    if (got <= 0 || bytes.size() + size_t(got) > kLargestKeyFile) {
      ::close(fd);
      // Only a clean end of file goes on to parsing; a partly read file is dropped.
      if (got != 0) return std::nullopt;
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  try {
    PlistValue value = propertyListFromData(bytes);
    // The dictionary is copied out because the parsed value that owns it ends with this block. A
    // property list of another kind falls through to the same empty result as a parse failure.
    if (const PlistDictionary* dictionary = value.dictionary()) return *dictionary;
  } catch (const KLException&) {
  }
  return std::nullopt;
}

void checkArchive(const PlistDictionary& keyInfo, FILE* out) {
  auto entry = keyInfo.find("bookmark");
  const PlistData* bookmark = entry == keyInfo.end() ? nullptr : entry->second.data();
  WBBookmarkPathRef archive = bookmark ? WBBookmarkPath::makeWithBookmark(*bookmark, std::nullopt) : nullptr;
  // Printed before resolving, so a bookmark whose archive is gone still shows which archive was
  // meant.
  if (archive) std::fprintf(out, "      archive: %s\n", archive->cPath().c_str());
  if (!archive || !archive->resolveQuietly()) {
    std::fprintf(out, "  *** archive could not be found; unable to check its encryption key reference\n");
    return;
  }
  std::shared_ptr<SecurityInfo> security;
  try {
    security = SecurityInfo::infoForRepositoryPath(archive->cPath());
  } catch (const KLException& failure) {
    std::fprintf(out, "  *** unable to read the archive's security information: %s\n", failure.reason().c_str());
    return;
  }
  if (!security || !security->usesEncryption()) {
    std::fprintf(out, "  *** archive does not use encryption; this may be a stale key\n");
    return;
  }
  auto uuid = keyInfo.find("UUID");
  const std::string* fileUUID = uuid == keyInfo.end() ? nullptr : uuid->second.string();
  const std::string* archiveUUID = security->securityInfo().count("UUID") ? security->securityInfo().at("UUID").string() : nullptr;
  // Two missing UUIDs count as equal, but a UUID on one side only is a mismatch, as is "U0"
  // against "U1".
  const bool same = fileUUID && archiveUUID ? *fileUUID == *archiveUUID : !fileUUID && !archiveUUID;
  if (same) {
    std::fprintf(out, "      type: %s\n", security->encryptionDescription().c_str());
  } else {
    std::fprintf(out, "  *** archive uses a different encryption key; this may be a stale key\n");
  }
}

}  // namespace

KeysWrapper::KeysWrapper(const ToolVerbProfile& profile) : ToolWrapper(profile) {}

void KeysWrapper::parseRequiredArguments(int argc, char** argv) {
  subverb_ = snatchRequiredArgument("subcommand", argc, argv);
  // The cast through unsigned char matters because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(subverb_.begin(), subverb_.end(), subverb_.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (subverb_ != kCheck) invalidArgument(subverb_, std::string("Unrecognized subcommand. Valid subcommands are ") + kCheck);
}

void KeysWrapper::doIt() {
  checkKeysFolder(SecurityInfo::localEncryptionKeysPath()->path(), stdout);
  std::fflush(stdout);
}

void KeysWrapper::checkKeysFolder(const std::string& folder, FILE* out) {
  struct stat info {};
  // stat follows links, so a link to a folder is accepted; a missing path and a plain file get the
  // same message.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(out, "No encryption key files installed\n");
    return;
  }
  std::fprintf(out, "Encryption key files folder is %s\n", folder.c_str());
  for (const std::string& name : plistEntries(folder)) checkKeyFile(folder, name, out);
}

void KeysWrapper::checkKeyFile(const std::string& folder, const std::string& name, FILE* out) {
  const std::string path = folder + "/" + name;
  struct stat info {};
  // lstat looks at the entry itself, which lets links be told from files below. An entry that
  // vanished since the folder was read is skipped silently.
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISREG(info.st_mode)) {
    std::fprintf(out, "\n%s:\n", name.c_str());
  } else if (S_ISLNK(info.st_mode)) {
    char resolved[PATH_MAX];
    const bool found = ::realpath(path.c_str(), resolved) != nullptr;
    // A link whose target cannot be resolved is shown as "?", and the attempt to read it still
    // follows.
    std::fprintf(out, "\n%s -> %s:\n", name.c_str(), found ? resolved : "?");
  } else {
    return;
  }
  std::optional<PlistDictionary> keyInfo = readKeyFile(path);
  if (!keyInfo) {
    std::fprintf(out, "  *** invalid file / unable to read\n");
    return;
  }
  // When both entries are present, "key" decides. Missing key data does not end the check, so one
  // file can be reported for that and for its archive.
  if (keyInfo->count("key")) {
    std::fprintf(out, "      plaintext key\n");
  } else if (keyInfo->count("wrapped")) {
    std::fprintf(out, "      password protected key\n");
  } else {
    std::fprintf(out, "  *** missing key data\n");
  }
  checkArchive(*keyInfo, out);
}

}  // namespace kavrell
