#include "tool/StandardExclusionNote.h"

#include <sys/stat.h>

#include <vector>

#include "processing/ExcludeALaCarteFilterDef.h"

namespace kavrell {

namespace {

using Kind = StandardExclusionPlace::Kind;

// The system's own folders (/proc, /tmp, ...) are left out of every capture that does not
// name a target inside them, whatever the archive chooses: they are no choice to note.
bool isSpecialItem(const std::string& path) {
  const SystemExclusionList special = SystemExclusionList::specialItems();
  for (const auto* list : {&special.pathsExcluded, &special.contentsExcluded}) {
    for (const std::string& item : *list) {
      if (StandardExclusionPlaces::underSystemRoot(item) == path) return true;
    }
  }
  return false;
}

const std::vector<ExcludeALaCarteFilterDef::Place>& defaultPlaces() {
  static const std::vector<ExcludeALaCarteFilterDef::Place> places = [] {
    std::vector<ExcludeALaCarteFilterDef::Place> chosen;
    for (auto& place : ExcludeALaCarteFilterDef::defaultFilterDef()->chosenPlaces()) {
      if (!isSpecialItem(place.path)) chosen.push_back(std::move(place));
    }
    return chosen;
  }();
  return places;
}

bool liesBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || path[folder.size()] == '/');
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> noteFor(const ExcludeALaCarteFilterDef::Place& place, const std::string& path) {
  if (place.path.empty()) return std::nullopt;
  if (path == place.path) {
    if (place.kind == Kind::Item) return "excluded";
    return place.kind == Kind::Contents ? "contents excluded" : "files excluded";
  }
  if (!liesBelow(path, place.path)) return std::nullopt;
  if (place.kind == Kind::FileContents && isFolder(path)) return "files excluded";
  return "excluded";
}

}  // namespace

std::optional<std::string> standardExclusionNote(const std::string& path) {
  std::optional<std::string> note;
  for (const auto& place : defaultPlaces()) {
    std::optional<std::string> found = noteFor(place, path);
    // The whole item left out says more than what is left out inside it.
    if (found && (!note || *found == "excluded")) note = found;
  }
  if (!note) return std::nullopt;
  return *note + " by the standard exclusions";
}

}  // namespace kavrell
