/*
 * Probes one path or descriptor for its kind, makes the object of the matching class, and answers
 * that item's attributes, access control list and link text. infoForFile() asks the disk for the
 * kind, while makeEntry() takes it from attributes the caller already has; both build through
 * makeForType(). Getters and setters go through record(), which reads the attributes once under
 * attrLock_ and keeps them until flushAttributes(). Setters change only the record and its
 * modifiedMask; setModifiedAttributes() must follow to bring the marked values to disk. Failures
 * leave as KLException carrying the errno, the call and the item's name, path and type.
 */
#include "foundation/WBFileInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/NameComparison.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/BulkAttributes.h"
#include "platform/ExtendedAttributes.h"

namespace kavrell {

// Uses only the name, path and type, which are in memory. record() and acl() build their
// exceptions while holding attrLock_, a non-recursive mutex, so asking for an attribute here would
// deadlock.
KLException& KLException::setFileInfo(const WBFileInfo& info) {
  setDetail(info.name(), "Name");
  setDetail(info.path(), "Path");
  switch (info.type()) {
    case kVNon:
      break;
    case kVReg:
      setDetail("regular file", "Type");
      break;
    case kVDir:
      setDetail("directory", "Type");
      break;
    case kVLnk:
      setDetail("symblic link", "Type");
      break;
    default:
      // Kinds without a text of their own are given by number: a socket is reported as 6, a pipe
      // as 7.
      setDetail(PlistValue(int(info.type())), "Type");
  }
  return *this;
}

namespace {

constexpr uint16_t kFlagACLRead = 0x02;

// The calling process's identity, for effective access; fixed for the process.
struct ProcessIdentity {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  std::vector<gid_t> groups;
  ProcessIdentity() {
    // With size 0 getgroups only answers the count. If the second call fails, the list ends up
    // empty and only the effective group can match.
    int n = getgroups(0, nullptr);
    if (n > 0) {
      groups.resize(size_t(n));
      n = getgroups(n, groups.data());
      groups.resize(n > 0 ? size_t(n) : 0);
    }
  }
  bool inGroup(gid_t g) const {
    // POSIX leaves open whether getgroups includes the effective group, so it is compared
    // separately.
    if (g == gid) return true;
    for (gid_t member : groups) {
      if (member == g) return true;
    }
    return false;
  }
};

// R_OK|W_OK|X_OK from the permission bits (access control lists are not consulted).
uint16_t effectiveAccessFor(uint32_t mode, uint32_t uid, uint32_t gid) {
  // Never destroyed: threads may still use it while the process exits.
  static const ProcessIdentity& identity = *new ProcessIdentity;
  // Root reads and writes regardless of the bits, but executes a file only if at least one execute
  // bit is set: mode 0644 gives R_OK|W_OK, 0744 adds X_OK. Folders can always be searched.
  if (identity.uid == 0) {
    bool anyExecute = (mode & 0111) != 0 || S_ISDIR(mode);
    return uint16_t(R_OK | W_OK | (anyExecute ? X_OK : 0));
  }
  unsigned bits;
  // The first matching class decides alone, as in the kernel; the classes are not added up. For
  // mode 0640, a group member who is not the owner gets (0640 >> 3) & 7 = 4, so R_OK, and everyone
  // else gets 0. An owner facing mode 0077 gets nothing, although others have full access.
  if (identity.uid == uid) {
    bits = (mode >> 6) & 7;
  } else if (identity.inGroup(gid)) {
    bits = (mode >> 3) & 7;
  } else {
    bits = mode & 7;
  }
  return uint16_t(((bits & 4) ? R_OK : 0) | ((bits & 2) ? W_OK : 0) | ((bits & 1) ? X_OK : 0));
}

// Returns the exception instead of throwing it, so that a caller can add details first, as
// setCommonAttributes() does with its mask.
KLException attributeFailure(int err, const WBFileInfo& info, const std::string& reason, const std::string& api) {
  return KLException(KLException::IO, reason).setPOSIXErr(err, api).setFileInfo(info);
}

}  // namespace

int32_t WBDirTypeToVType(unsigned dirType) {
  switch (dirType) {
    case DT_FIFO: return kVFifo;
    case DT_CHR: return kVChr;
    case DT_DIR: return kVDir;
    case DT_BLK: return kVBlk;
    case DT_REG: return kVReg;
    case DT_LNK: return kVLnk;
    case DT_SOCK: return kVSock;
    // Some file systems report DT_UNKNOWN for their entries, so kVNon here means the kind was not
    // told, not that the item is missing. Such an entry needs its mode looked up.
    default: return kVNon;
  }
}

int32_t WBModeToVType(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return kVReg;
    case S_IFDIR: return kVDir;
    case S_IFBLK: return kVBlk;
    case S_IFCHR: return kVChr;
    case S_IFLNK: return kVLnk;
    case S_IFSOCK: return kVSock;
    case S_IFIFO: return kVFifo;
    // An unrecognized mode belongs to an item that exists, hence kVBad and not kVNon, which stands
    // for a missing one. makeForType() answers nullptr for both.
    default: return kVBad;
  }
}

