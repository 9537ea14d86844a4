/*
 * Turns a folder of bookmark files into a list of recent archives, newest first, and answers
 * queries from that list. A reading compares the folder with the entries held, reuses those whose
 * file date is unchanged, and resolves the others to an archive and its outline. Trimming then
 * drops duplicates and surplus entries, deletes their files and replaces both stored collections
 * together. Readings and queries take the same lock, and the private steps rely on their caller
 * holding it.
 */
#include "monitor/model/CaptureHistory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "catalog/layer/ClientIdentifier.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/WBBookmarkPath.h"
#include "platform/Volumes.h"

namespace kavrell {

namespace {

constexpr const char* kVolumeUUIDKey = "NSURLVolumeUUIDStringKey";
constexpr const char* kPathKey = "NSURLPathKey";

// The whole regular file at path, never through a link; none when it cannot be read
// or is larger than limit (tooLarge then says so).
std::optional<PlistData> readRegularFile(const std::string& path, uint64_t limit, bool* tooLarge = nullptr) {
  if (tooLarge) *tooLarge = false;
  // O_NONBLOCK keeps the open from waiting when the path names a pipe without a writer. The type
  // and size are then taken from the open descriptor, so they describe the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<PlistData> bytes;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // A file of exactly limit bytes is still read.
    if (uint64_t(info.st_size) > limit) {
      if (tooLarge) *tooLarge = true;
    } else {
      PlistData data(size_t(info.st_size));
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
      }
      // A file that shrank after fstat() ends the loop early, and the unread tail is cut off. One
      // that grew yields only the size first seen.
      data.resize(done);
      bytes = std::move(data);
    }
  }
  ::close(fd);
  return bytes;
}

PlistDate modificationDate(const struct stat& info) {
  using namespace std::chrono;
  return PlistDate(duration_cast<system_clock::duration>(seconds(info.st_mtim.tv_sec) +
                                                         nanoseconds(info.st_mtim.tv_nsec)));
}

std::string displayNameOf(const std::string& path) {
  // Without a slash, find_last_of() gives npos and adding 1 wraps to 0, so the whole text is the
  // name. "/disk/Work.old.arc" gives "Work.old", while ".arc" keeps its leading dot and stays
  // whole.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

class StandardResolver : public CaptureHistoryResolver {
 public:
  std::optional<std::string> resolve(const PlistData& bookmark) override {
    try {
      if (auto resolution = bookmarkdata::resolve(bookmark)) return resolution->path;
    } catch (const std::exception&) {
      // Bookmark data that does not decode resolves to nothing.
    }
    return std::nullopt;
  }
  // Only an absolute path is accepted; a relative one would depend on the process's working
  // directory.
  std::optional<std::string> storedPath(const PlistData& bookmark) override {
    const PlistValue path = storedProperty(bookmark, kPathKey);
    if (const std::string* text = path.string(); text && !text->empty() && text->front() == '/') return *text;
    return std::nullopt;
  }
  // Any doubt answers false: no stored UUID, or a mount table that cannot be read. readEntry()
  // deletes history files on true, so an unknown volume must not count as mounted.
  bool volumeReachable(const PlistData& bookmark) override {
    const PlistValue uuid = storedProperty(bookmark, kVolumeUUIDKey);
    if (!uuid.string() || uuid.string()->empty()) return false;
    std::vector<MountEntry> mounts;
    if (!readMountInfo(mounts)) return false;
    return std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry& mount) {
      // Only sources under /dev/ are examined for an identity, so pseudo file systems such as proc
      // are passed over.
      return mount.source.rfind("/dev/", 0) == 0 && volumeIdentity(mount.source).uuid == *uuid.string();
    });
  }

 private:
  // A missing key and undecodable data both give an empty value, so callers need only test for a
  // string.
  static PlistValue storedProperty(const PlistData& bookmark, const std::string& key) {
    try {
      const PlistDictionary stored = bookmarkdata::storedProperties(bookmark);
      auto found = stored.find(key);
      return found == stored.end() ? PlistValue() : found->second;
    } catch (const std::exception&) {
      return {};
    }
  }
};

}  // namespace

std::shared_ptr<CaptureHistoryResolver> CaptureHistoryResolver::standard() {
  return std::make_shared<StandardResolver>();
}

bool CaptureHistoryEntry::operator==(const CaptureHistoryEntry& other) const {
  return name == other.name && alias == other.alias && modified == other.modified &&
         repository == other.repository && outline == other.outline && display == other.display;
}

// An empty itemIdentifier selects the standard lookup, so the function can be called later without
// a check.
CaptureHistory::CaptureHistory(std::string folder, std::shared_ptr<CaptureHistoryResolver> resolver, Clock clock,
                               ItemIdentifier itemIdentifier)
    : folder_(std::move(folder)),
      resolver_(std::move(resolver)),
      clock_(std::move(clock)),
      itemIdentifier_(itemIdentifier ? std::move(itemIdentifier) : ItemIdentifier(&itemIdentifierOfPath)) {}

