// RecentDocuments: the archives among the user's recently used documents, kept in the
// desktop's shared list $XDG_DATA_HOME/recently-used.xbel (default ~/.local/share), which
// other programs read and write too.
//
// archives() lists the entries whose file:// address names a ".varnia" item, newest
// first. noteArchive() adds an archive or refreshes its entry (times, this program's
// application record) and writes the whole list again atomically: a temporary file in the
// same folder renamed over the old one; every other entry and record is kept as read.
// A list that cannot be read as one (malformed XML, another root, declarations of types
// or entities, beyond the size limits) is damaged: it lists nothing, is reported through
// the reporter (a log line) and is never written over.
//
// The object holds a path, a clock and a reporter; calls read and write the file anew.
// Any thread; concurrent writers of the file (this or another program) may lose each
// other's last change, never the file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrell {

struct RecentDocument {
  std::string path;                              // absolute
  std::chrono::system_clock::time_point noted;   // the newest of the entry's times

  bool operator==(const RecentDocument&) const = default;
};

class RecentDocuments {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Reporter = std::function<void(const std::string& line)>;

  static constexpr const char* kMimeType = "application/x-kavrell-archive";
  static constexpr const char* kApplicationName = "kavrell-client";
  // Larger lists are taken as damaged.
  static constexpr size_t kMaxBytes = 32u << 20;

  // The user's list (defaultFilePath), the system clock, the system log.
  RecentDocuments();
  // An empty filePath stands for no list: nothing is listed or written.
  explicit RecentDocuments(std::string filePath, Clock clock = nullptr, Reporter reporter = nullptr);

  // $XDG_DATA_HOME/recently-used.xbel, or ~/.local/share/recently-used.xbel; none
  // without a home folder.
  static std::optional<std::string> defaultFilePath();

  const std::string& filePath() const { return filePath_; }

  // The archives, newest first; empty when the list is missing or damaged.
  std::vector<RecentDocument> archives() const;
  // Notes the archive at path (absolute, ending in ".varnia"); false when the path does
  // not qualify, the list is damaged or cannot be written (each reported).
  bool noteArchive(const std::string& path) const;

  // The text of a list, read: the archives newest first, or the reason it is damaged.
  struct Parsed {
    std::vector<RecentDocument> archives;
    std::string damage;  // empty when the text is a list
  };
  static Parsed parse(std::string_view text);
  // The text of a list with the archive noted at now (an empty text is an empty list);
  // none when the text is damaged.
  static std::optional<std::string> withArchiveNoted(std::string_view text, const std::string& path,
                                                     std::chrono::system_clock::time_point now);

  // The file:// address of an absolute path (every byte but the unreserved ones and "/"
  // percent-encoded), and the path of such an address (none for another scheme, a
  // remote host, a bad escape or a NUL).
  static std::string fileURI(const std::string& path);
  static std::optional<std::string> pathOfFileURI(std::string_view uri);

 private:
  std::optional<std::string> readList() const;  // none when damaged (reported)

  std::string filePath_;
  Clock clock_;
  Reporter reporter_;
};

}  // namespace kavrell
