/*
 * Makes, reads and resolves bookmark data, a property list of an item's path and identity, and
 * wraps it in a path object that looks the item up lazily. The bookmarkdata functions keep no
 * state; WBBookmarkPath adds it, guarded by pathLock_. An object made from stored data starts
 * unresolved, and the first request for its path runs resolve, which sets the path and the stale
 * flag. Only after that does refresh replace stale data. encode and decode carry the object
 * through a keyed dictionary.
 */
#include "foundation/WBBookmarkPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/PropertyList.h"
#include "platform/Volumes.h"

namespace kavrell {

namespace {

constexpr const char* kFormat = "kavrell.bookmark.1";
constexpr const char* kPathKey = "NSURLPathKey";
constexpr const char* kLocalizedNameKey = "NSURLLocalizedNameKey";
constexpr const char* kNameKey = "NSURLNameKey";
constexpr const char* kVolumeNameKey = "NSURLVolumeNameKey";
constexpr const char* kVolumeLocalizedNameKey = "NSURLVolumeLocalizedNameKey";
constexpr const char* kVolumeUUIDKey = "NSURLVolumeUUIDStringKey";

// Empty bytes, bytes that do not parse, a value that is no dictionary and another Format all give
// an empty dictionary, so callers only have to test for missing keys.
PlistDictionary bookmarkDictionary(const PlistData& data) {
  if (data.empty()) return {};
  try {
    PlistValue value = propertyListFromData(data);
    if (value.isDictionary() && value["Format"] == PlistValue(kFormat)) return *value.dictionary();
  } catch (const std::exception&) {
  }
  return {};
}

std::string bytesText(const PlistValue& value) {
  if (auto bytes = value.data()) return std::string(bytes->begin(), bytes->end());
  return value.stringValue();
}

// Text that a property list cannot hold as a string is kept as raw bytes, so a file name in any
// encoding survives; bytesText reads either form back.
PlistValue textOrBytes(const std::string& text) {
  if (isPropertyListText(text)) return PlistValue(text);
  return PlistValue(PlistData(text.begin(), text.end()));
}

// Device, inode and, where the file system keeps one, the birth time: an inode number
// can be reused by a new item as soon as the old one is gone.
struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<int64_t> birthNanos;
};

std::optional<Identity> identityOf(const std::string& path) {
  struct statx info {};
  // AT_SYMLINK_NOFOLLOW gives the identity of a symbolic link itself, not of its target, so a
  // bookmark of a link finds the link again.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  Identity identity{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, std::nullopt};
  // The kernel sets this bit in stx_mask only when a birth time was supplied; without the check a
  // meaningless time would be recorded as real. 2 s and 5 ns become 2000000005.
  if (info.stx_mask & STATX_BTIME) identity.birthNanos = int64_t(info.stx_btime.tv_sec) * 1000000000 + info.stx_btime.tv_nsec;
  return identity;
}

// Device and inode must both be stored and equal. The birth time decides only when both sides have
// one, so a bookmark can still match where the file system reports none.
bool sameIdentity(const Identity& identity, const PlistDictionary& bookmark) {
  auto device = bookmark.find("Device"), inode = bookmark.find("Inode"), birth = bookmark.find("Birth");
  if (device == bookmark.end() || inode == bookmark.end()) return false;
  if (device->second.unsignedValue() != identity.device || inode->second.unsignedValue() != identity.inode) return false;
  return birth == bookmark.end() || !identity.birthNanos || birth->second.intValue() == *identity.birthNanos;
}

// The entry of folder that is the bookmarked item under another name.
std::optional<std::string> findRenamed(const std::string& folder, const PlistDictionary& bookmark) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  uint64_t inode = bookmark.at("Inode").unsignedValue();
  while (struct dirent* entry = readdir(dir)) {
    // readdir already supplies the inode, so entries that cannot match cost no statx call. The
    // number alone is not enough, hence the full check below. Among several hard links in the
    // folder, the first one readdir returns wins.
    if (entry->d_ino != inode) continue;
    std::string candidate = WBNewCPath(folder, entry->d_name);
    auto identity = identityOf(candidate);
    if (identity && sameIdentity(*identity, bookmark)) {
      found = candidate;
      break;
    }
  }
  closedir(dir);
  return found;
}

