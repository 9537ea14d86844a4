/*
 * Keeps a property dictionary about an archive in two files: one inside the archive and a mirror,
 * named by the archive's UUID, in the user's status folder. A status starts from either file, and
 * the archive's copy outranks the mirror when both can be read and agree on the UUID. Setters go
 * through one function that marks the status dirty; save then writes the files and posts a
 * notification. The mirror path is derived from the UUID and cached, so it is dropped when the
 * UUID is set. Volume figures are cached for a limited time.
 */
#include "repository/package/RepositoryStatus.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/NameComparison.h"
#include "foundation/Process.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"
#include "platform/FolderSync.h"
#include "platform/PropertyList.h"
#include "platform/Uuid.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

namespace {

// A status is a few hundred bytes; anything far larger is not one.
constexpr off_t kMaxStatusFileSize = 1 << 20;
constexpr const char* kURLClassName = KeyedArchiver::kURLClass;
// For a privileged process, statusGroupFolderFor builds the reported path from these two pieces
// and openStatusFolder opens the folder from the same ones. They have to stay in step, or the
// mirror would be written somewhere other than its path says.
constexpr const char* kUserLibraryBelowHome = ".local/share/kavrell/Library";
constexpr const char* kStatusGroupBelowLibrary = "Preferences/Kavrell/Status";

// ---- Clock and test hooks ----

std::mutex& hooksLock() {
  // A function-local static is made at first use, so the hooks below work whatever the order in
  // which static objects are initialised. The lock is not recursive: code that holds it, a test
  // clock included, must not call now, homeOf or statusGroupFolder.
  static std::mutex lock;
  return lock;
}
std::function<PlistDate()>& testClock() {
  static std::function<PlistDate()> clock;
  return clock;
}
std::optional<std::string>& testFolder() {
  static std::optional<std::string> folder;
  return folder;
}

PlistDate now() {
  std::lock_guard guard(hooksLock());
  return testClock() ? testClock()() : std::chrono::system_clock::now();
}

// ---- Values from outside ----

bool isUUIDText(const std::string& text) { return Uuid::parse(text).has_value(); }

// The values that name files are taken only in a form that cannot name anything but
// what they should: a UUID (the mirror's file name) and an absolute path.
void dropUnusableNames(PlistDictionary& properties) {
  auto uuid = properties.find(RepositoryStatus::kRepositoryUUIDKey);
  // A UUID becomes a file name in the status folder, so text such as "../x" must not get through.
  // A value of another type is dropped as well, and initWithRepository then makes a new UUID.
  if (uuid != properties.end() && !(uuid->second.string() && isUUIDText(*uuid->second.string())))
    properties.erase(uuid);
  auto path = properties.find(RepositoryStatus::kRepositoryPathKey);
  if (path != properties.end()) {
    const std::string* text = path->second.string();
    if (!text || text->empty() || (*text)[0] != '/') properties.erase(path);
  }
}

// A path or name that is not UTF-8 (file names are bytes) cannot stand in a property
// list as text: it is stored as its bytes and read back as the same text.
constexpr const char* kByteTextKeys[] = {RepositoryStatus::kRepositoryPathKey, RepositoryStatus::kDisplayNameKey};

// Works on a copy, so the dictionary in memory keeps its text. A path containing the byte 0xFF,
// for instance, goes into the file as data, and readByteTexts turns it back into the same string.
PlistData fileBytesOf(const PlistDictionary& properties) {
  PlistDictionary storable = properties;
  for (const char* key : kByteTextKeys) {
    auto found = storable.find(key);
    const std::string* text = found == storable.end() ? nullptr : found->second.string();
    if (text && !isPropertyListText(*text)) found->second = PlistData(text->begin(), text->end());
  }
  return dataFromPropertyList(PlistValue(storable), PropertyListFormat::XML);
}

void readByteTexts(PlistDictionary& properties) {
  for (const char* key : kByteTextKeys) {
    auto found = properties.find(key);
    const PlistData* bytes = found == properties.end() ? nullptr : found->second.data();
    if (bytes) found->second = std::string(bytes->begin(), bytes->end());
  }
}

// A relative path is joined to the current folder. ERANGE means the buffer was too short, and it
// doubles from 4096 to 8192 and on; with any other error the path is simply put below the root, so
// that the result still starts with a slash.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/" + path;
    buffer.resize(buffer.size() * 2);
  }
  return WBNewCPath(buffer.data(), path);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether something stands at the name of the archive's data file in the folder (a
// damaged data file included: its archive's status still records the damage).
bool holdsDataFile(const std::string& folder) {
  struct stat info {};
  const std::string path = folder + "/" + RepositoryPackage::kDataFileName;
  return ::lstat(path.c_str(), &info) == 0;
}

PlistDate dateOf(const struct timespec& time) {
  return PlistDate(std::chrono::duration_cast<PlistDate::duration>(std::chrono::seconds(time.tv_sec) +
                                                                   std::chrono::nanoseconds(time.tv_nsec)));
}

std::optional<std::string> textIn(const PlistDictionary& dictionary, const char* key) {
  auto found = dictionary.find(key);
  if (found == dictionary.end() || !found->second.string()) return std::nullopt;
  return *found->second.string();
}

struct StatusFile {
  PlistDictionary properties;
  PlistDate modified;
};

