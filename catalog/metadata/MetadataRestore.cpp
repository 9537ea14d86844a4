#include "catalog/metadata/MetadataRestore.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <vector>

#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBCachedPreferences.h"
#include "foundation/WBFileInfo.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/LegacyMetadata.h"
#include "platform/DirectoryHandle.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileFlags.h"
#include "platform/UserDatabase.h"

namespace kavrell {

namespace {

constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr const char* kRecallOwnershipByNameKey = "KLRecallOwnershipByName";
constexpr const char* kCapabilityName = "security.capability";
constexpr const char* kDefaultACLName = "system.posix_acl_default";
constexpr const char* kAccessACLName = "system.posix_acl_access";

LogLine lineOf(const ProblemLineSource& problemLine) { return problemLine ? problemLine() : LogLine(); }

void logCaution(const ProblemLineSource& problemLine, const KLException& exception) {
  Logr::log(kLogCaution, lineOf(problemLine), exception);
}

bool notSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

std::string namespaceOf(const std::string& name) {
  size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot + 1);
}

// Whether restore may remove an attribute of the item that the record lacks.
bool removableByRestore(const std::string& name, const std::set<std::string>& recordNamespaces, bool legacy) {
  if (legacy && name == ExtendedAttribute::kResourceForkName) return false;  // restored as a fork
  if (name == kDefaultACLName) return true;
  const std::string space = namespaceOf(name);
  if (space == "user.") return true;
  if (space == "trusted." || space == "security.") return recordNamespaces.count(space) != 0;
  return false;
}

KLException attributeFailure(const char* reason, int err, const std::string& cPath, const std::string& name) {
  KLException failure = KLException::exceptionWithName(KLException::IO, reason);
  failure.setPOSIXErr(err).setStrPath(cPath).setDetail(PlistValue(name), "xattr");
  return failure;
}

// Sets one attribute of the record on the item; failures other than "not supported" logged.
void setAttribute(const ExtendedAttribute& attribute, const std::string& cPath,
                  const ProblemLineSource& problemLine) {
  std::shared_ptr<const ExtendedAttribute::Value> value = attribute.data();
  if (!value) return;  // a stored value not read in: its reassembly failed and was logged
  int err = setExtendedAttribute(cPath, attribute.name(), *value);
  if (err != 0 && !notSupported(err)) {
    KLException failure = attributeFailure("unable to set extended attribute", err, cPath, attribute.name());
    failure.setDecimalDetail(long(value->size()), "length");
    logCaution(problemLine, failure);
  }
}

// ---- The steps of a restore ----

// Marks owner and group on the item as far as the process may change them; answers
// whether anything was marked.
bool markOwnership(const Metadata& metadata, WBFileInfo& item, RestoreOwnership& ownership,
                   const ProblemLineSource& problemLine) {
  const uint32_t user = ownership.userID(metadata);
  const uint32_t group = ownership.groupID(metadata);
  const uint32_t currentUser = item.ownerID();
  if (user == currentUser && group == item.groupID()) return false;
  if (Process::isPrivileged()) {
    item.setOwnerID(user);
    item.setGroupID(group);
    return true;
  }
  if (geteuid() == currentUser) {
    item.setGroupID(group);
    if (user != currentUser) {
      KLException failure = KLException::errnoWithName(KLException::Security, "insufficient privileges to restore owner");
      failure.setDecimalDetail(long(user), "ownerID");
      logCaution(problemLine, failure);
    }
    return true;
  }
  KLException failure = KLException::exceptionWithName(KLException::Security,
                                                       "insufficient privileges to restore owner and group");
  failure.setDecimalDetail(long(user), "ownerID").setDecimalDetail(long(group), "groupID");
  logCaution(problemLine, failure);
  return false;
}

void restoreAccessControlList(const Metadata& metadata, WBFileInfo& item, const ProblemLineSource& problemLine) {
  // A link has no list of its own, and the calls would reach its target.
  if (item.isSymbolicLink()) return;
  const std::string& cPath = item.cPath();
  if (auto acl = metadata.acl()) {
    int err = 0;
    try {
      err = AccessControlList::applyAccessList(cPath, acl->acl());
    } catch (const KLException& damaged) {
      KLException failure = KLException::exceptionWithName(KLException::IO, "unable to set access control list");
      logCaution(problemLine, failure.setStrPath(cPath).setCause(damaged));
      return;
    }
    if (err != 0) {
      KLException failure = KLException::exceptionWithName(KLException::IO, "unable to set access control list");
      logCaution(problemLine, failure.setPOSIXErr(err, "acl_set_file").setStrPath(cPath));
    }
    return;
  }
  int err = 0;
  bool extended = AccessControlList::readExtended(cPath, err) != nullptr;
  if (extended) err = AccessControlList::removeExtended(cPath);
  if (err != 0) {
    KLException failure = KLException::exceptionWithName(KLException::IO, "unable to remove access control list");
    logCaution(problemLine, failure.setPOSIXErr(err).setStrPath(cPath));
  }
}

// Changing owner or group clears a file's capabilities: set them again from the record.
void restoreCapabilities(const Metadata& metadata, const std::string& cPath, const ProblemLineSource& problemLine) {
  if (auto capabilities = metadata.extendedAttributeNamed(kCapabilityName)) {
    setAttribute(*capabilities, cPath, problemLine);
  }
}

void markDates(const Metadata& metadata, WBFileInfo& item) {
  timespec time{};
  item.setScript(metadata.textEncodingHint());
  if (!metadata.createDateTime().isZero()) {
    UTCDateTimeToTimespec(metadata.createDateTime(), &time);
    item.setCreatedTimeSpec(time);
  }
  UTCDateTimeToTimespec(metadata.contentModDateTime(), &time);
  item.setModifiedTimeSpec(time);
  UTCDateTimeToTimespec(metadata.attributeModDateTime(), &time);
  item.setAttributeChangedTimeSpec(time);
}

std::string flagNames(uint32_t flags) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {0x00000001, "UF_NODUMP"},   {0x00000002, "UF_IMMUTABLE"}, {0x00000004, "UF_APPEND"},
      {0x00000008, "UF_OPAQUE"},   {0x00000020, "UF_COMPRESSED"}, {0x00000040, "UF_TRACKED"},
      {0x00008000, "UF_HIDDEN"},   {0x00010000, "SF_ARCHIVED"},  {0x00020000, "SF_IMMUTABLE"},
      {0x00040000, "SF_APPEND"},   {0x00080000, "SF_RESTRICTED"}, {0x00100000, "SF_NOUNLINK"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!names.empty()) names += ",";
    names += name;
  }
  return names;
}