void WBFillAttributes(WBFileAttributes& record, const ItemAttributes& a) {
  // Filling starts a clean record: marks of changes not yet written are dropped along with the old
  // values.
  record.modifiedMask = 0;
  record.script = 0;
  // The flag is kept beside the time because a zero timespec is also a valid date, the start of
  // 1970; createdDate() relies on it to tell the two apart.
  record.hasCreated = a.hasBirthTime;
  record.created = a.hasBirthTime ? a.birthTime : timespec{};
  record.modified = a.modifyTime;
  record.attributeChanged = a.changeTime;
  record.owner = a.uid;
  record.group = a.gid;
  record.fileFlags = 0;
  // Keeps the low twelve bits: nine permission bits plus set-user-id, set-group-id and sticky. A
  // regular file's mode 0100644 becomes 0644.
  record.access = uint16_t(a.mode & 0xFFF);
  record.effectiveAccess = effectiveAccessFor(a.mode, a.uid, a.gid);
  record.localIdentifier = a.ino;
  record.device = a.device;
  record.linkCount = a.nlink;
  record.logicalSize = a.size;
  // Block counts are in units of 512 bytes whatever the file system's own block size: 8 blocks are
  // 4096 bytes. A sparse file can therefore have a physical size below its logical size.
  record.physicalSize = a.blocks * 512;
  record.dataLength = a.size;
  record.dataPhysical = a.blocks * 512;
  record.mountStatus = a.isMountRoot ? 1 : 0;
  record.inodeFlags = a.fileFlags;
}

// ---- Construction and release ----

WBFileInfo::WBFileInfo(Private, int32_t type, WBPathRef pathObject) : pathObj_(std::move(pathObject)), vtype_(type) {}

WBFileInfo::~WBFileInfo() {
  // Release the listing chain iteratively, so that a long chain never recurses
  // through the destructors of its successors.
  Ref successor = std::move(next_);
  // For a chain A, B, C with A released: B has one owner, so C is taken out of it and B is
  // destroyed with an empty next_, leaving its destructor nothing to walk. The loop stops at the
  // first entry someone else still holds; that owner keeps the rest of the chain alive.
  while (successor && successor.use_count() == 1) {
    Ref after = std::move(successor->next_);
    successor = std::move(after);
  }
}

WBFileInfo::Ref WBFileInfo::makeForType(int32_t type, const WBPathRef& pathObject) {
  switch (type) {
    case kVNon:
    case kVBad:
      // Missing items are not made here: infoForFile() calls WBNonexistentFile::make() itself, and
      // other callers must expect nullptr.
      return nullptr;
    case kVReg:
      return std::make_shared<WBRegularFile>(Private{}, type, pathObject);
    case kVDir:
      return WBDirectory::make(pathObject);
    case kVLnk:
      return std::make_shared<WBSymbolicLink>(Private{}, type, pathObject);
    default:
      return std::make_shared<WBFileInfo>(Private{}, type, pathObject);
  }
}

WBFileInfo::Ref WBFileInfo::makeEntry(const std::string& name, const WBPathRef& parentPath,
                                      const ItemAttributes& attributes) {
  // The path is built as a WBSubPath, the class livingParent() looks for, so an entry can reach
  // its listing folder without touching the disk.
  Ref entry = makeForType(WBModeToVType(attributes.mode), WBSubPath::subPath(name, parentPath));
  if (!entry) return nullptr;
  auto record = std::make_unique<WBFileAttributes>();
  WBFillAttributes(*record, attributes);
  entry->adoptRecord(std::move(record));
  return entry;
}