// The dictionary of a status file, or none when there is no readable one: missing, not
// a regular file, too large, not a property list or not a dictionary.
std::optional<StatusFile> readStatusFile(const std::string& path) {
  FileCalls& calls = FileCalls::current();
  // O_NOFOLLOW refuses a link in the last place of the path, and O_NONBLOCK keeps the open from
  // waiting on a named pipe. Type and size are then checked on the open descriptor, so they belong
  // to the file that is read even if the name is given to another one meanwhile.
  int fd = calls.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<StatusFile> result;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxStatusFileSize) {
    PlistData bytes(size_t(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t got = calls.pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
      if (got < 0 && errno == EINTR) continue;
      // The end came before the size reported by fstat, or reading failed. done then falls short
      // of the buffer and the file counts as unreadable.
      if (got <= 0) break;
      done += size_t(got);
    }
    if (done == bytes.size()) {
      try {
        PlistValue value = propertyListFromData(bytes);
        if (PlistDictionary* dictionary = value.dictionary()) {
          // This order matters: a path stored as bytes must be text again before the check, which
          // drops a path of any other type.
          readByteTexts(*dictionary);
          dropUnusableNames(*dictionary);
          result = StatusFile{std::move(*dictionary), dateOf(info.st_mtim)};
        }
      } catch (const std::exception&) {
        // not a property list: no status
      }
    }
  }
  calls.close(fd);
  return result;
}

std::string temporaryName(const std::string& name) {
  // One generator per thread needs no lock. A name such as "A.plist" becomes
  // ".A.plist.4242-0a1b2c3d.tmp", and since all() skips names with a leading dot or another
  // ending, a leftover temporary file is not taken for a mirror.
  static thread_local std::mt19937 random{std::random_device{}()};
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%d-%08x.tmp", int(::getpid()), unsigned(random()));
  return "." + name + suffix;
}

[[noreturn]] void raiseWriteFailure(int err, const char* api, const std::string& path) {
  throw WBFileContent::writeFailure(err, "cannot write status file", path).setAPI(api);
}

// ---- The status folder ----

std::optional<RepositoryStatus::UserHome>& testHome() {
  static std::optional<RepositoryStatus::UserHome> home;
  return home;
}

// The home folder of user from the user database (or the one a test put in its place).
std::optional<RepositoryStatus::UserHome> homeOf(uid_t user) {
  {
    std::lock_guard guard(hooksLock());
    if (testHome()) return testHome();
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r can return 0 and still find nobody, which shows only in found. A home that is not
  // an absolute path is refused too, because mirror paths are built below it.
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return std::nullopt;
  return RepositoryStatus::UserHome{found->pw_dir, found->pw_uid, found->pw_gid};
}

// Either identity is enough: a set-user-ID root program keeps the ordinary user as its real one,
// and a root process that lowered its effective user still has 0 as its real one.
bool isPrivileged(const ProcessCredentials& process) { return process.realUser == 0 || process.effectiveUser == 0; }

// Empty names are left out, so "a//b/" gives "a" and "b". at ends one past the length, which stops
// the loop even when the text ends in a slash.
std::vector<std::string> namesOf(const std::string& relative) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= relative.size()) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > at) names.push_back(relative.substr(at, slash - at));
    at = slash + 1;
  }
  return names;
}

// Opens the folder below base one name at a time without following links, making the
// missing ones (mode 0700, given to owner and group). Answers -1 with errno on failure.
int openBelowMaking(int base, const std::string& relative, uid_t owner, gid_t group) {
  // Works on a duplicate, so base stays open for the caller to close while each step closes the
  // folder it came from.
  int current = ::dup(base);
  for (const std::string& name : namesOf(relative)) {
    // A failed openat of the round before arrives here as -1, with its errno restored after the
    // close.
    if (current < 0) return -1;
    int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      int err = makeFolder(current, name, 0700, false, owner, group);
      // EEXIST means someone else made the folder between the two calls; the second openat then
      // takes it, under the same refusal of links and of things that are no folder.
      if (err != 0 && err != EEXIST) {
        ::close(current);
        errno = err;
        return -1;
      }
      next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int err = errno;
    ::close(current);
    errno = err;
    current = next;
  }
  return current;
}

