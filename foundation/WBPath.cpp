/*
 * Names file system items by path strings and works on them: it builds, resolves, compares and
 * encodes paths, and moves, copies, deletes and swaps what they name. A path object holds text, so
 * it may name nothing. Moves and copies first turn the target into an absolute, lexically cleaned
 * string, then make the system calls or hand whole trees to WBItemCopier, and throw a KLException
 * with the errno and path on failure. They leave the object's own path unchanged and answer a new
 * one for the target. WBSubPath stores a parent and a name and joins them on first use.
 */
#include "foundation/WBPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/BulkAttributes.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileExchange.h"

namespace kavrell {

KLException& KLException::setPathObject(const WBPath& path) { return setDetail(path.path(), "Path"); }

namespace {

uint32_t random32() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return uint32_t(generator());
}

bool itemExists(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link counts as an item even when its target is missing; WBPath::exists
  // answers false for such a link.
  return lstat(path.c_str(), &st) == 0;
}

std::string realpathOf(const std::string& path, bool& ok) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  ok = resolved != nullptr;
  if (!ok) return path;
  std::string out(resolved);
  free(resolved);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lexical standardisation: "." and empty components dropped, ".." removes the
// component before it, no trailing slash.
std::string standardizePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // The loop also accepts pos equal to the size, which yields an empty last part that is dropped.
  // For "/a/./b/../c/" the parts grow to a and b, shrink to a, then take c, giving "/a/c".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The place a path names with the folders on the way resolved; the last component is
// kept as it is, so a symbolic link names itself.
std::string resolvedItemPath(const std::string& path) {
  std::string standard = standardizePath(path);
  if (standard == "/") return standard;
  size_t slash = standard.rfind('/');
  bool ok = false;
  // If the folder cannot be resolved, its lexical form is used, so a target in a missing folder
  // still gets a comparable path.
  std::string folder = realpathOf(slash == 0 ? std::string("/") : standard.substr(0, slash), ok);
  return WBNewCPath(folder, standard.substr(slash + 1));
}

// Whether `inner` is `outer` or lies inside it.
bool isSameOrInside(const std::string& inner, const std::string& outer) {
  if (inner == outer || outer == "/") return true;
  // The slash test keeps siblings apart: "/a/bc" starts with "/a/b" but has 'c' at index 4, so it
  // is not inside.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

KLException posixFailure(int err, const std::string& reason, const std::string& api) {
  ErrorValue error{ErrorValue::kPOSIXDomain, err, {}};
  KLException e = KLException::error(&error, KLException::IO, reason);
  e.setPOSIXErr(err, api);
  return e;
}

}  // namespace

// Copying and removing whole items (folders with their contents), never following
// symbolic links inside the tree.
namespace {
namespace WBItemCopier {

struct Failure {
  int err = 0;
  std::string api;
  std::string path;
};

// Always false, so a caller can record the error and return in one statement. errno is passed by
// value and so is read before the string assignments can change it.
bool fail(Failure& failure, int err, const char* api, const std::string& path) {
  failure.err = err;
  failure.api = api;
  failure.path = path;
  return false;
}

bool removeItem(const std::string& path, Failure& failure);

// Calls `visit` with each entry name of a folder ("." and ".." excluded).
bool forEachEntry(const std::string& folder, Failure& failure, const std::function<bool(const std::string&)>& visit) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(failure, errno, "open", folder);
  DirectoryBatchReader reader(fd);
  std::vector<DirectoryBatchReader::Entry> batch;
  // All names are collected and the folder is closed before the first visit, so a visitor may
  // delete entries without disturbing the listing, and deep recursion does not hold one descriptor
  // per level.
  std::vector<std::string> names;
  while (reader.nextBatch(batch)) {
    for (const auto& entry : batch) names.emplace_back(entry.name);
  }
  int err = reader.error();
  close(fd);
  if (err) return fail(failure, err, "getdents64", folder);
  for (const auto& name : names) {
    if (!visit(name)) return false;
  }
  return true;
}

bool removeItem(const std::string& path, Failure& failure) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail(failure, errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0) return fail(failure, errno, "unlink", path);
    return true;
  }
  // Depth first, as rmdir needs an empty folder. The first failure stops the walk, and entries
  // already removed stay removed.
  bool ok = forEachEntry(path, failure, [&](const std::string& name) { return removeItem(WBNewCPath(path, name), failure); });
  if (!ok) return false;
  if (rmdir(path.c_str()) != 0) return fail(failure, errno, "rmdir", path);
  return true;
}