WBFileInfo::Ref WBFileInfo::infoForFile(int fd, const WBPathRef& pathObject, const Ref& previous) {
  uint32_t mode = 0;
  int err = fd >= 0 ? statItemType(fd, std::string(), mode) : statItemType(AT_FDCWD, pathObject->cPath(), mode);
  if (err == ENOENT || err == ENOTDIR) {
    // An object that already stood for a missing item is kept. If `previous` was a real item that
    // has since vanished, a new WBNonexistentFile takes its place.
    if (previous && !previous->exists()) return previous;
    return WBNonexistentFile::make(pathObject);
  }
  if (err != 0) {
    throw KLException(KLException::IO, "failed to probe object vtype").setPOSIXErr(err, "statx").setPathObject(*pathObject);
  }
  int32_t type = WBModeToVType(mode);
  // Only the kind is compared, so a file replaced by another regular file keeps the same object,
  // along with any record already read. Call flushAttributes() to see the new item's values.
  if (previous && previous->type() == type) return previous;
  return makeForType(type, pathObject);
}

WBFileInfo::Ref WBFileInfo::infoForCPath(const std::string& cPath) {
  return infoForPathObject(WBPath::pathWithCPath(cPath));
}

WBFileInfo::Ref WBFileInfo::infoForURL(const std::string& fileURL) {
  WBPathRef path = WBPath::pathWithURL(fileURL);
  if (!path) {
    // No path object exists at this point, so the exception carries the URL text. The reason
    // matches that of a failed probe, with EINVAL as the error.
    throw KLException(KLException::IO, "failed to probe object vtype").setPOSIXErr(EINVAL, "url").setStrPath(fileURL);
  }
  return infoForPathObject(path);
}

// ---- Identity and relations ----

std::shared_ptr<WBDirectory> WBFileInfo::livingParent() const {
  // Only paths made as a name inside a parent path carry this link; for others the answer is
  // nullptr and parentDirectoryInfo() falls back to the path's own parent.
  auto sub = std::dynamic_pointer_cast<WBSubPath>(pathObj_);
  return sub ? sub->parentPath()->directoryInfo() : nullptr;
}

std::shared_ptr<WBDirectory> WBFileInfo::parentDirectoryInfo() const {
  if (auto parent = livingParent()) return parent;
  return pathObj_->parent()->directory();
}

std::shared_ptr<WBVolumeInfo> WBFileInfo::volumeInfo() const { return pathObj_->volumeInfo(); }

std::string WBFileInfo::volumeRelativePath() const {
  // A missing volume, a path the volume cannot express and a KLException all end in the same
  // place: a debug log and the full path.
  try {
    auto volume = volumeInfo();
    if (volume) {
      if (auto relative = volume->relativePathOfPath(*pathObj_)) return *relative;
    }
  } catch (const KLException&) {
    // Logged below; the full path is the answer.
  }
  Logr::logFormat(kLogDebug, nullptr, "%s can't determine relative path for %s", "-[WBFileInfo volumeRelativePath]",
                  path().c_str());
  LogStackTrace("volumeRelativePath");
  return path();
}

std::string WBFileInfo::displayPath() const {
  auto parent = parentDirectoryInfo();
  // No separator is inserted, so the parent's text is expected to end with its own, as the
  // substitute "?/" does.
  return (parent ? parent->displayPath() : std::string("?/")) + displayName();
}

WBFileInfo::Ref WBFileInfo::hardened() {
  WBPathRef hardenedPath = pathObj_->hardenedReal();
  // Compares the path objects, not their texts: a new path object with equal text still leads to a
  // fresh probe. shared_from_this() requires that this object is owned by a shared_ptr.
  if (hardenedPath == pathObj_) return shared_from_this();
  return infoForPathObject(hardenedPath);
}

WBFileInfo::Ref WBFileInfo::reevaluateType() { return infoForFile(-1, pathObj_, shared_from_this()); }

int WBFileInfo::compareNames(const WBFileInfo& other) const { return finderLikeCompare(name(), other.name()); }