// Makes the item's flags the record's, as far as Linux keeps them (bits it cannot keep,
// the compression bit among them, are neither set nor reported); answers whether they
// are as recorded (or could not be read and none are wanted).
bool restoreFileFlagsPath(const Metadata& metadata, const std::string& cPath, const std::string& shownPath,
                          const ProblemLineSource& problemLine) {
  const uint32_t wanted = representableFileFlags(metadata.fileFlags());
  uint32_t current = 0;
  int err = readFileFlags(cPath, current);
  if (err == 0 && current == wanted) return true;
  // Flags that cannot be read (an item the process may not open) are none to clear.
  if (err != 0 && wanted == 0) return true;
  err = writeFileFlags(cPath, wanted);
  if (err == 0) return true;
  uint32_t actual = 0;
  readFileFlags(cPath, actual);
  KLException cause = KLException::exceptionWithName(KLException::IO, "unable to set attributes");
  cause.setPOSIXErr(err, "FS_IOC_SETFLAGS").setStrPath(shownPath);
  KLException failure = KLException::exceptionWithName(KLException::IO, "unable to set BSD flags");
  failure.setCause(cause).setHexDetail(actual, "Actual").setHexDetail(metadata.fileFlags(), "Recalled");
  const std::string message = "failed to set/clear file flags: " + flagNames(actual ^ wanted);
  Logr::logMessageWithExceptionDetails(kLogCaution, lineOf(problemLine), message, &failure);
  return false;
}