// "/tmp/a" gives "/tmp", "/a" gives "/" rather than an empty string, and a bare "a" gives ".", the
// folder that a relative path starts from.
std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace bookmarkdata {

PlistData make(const std::string& path, const std::vector<std::string>& properties, uint64_t options) {
  auto identity = identityOf(path);
  if (!identity) {
    throw KLException::errnoWithName(KLException::IO, "cannot make bookmark").setStrPath(path).setAPI("statx");
  }
  PlistDictionary stored;
  auto wants = [&](const char* key) { return std::find(properties.begin(), properties.end(), key) != properties.end(); };
  std::string name = WBDupBasename(path);
  if (wants(kPathKey)) stored[kPathKey] = textOrBytes(path);
  if (wants(kLocalizedNameKey)) stored[kLocalizedNameKey] = textOrBytes(name);
  if (wants(kNameKey)) stored[kNameKey] = textOrBytes(name);
  // If the mount table cannot be read or no mount fits the path, the volume values are left out
  // and the bookmark is still made.
  if (wants(kVolumeNameKey) || wants(kVolumeLocalizedNameKey) || wants(kVolumeUUIDKey)) {
    std::vector<MountEntry> mounts;
    const MountEntry* mount = readMountInfo(mounts) ? mountForPath(mounts, path) : nullptr;
    if (mount) {
      // This identity describes the volume and hides the item's identity inside this block. A
      // volume without a label is named after its mount point, so one mounted at /media/disk is
      // called "disk".
      VolumeIdentity identity = volumeIdentity(mount->source);
      std::string volumeName = !identity.label.empty() ? identity.label : WBDupBasename(mount->mountPoint);
      if (wants(kVolumeNameKey)) stored[kVolumeNameKey] = textOrBytes(volumeName);
      if (wants(kVolumeLocalizedNameKey)) stored[kVolumeLocalizedNameKey] = textOrBytes(volumeName);
      if (wants(kVolumeUUIDKey) && !identity.uuid.empty()) stored[kVolumeUUIDKey] = PlistValue(identity.uuid);
    }
  }
  // PathBytes is written whatever properties asks for, since resolve needs it, and as raw bytes so
  // that the encoding does not matter. Options is only recorded; resolve does not read it.
  PlistDictionary bookmark{{"Format", PlistValue(kFormat)},
                           {"PathBytes", PlistValue(PlistData(path.begin(), path.end()))},
                           {"Device", PlistValue(identity->device)},
                           {"Inode", PlistValue(identity->inode)},
                           {"Options", PlistValue(options)},
                           {"Properties", PlistValue(stored)}};
  if (identity->birthNanos) bookmark["Birth"] = PlistValue(*identity->birthNanos);
  return dataFromPropertyList(PlistValue(bookmark));
}

PlistDictionary storedProperties(const PlistData& data) {
  PlistDictionary bookmark = bookmarkDictionary(data);
  auto found = bookmark.find("Properties");
  if (found == bookmark.end() || !found->second.isDictionary()) return {};
  return *found->second.dictionary();
}

// If /d/a was renamed to /d/b, statx on /d/a fails, the scan of /d finds the inode and the result
// is /d/b, stale. If a new item has meanwhile taken the name /d/a, the identity check fails and
// the scan still prefers /d/b.
std::optional<Resolution> resolve(const PlistData& data) {
  PlistDictionary bookmark = bookmarkDictionary(data);
  if (bookmark.empty() || !bookmark.count("Inode") || !bookmark.count("PathBytes")) return std::nullopt;
  std::string path = bytesText(bookmark["PathBytes"]);
  auto identity = identityOf(path);
  bool present = identity.has_value();
  if (present && sameIdentity(*identity, bookmark)) return Resolution{path, false};
  if (auto renamed = findRenamed(parentFolder(path), bookmark)) return Resolution{*renamed, true};
  if (present) return Resolution{path, true};  // replaced by another item of the same name
  return std::nullopt;
}

}  // namespace bookmarkdata

const std::vector<std::string>& WBBookmarkPath::minimumLocalProperties() {
  static const std::vector<std::string> keys{kPathKey, kLocalizedNameKey};
  return keys;
}

const std::vector<std::string>& WBBookmarkPath::externalFileProperties() {
  static const std::vector<std::string> keys{kPathKey,       kLocalizedNameKey,       kNameKey,
                                             kVolumeNameKey, kVolumeLocalizedNameKey, kVolumeUUIDKey};
  return keys;
}