// Owns the descriptor and closes it when it goes out of scope, also when an exception passes. It
// must be handed on by reference, because a copy would close the same descriptor a second time.
struct StatusFolder {
  int fd = -1;
  uid_t owner = uid_t(-1);  // who the mirror files are given to (-1: the process)
  gid_t group = gid_t(-1);
  ~StatusFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// The status folder, open, made when missing.
void openStatusFolder(StatusFolder& folder, std::string& path) {
  std::optional<std::string> override;
  {
    // The lock must be released before statusGroupFolder is called below, since that takes it
    // again.
    std::lock_guard guard(hooksLock());
    override = testFolder();
  }
  ProcessCredentials process = ProcessCredentials::current();
  if (override) {
    path = *override;
    folder.fd = openFolderMakingMissing(path, 0700);
  } else if (!isPrivileged(process)) {
    path = RepositoryStatus::statusGroupFolder();
    if (path.empty()) raiseWriteFailure(ENOENT, "getpwuid_r", path);
    folder.fd = openFolderMakingMissing(path, 0700);
  } else {
    // A privileged process writes into the home of the user it works for: only the user
    // database says where that is, and nothing the user placed there is followed.
    uid_t user = Process::userID();
    auto home = homeOf(user);
    if (!home) raiseWriteFailure(ENOENT, "getpwuid_r", std::to_string(user));
    path = RepositoryStatus::statusGroupFolder();
    int base = openFolder(home->path);
    if (base < 0) raiseWriteFailure(errno, "open", home->path);
    // Ownership is set only when the home belongs to someone other than the effective user: root
    // working for user 1000 gives new folders and mirror files to 1000, while with equal IDs both
    // fields stay -1 and the mirror file keeps the process as its owner.
    if (home->user != ::geteuid()) folder.owner = home->user, folder.group = home->group;
    folder.fd = openBelowMaking(base, std::string(kUserLibraryBelowHome) + "/" + kStatusGroupBelowLibrary,
                                folder.owner, folder.group);
    int err = errno;
    ::close(base);
    errno = err;
  }
  if (folder.fd < 0) raiseWriteFailure(errno, "open", path);
}

// Replaces the file name in the open folder whole (temporary file, sync, rename), giving
// it to owner and group when they are set.
void replaceFileInFolder(const StatusFolder& folder, const std::string& name, const PlistData& bytes,
                         const std::string& shownPath) {
  const std::string temporary = temporaryName(name);
  FileCalls& calls = FileCalls::current();
  const std::string temporaryPath = WBNewCPath(parentOf(shownPath), temporary);
  // O_EXCL makes sure the temporary file is a new one, and mode 0600 applies from the start. Until
  // the rename below, a reader sees the old mirror or none, not half of the new one.
  int fd = calls.openAt(folder.fd, temporary.c_str(), temporaryPath.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) raiseWriteFailure(errno, "open", shownPath);
  int err = 0;
  const char* api = "write";
  for (size_t done = 0; done < bytes.size() && !err;) {
    ssize_t wrote = calls.write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write that takes nothing and says nothing: the volume is full.
    if (wrote <= 0) err = wrote < 0 ? errno : ENOSPC;
    else done += size_t(wrote);
  }
  // The owner is changed and the content synced before the rename, so the file has both by the
  // time it appears under its real name. Each step runs only if no earlier one failed, and api
  // keeps the name of the call that did, for the error.
  if (!err && folder.owner != uid_t(-1) && ::fchown(fd, folder.owner, folder.group) != 0) err = errno, api = "fchown";
  if (!err && calls.fsync(fd) != 0) err = errno, api = "fsync";
  calls.close(fd);
  if (!err && calls.renameAt(folder.fd, temporary.c_str(), name.c_str(), 0, temporaryPath.c_str(), shownPath.c_str()) != 0)
    err = errno, api = "rename";
  if (err) {
    calls.unlinkAt(folder.fd, temporary.c_str(), temporaryPath.c_str());
    raiseWriteFailure(err, api, shownPath);
  }
  // Syncing the folder makes the rename itself last through a crash, not just the file's content.
  syncFolderAt(folder.fd, shownPath, "cannot write status file");
}

// ---- Archived URLs (file URLs only) ----

PlistValue archivedURLOfPath(const std::optional<std::string>& path) {
  if (!path) return PlistValue();
  return PlistObjectRef(std::make_shared<ArchivedURL>(WBPath::pathWithPath(*path)->url()));
}

// The path of an archived file URL; none for anything else.
std::optional<std::string> pathOfArchivedURL(const PlistValue& value) {
  const PlistObjectRef* object = value.object();
  auto url = object ? std::dynamic_pointer_cast<const ArchivedURL>(*object) : nullptr;
  WBPathRef path = url ? WBPath::pathWithURL(url->url()) : nullptr;
  if (!path || path->path().empty() || path->path()[0] != '/') return std::nullopt;
  return path->path();
}

const char* kInitWithRepository = "-[RepositoryStatus initWithRepository:]";
const char* kInitWithMirrorPath = "-[RepositoryStatus initWithMirrorPath:]";

}  // namespace

// ---- Making ----

RepositoryStatus::RepositoryStatus(Private) : lastModified_(now()) {}

RepositoryStatus::Ref RepositoryStatus::statusForRepository(const RepositoryPackage& repository) {
  auto status = std::make_shared<RepositoryStatus>(Private{});
  status->initWithRepository(repository);
  return status;
}

RepositoryStatus::Ref RepositoryStatus::statusFromMirrorPath(const std::string& path) {
  auto status = std::make_shared<RepositoryStatus>(Private{});
  return status->initWithMirrorPath(absolutePath(path)) ? status : nullptr;
}

// Reads the stored properties if there are any, then fills in what this archive must have. The
// setters mark the status dirty only on a real change, so opening an archive that has a UUID and
// has neither moved nor been renamed normally leaves nothing to save. The UUID comes first because
// separateFromDuplicate finds the mirror through it.
void RepositoryStatus::initWithRepository(const RepositoryPackage& repository) {
  statusPath_ = repository.componentPathWithName(kStatusFileName)->path();
  // An archive being made holds its files before its data file is promoted into place.
  archiveKnown_ = repository.isOpen();
  if (auto file = readStatusFile(*statusPath_)) {
    properties_ = std::move(file->properties);
    lastModified_ = file->modified;
  } else {
    properties_.clear();
    lastModified_ = now();
  }
  if (!repositoryUUID()) setRepositoryUUID(generateUUID());
  const std::string ownPath = repository.completePath();
  setRepositoryPath(ownPath);
  setDisplayName(repository.displayName());
  separateFromDuplicate(ownPath);
}

