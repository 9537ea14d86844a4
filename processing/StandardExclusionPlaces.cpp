#include "processing/StandardExclusionPlaces.h"

#include "foundation/KLException.h"
#include "platform/PropertyList.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

using Scope = StandardExclusionPlace::Scope;
using Kind = StandardExclusionPlace::Kind;

}  // namespace

// Built once, on the first call, and shared by reference afterwards. Keys repeat ("cache" has a
// system and a user entry), so a key does not identify a single place. User and volume entries are
// relative, and "%u" is left unfilled here.
const std::vector<StandardExclusionPlace>& StandardExclusionPlaces::places() {
  static const std::vector<StandardExclusionPlace> list = {
      {"cache", Scope::System, Kind::Contents, "/var/cache"},
      {"cache", Scope::User, Kind::Contents, ".cache"},
      {"spotlight", Scope::User, Kind::Contents, ".local/share/baloo"},
      {"spotlight", Scope::User, Kind::Contents, ".cache/tracker3"},
      {"trash", Scope::User, Kind::Contents, ".local/share/Trash"},
      {"trash", Scope::VolumeRoot, Kind::Contents, ".Trash-%u"},
  };
  return list;
}

std::string StandardExclusionPlaces::systemRoot() {
  // One rule for the stand-in root everywhere: a privileged process ignores the setting.
  std::string root = localRootFolder();
  return root.empty() ? "/" : root;
}

// Plain joining, so the path must begin with "/": a root of "/tmp/r" gives
// "/tmp/r/etc/kavrell/StdExclusions.plist". The "/" root is handled apart to avoid a double slash.
std::string StandardExclusionPlaces::underSystemRoot(const std::string& absolutePath) {
  std::string root = systemRoot();
  if (root == "/") return absolutePath;
  return root + absolutePath;
}

// read() uses this to choose the fallback, so a list added to the type must be tested here too, or
// a file filling only that list would be ignored.
bool SystemExclusionList::empty() const {
  return pathsExcluded.empty() && contentsExcluded.empty() && fileContentsExcluded.empty() &&
         userPathsExcluded.empty();
}

SystemExclusionList SystemExclusionList::specialItems() {
  SystemExclusionList list;
  list.pathsExcluded = {"/lost+found"};
  list.contentsExcluded = {"/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/mnt", "/media"};
  return list;
}

SystemExclusionList SystemExclusionList::builtIn() {
  SystemExclusionList list = specialItems();
  list.fileContentsExcluded = {"/var/log", "/var/spool/cups"};
  list.userPathsExcluded = {".cache", ".local/share/Trash", ".thumbnails", ".xsession-errors"};
  return list;
}

std::string SystemExclusionList::filePath() {
  return StandardExclusionPlaces::underSystemRoot("/etc/kavrell/StdExclusions.plist");
}

namespace {

// The path texts of one key: absolute ones for the system keys, relative ones (no ".."
// component) for the per-user key; others are left out so no entry leaves its root.
std::vector<std::string> pathTexts(const PlistValue& list, bool absolute) {
  std::vector<std::string> paths;
  const PlistArray* array = list.array();
  if (!array) return paths;
  for (const auto& item : *array) {
    const std::string* text = item.string();
    if (!text || text->empty() || (text->front() == '/') != absolute) continue;
    // Framing with slashes lets one search find ".." at the start, middle or end: "a/.." becomes
    // "/a/../" and is dropped, while "..a" becomes "/..a/" and stays.
    std::string framed = "/" + *text + "/";
    if (framed.find("/../") != std::string::npos) continue;
    paths.push_back(*text);
  }
  return paths;
}

}  // namespace

SystemExclusionList SystemExclusionList::fromFile(const std::string& path) {
  SystemExclusionList list;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return list;
  PlistData data;
  uint8_t buffer[8192];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.insert(data.end(), buffer, buffer + got);
  // Asked before fclose(), after which the stream may not be used. A partly read file is not
  // parsed.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || data.empty()) return list;
  try {
    PlistValue root = propertyListFromData(data);
    list.pathsExcluded = pathTexts(root["PathsExcluded"], true);
    list.contentsExcluded = pathTexts(root["ContentsExcluded"], true);
    list.fileContentsExcluded = pathTexts(root["FileContentsExcluded"], true);
    list.userPathsExcluded = pathTexts(root["UserPathsExcluded"], false);
  } catch (const std::exception&) {
    // A fresh list, so keys read before the exception are not returned as a half-filled result.
    return SystemExclusionList();
  }
  return list;
}

// The file replaces the built-in lists as a whole, without merging: one valid entry under any key
// is enough. A missing, unreadable or malformed file gives the built-in lists.
SystemExclusionList SystemExclusionList::read() {
  SystemExclusionList list = fromFile(filePath());
  return list.empty() ? builtIn() : list;
}

}  // namespace kavrell
