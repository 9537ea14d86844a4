/*
 * Keeps preferences as one property-list file per domain, with a user's file in front of a
 * machine-wide one. Changes collect in memory as pending values, which reads see at once, and
 * reach the user's file when synchronize merges them into its current content. Loaded files are
 * cached and read again when their stamp changes. One mutex guards all of this within the process,
 * while a lock file keeps the merges of several processes apart. The local file is read here but
 * never written.
 */
#include "platform/PreferencesStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/FileCalls.h"
#include "platform/FileLocks.h"
#include "platform/FolderSync.h"
#include "platform/PropertyList.h"
#include "platform/RegularFileOpening.h"
#include "platform/UserFolders.h"
#include "platform/WriterTemporaries.h"

namespace kavrell {

namespace {

// Takes the error number as an argument, so callers can save errno before a clean-up call changes
// it.
[[noreturn]] void raiseIO(const std::string& reason, int err, const char* api, const std::string& path) {
  raisePlistFailure("IO", reason,
                    {{"POSIXErr", PlistValue(err)},
                     {"ErrDescription", PlistValue(std::string(strerror(err)))},
                     {"API", PlistValue(api)},
                     {"Path", PlistValue(path)}});
}

// The domain becomes part of a file name, so a slash or ".." could lead out of the preferences
// folder, and a NUL would cut the path short. The functions that build paths call this first.
void validateDomain(const std::string& domain) {
  bool plainName = !domain.empty() && domain != "." && domain != ".." &&
                   domain.find('/') == std::string::npos && domain.find('\0') == std::string::npos;
  if (!plainName) raisePlistFailure("Bug", "invalid preferences domain", {{"Domain", PlistValue(domain)}});
}

// Opens the folder, making it and its missing parents (owner-only for the ones made
// here) without following links another user could have placed.
int openMadeFolder(const std::string& path) {
  int fd = openFolderMakingMissing(path, 0700);
  if (fd < 0) raiseIO("cannot create folder", errno, "mkdirat", path);
  return fd;
}

// The whole content of an open descriptor.
PlistData readAll(int fd, const std::string& path) {
  // On failure the descriptor is closed here, because the caller holds it as a bare number and
  // would lose it to the exception; on success closing is left to the caller.
  FileCalls& calls = FileCalls::current();
  PlistData data;
  uint8_t buffer[16384];
  while (true) {
    ssize_t n = calls.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      calls.close(fd);
      raiseIO("cannot read preferences", err, "read", path);
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

// A short write goes on from where it stopped. A write of zero bytes sets no errno and would loop
// forever, so it is reported as EIO.
void writeAll(int fd, const PlistData& data, const std::string& path) {
  FileCalls& calls = FileCalls::current();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = calls.write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) raiseIO("cannot write preferences", n < 0 ? errno : EIO, "write", path);
    done += size_t(n);
  }
}

// A domain's file is written as "<domain>.plist.tmp.<writer's pid>" and renamed.
constexpr const char* kTemporaryInfix = ".tmp.";

// For "com.a.plist.tmp.123" the text "123" is handed on as the writer's number. A name without the
// marker, or with no domain before it, is not one of this store's temporaries.
std::optional<pid_t> temporaryWriterOf(std::string_view name) {
  constexpr std::string_view kMarker = ".plist.tmp.";
  const size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  return WriterTemporaries::processID(name.substr(marker + kMarker.size()));
}

// Closes a descriptor (and removes a temporary file) unless released.
struct TemporaryFile {
  int fd = -1;
  std::string path;
  // Set once the rename has succeeded; until then any exception removes the half-made file.
  bool keep = false;
  ~TemporaryFile() {
    if (fd >= 0) FileCalls::current().close(fd);
    if (!keep && !path.empty()) FileCalls::current().unlink(path.c_str());
  }
};

// Closing the descriptor also gives up the lock held through it, so an exception cannot leave a
// domain locked. It serves as a plain closer for the folder too.
struct LockFile {
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

PreferencesStore::Roots PreferencesStore::defaultRoots() {
  // Without a home folder the store still needs a place; "/" stands in for it.
  return Roots{userLibraryFolder().value_or("/.local/share/kavrell/Library"), localLibraryFolder()};
}

std::shared_ptr<PreferencesStore> PreferencesStore::shared() {
  // Never destroyed: worker threads read preferences until the process is gone.
  static const auto* store = new std::shared_ptr<PreferencesStore>(std::make_shared<PreferencesStore>(defaultRoots()));
  return *store;
}

PreferencesStore::PreferencesStore(Roots roots) : roots_(std::move(roots)) {}

std::string PreferencesStore::preferencesFolder(const std::string& library) const { return library + "/Preferences"; }

std::string PreferencesStore::userFile(const std::string& domain) const {
  validateDomain(domain);
  return preferencesFolder(roots_.userLibrary) + "/" + domain + ".plist";
}

std::string PreferencesStore::localFile(const std::string& domain) const {
  validateDomain(domain);
  return preferencesFolder(roots_.localLibrary) + "/" + domain + ".plist";
}

// Device and inode are part of the stamp because a save replaces the file: the new one is noticed
// even with equal size and time. The time is in nanoseconds, so 5 s and 7 ns become 5000000007. A
// missing file is a valid stamp, not an error.
PreferencesStore::FileStamp PreferencesStore::stampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    raiseIO("cannot read preferences", errno, "stat", path);
  }
  return FileStamp{true, info.st_dev, info.st_ino, info.st_size,
                   int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// A missing file reads as an empty dictionary, but a damaged one raises. Were damage taken for
// emptiness, the next synchronize would overwrite the file with just the pending values.
PlistDictionary PreferencesStore::readDictionary(const std::string& path) {
  FileCalls& calls = FileCalls::current();
  const RegularFileOpening opening = RegularFileOpening::open(path);
  if (opening.notRegular) raiseIO("preferences file is not a regular file", opening.error, opening.call, path);
  if (!opening.opened()) {
    if (opening.error == ENOENT || opening.error == ENOTDIR) return {};
    raiseIO("cannot read preferences", opening.error, opening.call, path);
  }
  const int fd = opening.fd;
  PlistData data = readAll(fd, path);
  calls.close(fd);
  PlistValue value;
  try {
    value = propertyListFromData(data);
  } catch (const std::exception&) {
    // Leaves a value that is no dictionary, so unreadable data and a wrong top-level type end in
    // the same failure below.
    value = PlistValue();
  }
  if (!value.isDictionary()) {
    raisePlistFailure("Data", "damaged preferences file",
                      {{"Path", PlistValue(path)}, {"Length", PlistValue(uint64_t(data.size()))}, {".DataBad", PlistValue(true)}});
  }
  return *value.dictionary();
}

void PreferencesStore::refresh(LoadedFile& file, const std::string& path) {
  // Taken before the content is read. If the file is replaced in between, the older stamp is kept
  // with the newer content, and the next call reads once more instead of trusting stale values.
  FileStamp stamp = stampOf(path);
  if (file.loaded && stamp == file.stamp) return;
  file.values = stamp.exists ? readDictionary(path) : PlistDictionary{};
  file.stamp = stamp;
  file.loaded = true;
}

// Makes the domain's entry on first use. The callers hold lock_, and keep it while they use the
// reference.
PreferencesStore::Domain& PreferencesStore::domainNamed(const std::string& domain) {
  validateDomain(domain);
  return domains_[domain];
}

// Looks at pending changes, then the user's file, then the local one. A pending removal hides the
// user's value but not the local one, just as it will be once the removal is written.
PlistValue PreferencesStore::value(const std::string& key, const std::string& domain) {
  std::lock_guard guard(lock_);
  Domain& state = domainNamed(domain);
  if (auto pending = state.pending.find(key); pending != state.pending.end()) {
    if (!pending->second.isNone()) return pending->second;
  } else {
    refresh(state.user, userFile(domain));
    if (auto found = state.user.values.find(key); found != state.user.values.end()) return found->second;
  }
  refresh(state.local, localFile(domain));
  if (auto found = state.local.values.find(key); found != state.local.values.end()) return found->second;
  return PlistValue();
}

// A value of none is recorded too and stands for removing the key.
void PreferencesStore::setValue(const std::string& key, const std::string& domain, const PlistValue& value) {
  std::lock_guard guard(lock_);
  domainNamed(domain).pending[key] = value;
}

bool PreferencesStore::hasPendingChanges(const std::string& domain) {
  std::lock_guard guard(lock_);
  return !domainNamed(domain).pending.empty();
}

void PreferencesStore::synchronize(const std::string& domain) {
  std::lock_guard guard(lock_);
  Domain& state = domainNamed(domain);
  // Without changes no folder, lock file or preferences file is made.
  if (state.pending.empty()) return;
  std::string path = userFile(domain);
  std::string folder = preferencesFolder(roots_.userLibrary);
  LockFile folderHandle;
  folderHandle.fd = openMadeFolder(folder);

  // Another process may write the same domain: read, merge and replace under its lock.
  LockFile lock;
  std::string lockName = "." + domain + ".plist.lock";
  std::string lockPath = folder + "/" + lockName;
  // A separate file is locked because each save puts a new file in place of the preferences file,
  // and a lock on the old one would not hold off a process opening the new one. Opening relative
  // to the folder's descriptor keeps to the folder that was just opened.
  lock.fd = ::openat(folderHandle.fd, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.fd < 0) raiseIO("cannot lock preferences", errno, "open", lockPath);
  if (lockFlock(lock.fd, LockKind::Exclusive, true) != 0) raiseIO("cannot lock preferences", errno, "flock", lockPath);

  // Read afresh rather than taken from the cache, as another process may have saved since. If the
  // file holds a=1 and b=2 and the pending changes are b=3 and a removed, b=3 is written.
  PlistDictionary merged = readDictionary(path);
  for (const auto& [key, value] : state.pending) {
    if (value.isNone()) merged.erase(key);
    else merged[key] = value;
  }
  writeAtomically(path, merged);
  // Reached only when the write has succeeded; after an exception the changes stay pending and a
  // later call can try again.
  state.pending.clear();
  state.user.values = std::move(merged);
  // The lock is still held here, so no other process that takes it can replace the file between
  // the write and this stamp.
  state.user.stamp = stampOf(path);
  state.user.loaded = true;
}

void PreferencesStore::writeAtomically(const std::string& path, const PlistDictionary& values) {
  PlistData data = dataFromPropertyList(PlistValue(values), PropertyListFormat::Binary);
  FileCalls& calls = FileCalls::current();
  TemporaryFile temporary;
  // Clears temporaries in this folder whose writers are gone, before adding its own.
  WriterTemporaries::removeGoneWriters(path.substr(0, path.rfind('/')), temporaryWriterOf);
  temporary.path = path + kTemporaryInfix + std::to_string(getpid());
  // Never through a link: a name left behind by an earlier process of the same number is replaced.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  temporary.fd = calls.open(temporary.path.c_str(), flags, 0600);
  // Removes the leftover and tries once more. The exclusive flag stays, so the file written to is
  // always one newly made here.
  if (temporary.fd < 0 && errno == EEXIST && calls.unlink(temporary.path.c_str()) == 0)
    temporary.fd = calls.open(temporary.path.c_str(), flags, 0600);
  if (temporary.fd < 0) {
    int err = errno;
    // This call made no file, so the clean-up must not remove one of that name.
    temporary.path.clear();
    raiseIO("cannot write preferences", err, "open", path);
  }
  writeAll(temporary.fd, data, temporary.path);
  // The content must be on disk before the rename; otherwise a crash could leave the final name on
  // an incomplete file.
  if (calls.fsync(temporary.fd) != 0) raiseIO("cannot write preferences", errno, "fsync", temporary.path);
  if (calls.rename(temporary.path.c_str(), path.c_str()) != 0) raiseIO("cannot write preferences", errno, "rename", path);
  temporary.keep = true;
  // The write is done only once the rename itself is durable.
  syncFolderOf(path, "cannot write preferences");
}

}  // namespace kavrell