// A copy of an archive package carries the UUID of the original; the mirror of that UUID
// then names the original's path. When the original is still there with that UUID, this
// archive is the copy and takes a new UUID.
void RepositoryStatus::separateFromDuplicate(const std::string& ownPath) {
  auto mirror = mirrorStatusPath();
  if (!mirror) return;
  auto mirrorFile = readStatusFile(*mirror);
  if (!mirrorFile) return;
  auto otherPath = textIn(mirrorFile->properties, kRepositoryPathKey);
  if (!otherPath || otherPath->empty() || *otherPath == ownPath) return;
  auto other = WBPath::pathWithPath(*otherPath);
  if (!other->exists()) return;
  // Two spellings of one place, for example through a link, are the same archive and no copy.
  if (other->real()->path() == WBPath::pathWithPath(ownPath)->real()->path()) return;
  auto otherStatus = readStatusFile(WBNewCPath(*otherPath, kStatusFileName));
  if (!otherStatus) return;
  // Another UUID at the old path means that a different archive stands there now, so there is no
  // clash and this one keeps its own.
  if (PlistValue(otherStatus->properties)[kRepositoryUUIDKey] != propertyForKey(kRepositoryUUIDKey)) return;
  // An archive rebuilt from a stack while its original still exists is the copy: the
  // original keeps its identifier (and with it its stack) and takes the mirror back.
  if (!rebuiltFromStack() && PlistValue(otherStatus->properties)[kRebuiltFromStackKey].boolValue()) {
    Logr::logFormat(kLogDebug, nullptr, "%s copy rebuilt from a stack found at %s; keeping UUID", kInitWithRepository,
                    otherPath->c_str());
    return;
  }
  LogLine line = Logr::logFormat(kLogDebug, nullptr, "%s repository with duplicate UUID found at %s; generate new UUID",
                                 kInitWithRepository, otherPath->c_str());
  // Setting the UUID also clears the cached mirror path, so the next save writes a new mirror and
  // leaves the original's in place.
  setRepositoryUUID(generateUUID());
  Logr::log(kLogSubrosa, line, "repID", propertyForKey(kRepositoryUUIDKey));
}

bool RepositoryStatus::initWithMirrorPath(const std::string& path) {
  // Set before anything is read, because retire needs it. statusPath_ stays empty, so saving such
  // a status does not write into the archive.
  mirrorPath_ = path;
  auto mirror = readStatusFile(path);
  if (!mirror) {
    Logr::logFormat(kLogDebug, nullptr, "%s invalid properties at %s", kInitWithMirrorPath, path.c_str());
    return false;
  }
  properties_ = std::move(mirror->properties);
  lastModified_ = mirror->modified;
  // When the archive cannot be reached, for example on a volume that is not mounted, its file
  // cannot be read and the mirror's own properties stand.
  if (auto archivePath = repositoryPath()) {
    if (auto archive = readStatusFile(WBNewCPath(*archivePath, kStatusFileName))) {
      PlistValue archiveUUID = PlistValue(archive->properties)[kRepositoryUUIDKey];
      PlistValue mirrorUUID = propertyForKey(kRepositoryUUIDKey);
      // Another archive, or one without a UUID, now occupies the path. The mirror describes
      // something no longer there, so it is retired and the caller gets no status.
      if (archiveUUID != mirrorUUID) {
        Logr::logFormat(kLogDebug, nullptr, "%s mirror UUID (%s) doesn't match repository UUID (%s) at path (%s)",
                        kInitWithMirrorPath, mirrorUUID.description().c_str(), archiveUUID.description().c_str(),
                        archivePath->c_str());
        retire();
        return false;
      }
      // The properties are assigned whole and not through the setters, so this does not make the
      // status dirty and mirrorPath_ stays as given.
      properties_ = std::move(archive->properties);
      lastModified_ = archive->modified;
    }
  }
  return true;
}

std::optional<std::string> RepositoryStatus::storedUUIDForRepositoryURL(
    const std::optional<std::string>& packageURLOrPath) {
  if (!packageURLOrPath || packageURLOrPath->empty()) return std::nullopt;
  WBPathRef package = packageURLOrPath->rfind("file:", 0) == 0 ? WBPath::pathWithURL(*packageURLOrPath)
                                                                : WBPath::pathWithPath(absolutePath(*packageURLOrPath));
  if (!package) return std::nullopt;
  auto file = readStatusFile(WBNewCPath(package->path(), kStatusFileName));
  if (!file) return std::nullopt;
  return textIn(file->properties, kRepositoryUUIDKey);
}

// Returns no list at all, instead of an empty one, both when the folder cannot be read and when no
// mirror in it yields a status.
std::optional<std::vector<RepositoryStatus::Ref>> RepositoryStatus::all() {
  const std::string folder = statusGroupFolder();
  if (folder.empty()) return std::nullopt;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  // The names are gathered and the folder closed before a mirror is opened, because
  // statusFromMirrorPath may delete a mirror whose archive has been replaced, and that would
  // change the folder during the walk.
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 6 && name[0] != '.' && name.compare(name.size() - 6, 6, ".plist") == 0) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::vector<Ref> statuses;
  for (const auto& name : names)
    if (auto status = statusFromMirrorPath(WBNewCPath(folder, name))) statuses.push_back(std::move(status));
  if (statuses.empty()) return std::nullopt;
  return statuses;
}

