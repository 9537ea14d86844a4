/*
 * Opens the digest file and then the engine copy by the same guarded walk, hashes the engine
 * through its open descriptor and compares the two texts. Owner and mode are read with fstat from
 * descriptors already held, not from paths, so the object checked is the object used. The first
 * step that fails writes its reason and ends the check without a descriptor.
 */
#include "ipc/EngineCopyVerifier.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ipc/PrivilegedPaths.h"

namespace kavrell {

namespace {

// 64 hex digits and the newline.
constexpr size_t kDigestLineLength = 65;

// Root's, and nobody else may change it or its entries (a sticky folder protects them).
bool safeFolder(const struct stat& info) {
  if (info.st_uid != 0 || !S_ISDIR(info.st_mode)) return false;
  // With root as owner, mode 0755 passes, 0777 fails, and 01777 passes because of the sticky bit.
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

bool safeFile(const struct stat& info) {
  // No sticky exception here: that bit guards the entries of a folder, not the contents of a file.
  return info.st_uid == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Callers write "return fail(...), std::nullopt", where the comma drops this false and returns the
// empty optional. A null failure is allowed.
bool fail(std::string* failure, const std::string& reason) {
  if (failure) *failure = reason;
  return false;
}

// Opens the file at the absolute path one name at a time, never following a link,
// checking each folder on the way and the file itself.
std::optional<OwnedDescriptor> openSafely(const std::string& path, std::string* failure) {
  if (path.empty() || path[0] != '/') return fail(failure, "not an absolute path: " + path), std::nullopt;
  OwnedDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  size_t start = 1;
  while (true) {
    // Each round checks the folder in current before opening anything in it. For /a/b the rounds
    // check / and /a, then the loop ends with current at /a, the parent of the leaf.
    struct stat info {};
    if (!current.valid() || ::fstat(current.get(), &info) != 0)
      return fail(failure, "cannot open " + (walked.empty() ? "/" : walked)), std::nullopt;
    if (!safeFolder(info)) return fail(failure, "folder not safe: " + (walked.empty() ? "/" : walked)), std::nullopt;
    const size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty name comes from "/", a doubled slash or a trailing one.
    if (name.empty() || name == "." || name == "..") return fail(failure, "not a plain path: " + path), std::nullopt;
    walked += "/" + name;
    if (slash == std::string::npos) break;
    // The argument is evaluated before reset closes the old folder. A failed open is caught at the
    // top of the next round, when walked already names this folder.
    current.reset(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = slash + 1;
  }
  const std::string leaf = path.substr(path.rfind('/') + 1);
  // O_NONBLOCK keeps the open from hanging on a FIFO before safeFile can refuse it.
  OwnedDescriptor file(::openat(current.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0) return fail(failure, "cannot open " + path), std::nullopt;
  if (!safeFile(info)) return fail(failure, "file not safe: " + path), std::nullopt;
  return file;
}

std::optional<std::string> keptDigest(const std::string& digestPath, std::string* failure) {
  auto file = openSafely(digestPath, failure);
  if (!file) return std::nullopt;
  char line[kDigestLineLength + 1];
  ssize_t got;
  do {
    // Asks for one byte more than a proper line has, so a longer file returns 66 bytes and fails
    // the length test.
    got = ::pread(file->get(), line, sizeof line, 0);
  } while (got < 0 && errno == EINTR);
  if (got != ssize_t(kDigestLineLength) || line[64] != '\n')
    return fail(failure, "digest file malformed: " + digestPath), std::nullopt;
  for (size_t i = 0; i < 64; ++i)
    if (!((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f')))
      return fail(failure, "digest file malformed: " + digestPath), std::nullopt;
  return std::string(line, 64);
}

}  // namespace

EngineCopyVerifier::EngineCopyVerifier() : EngineCopyVerifier(engineCopyPath(), engineDigestPath()) {}

EngineCopyVerifier::EngineCopyVerifier(std::string enginePath, std::string digestPath)
    : enginePath_(std::move(enginePath)), digestPath_(std::move(digestPath)) {}

std::optional<std::string> EngineCopyVerifier::digestOf(int fd) {
  SHA256_CTX context;
  SHA256_Init(&context);
  std::vector<uint8_t> buffer(1 << 20);
  off_t offset = 0;
  while (true) {
    // pread leaves the descriptor's own position alone. A short read is fine, as only 0 ends the
    // loop.
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    SHA256_Update(&context, buffer.data(), size_t(got));
    offset += got;
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    // High half first: 0xba becomes "ba".
    text += hex[byte >> 4];
    text += hex[byte & 15];
  }
  return text;
}

std::optional<OwnedDescriptor> EngineCopyVerifier::openVerified(std::string* failure) const {
  auto kept = keptDigest(digestPath_, failure);
  if (!kept) return std::nullopt;
  auto engine = openSafely(enginePath_, failure);
  if (!engine) return std::nullopt;
  struct stat info {};
  if (::fstat(engine->get(), &info) != 0 || (info.st_mode & S_IXUSR) == 0)
    return fail(failure, "not executable: " + enginePath_), std::nullopt;
  // The bytes that will run are the bytes digested: the start goes through this
  // descriptor, and root alone could change the file beneath it.
  auto digest = digestOf(engine->get());
  // Plain text comparison, which is why keptDigest takes lowercase only. A read error while
  // hashing ends here too, under the same reason.
  if (!digest || *digest != *kept) return fail(failure, "digest differs: " + enginePath_), std::nullopt;
  return engine;
}

}  // namespace kavrell
