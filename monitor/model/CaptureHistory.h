// CaptureHistory: the archives the user captured to recently, read from the bookmark
// files that each capture leaves in "Recent Captures", each with the outline of the
// items its archive holds. It answers which archives were captured to recently and
// which of them hold given items, and deletes history files that went stale (archive
// deleted, outline undecodable, not found for 32 days, duplicate, beyond the newest ten).
//
// CaptureHistoryResolver is the port to the bookmarks and volumes, so a test can stand in
// for an unplugged disk. Every operation takes the history's lock; the owner calls them on
// its main queue. A history file or outline that does not decode is logged and dropped;
// nothing raises out of updateRecentRepositoryCache.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "monitor/model/OutlineIndex.h"
#include "platform/PlistValue.h"

namespace kavrell {

class CaptureHistoryResolver {
 public:
  virtual ~CaptureHistoryResolver() = default;
  // The item's path, resolved without interface and without mounting; none when it
  // cannot be.
  virtual std::optional<std::string> resolve(const PlistData& bookmark) = 0;
  // The path the bookmark stores, read without resolving.
  virtual std::optional<std::string> storedPath(const PlistData& bookmark) = 0;
  // Whether the bookmark's volume is known and mounted now.
  virtual bool volumeReachable(const PlistData& bookmark) = 0;

  // Bookmark data of this system; volumes by their UUID in the mount table.
  static std::shared_ptr<CaptureHistoryResolver> standard();
};

struct CaptureHistoryEntry {
  std::string name;   // the history file's name
  std::string alias;  // its path
  PlistDate modified;
  std::optional<std::string> repository;  // absent: the archive's volume is not mounted
  OutlineIndexRef outline;
  std::string display;

  bool operator==(const CaptureHistoryEntry& other) const;
};

class CaptureHistory {
 public:
  static constexpr const char* kGroupName = "Recent Captures";
  static constexpr size_t kMaxEntries = 10;
  static constexpr int64_t kStaleSeconds = 2764800;
  static constexpr uint64_t kMaxHistoryFileSize = 1 << 20;

  using Clock = std::function<PlistDate()>;
  // The identifier of an item path, owner matching any (none when the path's volume
  // cannot be read).
  using ItemIdentifier = std::function<FullyQualifiedIdentifierRef(const std::string& path)>;

  enum class Trigger { None, VolumeMount, Other };

  CaptureHistory(std::string folder, std::shared_ptr<CaptureHistoryResolver> resolver, Clock clock,
                 ItemIdentifier itemIdentifier = {});
  // The user's "Recent Captures" folder.
  static std::string standardFolder();
  static FullyQualifiedIdentifierRef itemIdentifierOfPath(const std::string& path);

  // Re-reads without re-evaluating entries of unmounted volumes; a failure is logged as
  // a Warning and the history stays as it was.
  void updateRecentRepositoryCache();
  // None: re-read; a volume mount: re-read and re-evaluate; anything else: nothing.
  void updateHistoryNotification(Trigger trigger);
  void updateRecentCaptureHistoryReevaluating(bool reevaluate);

  // Answer dictionaries {"path", "cpath", "name"}, newest first.
  PlistArray recentlyCapturedRepositories() const;
  PlistArray findRepositoriesForItems(const std::vector<std::string>& itemPaths) const;

  std::vector<CaptureHistoryEntry> recentByDate() const;

  static PlistDictionary answerFor(const CaptureHistoryEntry& entry);

 private:
  std::optional<CaptureHistoryEntry> readEntry(const std::string& name, PlistDate modified);
  void deleteHistoryFile(const std::string& name) const;
  void trimAndStore(std::map<std::string, CaptureHistoryEntry> entries);

  const std::string folder_;
  const std::shared_ptr<CaptureHistoryResolver> resolver_;
  const Clock clock_;
  const ItemIdentifier itemIdentifier_;

  mutable std::recursive_mutex recentLock_;
  std::map<std::string, CaptureHistoryEntry> recentAliasInfo_;
  std::vector<CaptureHistoryEntry> recentByDate_;
};

}  // namespace kavrell