bool copyData(int from, int to, const std::string& path, Failure& failure) {
  for (;;) {
    // Null offsets make the call use and advance both file positions, so the fallback below goes
    // on exactly where this stopped. Each call asks for up to 1 GiB and may copy less, hence the
    // loop; 0 means the end of the input.
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return fail(failure, errno, "copy_file_range", path);
    }
    break;  // the kernel cannot copy between these two: plain reads and writes
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failure, errno, "read", path);
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(failure, errno, "write", path);
      }
      done += w;
    }
  }
}

// Owner, permission bits, extended attributes and dates of a copied item. Ownership
// is a courtesy (only root may give files away) and is not checked.
bool copyMetadata(const std::string& from, const std::string& to, const struct stat& st, Failure& failure) {
  bool isLink = S_ISLNK(st.st_mode);
  (void)!lchown(to.c_str(), st.st_uid, st.st_gid);
  // After lchown, because a change of owner can clear the set-user and set-group bits; 07777 keeps
  // those and the sticky bit. Links are left out because chmod follows them and would change their
  // target.
  if (!isLink && chmod(to.c_str(), st.st_mode & 07777) != 0) return fail(failure, errno, "chmod", to);
  if (int err = copyExtendedAttributes(from, to)) return fail(failure, err, "setxattr", to);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Dates come last, and for folders after the contents, because adding entries would renew the
  // modification date.
  if (utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP) {
    return fail(failure, errno, "utimensat", to);
  }
  return true;
}

bool copyRegular(const std::string& from, const std::string& to, Failure& failure) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(failure, errno, "open", from);
  // O_EXCL refuses an existing target, even a dangling link. Mode 0600 limits access to the owner
  // until copyMetadata sets the source's bits.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    close(in);
    return fail(failure, err, "open", to);
  }
  bool ok = copyData(in, out, to, failure);
  close(in);
  // Some file systems report a failed write only at close. An earlier copy error is kept in
  // preference to this one.
  if (close(out) != 0 && ok) ok = fail(failure, errno, "close", to);
  return ok;
}

bool copyTree(const std::string& from, const std::string& to, Failure& failure) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return fail(failure, errno, "lstat", from);
  if (S_ISREG(st.st_mode)) {
    if (!copyRegular(from, to, failure)) return false;
  } else if (S_ISDIR(st.st_mode)) {
    // Writable by the owner whatever the source's mode, so the copy of a read-only folder can be
    // filled; copyMetadata sets its mode afterwards.
    if (mkdir(to.c_str(), 0700) != 0) return fail(failure, errno, "mkdir", to);
    bool ok = forEachEntry(from, failure, [&](const std::string& name) {
      return copyTree(WBNewCPath(from, name), WBNewCPath(to, name), failure);
    });
    if (!ok) return false;
  } else if (S_ISLNK(st.st_mode)) {
    std::string text(size_t(st.st_size) + 1, '\0');
    ssize_t n = readlink(from.c_str(), text.data(), text.size());
    if (n < 0) return fail(failure, errno, "readlink", from);
    // readlink adds no terminating zero and answers the length, so the buffer is cut to n bytes.
    text.resize(size_t(n));
    if (symlink(text.c_str(), to.c_str()) != 0) return fail(failure, errno, "symlink", to);
  } else if (S_ISFIFO(st.st_mode)) {
    if (mkfifo(to.c_str(), 0600) != 0) return fail(failure, errno, "mkfifo", to);
  } else {
    if (mknod(to.c_str(), st.st_mode, st.st_rdev) != 0) return fail(failure, errno, "mknod", to);
  }
  return copyMetadata(from, to, st, failure);
}