// ---- The status folder ----

std::string RepositoryStatus::statusGroupFolderFor(const ProcessCredentials& process, uid_t user) {
  // An empty string stands for no folder. For an ordinary process it comes from a missing library
  // folder, for a privileged one from a user without a usable entry in the user database; callers
  // have to test for it before joining names.
  if (!isPrivileged(process)) {
    auto library = userLibraryFolder(user);
    return library ? WBNewCPath(*library, kStatusGroupBelowLibrary) : std::string();
  }
  auto home = homeOf(user);
  if (!home) return std::string();
  return WBNewCPath(WBNewCPath(home->path, kUserLibraryBelowHome), kStatusGroupBelowLibrary);
}

std::string RepositoryStatus::statusGroupFolder() {
  {
    std::lock_guard guard(hooksLock());
    if (testFolder()) return *testFolder();
  }
  ProcessCredentials process = ProcessCredentials::current();
  if (!isPrivileged(process)) return KLPath::userKLPreferencesPathToGroup(kStatusGroupName)->path();
  return statusGroupFolderFor(process, Process::userID());
}

void RepositoryStatus::setStatusGroupFolderForTesting(const std::optional<std::string>& folder) {
  std::lock_guard guard(hooksLock());
  testFolder() = folder;
}

void RepositoryStatus::setUserHomeForTesting(const std::optional<UserHome>& home) {
  std::lock_guard guard(hooksLock());
  testHome() = home;
}

void RepositoryStatus::setClockForTesting(std::function<PlistDate()> clock) {
  std::lock_guard guard(hooksLock());
  testClock() = std::move(clock);
}

// ---- Properties ----

std::vector<std::string> RepositoryStatus::propertyKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : properties_) keys.push_back(key);
  return keys;
}

PlistValue RepositoryStatus::propertyForKey(const std::string& key) const {
  auto found = properties_.find(key);
  return found == properties_.end() ? PlistValue() : found->second;
}

// The one place where setters change a property. A none value removes the key, and neither
// removing an absent key nor storing an equal value sets dirty_, so save can skip the writing when
// nothing really changed.
void RepositoryStatus::setPropertyForKey(const PlistValue& value, const std::string& key) {
  auto found = properties_.find(key);
  if (value.isNone()) {
    if (found == properties_.end()) return;
    properties_.erase(found);
  } else {
    if (found != properties_.end() && found->second == value) return;
    properties_[key] = value;
  }
  dirty_ = true;
}

namespace {
std::optional<std::string> textOf(const PlistValue& value) {
  if (const std::string* text = value.string()) return *text;
  return std::nullopt;
}
std::optional<PlistDate> dateValueOf(const PlistValue& value) {
  if (const PlistDate* date = value.date()) return *date;
  return std::nullopt;
}
std::optional<int64_t> integerOf(const PlistValue& value) {
  if (!value.isNumber()) return std::nullopt;
  return value.intValue();
}
PlistValue valueOf(const std::optional<std::string>& text) { return text ? PlistValue(*text) : PlistValue(); }
PlistValue valueOf(const std::optional<PlistDate>& date) { return date ? PlistValue(*date) : PlistValue(); }
// A flag that is off is stored as no entry, so clearing one that was never set does not make the
// status dirty.
PlistValue flagValue(bool on) { return on ? PlistValue(true) : PlistValue(); }
}  // namespace

std::optional<std::string> RepositoryStatus::repositoryUUID() const {
  auto uuid = textOf(propertyForKey(kRepositoryUUIDKey));
  return uuid && isUUIDText(*uuid) ? uuid : std::nullopt;
}

void RepositoryStatus::setRepositoryUUID(const std::optional<std::string>& uuid) {
  if (uuid && !isUUIDText(*uuid))
    throw KLException(KLException::Bug, "archive UUID is not a UUID").setDetail(*uuid, "UUID");
  setPropertyForKey(valueOf(uuid), kRepositoryUUIDKey);
  // The cached path ends in the old UUID; mirrorStatusPath works out a new one when next asked.
  mirrorPath_.reset();
}

std::optional<std::string> RepositoryStatus::repositoryPath() const {
  auto path = textOf(propertyForKey(kRepositoryPathKey));
  return path && !path->empty() && (*path)[0] == '/' ? path : std::nullopt;
}

void RepositoryStatus::setRepositoryPath(const std::optional<std::string>& path) {
  setPropertyForKey(path ? PlistValue(absolutePath(*path)) : PlistValue(), kRepositoryPathKey);
}

std::string RepositoryStatus::displayName() const {
  if (auto name = textOf(propertyForKey(kDisplayNameKey))) return *name;
  if (auto path = repositoryPath()) return repositoryNameWithoutExtension(WBDupBasename(*path));
  return std::string();
}

void RepositoryStatus::setDisplayName(const std::optional<std::string>& name) {
  setPropertyForKey(valueOf(name), kDisplayNameKey);
}

bool RepositoryStatus::rebuiltFromStack() const { return propertyForKey(kRebuiltFromStackKey).boolValue(); }
void RepositoryStatus::setRebuiltFromStack(bool on) { setPropertyForKey(flagValue(on), kRebuiltFromStackKey); }