// ---- Listing walk ----

namespace {
// Starts at the entry passed in; the callers pass next_, so the item itself is never answered. The
// result is nullptr when the chain ends without a match. Holding `entry` by value keeps the
// current item alive during the walk.
template <typename Predicate>
WBFileInfo::Ref nextMatching(WBFileInfo::Ref entry, Predicate matches) {
  while (entry && !matches(*entry)) entry = entry->nextObj();
  return entry;
}
}  // namespace

WBFileInfo::Ref WBFileInfo::nextContentFile() const {
  return nextMatching(next_, [](const WBFileInfo& e) { return e.type() == kVReg || e.type() == kVLnk; });
}
WBFileInfo::Ref WBFileInfo::nextRegularFile() const {
  return nextMatching(next_, [](const WBFileInfo& e) { return e.type() == kVReg; });
}
WBFileInfo::Ref WBFileInfo::nextDirectory() const {
  return nextMatching(next_, [](const WBFileInfo& e) { return e.type() == kVDir; });
}

// ---- The record ----

void WBFileInfo::adoptRecord(std::unique_ptr<WBFileAttributes> record) {
  // Replaces whatever record was there, so pointers and references obtained from the old one are
  // no longer valid.
  std::lock_guard lock(attrLock_);
  attrs_ = std::move(record);
}

void WBFileInfo::getCommonAttrs() {
  ItemAttributes attributes;
  // Runs with attrLock_ held by record(), so neither this method nor an override may call a getter
  // or acl() on the same object. A throw leaves attrs_ empty, and the next getter tries again.
  if (int err = statItem(AT_FDCWD, cPath(), attributes)) throw attributeFailure(err, *this, "failed to get attributes", "statx");
  if (vtype_ == kVDir && !attributes.mountRootKnown) {
    // Kernels that do not report mount roots: a folder on another device than its
    // parent is a mount point (the root folder always is).
    ItemAttributes parent;
    // The root has no parent to compare with; its value here goes unused, because the "/" test
    // below answers first. For other folders, one on device 50 under a parent on device 40 counts
    // as a mount point. If the parent cannot be read, the folder counts as an ordinary one.
    std::string parentPath = cPath() == "/" ? std::string("/") : pathObj_->parent()->cPath();
    attributes.isMountRoot =
        cPath() == "/" || (statItem(AT_FDCWD, parentPath, parent) == 0 && parent.device != attributes.device);
  }
  attrs_ = std::make_unique<WBFileAttributes>();
  WBFillAttributes(*attrs_, attributes);
}

WBFileAttributes& WBFileInfo::record() {
  std::lock_guard lock(attrLock_);
  if (!attrs_) getCommonAttrs();
  // A nonexistent item reads nothing and answers an empty record.
  if (!attrs_) attrs_ = std::make_unique<WBFileAttributes>();
  // The lock ends here, but the reference lives on. It stays valid only until flushAttributes() or
  // adoptRecord() drops the record.
  return *attrs_;
}

WBFileAttributes* WBFileInfo::attrs() { return &record(); }

uint64_t WBFileInfo::localIdentifier() { return record().localIdentifier; }
uint64_t WBFileInfo::deviceID() { return record().device; }
uint32_t WBFileInfo::script() { return record().script; }
timespec WBFileInfo::createdTimeSpec() { return record().created; }
timespec WBFileInfo::modifiedTimeSpec() { return record().modified; }
timespec WBFileInfo::attributeChangedTimeSpec() { return record().attributeChanged; }

std::optional<PlistDate> WBFileInfo::createdDate() {
  WBFileAttributes& r = record();
  if (!r.hasCreated) return std::nullopt;
  return newCFDateWithBSDTimeSpec(r.created);
}
std::optional<PlistDate> WBFileInfo::modifiedDate() { return newCFDateWithBSDTimeSpec(record().modified); }
std::optional<PlistDate> WBFileInfo::attributeChangedDate() {
  return newCFDateWithBSDTimeSpec(record().attributeChanged);
}

uint32_t WBFileInfo::ownerID() { return record().owner; }
uint32_t WBFileInfo::groupID() { return record().group; }
uint16_t WBFileInfo::access() { return record().access; }
uint16_t WBFileInfo::effectiveAccess() { return record().effectiveAccess; }
uint32_t WBFileInfo::fileFlags() { return record().fileFlags; }