WBBookmarkPath::WBBookmarkPath(Private, std::string cPath) : WBPath(Private{}, cPath, WBDupBasename(cPath)) {}

WBBookmarkPathRef WBBookmarkPath::makeWithBookmark(const PlistData& bookmark, const std::optional<PlistData>& safe,
                                                   uint64_t resolutionOptions) {
  PlistDictionary stored = bookmarkDictionary(bookmark);
  WBBookmarkPathRef made;
  // The object is built from the stored path alone, without looking at the disk, and stays
  // unresolved until its path is requested or a resolve method is called.
  if (stored.count("PathBytes")) {
    made = std::make_shared<WBBookmarkPath>(Private{}, bytesText(stored["PathBytes"]));
  } else {
    auto resolution = bookmarkdata::resolve(bookmark);
    if (!resolution) {
      Logr::logFormat(kLogDebug, nullptr, "%s resolve on init failed: %s",
                      "-[WBBookmarkPath initWithBookmark:safe:resolutionOptions:]", "bookmark cannot be resolved");
      return nullptr;
    }
    made = std::make_shared<WBBookmarkPath>(Private{}, resolution->path);
    made->resolved_ = true;
    made->stale_ = resolution->stale;
  }
  made->bookmarkData_ = bookmark;
  made->safeData_ = safe;
  made->securityScoped_ = safe.has_value();
  made->deferredOptions_ = resolutionOptions;
  made->creationProperties_ = minimumLocalProperties();
  return made;
}

WBBookmarkPathRef WBBookmarkPath::makeWithPath(const std::string& path, const std::vector<std::string>& properties) {
  return makeWithURL(WBPath::pathWithPath(path)->url(), 0, properties);
}

WBBookmarkPathRef WBBookmarkPath::makeWithPathObject(const WBPath& path, const std::vector<std::string>& properties) {
  return makeWithURL(path.url(), 0, properties);
}

WBBookmarkPathRef WBBookmarkPath::makeWithURL(const std::string& url, const std::vector<std::string>& properties) {
  return makeWithURL(url, 0, properties);
}

WBBookmarkPathRef WBBookmarkPath::makeWithSecurityScopedURL(const std::string& url) {
  return makeWithURL(url, kCreationWithSecurityScope, externalFileProperties());
}

WBBookmarkPathRef WBBookmarkPath::makeWithURL(const std::string& url, uint64_t creationOptions,
                                              const std::vector<std::string>& properties) {
  WBPathRef path = WBPath::pathWithURL(url);
  if (!path) return nullptr;
  auto made = std::make_shared<WBBookmarkPath>(Private{}, path->cPath());
  made->creationOptions_ = creationOptions;
  made->creationProperties_ = properties;
  made->securityScoped_ = (creationOptions & kCreationWithSecurityScope) != 0;
  made->resolved_ = true;
  made->refresh();
  // refresh sets this flag; a first bookmark is not reported as a refreshed one.
  made->refreshed_ = false;
  return made;
}

WBBookmarkPathRef WBBookmarkPath::makeUnsecuredPath() {
  std::optional<PlistData> safe = safeData();
  if (!safe) return std::static_pointer_cast<WBBookmarkPath>(shared_from_this());
  auto made = makeWithBookmark(*safe, std::nullopt, deferredOptions_);
  if (!made) return nullptr;
  made->setCreationProperties(creationProperties());
  // Creation options 0x800 become 0x20000000: both scope bits are cleared, then the bit for no
  // implicit scope is set, and other bits stay.
  made->creationOptions_ =
      (creationOptions_ & ~(kCreationWithSecurityScope | kCreationWithoutImplicitSecurityScope)) |
      kCreationWithoutImplicitSecurityScope;
  return made;
}

PlistData WBBookmarkPath::data() {
  refresh();  // makes data only when there is none (or it went stale)
  std::lock_guard guard(pathLock_);
  return bookmarkData_;
}

std::optional<PlistData> WBBookmarkPath::safeData() const {
  std::lock_guard guard(pathLock_);
  return safeData_;
}

