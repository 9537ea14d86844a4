/*
 * Holds the state that one capture run shares and carries out its deferred deletions at the end.
 * Preferences are taken once at construction, the archive's search level only on
 * loadPropertiesFromRepository, so the schedule is all zero until then. While the capture runs,
 * scrape() records each item's path, type and change time. Later removeScrapedItems() compares
 * these with the live item and deletes what still matches, turning each failure into a log line so
 * that the next item is still handled.
 */
#include "processing/CaptureContext.h"

#include <cerrno>
#include <chrono>

#include "status/FileCommandStatus.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBPath.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/ItemRemoval.h"
#include "processing/CaptureCommandServices.h"
#include "processing/PathLogLine.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerSet.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr const char* kScrapedRootKey = "CapContext.scraped";

// Splits at slashes and drops empty pieces: "/a//b/" gives "a" and "b", while "" and "/" give an
// empty list.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// Deletes the item at the volume-relative path without following a symbolic link in any
// component of the path and without crossing into another mount.
void removeItemWithinVolume(const std::string& volumeRoot, const std::string& relativePath) {
  // Keeps only the first reported problem, so the exception names the path and call where the
  // trouble began.
  std::optional<ItemRemovalProblem> first;
  int error = removeItemBeneath(volumeRoot, relativePath, [&](const ItemRemovalProblem& problem) {
    if (!first) first = problem;
    return false;
  });
  // An item that is already gone counts as deleted.
  if (error == 0 || error == ENOENT) return;
  // The error arrives as a return value, so it is put into errno before the errno-based exception
  // is built.
  errno = error;
  KLException failure = KLException::ioErrnoWithReason("unable to delete scraped item");
  failure.setStrPath(first ? first->path : volumeRoot + "/" + relativePath);
  if (first && !first->call.empty()) failure.setAPI(first->call);
  throw failure;
}

// A recorded volume-relative path must name an item inside its volume, never the
// volume's root folder itself.
void checkRelativePath(const std::string& path) {
  // The empty test must come first, since front() on an empty string is undefined. It also catches
  // "/" and "//", which have no components.
  const std::vector<std::string> components = pathComponents(path);
  if (components.empty()) throw KLException("IO", "a volume's root folder is never scraped").setStrPath(path);
  if (path.front() == '/') throw KLException("IO", "scraped path is not relative to its volume").setStrPath(path);
  // Whole components are compared, so "a/../b" is refused while a name such as "a..b" passes.
  for (const auto& component : components) {
    if (component == "..") throw KLException("IO", "scraped path leaves its volume").setStrPath(path);
  }
}

// Nanoseconds count too, so a change within the same second as the capture is still noticed.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// Values stand in the field order fileCredit, captureCredit, scanCost, scanCostMax, hashCost;
// level 2 thus has a file credit of 60 and a scan cost of -30.
CaptureContext::ScanSchedule CaptureContext::scheduleForLevel(int32_t level) {
  switch (level) {
    case 1:
      return {1, 0, 0, 0, 0};
    case 2:
      return {60, 10, -30, -90, -2};
    case 3:
      return {20, 10, -70, -150, -3};
    default:
      return {};
  }
}

CaptureContext::CaptureContext(std::shared_ptr<ProcessDelegate> command, std::shared_ptr<RepositoryPackage> repository)
    : RepositoryCommandContext(std::move(command), std::move(repository)) {
  readPreferences();
  resetInodeRegistry();
}

CaptureContext::~CaptureContext() = default;

void CaptureContext::readPreferences() {
  auto preferences = WBUserPreferences::sharedPreferences();
  monitorOpaqueFolders_ = preferences->boolForKey(kMonitorOpaqueFolderProgressKey, kHelperDomain, false);
  monitorInvisibleFolders_ = preferences->boolForKey(kMonitorInvisibleFolderProgressKey, kHelperDomain, false);
  // The last two arguments bound the setting: 100000 hours becomes 4368, and -5 becomes 0, which
  // turns reuse off.
  double hours = preferences->doubleForKey(kCaptureReusesDisplayInfoAgeKey, kHelperDomain,
                                           kDefaultReuseDisplayInfoHours, 0, kMaximumReuseDisplayInfoHours);
  if (hours != 0) {
    // The cutoff is a fixed moment, not a sliding age: a setting of 24 puts it 86400 seconds
    // before construction, however long the run lasts.
    auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(hours * 3600.0));
    reuseDisplayInfoDate_ = std::chrono::system_clock::now() - age;
  } else {
    reuseDisplayInfoDate_.reset();
  }
}

void CaptureContext::loadPropertiesFromRepository() {
  dopplerSearchLevel_ = int32_t(repository()->dopplerSearchLevel());
  scanSchedule_ = scheduleForLevel(dopplerSearchLevel_);
}

const SessionIdentifier& CaptureContext::sessionID() {
  if (!sessionIdentifier_) newSession();
  return *sessionIdentifier_;
}

// Calling it again replaces the identifier, so a reference from sessionID() then shows the new
// value. The member is assigned only after the layer set has answered; if that throws, the earlier
// identifier stays.
void CaptureContext::newSession() {
  auto layers = repository()->layerSet();
  if (!layers) throw KLException("Bug", "capture context needs the archive's layer index");
  SessionIdentifier identifier = layers->makeSessionIdentifier();
  sessionIdentifier_ = identifier;
  if (auto store = repository()->packageStore()) store->setLegacyLastSession(identifier.number());
}

void CaptureContext::startStats() { sessionStats_ = std::make_shared<CaptureStatistics>(); }