// ---- Setters and writing back ----

void WBFileInfo::setScript(uint32_t v) {
  // Like the other setters, this first reads the record if there is none, so the untouched fields
  // hold the values from disk and a failed read throws from the setter.
  record().script = v;
  record().modifiedMask |= kAttrScript;
}
void WBFileInfo::setCreatedTimeSpec(timespec t) {
  record().created = t;
  record().modifiedMask |= kAttrCreated;
}
void WBFileInfo::setModifiedTimeSpec(timespec t) {
  record().modified = t;
  record().modifiedMask |= kAttrModified;
}
void WBFileInfo::setAttributeChangedTimeSpec(timespec t) {
  record().attributeChanged = t;
  record().modifiedMask |= kAttrChanged;
}
void WBFileInfo::setOwnerID(uint32_t v) {
  record().owner = v;
  record().modifiedMask |= kAttrOwner;
}
void WBFileInfo::setGroupID(uint32_t v) {
  record().group = v;
  record().modifiedMask |= kAttrGroup;
}
void WBFileInfo::setAccess(uint16_t v) {
  record().access = uint16_t(v & 0xFFF);
  record().modifiedMask |= kAttrAccess;
}
void WBFileInfo::setFileFlags(uint32_t v) {
  record().fileFlags = v;
  record().modifiedMask |= kAttrFlags;
}

void WBFileInfo::setModifiedAttributes() {
  // Looks at attrs_ directly instead of calling record(): without a record nothing can be marked,
  // and reading one would be wasted work.
  if (!attrs_) return;
  setCommonAttributes(attrs_->modifiedMask);
}

void WBFileInfo::setCommonAttributes(uint32_t mask) {
  if (!attrs_) return;
  // The caller's mask is not compared with modifiedMask, so a bit that was never marked writes
  // back the value as read. The marks are cleared only after every call has succeeded; after a
  // throw they all remain, and a retry repeats the steps already done.
  mask &= kAttrSettable;
  if (mask == 0) return;
  WBFileAttributes& r = *attrs_;
  const std::string& path = cPath();
  auto fail = [&](int err, const char* api) {
    return attributeFailure(err, *this, "unable to set attributes", api).setHexDetail(mask, "attributeSet");
  };
  // Owner first: changing it clears set-id bits that the access mask then restores.
  if (mask & (kAttrOwner | kAttrGroup)) {
    // An id of -1 tells lchown to leave that id alone, so a mask with only kAttrGroup keeps the
    // owner. lchown acts on a link itself, not on its target.
    uid_t owner = (mask & kAttrOwner) ? uid_t(r.owner) : uid_t(-1);
    gid_t group = (mask & kAttrGroup) ? gid_t(r.group) : gid_t(-1);
    if (lchown(path.c_str(), owner, group) != 0) throw fail(errno, "lchown");
  }
  // Links have no permission bits of their own on Linux.
  if ((mask & kAttrAccess) && vtype_ != kVLnk) {
    if (chmod(path.c_str(), r.access & 07777) != 0) throw fail(errno, "chmod");
  }
  if (mask & kAttrModified) {
    // The first slot is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time. AT_SYMLINK_NOFOLLOW stamps the link itself.
    timespec times[2] = {{0, UTIME_OMIT}, r.modified};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw fail(errno, "utimensat");
  }
  // Script, creation date, change date and BSD flags cannot be set on Linux; they are
  // accepted as written so that a restore does not fail on them.
  r.modifiedMask &= ~mask;
}

// ---- Access control list ----

std::shared_ptr<AccessControlList> WBFileInfo::acl() {
  std::lock_guard lock(attrLock_);
  // A flag is needed because a null acl_ is a valid answer, meaning no extended list. It is set
  // only after a successful read, so a failure is tried again on the next call. ENOENT counts as
  // having no list.
  if (!(flags_ & kFlagACLRead)) {
    int err = 0;
    acl_ = AccessControlList::readExtended(cPath(), err);
    if (err != 0 && err != ENOENT) throw attributeFailure(err, *this, "failed to get attributes", "acl_get_file");
    flags_ |= kFlagACLRead;
  }
  return acl_;
}