PlistValue WBBookmarkPath::bookmarkPropertyForKey(const std::string& key) const {
  PlistDictionary stored;
  {
    std::lock_guard guard(pathLock_);
    stored = bookmarkdata::storedProperties(bookmarkData_);
  }
  auto found = stored.find(key);
  return found == stored.end() ? PlistValue() : found->second;
}

// Before resolution the name comes from the stored value, so showing it does not trigger a lookup.
// The lock is given up first because bookmarkPropertyForKey takes pathLock_ itself.
std::string WBBookmarkPath::displayName() const {
  bool fromPath;
  {
    std::lock_guard guard(pathLock_);
    fromPath = resolved_ || bookmarkData_.empty();
  }
  if (fromPath) return WBPath::displayName();
  PlistValue stored = bookmarkPropertyForKey(kLocalizedNameKey);
  return stored.isNone() ? name() : bytesText(stored);
}

void WBBookmarkPath::adoptPath(const std::string& path) const {
  cPath_ = path;
  const_cast<std::string&>(cName_) = WBDupBasename(path);
}

// Needs pathLock_ held. A failure returns before any field is written, so the old path and flags
// remain.
bool WBBookmarkPath::resolveLocked(uint64_t) const {
  auto resolution = bookmarkdata::resolve(bookmarkData_);
  if (!resolution) return false;
  stale_ = resolution->stale;
  adoptPath(resolution->path);
  resolved_ = true;
  refreshed_ = false;
  return true;
}

const std::string& WBBookmarkPath::cPath() const {
  std::lock_guard guard(pathLock_);
  return cPath_nonblocking();
}

// Takes no lock itself: the caller must hold pathLock_, as cPath() and refresh do. It may still
// read the disk, since an unresolved bookmark is resolved here.
const std::string& WBBookmarkPath::cPath_nonblocking() const {
  // A failed resolution leaves the stored path in use; the next request tries again.
  if (!resolved_ && !bookmarkData_.empty()) resolveLocked(deferredOptions_);
  return cPath_;
}

WBPathRef WBBookmarkPath::copy() const {
  std::lock_guard guard(pathLock_);
  auto made = std::make_shared<WBBookmarkPath>(Private{}, cPath_);
  made->bookmarkData_ = bookmarkData_;
  made->safeData_ = safeData_;
  made->deferredOptions_ = deferredOptions_;
  made->creationProperties_ = creationProperties();
  made->securityScoped_ = securityScoped_;
  made->resolved_ = resolved_;
  made->stale_ = stale_;
  made->refreshed_ = refreshed_;
  return made;
}

bool WBBookmarkPath::resolveQuietly() { return resolveWithOptions(kResolutionWithoutUIAndMounting); }

bool WBBookmarkPath::resolveWithOptions(uint64_t options) {
  std::lock_guard guard(pathLock_);
  // Clearing the flag first forces a new lookup even if an earlier one succeeded, and makes the
  // answer false for an object without bookmark data.
  resolved_ = false;
  if (!bookmarkData_.empty()) resolveLocked(options);
  return resolved_;
}

bool WBBookmarkPath::refresh() {
  std::lock_guard guard(pathLock_);
  // Goes on in two cases: no data at all, or data that a resolution found stale. Unresolved data
  // is kept, because whether it is stale is not known yet.
  if (!bookmarkData_.empty() && !(resolved_ && stale_)) return false;
  std::vector<std::string> keys = creationProperties();
  PlistData made;
  try {
    // No lookup happens here, since the test above lets through only empty data or a resolved
    // path. The result goes to a local, so a failure leaves the old data in place.
    made = bookmarkdata::make(cPath_nonblocking(), keys, creationOptions_);
  } catch (const KLException&) {
    return false;
  }
  bookmarkData_ = std::move(made);
  resolved_ = true;
  refreshed_ = true;
  stale_ = false;
  // The old unscoped form belongs to the replaced bookmark. If a new one cannot be made, safe data
  // stays absent while the main bookmark is kept and refresh still answers true.
  safeData_.reset();
  if (securityScoped_) {
    uint64_t unscoped = (creationOptions_ & ~(kCreationWithSecurityScope | kCreationWithoutImplicitSecurityScope)) |
                        kCreationWithoutImplicitSecurityScope;
    try {
      safeData_ = bookmarkdata::make(cPath_, keys, unscoped);
    } catch (const KLException&) {
    }
  }
  return true;
}