// Copies an item to a target that must not exist; on failure the partial copy is removed.
bool copyItem(const std::string& from, const std::string& to, Failure& failure) {
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return fail(failure, EEXIST, "copy", to);
  if (copyTree(from, to, failure)) return true;
  // EEXIST on the target itself means that someone else made it after the check above, so it is
  // not this copy's to remove. EEXIST deeper in the tree carries another path, and the partial
  // copy is then removed.
  bool lostRace = failure.err == EEXIST && failure.path == to;
  if (!lostRace && lstat(to.c_str(), &st) == 0) {
    // A separate record, so a failing clean-up does not replace the error being reported.
    Failure ignored;
    removeItem(to, ignored);
  }
  return false;
}

}  // namespace WBItemCopier
}  // namespace

// "/a/b//" gives "b": trailing slashes are passed over, then the text after the last slash before
// them is cut out. The root stays "/", and an empty path gives an empty name.
std::string WBDupBasename(const std::string& cPath) {
  size_t end = cPath.size();
  while (end > 1 && cPath[end - 1] == '/') --end;
  if (end == 1 && cPath[0] == '/') return "/";
  size_t slash = cPath.rfind('/', end == 0 ? 0 : end - 1);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return cPath.substr(start, end - start);
}

std::string WBNewCPath(const std::string& parent, const std::string& name) {
  if (parent.empty()) return "/" + name;
  if (parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

// ---- WBPath ----

WBPath::WBPath(Private, std::string cPath, std::string cName) : cName_(std::move(cName)), cPath_(std::move(cPath)) {}

WBPath::~WBPath() = default;

WBPathRef WBPath::pathWithPath(const std::string& path) {
  return std::make_shared<WBPath>(Private{}, path, WBDupBasename(path));
}

WBPathRef WBPath::pathWithURL(const std::string& fileURL) {
  static const std::string scheme = "file://";
  if (fileURL.compare(0, scheme.size(), scheme) != 0) return nullptr;
  std::string rest = fileURL.substr(scheme.size());
  if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') return nullptr;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // "a%20b" becomes "a b", since 2 * 16 + 0 = 32 is the space. A percent sign without two hex
    // digits after it is kept as it is.
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path.push_back(char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      // Only a literal mark ends the path; an escaped one (%3F or %23) was decoded above and
      // belongs to the name.
      break;
    } else {
      path.push_back(rest[i]);
    }
  }
  // A file URL of a folder ends with "/"; the path does not.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return pathWithPath(path);
}

WBPathRef WBPath::realPath(const std::string& path) { return pathWithPath(path)->real(); }

std::vector<WBPathRef> WBPath::arrayFromPathsOrURLs(const PlistArray& items) {
  std::vector<WBPathRef> out;
  for (const auto& item : items) {
    const std::string* text = item.string();
    // Items that are not text and unusable URLs are left out, so the answer can be shorter than
    // items and positions need not match.
    if (!text) continue;
    WBPathRef path = text->compare(0, 5, "file:") == 0 ? pathWithURL(*text) : pathWithPath(*text);
    if (path) out.push_back(std::move(path));
  }
  return out;
}

WBPathRef WBPath::tempPath() {
  static const WBPathRef temp = realPath("/tmp");
  return temp;
}

WBPathRef WBPath::tempPathWithPrefix(const std::string& prefix, const std::string& extension) {
  WBPathRef folder = tempPath();
  for (;;) {
    char digits[16];
    snprintf(digits, sizeof digits, "%08x", random32());
    std::string path = WBNewCPath(folder->cPath(), prefix + "-" + digits + "." + extension);
    // The name is free when tested, but nothing is created or reserved; the caller makes the item.
    if (!itemExists(path)) return pathWithPath(path);
  }
}

WBPathRef WBPath::pathWithCName(const std::string& cName, const WBPath& parent) {
  return std::make_shared<WBPath>(Private{}, WBNewCPath(parent.cPath(), cName), cName);
}

WBPathRef WBPath::pathWithCPath(const std::string& cPath, const WBPathRef& base) {
  if (cPath.empty()) return base;
  if (cPath[0] == '/') return pathWithPath(cPath);
  std::string joined = WBNewCPath(base->cPath(), cPath);
  // A leading dot covers "..", "." and hidden names alike. These are resolved through the file
  // system, links included; if that fails, the joined text is used with its dots.
  if (cPath[0] == '.') {
    bool ok = false;
    std::string resolved = realpathOf(joined, ok);
    if (ok) return pathWithPath(resolved);
  }
  return pathWithPath(joined);
}

WBPathRef WBPath::copy() const { return std::make_shared<WBPath>(Private{}, cPath(), cName_); }

const std::string& WBPath::cPath() const { return cPath_; }
const std::string& WBPath::cPath_nonblocking() const { return cPath_; }

std::string WBPath::url() const {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so a byte above 127 is a valid argument to isalnum and gives valid indexes into hex:
  // in the default locale the bytes C3 A9 become %C3%A9. '%', '?' and '#' are not in the list of
  // plain characters, so pathWithURL reads such names back whole.
  for (unsigned char c : cPath()) {
    if (isalnum(c) || strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string WBPath::extension() const {
  size_t dot = cName_.rfind('.');
  // "a.tar.gz" gives "gz"; a name whose only dot is the first character, such as ".profile", has
  // no extension.
  if (dot == std::string::npos || dot == 0) return {};
  return cName_.substr(dot + 1);
}

std::string WBPath::displayName() const { return cName_; }

WBPathRef WBPath::parent() const {
  const std::string& path = cPath();
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  // "/a/b/" gives "/a". The root, a top-level item and a bare name without a slash all give "/".
  if (slash == std::string::npos || slash == 0) return pathWithPath("/");
  return pathWithPath(path.substr(0, slash));
}

WBPathRef WBPath::pathOfChild(const std::string& name) const { return pathWithCName(name, *this); }

WBPathRef WBPath::relativePath(const std::string& relative) const {
  // shared_from_this needs the object to be owned by a shared_ptr, as the factories make it. An
  // empty relative path answers this very object.
  auto self = std::const_pointer_cast<WBPath>(shared_from_this());
  return pathWithCPath(relative, self);
}

std::shared_ptr<WBDirectory> WBPath::directoryInfo() const {
  std::lock_guard lock(pathLock_);
  // The path does not keep its directory alive, and answers null once the directory is gone.
  return directory_.lock();
}

void WBPath::setDirectoryInfo(const std::shared_ptr<WBDirectory>& directory) {
  std::lock_guard lock(pathLock_);
  directory_ = directory;
}

std::shared_ptr<WBFileInfo> WBPath::fileInfo() const {
  if (auto directory = directoryInfo()) return directory;
  return WBFileInfo::infoForPathObject(std::const_pointer_cast<WBPath>(shared_from_this()));
}

std::shared_ptr<WBDirectory> WBPath::directory() const {
  auto info = fileInfo();
  return info ? info->asDirectory() : nullptr;
}

std::shared_ptr<WBVolumeInfo> WBPath::volumeInfo() const {
  if (auto directory = directoryInfo()) return directory->volumeInfo();
  return WBVolumeInfo::volumeInfoForPath(cPath());
}

void WBPath::flushInfo() {}

bool WBPath::exists() const {
  struct stat st;
  return stat(cPath().c_str(), &st) == 0;
}

namespace {
long positiveConf(const std::string& path, int name) {
  long value = pathconf(path.c_str(), name);
  // pathconf gives -1 both for an error and for no limit; callers see 0 for either.
  return value < 1 ? 0 : value;
}
}  // namespace

long WBPath::minTransferSize() const { return positiveConf(cPath(), _PC_REC_MIN_XFER_SIZE); }
long WBPath::maxTransferSize() const { return positiveConf(cPath(), _PC_REC_MAX_XFER_SIZE); }
long WBPath::fileSizeBits() const { return positiveConf(cPath(), _PC_FILESIZEBITS); }

WBPathRef WBPath::real() const {
  auto self = std::const_pointer_cast<WBPath>(shared_from_this());
  bool ok = false;
  std::string resolved = realpathOf(cPath(), ok);
  // Answers this same object when nothing changes or the path cannot be resolved, so the answer is
  // no proof that the item exists.
  if (!ok || resolved == cPath()) return self;
  return pathWithPath(resolved);
}

WBPathRef WBPath::hardenedReal() const {
  // Linux has no firmlinks; the path the kernel keeps for an open descriptor is the
  // resolved path, read back through /proc.
  int fd = open(cPath().c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return real();
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string answer(4096, '\0');
  ssize_t length = readlink(link, answer.data(), answer.size());
  close(fd);
  // A full buffer may hold a cut-off path, and text not starting with a slash is no absolute path;
  // both fall back to real.
  if (length <= 0 || size_t(length) >= answer.size() || answer[0] != '/') return real();
  answer.resize(size_t(length));
  if (answer == cPath()) return std::const_pointer_cast<WBPath>(shared_from_this());
  return pathWithPath(answer);
}

std::string WBPath::pathRelativeToPath(const WBPath& base) const {
  const std::string& path = cPath();
  const std::string& basePath = base.cPath();
  if (path == basePath) return {};
  size_t n = basePath.size();
  // "/a/b/c" relative to "/a/b" gives "c", and relative to "/" gives "a/b/c". "/a/bc" is not below
  // "/a/b", so its full path comes back.
  if (n > 0 && n < path.size() && path.compare(0, n, basePath) == 0) {
    if (basePath[n - 1] == '/') return path.substr(n);
    if (path[n] == '/') return path.substr(n + 1);
  }
  return path;
}

namespace {
std::optional<dev_t> volumeIdentifierOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}
}  // namespace

bool WBPath::containsPath(const WBPath& other) const {
  const std::string& path = cPath();
  const std::string& otherPath = other.cPath();
  if (path == otherPath) return true;
  if (otherPath.size() <= path.size() || otherPath.compare(0, path.size(), path) != 0) return false;
  if (otherPath[path.size()] != '/' && path != "/") return false;
  // An item on another volume mounted inside this folder does not count as contained. If neither
  // path can be read, both values are empty and equal, so the text decides; if only one can, the
  // answer is false.
  return volumeIdentifierOf(path) == volumeIdentifierOf(otherPath);
}

int WBPath::compare(const WBPath& other) const {
  int c = cPath().compare(other.cPath());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

size_t WBPath::hash() const { return std::hash<std::string>{}(cPath()); }

std::string WBPath::description() const {
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("<WBPath: ") + address + ">(" + cPath() + ")";
}

PlistDictionary WBPath::encode() const {
  const std::string& path = cPath();
  PlistData bytes(path.begin(), path.end());
  // "/a" is stored as the bytes 2F 61 00; decode insists on that final zero.
  bytes.push_back(0);
  return PlistDictionary{{"path", PlistValue(std::move(bytes))}};
}

WBPathRef WBPath::decode(const PlistDictionary& coded) {
  auto found = coded.find("path");
  const PlistData* bytes = found == coded.end() ? nullptr : found->second.data();
  // The bytes end with exactly one zero byte; a zero inside would cut the path short.
  if (!bytes || bytes->empty() || bytes->back() != 0 ||
      std::find(bytes->begin(), bytes->end() - 1, uint8_t(0)) != bytes->end() - 1) {
    throw KLException(KLException::Data, "cannot decode path").setFlag(".DataBad");
  }
  return pathWithPath(std::string(bytes->begin(), bytes->end() - 1));
}

// ---- Operations on the item ----

std::string WBPath::standardTarget(const std::string& target) const {
  // A relative target starts at this item's folder, not at the working directory: for "/a/b/c",
  // "../x" becomes "/a/x".
  if (!target.empty() && target[0] == '/') return standardizePath(target);
  return standardizePath(WBNewCPath(parent()->cPath(), target));
}

WBPathRef WBPath::moveToDirectory(const std::optional<std::string>& directory, const std::optional<std::string>& name,
                                  bool overwriting) const {
  // A part left out is taken from this item, so giving only a name renames it in place.
  std::string folder = directory ? *directory : parent()->cPath();
  return moveTo(WBNewCPath(folder, name ? *name : cName_), overwriting);
}

WBPathRef WBPath::moveTo(const std::string& givenTarget, bool overwriting) const {
  std::string target = standardTarget(givenTarget);
  if (overwriting) {
    // rename replaces an existing target in one step. This branch never copies, so a target on
    // another file system throws with EXDEV.
    if (::rename(cPath().c_str(), target.c_str()) != 0) {
      int err = errno;
      throw KLException(KLException::IO, "cannot rename filesystem object")
          .setPOSIXErr(err, "rename")
          .setPathObject(*this)
          .setDetail(target, "to");
    }
    return pathWithPath(target);
  }
  int err = renameNoReplace(cPath(), target);
  if (err == EXDEV) {
    // Another file system: copy, then remove the original; a failed copy leaves nothing behind.
    WBItemCopier::Failure failure;
    if (!WBItemCopier::copyItem(cPath(), target, failure)) {
      throw posixFailure(failure.err, "cannot move item", failure.api).setPathObject(*this).setDetail(target, "target");
    }
    // The original is removed only after the whole copy has succeeded.
    if (!WBItemCopier::removeItem(cPath(), failure)) {
      throw posixFailure(failure.err, "cannot move item", failure.api).setPathObject(*this).setDetail(target, "target");
    }
    err = 0;
  }
  if (err != 0) {
    throw posixFailure(err, "cannot move item", "renameat2").setPathObject(*this).setDetail(target, "target");
  }
  return pathWithPath(target);
}

WBPathRef WBPath::copyToDirectory(const std::optional<std::string>& directory, const std::optional<std::string>& name,
                                  bool overwriting, bool clone) const {
  std::string folder = directory ? *directory : parent()->cPath();
  return copyTo(WBNewCPath(folder, name ? *name : cName_), overwriting, clone);
}

WBPathRef WBPath::copyTo(const std::string& givenTarget, bool overwriting, bool /*clone*/) const {
  std::string target = standardTarget(givenTarget);
  WBItemCopier::Failure failure;
  // The resolved forms serve only for comparing, so a folder reached through a link is recognised
  // as the same place; the copying below uses the unresolved paths.
  std::string source = resolvedItemPath(cPath());
  std::string destination = resolvedItemPath(target);
  // A folder copied into itself would meet its own copy and copy it again at every
  // level; refused before anything is removed or made.
  struct stat st;
  // An existing item copied onto itself passes this test and is refused later: by the next check
  // when overwriting, otherwise by copyItem with EEXIST.
  if (destination != source && isSameOrInside(destination, source) && lstat(cPath().c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    throw posixFailure(EINVAL, "cannot copy item", "copy").setPathObject(*this).setDetail(target, "target");
  }
  // Removing a target that is the item itself, or a folder holding it, would destroy
  // what is to be copied.
  if (overwriting && itemExists(target) && isSameOrInside(source, destination)) {
    throw posixFailure(EINVAL, "cannot overwrite item", "copy").setPathObject(*this).setDetail(target, "target");
  }
  // The old target is removed before copying starts, so a copy that fails afterwards leaves no
  // item there.
  if (overwriting && itemExists(target) && !WBItemCopier::removeItem(target, failure)) {
    throw posixFailure(failure.err, "cannot overwrite item", failure.api).setPathObject(*this).setDetail(target, "target");
  }
  // The copier reflinks where the file system can, so a clone needs no separate path.
  if (!WBItemCopier::copyItem(cPath(), target, failure)) {
    throw posixFailure(failure.err, "cannot copy item", failure.api).setPathObject(*this).setDetail(target, "target");
  }
  return pathWithPath(target);
}

bool WBPath::tryToDeleteFile() const {
  WBItemCopier::Failure failure;
  // False means that a step failed; a folder may by then have lost part of its contents.
  return WBItemCopier::removeItem(cPath(), failure);
}

void WBPath::deleteFile() const {
  WBItemCopier::Failure failure;
  if (!WBItemCopier::removeItem(cPath(), failure)) {
    throw posixFailure(failure.err, "cannot delete item", failure.api).setPathObject(*this);
  }
}

void WBPath::swapWith(const WBPath& other) const {
  int err = exchangeFiles(cPath(), other.cPath());
  if (err == 0) return;
  Logr::logFormat(kLogDebug, nullptr, "%s renameat2('%s','%s') failed; errno=%d (%s)", "-[WBPath swapWith:]",
                  cPath().c_str(), other.cPath().c_str(), err, strerror(err));

  // Three renames through a temporary name in this item's folder.
  std::string folder = parent()->cPath();
  std::string temp;
  do {
    char name[256];
    // The fixed part takes 16 characters, so with the closing zero 239 bytes of the name fit.
    // Longer names are cut, which keeps the result within the usual limit of 255 bytes.
    snprintf(name, sizeof name, "_xchng_%08x_%s", random32(), cName_.c_str());
    temp = WBNewCPath(folder, name);
  } while (itemExists(temp));
  auto fail = [&](int e) {
    return KLException(KLException::IO, "cannot exchange files")
        .setPOSIXErr(e, "rename")
        .setAPI("rename")
        .setPathObject(*this)
        .setDetail(other.cPath(), "with");
  };
  // The temporary name is in this item's folder, so an other item on a different file system fails
  // here, before anything has moved.
  if (::rename(other.cPath().c_str(), temp.c_str()) != 0) throw fail(errno);
  if (::rename(cPath().c_str(), other.cPath().c_str()) != 0) {
    // Kept because the rename that follows may change errno.
    int e = errno;
    ::rename(temp.c_str(), other.cPath().c_str());  // put the other item back
    throw fail(e);
  }
  if (::rename(temp.c_str(), cPath().c_str()) != 0) throw fail(errno);
}

// Sets the access and modification dates to now, following links. A missing item is not created,
// and a failure is ignored.
void WBPath::touch() const { (void)utimes(cPath().c_str(), nullptr); }

// ---- WBSubPath ----

WBSubPath::WBSubPath(Private p, std::string cName, WBPathRef parentPath)
    : WBPath(p, std::string(), std::move(cName)), parentPath_(std::move(parentPath)) {}

std::shared_ptr<WBSubPath> WBSubPath::subPath(std::string cName, WBPathRef parentPath) {
  return std::make_shared<WBSubPath>(Private{}, std::move(cName), std::move(parentPath));
}

const std::string& WBSubPath::cPath() const {
  // Threads may ask at the same time for a path not yet joined; the lock lets one of them build
  // it. The reference stays usable after unlocking because cPath_ is not written again once
  // joined_ is set.
  std::lock_guard lock(pathLock_);
  return cPath_nonblocking();
}

const std::string& WBSubPath::cPath_nonblocking() const {
  // Expects pathLock_ to be held, as cPath does. The first join asks the parent, which may in turn
  // lock and join its own path, so locks are taken from child to parent.
  if (!joined_) {
    cPath_ = WBNewCPath(parentPath_->cPath(), cName_);
    joined_ = true;
  }
  return cPath_;
}

WBPathRef WBSubPath::copy() const { return subPath(cName_, parentPath_); }

}  // namespace kavrell
