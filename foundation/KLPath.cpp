/*
 * Finds where a folder is, creates it with the wanted permissions and owner, and turns its
 * description into a dictionary and back. Queries such as exists() and pathToFile() go through
 * path(), which asks the virtual constructPath() once and keeps the answer; an empty string stands
 * for no location. The virtual create() leads to createFolder(), which each kind calls with its
 * own flags, and on to makeFolderWithAttributes(); a failure is logged and then raised. The fixed
 * locations are standard directories or chains of sub paths on top of them, so each level can
 * carry its own attributes.
 */
#include "foundation/KLPath.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/KLException.h"
#include "foundation/KLStandardPath.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

// Trailing slashes are skipped before the last name is cut off: "/a/b/" gives "/a", "/a" gives
// "/", "a" gives "." and both "" and "//" give "/". The root is thus its own parent, which
// createFolder() checks for before it climbs a level.
std::string parentOf(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return "/" + name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// stat() follows links, so a link to a folder counts as a folder. Any failure of the call reads as
// no folder.
bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string fileURL(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string url = "file://";
  // The bytes are taken as unsigned because isalnum() and the index c >> 4 both need a value that
  // is not negative. A space (0x20) becomes "%20", and slashes stay as they are so the path keeps
  // its parts.
  for (unsigned char c : path) {
    bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += char(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// The link case can only match information from lstat(), since stat() reports the link's target
// instead.
const char* fileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "NSFileTypeDirectory";
  if (S_ISREG(mode)) return "NSFileTypeRegular";
  if (S_ISLNK(mode)) return "NSFileTypeSymbolicLink";
  return "NSFileTypeUnknown";
}

PlistDictionary fileAttributes(const struct stat& info) {
  return {
      {"NSFileType", fileTypeName(info.st_mode)},
      {"NSFilePosixPermissions", int64_t(info.st_mode & 07777)},
      {"NSFileOwnerAccountID", int64_t(info.st_uid)},
      {"NSFileGroupOwnerAccountID", int64_t(info.st_gid)},
      {"NSFileSize", int64_t(info.st_size)},
  };
}

// Makes the folder at path inside its existing parent with the creation attributes,
// without following a link that another user could have put in its place; the errno
// of the failing call.
int makeFolderWithAttributes(const std::string& path, const std::optional<PlistDictionary>& attributes) {
  auto attribute = [&](const char* key) {
    if (!attributes) return PlistValue();
    auto found = attributes->find(key);
    return found == attributes->end() ? PlistValue() : found->second;
  };
  // This default holds when the attributes give no number. makeFolder() is also told whether the
  // mode was asked for, so it can tell the two cases apart.
  mode_t mode = 0777;
  PlistValue permissions = attribute("NSFilePosixPermissions");
  if (permissions.isNumber()) mode = mode_t(permissions.intValue() & 07777);
  // chown() reads -1 as "leave unchanged"; the value stays when the attributes name no owner or
  // group.
  uid_t owner = uid_t(-1);
  gid_t group = gid_t(-1);
  PlistValue ownerID = attribute("NSFileOwnerAccountID");
  if (ownerID.isNumber()) owner = uid_t(ownerID.intValue());
  PlistValue groupID = attribute("NSFileGroupOwnerAccountID");
  if (groupID.isNumber()) group = gid_t(groupID.intValue());
  // The name is looked up after the number, so a known group name wins over
  // "NSFileGroupOwnerAccountID". An unknown one leaves the number, or -1, in place and creation
  // goes on.
  PlistValue groupName = attribute("NSFileGroupOwnerAccountName");
  if (groupName.isString()) {
    struct group entry {};
    struct group* found = nullptr;
    char buffer[4096];
    // getgrnam_r() also returns 0 when there is no such group and then leaves found null, so both
    // are tested.
    if (::getgrnam_r(groupName.string()->c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found) {
      group = found->gr_gid;
    } else {
      Logr::log(kLogCurious, nullptr, "no group named " + *groupName.string() + " for " + path);
    }
  }
  int parent = openFolder(parentOf(path));
  if (parent < 0) return errno;
  // With the trailing slashes removed, the last part is the name: "/a/b/" gives trimmed "/a/b" and
  // name "b". Without a slash, rfind() returns npos, npos + 1 wraps to 0 and the whole text is the
  // name.
  size_t slash = path.find_last_not_of('/');
  std::string trimmed = path.substr(0, slash + 1);
  std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  int err = makeFolder(parent, name, mode, permissions.isNumber(), owner, group);
  ::close(parent);
  return err;
}

ErrorValue posixError(int err, const std::string& path) {
  ErrorValue error;
  error.domain = ErrorValue::kPOSIXDomain;
  error.code = err;
  error.userInfo[ErrorValue::kFilePathKey] = path;
  return error;
}

}  // namespace

KLPath::KLPath(std::optional<PlistDictionary> createAttributes) : createAttributes_(std::move(createAttributes)) {}

KLPath::~KLPath() = default;

// The optional tells "not asked yet" from "asked, no location". A failed search is kept as an
// empty string, so the same object does not search again, even if the environment changes later.
const std::string& KLPath::path() {
  if (!resolvedPath_) resolvedPath_ = constructPath().value_or(std::string());
  return *resolvedPath_;
}

std::string KLPath::url() { return path().empty() ? std::string() : fileURL(path()); }

bool KLPath::exists() { return !path().empty() && isFolder(path()); }

// The empty case is caught here because joined() would otherwise turn an unknown folder into
// "/name", a file at the root.
std::string KLPath::pathToFile(const std::string& name) { return path().empty() ? std::string() : joined(path(), name); }

std::string KLPath::urlToFile(const std::string& name) {
  std::string file = pathToFile(name);
  return file.empty() ? file : fileURL(file);
}

bool KLPath::containsFile(const std::string& name) {
  struct stat info {};
  std::string file = pathToFile(name);
  // lstat() looks at the entry itself, so a link whose target is gone still counts as contained.
  return !file.empty() && ::lstat(file.c_str(), &info) == 0;
}

WBDirectory::Ref KLPath::directory() {
  // A null result is not remembered as an answer: the next call tries again, which lets the
  // listing appear after create().
  if (!resolvedDirectory_ && !path().empty()) resolvedDirectory_ = WBDirectory::directoryWithPath(path());
  return resolvedDirectory_;
}

WBFileInfo::Ref KLPath::infoForFile(const std::string& name) {
  auto folder = directory();
  return folder ? folder->infoForName(name) : nullptr;
}

bool KLPath::usesPrivilegedHelper() {
  return WBUserPreferences::sharedPreferences()->boolForKey("KLUseAdminPrivileges", "com.kavrell.client", true);
}

// Calls path(), so describing an object also fixes its location if that was not yet worked out.
std::string KLPath::description() {
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<void*>(this));
  return className() + "." + address + " { path=" + path() + " }";
}

// Enclosing folders are not made here; a missing one makes the call fail, with its state logged.
void KLPath::create() { createFolder(false, true); }

void KLPath::createFolder(bool intermediate, bool diagnose) {
  if (exists()) return;
  const std::string& folder = path();
  // A plain KLPath ends here, because its constructPath() gives no location.
  if (folder.empty()) throw KLException(KLException::IO, "Cannot create support folder").setFolder(folder);
  if (intermediate) {
    std::string parent = parentOf(folder);
    // KLPosixPath::create() comes back into this method with intermediate set, so the climb goes
    // on to the first folder that exists. With only "/a" present, "/a/b/c" makes "/a/b" first.
    // Folders made this way get no creation attributes, and an exception from one of them ends the
    // whole creation.
    if (parent != folder && !isFolder(parent)) KLPosixPath(parent).create();
  }
  int err = makeFolderWithAttributes(folder, createAttributes_);
  // Another process may have made it meanwhile.
  if (err == EEXIST && isFolder(folder)) return;
  if (err == 0) {
    Logr::log(kLogMinutia, nullptr, "Created folder " + folder);
    return;
  }
  LogLine line = Logr::logError(kLogFailure, "Cannot create support folder", posixError(err, folder));
  Logr::log(kLogDetails, line, "Folder", PlistValue(folder));
  if (diagnose) {
    struct stat info {};
    // If something is at the path, it is described by its own attributes, a link as a link.
    // Otherwise the enclosing folder is the likely cause and is described instead.
    if (::lstat(folder.c_str(), &info) == 0) {
      LogLine item = Logr::log(kLogPlain, line, "Item already exists; probably a file where a folder should be");
      Logr::shared()->logDictionary(kLogDetails, nullptr, item, fileAttributes(info));
    } else {
      std::string parent = parentOf(folder);
      LogLine enclosing = Logr::log(kLogDetails, line, "Enclosing folder", PlistValue(parent));
      if (::stat(parent.c_str(), &info) == 0) {
        Logr::shared()->logDictionary(kLogDetails, nullptr, enclosing, fileAttributes(info));
      } else {
        Logr::log(kLogFailure, enclosing, "Enclosing folder does not exist");
      }
    }
  }
  throw KLException(KLException::IO, "Cannot create support folder").setFolder(folder).setPOSIXErr(err, "mkdir");
}

// className() is virtual, so the archive carries the name of the actual kind, by which unarchive()
// chooses the constructor. "attrs" is left out when there are none, so that absence survives the
// round trip.
void KLPath::archiveBase(PlistDictionary& archive) const {
  archive["$class"] = className();
  if (createAttributes_) archive["attrs"] = *createAttributes_;
}

PlistDictionary KLPath::archive() const {
  PlistDictionary archive;
  archiveBase(archive);
  return archive;
}

// A sub path unarchives its enclosing path by recursion, and a null at any depth makes the whole
// result null. Missing "attrs" are accepted and mean no creation attributes.
KLPathRef KLPath::unarchive(const PlistDictionary& archive) {
  PlistValue value(archive);
  std::optional<PlistDictionary> attributes;
  if (const PlistDictionary* attrs = value["attrs"].dictionary()) attributes = *attrs;
  const std::string className = value["$class"].stringValue();
  if (className == "KLPath") return std::make_shared<KLPath>(attributes);
  if (className == "KLPosixPath") {
    if (!value["posix"].isString()) return nullptr;
    return std::make_shared<KLPosixPath>(*value["posix"].string(), attributes);
  }
  if (className == "KLSubPath") {
    const PlistDictionary* enclosing = value["enclosing"].dictionary();
    KLPathRef parent = enclosing ? unarchive(*enclosing) : nullptr;
    if (!parent || !value["folder"].isString()) return nullptr;
    return std::make_shared<KLSubPath>(*value["folder"].string(), parent, attributes);
  }
  if (className == "KLStandardPath") {
    if (!value["wellknown"].isNumber() || !value["domains"].isNumber()) return nullptr;
    return std::make_shared<KLStandardPath>(value["wellknown"].unsignedValue(), value["domains"].unsignedValue(),
                                            attributes);
  }
  return nullptr;
}

// Fixed locations

namespace {
// The attributes belong to this level alone; the enclosing path keeps its own.
KLPathRef sub(const std::string& name, KLPathRef in, std::optional<PlistDictionary> attributes = std::nullopt) {
  return std::make_shared<KLSubPath>(name, std::move(in), std::move(attributes));
}
KLPathRef standard(uint64_t directory, uint64_t domain) { return std::make_shared<KLStandardPath>(directory, domain); }
}  // namespace

KLPathRef KLPath::userLibraryPath() { return standard(KLStandardPath::kLibraryDirectory, KLStandardPath::kUserDomain); }
KLPathRef KLPath::userApplicationSupportPath() {
  return standard(KLStandardPath::kApplicationSupportDirectory, KLStandardPath::kUserDomain);
}
KLPathRef KLPath::userPreferencesPath() { return sub("Preferences", userLibraryPath()); }
KLPathRef KLPath::userLogsPath() { return sub("Logs", userLibraryPath()); }
KLPathRef KLPath::userAgentConfigPath() { return sub("LaunchAgents", userLibraryPath()); }
KLPathRef KLPath::userServicesPath() { return sub("Services", userLibraryPath()); }
KLPathRef KLPath::userKLApplicationSupportPath() {
  // Octal 0700 is rwx for the owner and nothing for the group and others.
  return sub("Kavrell", userApplicationSupportPath(), PlistDictionary{{"NSFilePosixPermissions", 0700}});
}
KLPathRef KLPath::userKLPreferencesPath() { return sub("Kavrell", userPreferencesPath()); }
KLPathRef KLPath::userKLPreferencesPathToGroup(const std::string& name) { return sub(name, userKLPreferencesPath()); }
KLPathRef KLPath::localApplicationPath() {
  return standard(KLStandardPath::kApplicationDirectory, KLStandardPath::kLocalDomain);
}
KLPathRef KLPath::localLibraryPath() { return standard(KLStandardPath::kLibraryDirectory, KLStandardPath::kLocalDomain); }
KLPathRef KLPath::localApplicationSupportPath() {
  return standard(KLStandardPath::kApplicationSupportDirectory, KLStandardPath::kLocalDomain);
}
// 0775 lets the owner and the group write while others can only read and enter. The group is given
// by name and looked up when the folder is made, because its number can differ between machines.
KLPathRef KLPath::localKLApplicationSupportPath() {
  return sub("Kavrell", localApplicationSupportPath(),
             PlistDictionary{{"NSFilePosixPermissions", 0775},
                             {"NSFileOwnerAccountID", 0},
                             {"NSFileGroupOwnerAccountName", "admin"}});
}
// The effective user ID serves as both folder name and owner: for user 501 the last part is "501",
// owned by 501 with mode 0700.
KLPathRef KLPath::perUserLocalKLApplicationSupportPath() {
  uid_t euid = ::geteuid();
  return sub(std::to_string(euid), localKLApplicationSupportPath(),
             PlistDictionary{{"NSFilePosixPermissions", 0700}, {"NSFileOwnerAccountID", int64_t(euid)}});
}
KLPathRef KLPath::localDaemonConfigPath() { return sub("LaunchDaemons", localLibraryPath()); }
KLPathRef KLPath::localAgentConfigPath() { return sub("LaunchAgents", localLibraryPath()); }
KLPathRef KLPath::bootKLApplicationSupportPath() {
  return userAppSupportFolderOnBoot() ? userKLApplicationSupportPath() : perUserLocalKLApplicationSupportPath();
}

bool KLPath::userAppSupportFolderOnBoot() {
  // The lambda runs once, under the language's guard for static locals. A folder that is missing
  // at that moment gives false, and this answer too holds for the life of the process.
  static const bool sameFileSystem = [] {
    struct stat user {}, local {};
    std::string userPath = userApplicationSupportPath()->path();
    std::string localPath = localApplicationSupportPath()->path();
    if (userPath.empty() || localPath.empty()) return false;
    if (::stat(userPath.c_str(), &user) != 0 || ::stat(localPath.c_str(), &local) != 0) return false;
    return user.st_dev == local.st_dev;
  }();
  return sameFileSystem;
}

// KLSubPath

KLSubPath::KLSubPath(std::string folderName, KLPathRef enclosingPath, std::optional<PlistDictionary> createAttributes)
    : KLPath(std::move(createAttributes)), enclosingPath_(std::move(enclosingPath)), folderName_(std::move(folderName)) {}

// Asks the enclosing object's path(), so that object keeps its location as well. Without one the
// sub path has none either.
std::optional<std::string> KLSubPath::constructPath() const {
  if (!enclosingPath_ || enclosingPath_->path().empty()) return std::nullopt;
  return enclosingPath_->pathToFile(folderName_);
}

void KLSubPath::create() {
  if (exists()) return;
  // The enclosing folder must come first, since KLPath::create() makes a single level. The call is
  // virtual, so a chain climbs to its base, which creates itself by its own rule.
  if (enclosingPath_) enclosingPath_->create();
  KLPath::create();
}

PlistDictionary KLSubPath::archive() const {
  PlistDictionary archive;
  archiveBase(archive);
  if (enclosingPath_) archive["enclosing"] = enclosingPath_->archive();
  archive["folder"] = folderName_;
  return archive;
}

// KLPosixPath

KLPosixPath::KLPosixPath(std::string posixPath, std::optional<PlistDictionary> createAttributes)
    : KLPath(std::move(createAttributes)), posixPath_(std::move(posixPath)) {}

KLPathRef KLPosixPath::varTmpPath() { return std::make_shared<KLPosixPath>("/var/tmp"); }

// Missing parents are made by coming back here through createFolder(), each as a KLPosixPath of
// its own.
void KLPosixPath::create() { createFolder(true, false); }

PlistDictionary KLPosixPath::archive() const {
  PlistDictionary archive;
  archiveBase(archive);
  archive["posix"] = posixPath_;
  return archive;
}

}  // namespace kavrell