bool WBBookmarkPath::isEqual(const WBPath& other) const {
  if (auto bookmark = dynamic_cast<const WBBookmarkPath*>(&other)) {
    // Works on a copy so that the locks of both objects are not held together; two threads
    // comparing the same pair in opposite order cannot block each other.
    PlistData mine;
    {
      std::lock_guard guard(pathLock_);
      mine = bookmarkData_;
    }
    // The other's data() may make its bookmark first, as the other's owner would see it.
    if (mine == const_cast<WBBookmarkPath*>(bookmark)->data()) return true;
    if (securityScoped_ != bookmark->securityScoped_) return false;
  }
  return cPath() == other.cPath();
}

size_t WBBookmarkPath::hash() const {
  std::lock_guard guard(pathLock_);
  std::string bytes(bookmarkData_.begin(), bookmarkData_.end());
  return std::hash<std::string>{}(bytes) + (securityScoped_ ? 1 : 0);
}

std::string WBBookmarkPath::description() const {
  std::string path = WBPath::description();
  char sizes[64];
  std::lock_guard guard(pathLock_);
  snprintf(sizes, sizeof sizes, ",%zu/%zu bytes%s)", bookmarkData_.size(), safeData_ ? safeData_->size() : size_t(0),
           securityScoped_ ? ",secure" : "");
  return path + sizes;
}

// refresh and copy call this with pathLock_ held, so propertiesLock_ is the inner lock: code that
// holds it must not ask for pathLock_.
std::vector<std::string> WBBookmarkPath::creationProperties() const {
  std::lock_guard guard(propertiesLock_);
  return creationProperties_;
}

void WBBookmarkPath::setCreationProperties(const std::vector<std::string>& properties) {
  std::lock_guard guard(propertiesLock_);
  creationProperties_ = properties;
}

PlistDictionary WBBookmarkPath::encode() {
  PlistDictionary coded;
  // data() comes first because it may make the bookmark and, with it, the unscoped form that
  // safeData() then reads.
  PlistData bookmark = data();
  std::optional<PlistData> safe = safeData();
  if (!bookmark.empty()) {
    coded["bookmark"] = PlistValue(bookmark);
    if (safe) coded["safe"] = PlistValue(*safe);
  } else {
    coded["path"] = textOrBytes(cPath());  // raw bytes when the path is not UTF-8
  }
  coded["secure"] = PlistValue(securityScoped_);
  PlistArray keys;
  for (const auto& key : creationProperties()) keys.emplace_back(key);
  coded["props"] = PlistValue(keys);
  // Cleared last, since data() above may have set it.
  refreshed_ = false;
  return coded;
}

WBBookmarkPathRef WBBookmarkPath::decode(const PlistDictionary& coded) {
  auto bookmark = coded.find("bookmark");
  auto path = coded.find("path");
  WBBookmarkPathRef made;
  if (bookmark != coded.end() && bookmark->second.data() && !bookmark->second.data()->empty()) {
    auto safe = coded.find("safe");
    std::optional<PlistData> safeData;
    if (safe != coded.end() && safe->second.data()) safeData = *safe->second.data();
    made = makeWithBookmark(*bookmark->second.data(), safeData);
  } else if (path != coded.end() && (path->second.data() || path->second.isString())) {
    made = makeWithPath(bytesText(path->second));
  }
  if (!made) throw KLException(KLException::Data, "cannot decode bookmark path").setFlag(".DataBad");
  made->creationOptions_ = 0;
  auto props = coded.find("props");
  if (props != coded.end() && props->second.array()) {
    std::vector<std::string> keys;
    for (const auto& key : *props->second.array())
      if (key.isString()) keys.push_back(*key.string());
    made->setCreationProperties(keys);
  } else {
    // Without a key list: the external list when the bookmark stores any value beyond the minimum.
    PlistDictionary stored = bookmarkdata::storedProperties(made->bookmarkData_);
    // externalFileProperties() starts with the two keys of minimumLocalProperties(), and + 2 skips
    // them, leaving four to look for. The order of that list therefore matters.
    bool external = std::any_of(externalFileProperties().begin() + 2, externalFileProperties().end(),
                                [&](const std::string& key) { return stored.count(key) != 0; });
    made->setCreationProperties(external ? externalFileProperties() : minimumLocalProperties());
  }
  return made;
}

}  // namespace kavrell