void WBFileInfo::flushAttributes() {
  std::lock_guard lock(attrLock_);
  // Changes that were set but not written are lost with the record; call setModifiedAttributes()
  // first to keep them.
  attrs_.reset();
  acl_.reset();
  // Must be cleared together with acl_, or acl() would go on answering nullptr without reading.
  flags_ &= uint16_t(~kFlagACLRead);
}

void WBFileInfo::releaseAttrs() { flushAttributes(); }

// ---- Attributes of the design's URL resource values ----

bool WBFileInfo::isHidden() const { return !name().empty() && name()[0] == '.'; }
bool WBFileInfo::isHiddenExtension() const { return false; }
// The desktop convention: "user.xdg.robots.backup" = "false" keeps an item out of
// backups; any other value, or none, does not. A failure to read counts as not excluded.
bool WBFileInfo::isExcludedFromBackup() const {
  std::vector<uint8_t> value;
  int err = getExtendedAttribute(cPath(), "user.xdg.robots.backup", value);
  // The bytes must match exactly: "False" or "false" followed by a newline does not exclude the
  // item.
  if (err == 0) return std::string(value.begin(), value.end()) == "false";
  // An attribute that is not set, a file system without extended attributes and a missing item are
  // ordinary cases and are not logged.
  if (err != ENODATA && err != ENOTSUP && err != ENOENT) {
    KLException problem = KLException(KLException::IO, "problem obtaining isExcludedFromBackup attribute")
                              .setPOSIXErr(err)
                              .setStrPath(cPath());
    Logr::log(kLogDebug, problem);
  }
  return false;
}
bool WBFileInfo::isUbiquitousItem() const { return false; }

std::optional<uint64_t> WBFileInfo::volumeIdentifier() const {
  ItemAttributes attributes;
  // Asks the disk on each call and leaves the record alone, unlike deviceID(), which answers from
  // the record and throws when it cannot be read.
  if (int err = statItem(AT_FDCWD, cPath(), attributes)) {
    ErrorValue error{ErrorValue::kPOSIXDomain, err, {}};
    KLException e = KLException::error(&error, KLException::IO, "problem obtaining volumeIdentifier attribute");
    e.setPOSIXErr(err, "statx").setFileInfo(*this);
    Logr::log(kLogDebug, e);
    return std::nullopt;
  }
  return attributes.device;
}

// ---- Operations ----

void WBFileInfo::moveToDirectory(const std::optional<std::string>& directory, const std::optional<std::string>& name,
                                 bool overwriting) {
  // If the move throws, the assignment does not happen and the object keeps its old path. A record
  // already read is kept as it is.
  pathObj_ = pathObj_->moveToDirectory(directory, name, overwriting);
}

void WBFileInfo::moveTo(const std::string& target, bool overwriting) { pathObj_ = pathObj_->moveTo(target, overwriting); }

WBFileInfo::Ref WBFileInfo::copyToDirectory(const std::optional<std::string>& directory,
                                            const std::optional<std::string>& name, bool overwriting, bool clone) {
  // Cloning is requested only for regular files, whatever the caller passed. This object keeps its
  // own path; the answer comes from probing the copy.
  return infoForPathObject(pathObj_->copyToDirectory(directory, name, overwriting, clone && vtype_ == kVReg));
}

WBFileInfo::Ref WBFileInfo::copyTo(const std::string& target, bool overwriting, bool clone) {
  return infoForPathObject(pathObj_->copyTo(target, overwriting, clone && vtype_ == kVReg));
}

bool WBFileInfo::tryToDeleteFile() { return pathObj_->tryToDeleteFile(); }

WBFileInfo::Ref WBFileInfo::deleteFile() {
  pathObj_->deleteFile();
  // Shares this item's path object, through which WBNonexistentFile::deviceID() can still find a
  // deleted folder's information. This object itself keeps its type.
  return WBNonexistentFile::make(pathObj_);
}

WBFileInfo::Ref WBFileInfo::swapWith(const WBFileInfo& other) {
  pathObj_->swapWith(*other.pathObject());
  return infoForPathObject(other.pathObject());
}

// ---- WBRegularFile ----