std::string CaptureHistory::standardFolder() { return KLPath::userKLPreferencesPathToGroup(kGroupName)->path(); }

FullyQualifiedIdentifierRef CaptureHistory::itemIdentifierOfPath(const std::string& path) {
  // An owner of the wildcard number equals every owner.
  static const ClientIdentifierRef anyOwner =
      ClientIdentifier::make(ClientIdentifier::kAnyName, ClientIdentifier::kWildcardNumber);
  // A path that cannot be identified gives null, which findRepositoriesForItems() skips, so one
  // bad path does not fail the whole query.
  try {
    return fullyQualifiedIdentifierWithPath(path, anyOwner);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void CaptureHistory::updateRecentRepositoryCache() {
  try {
    updateRecentCaptureHistoryReevaluating(false);
  } catch (const std::exception& e) {
    Logr::log(kLogWarning, e);
  }
}

void CaptureHistory::updateHistoryNotification(Trigger trigger) {
  if (trigger == Trigger::Other) return;
  try {
    updateRecentCaptureHistoryReevaluating(trigger == Trigger::VolumeMount);
  } catch (const std::exception& e) {
    Logr::log(kLogWarning, e);
  }
}

// Builds the new state in a local map, so an exception before trimAndStore() leaves the held
// entries untouched. A folder that cannot be opened reads like an empty one, and the held history
// is then emptied.
void CaptureHistory::updateRecentCaptureHistoryReevaluating(bool reevaluate) {
  std::lock_guard lock(recentLock_);
  std::map<std::string, CaptureHistoryEntry> entries;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir) {
    // Names are gathered and the folder closed before any entry is read, because readEntry() may
    // delete files from it and may throw.
    std::vector<std::string> names;
    while (struct dirent* item = ::readdir(dir)) {
      if (item->d_name[0] != '.') names.emplace_back(item->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      struct stat info {};
      // The date is that of the directory entry itself, not of a link's target. A file that
      // vanished since the listing is skipped.
      if (::fstatat(AT_FDCWD, (folder_ + "/" + name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const PlistDate modified = modificationDate(info);
      auto old = recentAliasInfo_.find(name);
      // An unchanged date reuses the entry without touching its archive. The exception is a
      // reevaluation of an entry without a repository: after a mount its disk may be back,
      // although the history file itself has not changed.
      if (old != recentAliasInfo_.end() && !(reevaluate && !old->second.repository) &&
          old->second.modified == modified) {
        entries.emplace(name, old->second);
        continue;
      }
      if (auto entry = readEntry(name, modified)) entries.emplace(name, std::move(*entry));
    }
  }
  // Equal maps mean the stored collections are already trimmed and sorted, so that work is
  // skipped.
  if (entries == recentAliasInfo_) return;
  trimAndStore(std::move(entries));
}

// Decides what becomes of one history file. An archive with a readable outline gives a full entry;
// an absent volume gives an entry without repository; everything else gives none, in most cases
// after deleting the file.
std::optional<CaptureHistoryEntry> CaptureHistory::readEntry(const std::string& name, PlistDate modified) {
  const std::string alias = folder_ + "/" + name;
  const PlistData bookmark = readRegularFile(alias, kMaxHistoryFileSize).value_or(PlistData());
  std::optional<std::string> archive = resolver_->resolve(bookmark);
  // Resolving can fail just because the disk is absent. The stored path still names the archive,
  // which lets the steps below tell an absent volume from a deleted archive.
  if (!archive) archive = resolver_->storedPath(bookmark);
  if (!archive) {
    // The limit of 2764800 seconds is 32 days: a file of 33 days is deleted, one of 31 days is
    // left on disk. Either way no entry is held, so a remaining file is tried again on each
    // reading.
    if (clock_() - modified > std::chrono::seconds(kStaleSeconds)) {
      Logr::logFormat(kLogMinutia, nullptr, "Capture history for archive %s hasn't been updated recently",
                      name.c_str());
      deleteHistoryFile(name);
    }
    return std::nullopt;
  }
  CaptureHistoryEntry entry{name, alias, modified, std::nullopt, nullptr, {}};
  bool tooLarge = false;
  const auto outline = readRegularFile(*archive + "/" + OutlineIndex::kFileName, OutlineIndex::kMaxFileSize, &tooLarge);
  if (outline || tooLarge) {
    try {
      // An outline over the limit was not read, so outline is empty here. Throwing avoids
      // dereferencing it and leads to the same deletion as a failed decode.
      if (tooLarge) throw KLException(KLException::Data, "outline too large");
      entry.outline = OutlineIndex::decode(*outline);
    } catch (const std::exception&) {
      Logr::logFormat(kLogMinutia, nullptr, "Capture history for archive %s couldn't be interpreted", name.c_str());
      deleteHistoryFile(name);
      return std::nullopt;
    }
    entry.repository = *archive;
    entry.display = displayNameOf(*archive);
    return entry;
  }
  // The outline could not be read. With its volume mounted the archive counts as deleted and the
  // history file goes too; otherwise the entry is kept without repository until a mount causes a
  // reevaluation.
  if (resolver_->volumeReachable(bookmark)) {
    Logr::logFormat(kLogMinutia, nullptr, "Capture history for archive %s appears to have been deleted",
                    name.c_str());
    deleteHistoryFile(name);
    return std::nullopt;
  }
  return entry;
}

// Removes only the file; callers keep the entry out of the stored collections themselves.
void CaptureHistory::deleteHistoryFile(const std::string& name) const {
  const std::string file = folder_ + "/" + name;
  // A failed deletion is looked at again on the next reading.
  if (::unlink(file.c_str()) == 0)
    Logr::debugFormat("%s deleted %s", "-[MonitorApplicationDelegate updateRecentCaptureHistoryReevaluating:]",
                      file.c_str());
}

// Of 12 entries, two of them for one archive, the older duplicate goes first, ten are kept, and
// the oldest remaining one goes as surplus.
void CaptureHistory::trimAndStore(std::map<std::string, CaptureHistoryEntry> entries) {
  std::vector<CaptureHistoryEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& [name, entry] : entries) sorted.push_back(entry);
  // Newest first, so the first entry seen for an archive is its latest capture. The stable sort
  // leaves entries of equal date in the map's name order, which keeps the result repeatable.
  std::stable_sort(sorted.begin(), sorted.end(), [](const CaptureHistoryEntry& left, const CaptureHistoryEntry& right) {
    return left.modified > right.modified;
  });
  std::set<std::string> seen;
  std::vector<CaptureHistoryEntry> kept;
  std::vector<CaptureHistoryEntry> removed;
  for (auto& entry : sorted) {
    // Entries without a repository cannot be compared and are never duplicates, but they do count
    // towards the ten.
    if (entry.repository && !seen.insert(*entry.repository).second) {
      removed.push_back(std::move(entry));
    } else if (kept.size() >= kMaxEntries) {
      removed.push_back(std::move(entry));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  for (const auto& entry : removed) {
    Logr::debugFormat("removing recent alias '%s'", entry.name.c_str());
    deleteHistoryFile(entry.name);
    // Erased from the map as well, so that recentAliasInfo_ and recentByDate_ describe the same
    // entries.
    entries.erase(entry.name);
  }
  recentAliasInfo_ = std::move(entries);
  recentByDate_ = std::move(kept);
}

PlistDictionary CaptureHistory::answerFor(const CaptureHistoryEntry& entry) {
  // Throws when the entry has no repository, so callers check for one first.
  const std::string& path = entry.repository.value();
  PlistData cpath(path.begin(), path.end());
  // The bytes end in a zero for use as a C string: "/a" becomes three bytes.
  cpath.push_back(0);
  return {{"path", PlistValue(path)}, {"cpath", PlistValue(std::move(cpath))}, {"name", PlistValue(entry.display)}};
}

PlistArray CaptureHistory::recentlyCapturedRepositories() const {
  std::lock_guard lock(recentLock_);
  PlistArray answers;
  for (const auto& entry : recentByDate_) {
    if (entry.repository) answers.emplace_back(answerFor(entry));
  }
  return answers;
}

PlistArray CaptureHistory::findRepositoriesForItems(const std::vector<std::string>& itemPaths) const {
  std::lock_guard lock(recentLock_);
  // Runs parallel to recentByDate_, index for index; the lock keeps that list unchanged during the
  // search.
  std::vector<bool> matched(recentByDate_.size(), false);
  // Counts the archives that can still match. With two outlines that both hold the first path, it
  // reaches 0 and the remaining paths are not looked up at all.
  size_t remaining = std::count_if(recentByDate_.begin(), recentByDate_.end(),
                                   [](const CaptureHistoryEntry& entry) { return entry.outline != nullptr; });
  for (const std::string& path : itemPaths) {
    if (remaining == 0) break;
    const FullyQualifiedIdentifierRef item = itemIdentifier_(path);
    if (!item) continue;
    for (size_t i = 0; i < recentByDate_.size(); ++i) {
      if (matched[i] || !recentByDate_[i].outline) continue;
      if (recentByDate_[i].outline->holds(*item)) {
        matched[i] = true;
        --remaining;
      }
    }
  }
  // Collected in a second pass, so the answers follow capture date rather than the order of the
  // item paths, and an archive holding several items appears once.
  PlistArray answers;
  for (size_t i = 0; i < recentByDate_.size(); ++i) {
    if (matched[i] && recentByDate_[i].repository) answers.emplace_back(answerFor(recentByDate_[i]));
  }
  return answers;
}

// Returns a copy made under the lock, so a later reading does not change what the caller holds.
std::vector<CaptureHistoryEntry> CaptureHistory::recentByDate() const {
  std::lock_guard lock(recentLock_);
  return recentByDate_;
}

}  // namespace kavrell