bool RepositoryStatus::needsRepair() const { return propertyForKey(kNeedsRepairKey).boolValue(); }
void RepositoryStatus::setNeedsRepair(bool on) { setPropertyForKey(flagValue(on), kNeedsRepairKey); }

std::optional<std::string> RepositoryStatus::logLineIdentifier() const {
  return textOf(propertyForKey(kLogLineIdentifierKey));
}
void RepositoryStatus::setLogLineIdentifier(const std::optional<std::string>& identifier) {
  setPropertyForKey(valueOf(identifier), kLogLineIdentifierKey);
}

std::optional<PlistDate> RepositoryStatus::lastCaptureDate() const {
  return dateValueOf(propertyForKey(kLastCaptureDateKey));
}
void RepositoryStatus::setLastCaptureDate(const std::optional<PlistDate>& date) {
  setPropertyForKey(valueOf(date), kLastCaptureDateKey);
}

std::optional<double> RepositoryStatus::meanCaptureInterval() const {
  PlistValue value = propertyForKey(kMeanCaptureIntervalKey);
  if (!value.isNumber()) return std::nullopt;
  return value.realValue();
}
void RepositoryStatus::setMeanCaptureInterval(const std::optional<double>& seconds) {
  setPropertyForKey(seconds ? PlistValue(*seconds) : PlistValue(), kMeanCaptureIntervalKey);
}

bool RepositoryStatus::captureWarning() const { return propertyForKey(kCaptureWarningKey).boolValue(); }
void RepositoryStatus::setCaptureWarning(bool on) { setPropertyForKey(flagValue(on), kCaptureWarningKey); }

std::optional<PlistDate> RepositoryStatus::lastVerifyDate() const {
  return dateValueOf(propertyForKey(kLastVerifyDateKey));
}
void RepositoryStatus::setLastVerifyDate(const std::optional<PlistDate>& date) {
  setPropertyForKey(valueOf(date), kLastVerifyDateKey);
}

bool RepositoryStatus::verifyWarning() const { return propertyForKey(kVerifyWarningKey).boolValue(); }
void RepositoryStatus::setVerifyWarning(bool on) { setPropertyForKey(flagValue(on), kVerifyWarningKey); }

std::optional<PlistDate> RepositoryStatus::lastCompactDate() const {
  return dateValueOf(propertyForKey(kLastCompactDateKey));
}
void RepositoryStatus::setLastCompactDate(const std::optional<PlistDate>& date) {
  setPropertyForKey(valueOf(date), kLastCompactDateKey);
}

std::optional<int64_t> RepositoryStatus::repositoryFree() const { return integerOf(propertyForKey(kRepositoryFreeKey)); }
void RepositoryStatus::setRepositoryFree(const std::optional<int64_t>& bytes) {
  setPropertyForKey(bytes ? PlistValue((long long)*bytes) : PlistValue(), kRepositoryFreeKey);
}
std::optional<int64_t> RepositoryStatus::repositorySize() const { return integerOf(propertyForKey(kRepositorySizeKey)); }
std::optional<int64_t> RepositoryStatus::volumeSize() const { return integerOf(propertyForKey(kVolumeSizeKey)); }
std::optional<int64_t> RepositoryStatus::volumeFree() const { return integerOf(propertyForKey(kVolumeFreeKey)); }

// The previous date must be read before the new one replaces it. The first capture stores only a
// date, and the second makes its interval the mean. Later ones weigh the old mean four to one: a
// mean of 3600 seconds and an interval of 7200 give (14400 + 7200) / 5 = 4320.
void RepositoryStatus::noteCaptureAt(PlistDate date) {
  if (auto previous = lastCaptureDate()) {
    double interval = std::chrono::duration<double>(date - *previous).count();
    double mean = meanCaptureInterval().value_or(interval);
    setMeanCaptureInterval((mean * 4 + interval) / 5);
  }
  setLastCaptureDate(date);
}

// ---- Files ----

std::optional<std::string> RepositoryStatus::mirrorStatusPath() {
  // Only a path that could be worked out is cached. Without a UUID or a folder the answer is none
  // and the next call tries again.
  if (!mirrorPath_) {
    auto uuid = repositoryUUID();
    std::string folder = statusGroupFolder();
    if (!uuid || folder.empty()) return std::nullopt;
    mirrorPath_ = WBNewCPath(folder, *uuid + ".plist");
  }
  return mirrorPath_;
}

void RepositoryStatus::saveArchiveFile() {
  // A status made from a mirror has no file of its own in the archive to write.
  if (!statusPath_) return;
  try {
    SecurityInfo::writeFileAtomically(*statusPath_, fileBytesOf(properties_), 0644);
  } catch (const KLException& e) {
    LogLine line = Logr::log(kLogCaution, "Could not update archive status");
    Logr::log(kLogDetails, line, e);
  }
}

void RepositoryStatus::saveMirrorFile() {
  auto mirror = mirrorStatusPath();
  try {
    if (!mirror) throw KLException(KLException::IO, "archive status has no mirror file");
    StatusFolder folder;
    std::string folderPath;
    openStatusFolder(folder, folderPath);
    // The mirror is written only into the status folder, under its own name.
    if (parentOf(*mirror) != folderPath)
      throw KLException(KLException::IO, "mirror status file lies outside the status folder").setStrPath(*mirror);
    // Only the last part of the path is used, relative to the folder already open, so a folder
    // swapped at that path meanwhile does not redirect the write.
    replaceFileInFolder(folder, WBDupBasename(*mirror),
                        fileBytesOf(properties_), *mirror);
  } catch (const KLException& e) {
    LogLine line = Logr::log(kLogCurious, "Could not update mirror status");
    Logr::log(kLogDetails, line, "path", valueOf(mirror));
    Logr::log(kLogDetails, line, e);
  }
}

