// RepositoryWindowDrop: what the archive window makes of items dropped on it. Only a
// list of local file URLs (the "text/uri-list" type) is taken, and only while the
// window's archive is open; the dropped files are then captured into the archive after
// a short delay (so the drag ends first). Anything else, a URL of another scheme or host
// among them, or an empty list, is refused whole.
//
// Plain functions over the dragged data; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrell {

class RepositoryWindowDrop {
 public:
  static constexpr const char* kUriListType = "text/uri-list";
  // The pause between the drop and the capture it starts.
  static constexpr std::chrono::milliseconds kCaptureDelay{100};

  // The absolute paths of a text/uri-list (comment lines skipped, CR LF or LF line ends);
  // none when a line is no local file URL or the list names nothing.
  static std::optional<std::vector<std::string>> localPathsOfUriList(std::string_view text);
  // The paths a drop captures; none when the drop is refused (archive closed, no URI
  // list among the offered types, or a list that is refused).
  static std::optional<std::vector<std::string>> pathsToCapture(bool archiveOpen,
                                                                const std::vector<std::string>& offeredTypes,
                                                                std::string_view uriList);
};

}  // namespace kavrell