void restoreFileFlags(const Metadata& metadata, WBFileInfo& item, const ProblemLineSource& problemLine) {
  if (!restoreFileFlagsPath(metadata, item.cPath(), item.cPath(), problemLine)) item.flushAttributes();
}

// ---- Restoring through descriptors ----

// The item of a restore by descriptor: held by an O_PATH descriptor opened without
// following a link, with its status when opened.
struct HeldItem {
  int fd = -1;
  struct stat st {};
  int folderFd = -1;
  std::string name;       // in the folder; "." for the folder itself
  std::string atPath;     // through the folder's descriptor; never follows the final name
  std::string selfPath;   // through the item's own descriptor; calls that follow reach the item
  std::string shownPath;  // for what is logged
  std::optional<uint32_t> flags;  // the item's flags, where its status tells them
  // The item's attribute names, listed before anything was set, where they could be.
  std::optional<std::vector<std::string>> attributeNames;
  HeldItem() = default;
  HeldItem(const HeldItem&) = delete;
  HeldItem& operator=(const HeldItem&) = delete;
  ~HeldItem() {
    if (fd >= 0) ::close(fd);
  }
  bool isLink() const { return S_ISLNK(st.st_mode); }
};

// The held item's status and, where the file system reports them there, its flags: one
// call in place of a status and a separate read of the flags.
bool readHeldStatus(HeldItem& item) {
  struct statx info {};
  if (statx(item.fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &info) != 0) {
    return errno == ENOSYS && fstat(item.fd, &item.st) == 0;
  }
  item.st.st_mode = info.stx_mode;
  item.st.st_uid = info.stx_uid;
  item.st.st_gid = info.stx_gid;
  item.st.st_ino = info.stx_ino;
  item.st.st_dev = makedev(info.stx_dev_major, info.stx_dev_minor);
  item.st.st_size = off_t(info.stx_size);
  item.flags = fileFlagsOfStatus(info);
  return true;
}

// Logs a step that failed: what could not be set, the call and its errno.
void logStepFailure(const ProblemLineSource& problemLine, const char* reason, int err, const char* call,
                    const std::string& shownPath) {
  KLException failure = KLException::exceptionWithName(KLException::IO, reason);
  failure.setPOSIXErr(err, call).setStrPath(shownPath);
  logCaution(problemLine, failure);
}