void RepositoryStatus::save() {
  if (!dirty_) return;
  // A command that failed to open a folder holding no archive (an empty folder, a
  // folder of other files, a mistyped path) must leave that folder as it was, and no
  // mirror stands for it.
  if (statusPath_ && !archiveKnown_ && !holdsDataFile(parentOf(*statusPath_))) {
    Logr::log(kLogDebug, Logr::debugMessage("status not saved: the folder holds no archive"), "path",
              PlistValue(*statusPath_));
    // dirty_ stays set here, so a later save can still write once the data file exists.
    return;
  }
  // Cleared before the writing starts. As both functions log a KLException instead of passing it
  // on, a failed write is tried again only after another property changes.
  dirty_ = false;
  try {
    saveArchiveFile();
    saveMirrorFile();
    PlistDictionary info;
    if (auto uuid = repositoryUUID()) info[kStatusUUIDInfoKey] = *uuid;
    if (auto mirror = mirrorStatusPath()) info[kStatusMirrorInfoKey] = *mirror;
    if (auto path = repositoryPath()) info[kRepositoryPathInfoKey] = *path;
    SwitchboardNotifications::shared()->postNotification(kDidChangeNotification, kNotificationSource, info);
  } catch (const std::exception& e) {
    Logr::logMessageWithExceptionDetails(kLogCurious, nullptr, "Could not update archive mirror status",
                                         asKLException(e));
  }
}

void RepositoryStatus::retire() {
  auto mirror = mirrorStatusPath();
  if (!mirror) return;
  int err = 0;
  // Only a file of the status folder is ever deleted, whatever path the status was made from.
  std::string folder = statusGroupFolder();
  if (folder.empty() || parentOf(*mirror) != folder) err = EPERM;
  else if (::unlink(mirror->c_str()) != 0) err = errno;
  if (err == 0) {
    Logr::logFormat(kLogMinutia, nullptr, "Forgot the status of archive %s", displayName().c_str());
    return;
  }
  LogLine line = Logr::logFormat(kLogCaution, nullptr, "Unable to forget the status of archive %s",
                                 displayName().c_str());
  Logr::logFormat(kLogDetails, line, "%s", std::strerror(err));
  Logr::log(kLogDetails, line, "path", PlistValue(*mirror));
}

// ---- Volume and sizes ----

std::optional<PlistDictionary> RepositoryStatus::volumeAttributes() {
  PlistDate at = now();
  // The cached values hold while their age is below the lifetime. The last condition covers a
  // clock that was set back: the age would be negative, thus below the limit, and the old figures
  // would stay until the clock caught up.
  if (volumeAttributes_ && volumeAttributesRead_ && at - *volumeAttributesRead_ < kVolumeAttributesLifetime &&
      at >= *volumeAttributesRead_)
    return volumeAttributes_;
  volumeAttributes_.reset();
  volumeAttributesRead_.reset();
  auto path = repositoryPath();
  struct statvfs info {};
  if (!path || ::statvfs(path->c_str(), &info) != 0) return std::nullopt;
  // Counts are in units of f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast widens the
  // count before multiplying, and f_bavail is the space open to ordinary users, which can be less
  // than all free blocks.
  volumeAttributes_ = PlistDictionary{
      {kFileSystemSizeKey, PlistValue((unsigned long long)info.f_blocks * info.f_frsize)},
      {kFileSystemFreeSizeKey, PlistValue((unsigned long long)info.f_bavail * info.f_frsize)}};
  volumeAttributesRead_ = at;
  return volumeAttributes_;
}

int64_t RepositoryStatus::bestVolumeSize() {
  auto attributes = volumeAttributes();
  int64_t live = attributes ? PlistValue(*attributes)[kFileSystemSizeKey].intValue() : 0;
  // Without a live figure, such as when the archive's volume is away, the size stored by the last
  // updateSizes is used, and 0 if there is none.
  return live != 0 ? live : volumeSize().value_or(0);
}

int64_t RepositoryStatus::bestVolumeFree() {
  auto attributes = volumeAttributes();
  int64_t live = attributes ? PlistValue(*attributes)[kFileSystemFreeSizeKey].intValue() : 0;
  return live != 0 ? live : volumeFree().value_or(0);
}

void RepositoryStatus::updateSizes() {
  auto path = repositoryPath();
  if (!path) return;
  if (DIR* dir = ::opendir(path->c_str())) {
    // Adds up the entries directly inside the archive folder. Nothing below a subfolder is
    // counted, and a link counts with its own size.
    int64_t total = 0;
    bool any = false;
    while (struct dirent* entry = ::readdir(dir)) {
      if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      total += info.st_size;
      any = true;
    }
    ::closedir(dir);
    if (any) setPropertyForKey(PlistValue((long long)total), kRepositorySizeKey);
  }
  // Emptying the cache forces a new statvfs. If that fails, the stored volume figures remain,
  // which is what bestVolumeSize falls back on.
  volumeAttributes_.reset();
  if (auto attributes = volumeAttributes()) {
    setPropertyForKey(PlistValue(*attributes)[kFileSystemSizeKey], kVolumeSizeKey);
    setPropertyForKey(PlistValue(*attributes)[kFileSystemFreeSizeKey], kVolumeFreeKey);
  }
}