void CaptureContext::createStatusReporters() {
  const auto& delegate = command();
  auto monitor = delegate ? delegate->statusMonitor() : nullptr;
  // Without a delegate or a monitor the status is null, so users of captureStatus() must test it.
  captureStatus_ = monitor ? FileCommandStatus::make(monitor, "Capturing") : nullptr;
}

// ---- Hard links ----

uint32_t CaptureContext::packageNumberForINode(uint64_t device, uint64_t inode) const {
  // Inode numbers are unique only within one device, so the pair is the key. As 0 means "none", it
  // cannot serve as a registered package number.
  auto found = hardLinkRegistry_.find({device, inode});
  return found == hardLinkRegistry_.end() ? 0 : found->second;
}

void CaptureContext::registerFilePackage(uint32_t package, uint64_t device, uint64_t inode) {
  hardLinkRegistry_[{device, inode}] = package;
}

uint32_t CaptureContext::packageNumberForItem(WBFileInfo& item) const {
  if (item.isDirectory()) return 0;
  return packageNumberForINode(item.deviceID(), item.localIdentifier());
}

void CaptureContext::registerFilePackage(uint32_t package, WBFileInfo& item) {
  if (item.isDirectory()) return;
  registerFilePackage(package, item.deviceID(), item.localIdentifier());
}

void CaptureContext::resetInodeRegistry() { hardLinkRegistry_.clear(); }

// ---- Scraped items ----

void CaptureContext::scrape(const std::shared_ptr<WBFileInfo>& item) {
  if (!item) return;
  // An item scraped twice gets two entries; once the first has deleted it, the second finds
  // nothing and ends silently.
  scrapedItems_.push_back({item, item->volumeRelativePath(), item->type(), item->attributeChangedTimeSpec()});
}

void CaptureContext::noteDateOutOfRange(const std::string& path) {
  // The post-increment lets only the first call see 0, so later paths are counted but not kept.
  if (datesOutOfRangeCount_++ == 0) firstDateOutOfRange_ = path;
}

void CaptureContext::logDatesOutOfRange() const {
  if (datesOutOfRangeCount_ == 0) return;
  LogLine line = Logr::log(kLogCaution, nullptr,
                           "Item dates before 1904 (or past the archive's last date) stored as the nearest date it holds");
  Logr::log(kLogDetails, line, "first item", PlistValue(firstDateOutOfRange_));
  Logr::log(kLogDetails, line, "items", PlistValue(int64_t(datesOutOfRangeCount_)));
}

// The root log line is created by the first item that needs it and shared by the rest; if every
// item has vanished, none is made. The list is emptied whatever happened to the items, so a second
// call does nothing.
void CaptureContext::removeScrapedItems() {
  std::shared_ptr<RootPathLogLine> root;
  for (const ScrapedItem& scraped : scrapedItems_) removeScrapedItem(scraped, root);
  if (root) root->finished();
  scrapedItems_.clear();
}

void CaptureContext::removeScrapedItem(const ScrapedItem& scraped, std::shared_ptr<RootPathLogLine>& root) {
  const auto& captured = scraped.item;
  const std::string& relativePath = scraped.relativePath;
  // Declared outside the try block so that the handlers can log beneath the item's line; it is
  // still empty if the failure comes before that line is made.
  LogLine line;
  try {
    WBPathRef livePath = captured->pathObject();
    // Must run before the path is joined to the live root folder, so that ".." never takes part in
    // a lookup.
    checkRelativePath(relativePath);
    if (originalVolume_) {
      auto rootFolder = originalVolume_->rootDirectory();
      if (!rootFolder) throw KLException("IO", "original volume has no root folder");
      // An item captured in a snapshot as "docs/old.txt" is looked up at "docs/old.txt" below the
      // live volume's root.
      livePath = rootFolder->pathObject()->relativePath(relativePath);
    }
    // Reads a new info object for the path, because the captured one may still hold the attributes
    // from the capture.
    WBFileInfo::Ref live = WBFileInfo::infoForPathObject(livePath);
    // Returns before the root line is created, so a vanished item leaves no trace in the log.
    if (!live || !live->exists()) return;
    std::shared_ptr<WBVolumeInfo> liveVolume = originalVolume_ ? originalVolume_ : live->volumeInfo();
    if (!liveVolume) throw KLException("IO", "scraped item has no volume").setStrPath(live->path());
    // The attribute-change time also moves on a chmod or a new hard link, so these keep the item
    // as well.
    bool changed = live->type() != scraped.type || !sameTime(live->attributeChangedTimeSpec(), scraped.changed);
    std::string volumeName = liveVolume->displayName();
    if (!root) {
      RootPathLogDefinition definition(kScrapedRootKey);
      definition.setMessage("Scraped items");
      root = RootPathLogLine::logPathRootWithDefinition(definition, nullptr);
    }
    // The keys run from the volume name downwards: "docs/old.txt" on a volume shown as "Disk"
    // gives "Disk", "docs", "old.txt".
    PathLogKeys keys{volumeName};
    for (auto& component : pathComponents(relativePath)) keys.push_back(std::move(component));
    line = root->lineForPath(std::any(keys))->logLine();
    if (changed) {
      Logr::log(kLogCurious, line, "Item changed during capture; was not deleted");
      return;
    }
    removeItemWithinVolume(liveVolume->path(), relativePath);
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogFailure, line, "scrape failed", &e);
  } catch (const std::exception& e) {
    // The logging call takes a KLException, so other standard exceptions are wrapped to keep their
    // text.
    KLException wrapped("IO", e.what());
    Logr::logMessageWithExceptionDetails(kLogFailure, line, "scrape failed", &wrapped);
  }
}

}  // namespace kavrell
