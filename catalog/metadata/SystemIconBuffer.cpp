/*
 * Serves icon bytes by type and size index. dataForSize looks in the buffer's own slot first; on a
 * miss makeDataForSize builds the path, reads the file and falls back to zero bytes, and the
 * result, read or fallback, stays in the slot as long as the buffer lives. A KLException from
 * reading the file ends there as a log line, while a bad size index is raised to the caller.
 * Generic buffers are shared across the process.
 */
#include "catalog/metadata/SystemIconBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "platform/FileCalls.h"

namespace kavrell {

namespace {

// Closes the descriptor on each way out of readIconDataFile, throws included. Copying is deleted
// because two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) FileCalls::current().close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The "Unable to get generic icon" line is written once per type and size in a process.
bool firstFailureOf(uint32_t type, unsigned index) {
  static std::mutex lock;
  static std::set<std::pair<uint32_t, unsigned>> logged;
  std::lock_guard<std::mutex> guard(lock);
  // emplace gives true only for a new pair, so test and insertion are one step under the lock, and
  // two threads failing on the same icon cannot both log.
  return logged.emplace(type, index).second;
}

}  // namespace

SystemIconBuffer::SystemIconBuffer(uint32_t type) : type_(type) {}

IconData SystemIconBuffer::dataForSize(unsigned index) {
  if (index >= kIconSizeCount)
    throw KLException(KLException::Bug, "invalid icon size").setDecimalDetail(long(index), "iconSize");
  // Held through makeDataForSize, so a second caller waits for the read and then shares its
  // result. The mutex is not recursive: an override of makeDataForSize must not call dataForSize
  // on the same buffer.
  std::lock_guard<std::mutex> guard(lock_);
  if (!data_[index]) data_[index] = makeDataForSize(index);
  return data_[index];
}

void SystemIconBuffer::cacheAllSizes() {
  for (unsigned index = 0; index < kIconSizeCount; ++index) dataForSize(index);
}

IconData SystemIconBuffer::makeDataForSize(unsigned index) {
  const std::string path = iconDataFilePath(type_, index);
  std::optional<KLException> failure;
  try {
    if (!path.empty()) {
      auto data = readIconDataFile(path, index);
      if (data) return std::make_shared<const std::vector<uint8_t>>(std::move(*data));
    }
  } catch (const KLException& e) {
    // Kept for the log step below, which missing, empty and malformed files share; for the first
    // two it stays unset.
    failure = e;
  }
  if (firstFailureOf(type_, index)) {
    auto line = Logr::log(kLogCurious, LogLine(), "Unable to get generic icon");
    Logr::log(kLogCurious, line, "iconType", PlistValue("'" + IconTypeName(type_) + "'"));
    Logr::log(kLogCurious, line, "source", PlistValue(path));
    if (failure) Logr::log(kLogCurious, line, *failure);
  }
  // A transparent icon.
  return std::make_shared<const std::vector<uint8_t>>(kIconDataLength[index], uint8_t(0));
}

const std::array<SystemIconBuffer::Ref, kGenericIconCount>& SystemIconBuffer::genericBuffers() {
  // Initialisation of a local static runs once even with several threads. Slot i holds
  // kGenericIconTypes[i], the order bufferForNumber counts on.
  static const std::array<Ref, kGenericIconCount> buffers = [] {
    std::array<Ref, kGenericIconCount> made;
    for (unsigned i = 0; i < kGenericIconCount; ++i) made[i] = std::make_shared<SystemIconBuffer>(kGenericIconTypes[i]);
    return made;
  }();
  return buffers;
}

SystemIconBuffer::Ref SystemIconBuffer::bufferForNumber(uint32_t number) {
  if (!IsGenericIconNumber(number)) return nullptr;
  return genericBuffers()[number - kFirstGenericIconNumber];
}

SystemIconBuffer::Ref SystemIconBuffer::bufferForType(uint32_t type) {
  for (const auto& buffer : genericBuffers())
    if (buffer->type() == type) return buffer;
  // Each call for a non-generic type gives a separate buffer with empty slots, so only a caller
  // that keeps it avoids reading the files again.
  return std::make_shared<SystemIconBuffer>(type);
}

void SystemIconBuffer::cacheAllGenericSizes() {
  for (const auto& buffer : genericBuffers()) buffer->cacheAllSizes();
}

std::string SystemIconBuffer::iconDataFileName(uint32_t type, unsigned index) {
  return "Icon-" + IconTypeName(type) + "-" + std::to_string(kIconPixels[index]) + ".data";
}

std::string SystemIconBuffer::iconDataFilePath(uint32_t type, unsigned index) {
  const std::string support = KLPath::userKLApplicationSupportPath()->path();
  if (support.empty()) return {};
  return support + "/" + kWorkspaceFolderName + "/" + iconDataFileName(type, index);
}

// The file is written by another program: it is opened without following a symbolic
// link and without waiting on a special file, and must be a regular file of exactly
// one icon's length.
std::optional<std::vector<uint8_t>> SystemIconBuffer::readIconDataFile(const std::string& path, unsigned index) {
  FileCalls& calls = FileCalls::current();
  // With O_NOFOLLOW a link as the last path component fails in open itself and ends as the "IO"
  // error; a pipe opens at once and is refused by the S_ISREG test.
  FileDescriptor file(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw KLException::ioErrnoWithReason("cannot open icon data file").setStrPath(path);
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) throw KLException::ioErrnoWithReason("cannot open icon data file").setStrPath(path);
  if (S_ISREG(info.st_mode) && info.st_size == 0) return std::nullopt;
  const size_t expected = kIconDataLength[index];
  if (!S_ISREG(info.st_mode) || uint64_t(info.st_size) != expected)
    throw KLException(KLException::Data, "invalid icon data file")
        .setStrPath(path)
        .setLength(uint64_t(info.st_size))
        .setDecimalDetail(long(expected), "Expected")
        .setFlag(".DataBad");
  std::vector<uint8_t> data(expected);
  size_t done = 0;
  // pread may return less than asked: with 1024 expected, a first read of 600 leaves 424 to fetch
  // at offset 600.
  while (done < expected) {
    ssize_t got = calls.pread(file.get(), data.data() + done, expected - done, off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw KLException::ioErrnoWithReason("cannot read icon data file").setStrPath(path);
    // The file shrank while it was read.
    if (got == 0)
      throw KLException(KLException::Data, "invalid icon data file")
          .setStrPath(path)
          .setLength(done)
          .setDecimalDetail(long(expected), "Expected")
          .setFlag(".DataBad");
    done += size_t(got);
  }
  return data;
}

}  // namespace kavrell