// ---- Events and ordering ----

PlistDictionary RepositoryStatus::eventState() const { return {{"repair", PlistValue(needsRepair())}}; }

std::optional<std::vector<std::string>> RepositoryStatus::eventChangesFromPreviousState(
    const PlistDictionary& previous) const {
  std::vector<std::string> changed;
  for (const auto& [key, value] : eventState()) {
    auto before = previous.find(key);
    // A key that previous lacks counts as changed, so an empty previous state reports "repair"
    // whatever its value. Keys found only in previous are ignored.
    if (before == previous.end() || !(before->second == value)) changed.push_back(key);
  }
  if (changed.empty()) return std::nullopt;
  return changed;
}

int RepositoryStatus::compareName(const RepositoryStatus& other) const {
  const std::string mine = displayName(), theirs = other.displayName();
  int order = finderLikeCompare(mine, theirs);
  if (order != 0) return order;
  // Names the first comparison treats as equal still get a fixed order from their bytes, and 0 is
  // left for identical names.
  return mine < theirs ? -1 : mine > theirs ? 1 : 0;
}

// Negative means this status is the more recent, so an ascending sort puts the newest first.
int RepositoryStatus::compareFreshness(const RepositoryStatus& other) const {
  if (lastModified_ > other.lastModified_) return -1;
  if (lastModified_ < other.lastModified_) return 1;
  return 0;
}

// ---- Keyed coding ----

std::string RepositoryStatus::description() const {
  return std::string(kArchivedClassName) + "(" + displayName() + ", " + repositoryUUID().value_or("no UUID") + ")";
}

void RepositoryStatus::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(archivedURLOfPath(statusPath_), "statusURL");
  coder.encodeObject(archivedURLOfPath(mirrorPath_), "mirrorURL");
  coder.encodeObject(PlistValue(properties_), "props");
  if (volumeAttributes_) coder.encodeObject(PlistValue(*volumeAttributes_), "volAttrs");
  coder.encodeObject(PlistValue(lastModified_), "modified");
}

// Applies the same filter to the properties as the file reader does. props comes before mirrorURL
// because the mirror path is compared with the one its UUID yields; if they differ, mirrorPath_ is
// left empty and mirrorStatusPath works it out later.
PlistObjectRef RepositoryStatus::decode(KeyedUnarchiver& coder) {
  auto status = std::make_shared<RepositoryStatus>(Private{});
  const KeyedUnarchiver::ClassSet urls{kURLClassName};
  const KeyedUnarchiver::ClassSet plist{KeyedArchiver::kDictionaryClass, KeyedArchiver::kArrayClass,
                                        KeyedArchiver::kStringClass,     KeyedArchiver::kNumberClass,
                                        KeyedArchiver::kDateClass,       KeyedArchiver::kDataClass};
  // A status file is always named "status.plist"; a mirror file lies in this user's
  // status folder under its UUID, else it is worked out again from the UUID.
  auto statusPath = pathOfArchivedURL(coder.decodeObject("statusURL", urls));
  if (statusPath && WBDupBasename(*statusPath) == kStatusFileName) status->statusPath_ = statusPath;
  PlistValue props = coder.decodeObject("props", plist);
  if (PlistDictionary* dictionary = props.dictionary()) {
    dropUnusableNames(*dictionary);
    status->properties_ = std::move(*dictionary);
  }
  auto mirrorPath = pathOfArchivedURL(coder.decodeObject("mirrorURL", urls));
  auto uuid = status->repositoryUUID();
  std::string folder = statusGroupFolder();
  if (mirrorPath && uuid && !folder.empty() && *mirrorPath == WBNewCPath(folder, *uuid + ".plist"))
    status->mirrorPath_ = mirrorPath;
  PlistValue attributes = coder.decodeObject("volAttrs", plist);
  if (const PlistDictionary* dictionary = attributes.dictionary()) {
    status->volumeAttributes_ = *dictionary;
    // The decoded figures count as just read, so they serve for one full lifetime before statvfs
    // is asked again.
    status->volumeAttributesRead_ = now();
  }
  if (auto modified = decodeDateObjectForKey(coder, "modified")) status->lastModified_ = *modified;
  return status;
}

RepositoryStatus::Ref RepositoryStatus::unarchived(const PlistData& data) {
  // Registration has to come first, or the unarchiver would have no decode function for the class
  // name.
  registerForKeyedCoding();
  PlistValue root = KeyedUnarchiver::unarchivedValue(data, KeyedUnarchiver::ClassSet{kArchivedClassName, kURLClassName});
  const PlistObjectRef* object = root.object();
  auto status = object ? std::dynamic_pointer_cast<const RepositoryStatus>(*object) : nullptr;
  if (!status) throw KLException(KLException::Data, "archive holds no archive status").setFlag(".DataBad");
  return std::const_pointer_cast<RepositoryStatus>(status);
}

void RepositoryStatus::registerForKeyedCoding() {
  static std::once_flag once;
  // Runs the registration once, even when several threads ask at the same time.
  std::call_once(once, [] {
    registerArchivedClass(kArchivedClassName, {"NSObject"}, decode);
  });
}

}  // namespace kavrell