bool restoreOwnerAt(const Metadata& metadata, const HeldItem& item, RestoreOwnership& ownership,
                    const ProblemLineSource& problemLine, bool& changed) {
  changed = false;
  const uint32_t user = ownership.userID(metadata);
  const uint32_t group = ownership.groupID(metadata);
  if (user == item.st.st_uid && group == item.st.st_gid) return true;
  // Without privileges only the group of an own item may change (to a group of the
  // process's); the owner is left, and that is reported.
  const bool privileged = Process::isPrivileged();
  const uid_t newUser = privileged ? uid_t(user) : uid_t(-1);
  if (fchownat(item.fd, "", newUser, gid_t(group), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    KLException failure = KLException::exceptionWithName(KLException::IO, "unable to set owner and group");
    failure.setPOSIXErr(err, "fchownat").setStrPath(item.shownPath);
    failure.setDecimalDetail(long(user), "ownerID").setDecimalDetail(long(group), "groupID");
    logCaution(problemLine, failure);
    return false;
  }
  changed = true;
  if (!privileged && user != item.st.st_uid) {
    KLException failure = KLException::exceptionWithName(KLException::IO, "unable to set owner");
    failure.setPOSIXErr(EPERM, "fchownat").setStrPath(item.shownPath).setDecimalDetail(long(user), "ownerID");
    logCaution(problemLine, failure);
    return false;
  }
  return true;
}

// Where the kernel takes a mode for an empty name (fchmodat2, Linux 6.6 and later; the
// same number on every architecture), the held descriptor's item gets it in one step;
// otherwise (or under a filter that refuses the call) through its /proc path.
constexpr long kFchmodat2 = 452;
std::atomic<bool> modeByDescriptorRefused{false};

int changeModeOfHeld(const HeldItem& item, mode_t mode) {
  if (!modeByDescriptorRefused.load(std::memory_order_relaxed)) {
    if (::syscall(kFchmodat2, item.fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return errno;
    modeByDescriptorRefused.store(true, std::memory_order_relaxed);
  }
  return ::chmod(item.selfPath.c_str(), mode) == 0 ? 0 : errno;
}

bool restoreModeAt(const Metadata& metadata, const HeldItem& item, const ProblemLineSource& problemLine) {
  if (item.isLink()) return true;  // links have no permission bits of their own on Linux
  const int err = changeModeOfHeld(item, metadata.accessMode() & 07777);
  if (err == 0) return true;
  logStepFailure(problemLine, "unable to set permissions", err, "chmod", item.shownPath);
  return false;
}

// Whether the item may carry an extended access list: not when its attribute names were
// listed and the list is not among them.
bool mayHaveAccessList(const HeldItem& item) {
  if (!item.attributeNames) return true;
  const auto& names = *item.attributeNames;
  return std::find(names.begin(), names.end(), std::string(kAccessACLName)) != names.end();
}

bool restoreAccessListAt(const Metadata& metadata, const HeldItem& item, const ProblemLineSource& problemLine) {
  if (item.isLink()) return true;  // a link has no list of its own
  const char* reason = "unable to set access control list";
  int err = 0;
  if (auto acl = metadata.acl()) {
    try {
      err = AccessControlList::applyAccessList(item.selfPath, acl->acl());
    } catch (const KLException& damaged) {
      KLException failure = KLException::exceptionWithName(KLException::IO, reason);
      logCaution(problemLine, failure.setStrPath(item.shownPath).setCause(damaged));
      return false;
    }
  } else {
    reason = "unable to remove access control list";
    if (mayHaveAccessList(item) && AccessControlList::readExtended(item.atPath, err)) {
      // The entries beyond the permission bits go: the list of the three base entries.
      struct stat now {};
      err = fstat(item.fd, &now) != 0 ? errno : 0;
      acl_t minimal = err == 0 ? acl_from_mode(now.st_mode) : nullptr;
      if (err == 0) err = minimal ? AccessControlList::applyAccessList(item.selfPath, minimal) : errno;
      if (minimal) acl_free(minimal);
    }
  }
  if (err == 0) return true;
  logStepFailure(problemLine, reason, err, "acl_set_file", item.shownPath);
  return false;
}

// The flags as restoreFileFlagsPath sets them; nothing is asked of the item when its
// status told its flags and they are the record's already (none of the steps before
// changes them).
bool restoreFileFlagsHeld(const Metadata& metadata, const HeldItem& item, const ProblemLineSource& problemLine) {
  if (item.flags && *item.flags == representableFileFlags(metadata.fileFlags())) return true;
  return restoreFileFlagsPath(metadata, item.atPath, item.shownPath, problemLine);
}

bool restoreDatesAt(const Metadata& metadata, const HeldItem& item, const ProblemLineSource& problemLine) {
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  UTCDateTimeToTimespec(metadata.contentModDateTime(), &times[1]);
  if (utimensat(item.folderFd, item.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return true;
  logStepFailure(problemLine, "unable to set dates", errno, "utimensat", item.shownPath);
  return false;
}

// A record without attributes leaves an item without removable ones as it is; the names
// are listed from the folder's descriptor in one step, and kept for the access list.
bool restoresNoAttributesTo(const Metadata& metadata, HeldItem& item) {
  if (!metadata.extendedAttributesRecalled().empty()) return false;
  std::vector<std::string> names;
  if (listExtendedAttributesAt(item.folderFd, item.name, item.atPath, names) != 0) return false;
  const std::set<std::string> noNamespaces;
  const bool legacy = dynamic_cast<const LegacyMetadata*>(&metadata) != nullptr;
  for (const std::string& name : names) {
    if (removableByRestore(name, noNamespaces, legacy)) return false;
  }
  item.attributeNames = std::move(names);
  return true;
}

}  // namespace

bool restoreAttributesAt(const Metadata& metadata, int folderFd, const std::string& name,
                         const std::string& displayPath, const std::shared_ptr<PackageSource>& source,
                         const ProblemLineSource& problemLine) {
  return restoreAttributesAt(metadata, folderFd, name, displayPath, source, RestoreOwnership::shared(), problemLine);
}

bool restoreAttributesAt(const Metadata& metadata, int folderFd, const std::string& name,
                         const std::string& displayPath, const std::shared_ptr<PackageSource>& source,
                         RestoreOwnership& ownership, const ProblemLineSource& problemLine) {
  HeldItem item;
  item.shownPath = displayPath;
  item.fd = name.empty() ? ::openat(folderFd, ".", O_PATH | O_CLOEXEC)
                         : ::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (item.fd < 0 || !readHeldStatus(item)) {
    logStepFailure(problemLine, "unable to set attributes", errno, "openat", displayPath);
    return false;
  }
  item.folderFd = folderFd;
  item.name = name.empty() ? std::string(".") : name;
  item.atPath = descriptorPath(folderFd) + "/" + item.name;
  item.selfPath = descriptorPath(item.fd);

  try {
    reassembleExtendedAttributes(metadata, source);
    if (!restoresNoAttributesTo(metadata, item)) restoreExtendedAttributesPath(metadata, item.atPath, problemLine);
  } catch (const KLException& failure) {
    logCaution(problemLine, failure);
  }
  bool applied = true;
  bool ownerChanged = false;
  applied = restoreOwnerAt(metadata, item, ownership, problemLine, ownerChanged) && applied;
  // Changing owner or group clears set-id bits: the mode comes after.
  applied = restoreModeAt(metadata, item, problemLine) && applied;
  // Only a privileged process changes the owner (and may set capabilities at all).
  if (ownerChanged && Process::isPrivileged()) restoreCapabilities(metadata, item.atPath, problemLine);
  applied = restoreAccessListAt(metadata, item, problemLine) && applied;
  applied = restoreDatesAt(metadata, item, problemLine) && applied;
  if (!item.isLink()) applied = restoreFileFlagsHeld(metadata, item, problemLine) && applied;
  return applied;
}

void reassembleExtendedAttributes(const Metadata& metadata, const std::shared_ptr<PackageSource>& source) {
  for (const auto& attribute : metadata.extendedAttributes()) attribute->readFromStore(source);
}

void restoreExtendedAttributesPath(const Metadata& metadata, const std::string& cPath,
                                   const ProblemLineSource& problemLine) {
  const Metadata::AttributeArray recalled = metadata.extendedAttributesRecalled();
  std::set<std::string> names;
  std::set<std::string> namespaces;
  for (const auto& attribute : recalled) {
    names.insert(attribute->name());
    namespaces.insert(namespaceOf(attribute->name()));
  }
  const bool legacy = dynamic_cast<const LegacyMetadata*>(&metadata) != nullptr;
  const uint32_t options = metadata.hfsCompressed() ? ExtendedAttribute::kShowCompressionAttributes : 0;
  auto current = ExtendedAttribute::extendedAttributesOfItemWithPath(cPath, false, options, problemLine);
  if (current) {
    for (const auto& attribute : *current) {
      const std::string& name = attribute->name();
      if (names.count(name) || !removableByRestore(name, namespaces, legacy)) continue;
      int err = removeExtendedAttribute(cPath, name);
      if (err != 0 && !notSupported(err) && err != ENODATA) {
        logCaution(problemLine, attributeFailure("unable to remove extended attribute", err, cPath, name));
      }
    }
  }
  for (const auto& attribute : recalled) setAttribute(*attribute, cPath, problemLine);
}

// ---- Owners by name ----

RestoreOwnership& RestoreOwnership::shared() {
  // Never destroyed: threads may still use it while the process exits.
  static RestoreOwnership& instance = *new RestoreOwnership;
  return instance;
}

bool RestoreOwnership::byName() {
  std::lock_guard lock(mutex_);
  if (!byName_) {
    byName_ = WBCachedPreferences::sharedPreferences()->boolForKey(kRecallOwnershipByNameKey, kHelperDomain, true);
  }
  return *byName_;
}

uint32_t RestoreOwnership::userID(const Metadata& metadata) {
  if (!byName()) return metadata.userID();
  const std::string name = metadata.userName();
  // A name looked up from the number now, or one the capture could not find, says
  // nothing the number does not.
  if (metadata.userNameFromID() || name == Metadata::kUnknownName) return metadata.userID();
  return lookUp(users_, name, metadata.userID(), true);
}

uint32_t RestoreOwnership::groupID(const Metadata& metadata) {
  if (!byName()) return metadata.groupID();
  const std::string name = metadata.groupName();
  if (metadata.groupNameFromID() || name == Metadata::kUnknownName) return metadata.groupID();
  return lookUp(groups_, name, metadata.groupID(), false);
}

uint32_t RestoreOwnership::lookUp(NameMap& map, const std::string& name, uint32_t recorded, bool user) {
  std::unique_lock lock(mutex_);
  auto known = map.find(name);
  if (known != map.end()) return known->second.value_or(recorded);
  // A failing name service counts as not knowing the name, as a missing entry does.
  uint32_t found = 0;
  std::optional<uint32_t> entry;
  if ((user ? UserDatabase::userIDForName(name, found) : UserDatabase::groupIDForName(name, found)) == 0) {
    entry = found;
  }
  map.emplace(name, entry);
  lock.unlock();
  if (!entry) {
    Logr::logFormat(kLogCaution, nullptr, "%s '%s' does not exist; restored items will belong to their original %s (%u)",
                    user ? "User" : "Group", name.c_str(), user ? "UID" : "GID", recorded);
    return recorded;
  }
  if (*entry != recorded) {
    const char* id = user ? "UID" : "GID";
    Logr::logFormat(kLogCaution, nullptr, "Restored items owned by %s '%s' now have %s %u, original %s was %u",
                    user ? "user" : "group", name.c_str(), id, *entry, id, recorded);
  }
  return *entry;
}

uint32_t restoreUserID(const Metadata& metadata) { return RestoreOwnership::shared().userID(metadata); }

uint32_t restoreGroupID(const Metadata& metadata) { return RestoreOwnership::shared().groupID(metadata); }

void restoreAttributesForObject(const Metadata& metadata, WBFileInfo& item,
                                const std::shared_ptr<PackageSource>& source,
                                const ProblemLineSource& problemLine) {
  restoreAttributesForObject(metadata, item, source, RestoreOwnership::shared(), problemLine);
}

void restoreAttributesForObject(const Metadata& metadata, WBFileInfo& item,
                                const std::shared_ptr<PackageSource>& source, RestoreOwnership& ownership,
                                const ProblemLineSource& problemLine) {
  try {
    reassembleExtendedAttributes(metadata, source);
    restoreExtendedAttributesPath(metadata, item.cPath(), problemLine);
  } catch (const KLException& failure) {
    logCaution(problemLine, failure);
  }

  const bool ownershipChanged = markOwnership(metadata, item, ownership, problemLine);
  item.setAccess(metadata.accessMode());
  item.setModifiedAttributes();
  // Only a privileged process changes the owner (and may set capabilities at all).
  if (ownershipChanged && Process::isPrivileged()) restoreCapabilities(metadata, item.cPath(), problemLine);

  restoreAccessControlList(metadata, item, problemLine);

  markDates(metadata, item);
  item.setModifiedAttributes();

  restoreFileFlags(metadata, item, problemLine);
}

}  // namespace kavrell