std::shared_ptr<WBRegularFile> WBRegularFile::regularInfoForPathObject(const WBPathRef& pathObject,
                                                                       const std::optional<std::string>& reason) {
  Ref info = infoForPathObject(pathObject);
  // A link is refused although WBSymbolicLink derives from WBRegularFile, because the test looks
  // at the type. The cast holds since makeForType() makes a WBRegularFile for kVReg.
  if (info && info->isRegularFile()) return std::static_pointer_cast<WBRegularFile>(info);
  // A missing item gives nullptr even when a reason is passed; only an existing item of another
  // kind throws.
  if (info && info->exists() && reason) throw KLException(KLException::IO, *reason).setPathObject(*pathObject);
  return nullptr;
}

std::shared_ptr<WBRegularFile> WBRegularFile::asRegularFile() {
  // Links inherit this, so a non-null answer does not prove a regular file; isRegularFile() does.
  return std::static_pointer_cast<WBRegularFile>(shared_from_this());
}
uint32_t WBRegularFile::linkCount() { return record().linkCount; }
uint64_t WBRegularFile::logicalSize() { return record().logicalSize; }
uint64_t WBRegularFile::physicalSize() { return record().physicalSize; }
uint64_t WBRegularFile::dataLength() { return record().dataLength; }
uint64_t WBRegularFile::dataPhysical() { return record().dataPhysical; }

// ---- WBSymbolicLink ----

std::shared_ptr<WBSymbolicLink> WBSymbolicLink::asSymbolicLink() {
  return std::static_pointer_cast<WBSymbolicLink>(shared_from_this());
}

// Answers for the folder the link lies in, not for the place it points to.
std::shared_ptr<WBVolumeInfo> WBSymbolicLink::volumeInfo() const { return pathObj_->parent()->volumeInfo(); }

const std::string& WBSymbolicLink::contents() { return contentsAt(-1); }

const std::string& WBSymbolicLink::contentsAt(int folderFd) {
  // `folderFd` matters only for the first read; later calls answer the kept text whatever
  // descriptor they pass.
  if (!contents_) {
    // Link texts are at most PATH_MAX bytes; a full buffer means it was cut short.
    std::string text(PATH_MAX + 1, '\0');
    ssize_t n = folderFd >= 0 ? readlinkat(folderFd, cName().c_str(), text.data(), text.size())
                              : readlink(cPath().c_str(), text.data(), text.size());
    if (n < 0) throw attributeFailure(errno, *this, "cannot read content of symbolic link", "readlink");
    // readlink cuts long texts silently and adds no terminator, so the buffer has one spare byte:
    // with a PATH_MAX of 4096, 4096 bytes are accepted and 4097 are treated as cut short.
    if (size_t(n) >= text.size()) {
      throw attributeFailure(ENAMETOOLONG, *this, "cannot read content of symbolic link", "readlink");
    }
    // A copy of the length read: the buffer's capacity would stay with the item, which
    // a folder of many links holds until its files are done.
    contents_ = text.substr(0, size_t(n));
  }
  return *contents_;
}

void WBSymbolicLink::setContents(const std::string& text) {
  // Forgotten before the disk is touched, so that after a failure contents() reads what is really
  // there.
  contents_.reset();
  struct stat st;
  // symlink refuses a name already in use, so the old item goes first; if there is none, the link
  // is simply created. lstat also sees a link whose target is missing, which stat would report as
  // absent.
  if (lstat(cPath().c_str(), &st) == 0 && unlink(cPath().c_str()) != 0) {
    throw attributeFailure(errno, *this, "cannot write content of symbolic link", "unlink");
  }
  if (symlink(text.c_str(), cPath().c_str()) != 0) {
    throw attributeFailure(errno, *this, "cannot write content of symbolic link", "symlink");
  }
  contents_ = text;
}

// ---- WBNonexistentFile ----

std::shared_ptr<WBNonexistentFile> WBNonexistentFile::make(const WBPathRef& pathObject) {
  return std::make_shared<WBNonexistentFile>(Private{}, kVNon, pathObject);
}

uint64_t WBNonexistentFile::deviceID() {
  // A deleted folder whose information is still alive answers its parent folder's device.
  auto folder = pathObj_->directoryInfo();
  auto parent = folder ? folder->livingParent() : nullptr;
  return parent ? parent->deviceID() : 0;
}

}  // namespace kavrell
