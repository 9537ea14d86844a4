/*
 * Decides whether dropped data is captured and turns it into file paths. pathsToCapture checks the
 * open flag and the offered types before localPathsOfUriList parses the text line by line, so a
 * refused drop is never parsed. One unacceptable line discards the paths already gathered.
 */
#include "desktop/app/model/RepositoryWindowDrop.h"

#include <algorithm>

#include "foundation/WBPath.h"

namespace kavrell {
namespace {

// A file URL of this machine: no host, or "localhost".
bool isLocalFileURL(std::string_view line) {
  constexpr std::string_view scheme = "file://";
  if (line.size() < scheme.size() || line.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = line.substr(scheme.size());
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  return !rest.empty() && rest.front() == '/';
}

}  // namespace

std::optional<std::vector<std::string>> RepositoryWindowDrop::localPathsOfUriList(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos test matters: npos + 1 wraps to 0, which would hand back the same text and loop
    // forever on a last line without a newline.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!isLocalFileURL(line)) return std::nullopt;
    WBPathRef path = WBPath::pathWithURL(std::string(line));
    // A decoded NUL would cut the path short of what the URL named.
    if (!path || path->path().find('\0') != std::string::npos) return std::nullopt;
    paths.push_back(path->path());
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::optional<std::vector<std::string>> RepositoryWindowDrop::pathsToCapture(bool archiveOpen,
                                                                             const std::vector<std::string>& offeredTypes,
                                                                             std::string_view uriList) {
  if (!archiveOpen) return std::nullopt;
  if (std::find(offeredTypes.begin(), offeredTypes.end(), kUriListType) == offeredTypes.end()) return std::nullopt;
  return localPathsOfUriList(uriList);
}

}  // namespace kavrell
