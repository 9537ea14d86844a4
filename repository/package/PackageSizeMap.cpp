/*
 * Collects package sizes in a temporary file and turns them into a sorted array for lookup.
 * setPackage queues one packed entry per call, and the queued writes share a FileState with the
 * map, which holds the file, its length and the first failure under a lock. prepareForQuery waits
 * for the queue, raises that failure or reads the file back and sorts it; from then on lookups
 * search the array alone. It also makes the private folder and files this relies on.
 */
#include "repository/package/PackageSizeMap.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "foundation/DispatchElastic.h"
#include "platform/FileCalls.h"

namespace kavrell {

// ---- Private temporary files ----

namespace {

// TMPDIR counts only as an absolute path; unset, empty or relative gives /tmp. Trailing slashes
// go, so "/var/tmp//" becomes "/var/tmp", while "/" alone stays.
std::string systemTemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp && *tmp == '/' ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string makePrivateFolder() {
  std::string pattern = systemTemporaryFolder() + "/kavrell-" + std::to_string(getuid()) + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    throw KLException::ioErrnoWithReason("cannot create private temporary folder").setStrPath(pattern).setAPI("mkdtemp");
  }
  // mkdtemp makes the folder 0700; it is left empty (every file is unlinked at once)
  // and removed when the process exits.
  static std::string removeAtExit;
  // The exit handler is a plain function and can capture nothing, hence the static. It is
  // constructed before the handler is registered, so it is destroyed only after the handler has
  // run.
  removeAtExit = pattern;
  std::atexit([] { ::rmdir(removeAtExit.c_str()); });
  return pattern;
}

}  // namespace

std::string privateTemporaryFolder() {
  // Initialised once even when several threads call first; if making the folder throws, the next
  // call tries again.
  static const std::string folder = makePrivateFolder();
  return folder;
}

PrivateTemporaryFile makePrivateTemporaryFile(const std::string& prefix, const std::string& extension,
                                              bool unlinkNow) {
  PrivateTemporaryFile file;
  const std::string suffix = "." + extension;
  file.path = privateTemporaryFolder() + "/" + prefix + "XXXXXX" + suffix;
  // The suffix length tells the call where the X's end: 8 for ".sizemap". The name chosen is
  // written back into file.path.
  file.fd = mkostemps(file.path.data(), int(suffix.size()), O_CLOEXEC);
  if (file.fd < 0) {
    throw KLException::ioErrnoWithReason("cannot create temporary file").setStrPath(file.path).setAPI("mkstemps");
  }
  if (unlinkNow && FileCalls::current().unlink(file.path.c_str()) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    FileCalls::current().close(file.fd);
    throw KLException(KLException::IO, "cannot unlink temporary file").setPOSIXErr(err, "unlink").setStrPath(file.path);
  }
  return file;
}

// ---- PackageSizeMap ----

// The temporary file and what the writes on the queue share with the map.
struct PackageSizeMap::FileState {
  PrivateTemporaryFile file;
  std::mutex lock;
  uint64_t length = 0;         // bytes written
  // Once set, later writes are skipped, so it stays the first failure.
  std::optional<KLException> failure;

  // Runs when the last holder lets go, be it the map, prepareForQuery or a write still queued.
  ~FileState() {
    if (file.fd >= 0) FileCalls::current().close(file.fd);
  }
};

PackageSizeMap::PackageSizeMap(unsigned wordSize, const std::optional<std::string>& name, int64_t unmappedSize)
    : wordSize_(wordSize), unmappedSize_(unmappedSize) {
  if (wordSize != 2 && wordSize != 4 && wordSize != 8) {
    throw KLException(KLException::Bug, "unsupported package size map word size").setDecimalDetail(wordSize, "wordSize");
  }
  file_ = std::make_shared<FileState>();
  file_->file = makePrivateTemporaryFile(name.value_or("kl_package"), "sizemap");
  readWriteQueue_ = std::make_unique<DispatchElastic>(DispatchQueue::serial(file_->file.path));
  // Call order must be kept: of two sizes for one package, the one earlier in the file is
  // answered.
  readWriteQueue_->setOrdered(true);
  readWriteQueue_->setLimit(2);
}

PackageSizeMap::~PackageSizeMap() {
  if (readWriteQueue_) readWriteQueue_->join();
}

void PackageSizeMap::setPackage(uint32_t package, int64_t size) {
  // The queue is gone after prepareForQuery or close, and so the entry is dropped.
  if (size == unmappedSize_ || !readWriteQueue_) return;
  // Room for the largest entry, 4 bytes of number and 8 of size; entrySize() picks the part in
  // use.
  uint8_t entry[12];
  std::memcpy(entry, &package, 4);
  if (wordSize_ == 2) {
    // Only the low 16 bits are kept, so sizes from 0 to 65535 come back unchanged.
    const uint16_t value = uint16_t(size);
    std::memcpy(entry + 4, &value, 2);
  } else if (wordSize_ == 4) {
    const uint32_t value = uint32_t(size);
    std::memcpy(entry + 4, &value, 4);
  } else {
    std::memcpy(entry + 4, &size, 8);
  }
  std::vector<uint8_t> bytes(entry, entry + entrySize());
  ++count_;
  // Holds the shared state and its own copy of the entry, not the map: both must outlast this
  // call.
  readWriteQueue_->dispatch([state = file_, bytes = std::move(bytes)] {
    std::lock_guard<std::mutex> lock(state->lock);
    if (state->failure) return;
    const ssize_t written = FileCalls::current().pwrite(state->file.fd, bytes.data(), bytes.size(), off_t(state->length));
    if (written != ssize_t(bytes.size())) {
      // A short write sets no errno, so it is reported as a full disk. The length then still ends
      // at the last whole entry.
      const int err = written < 0 ? errno : ENOSPC;
      state->failure = KLException(KLException::IO, "package size map write failed")
                           .setPOSIXErr(err, "pwrite")
                           .setStrPath(state->file.path)
                           .setFilePosition(state->length);
      return;
    }
    state->length += bytes.size();
  });
}

void PackageSizeMap::prepareForQuery() {
  if (prepared_ || !file_) return;
  readWriteQueue_->join();
  readWriteQueue_.reset();
  std::shared_ptr<FileState> state = std::move(file_);
  // Set before anything below can throw: after a failure the map answers as an empty one, and a
  // second call returns at once.
  prepared_ = true;
  if (state->failure) throw *state->failure;
  array_.resize(state->length);
  size_t done = 0;
  while (done < array_.size()) {
    const ssize_t got = FileCalls::current().pread(state->file.fd, array_.data() + done, array_.size() - done, off_t(done));
    // 0 means the file ended before the length written, which sets no errno, hence EIO.
    if (got <= 0) {
      const int err = got < 0 ? errno : EIO;
      array_.clear();
      throw KLException(KLException::IO, "package size map read failed")
          .setPOSIXErr(err, "pread")
          .setStrPath(state->file.path)
          .setFilePosition(done);
    }
    done += size_t(got);
  }
  // Sort the packed entries by package number through an index of positions.
  const size_t n = array_.size() / entrySize();
  std::vector<uint32_t> order(n);
  // The entry size is known only at run time, so positions are sorted instead of entries: packages
  // 15, 3, 9 give the order 1, 2, 0. The stable sort keeps duplicates in call order.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return packageAt(a) < packageAt(b); });
  std::vector<uint8_t> sorted(array_.size());
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(sorted.data() + i * entrySize(), array_.data() + size_t(order[i]) * entrySize(), entrySize());
  }
  array_ = std::move(sorted);
}

uint32_t PackageSizeMap::packageAt(size_t index) const {
  uint32_t package;
  // Copied out because entries are packed: with 2-byte sizes the second one starts at byte 6,
  // unaligned for a 32-bit read.
  std::memcpy(&package, array_.data() + index * entrySize(), 4);
  return package;
}

int64_t PackageSizeMap::sizeAt(size_t index) const {
  const uint8_t* p = array_.data() + index * entrySize() + 4;
  // 2- and 4-byte sizes widen without a sign, so 0xFFFF reads as 65535; only 8-byte sizes can come
  // back negative.
  if (wordSize_ == 2) {
    uint16_t value;
    std::memcpy(&value, p, 2);
    return value;
  }
  if (wordSize_ == 4) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
  }
  int64_t value;
  std::memcpy(&value, p, 8);
  return value;
}

// Finds the first entry not below the package. For 9 among 3, 9, 15, the range 0 to 3 narrows to 0
// to 1 and ends at index 1.
int64_t PackageSizeMap::sizeForPackage(uint32_t package) const {
  if (!prepared_) return unmappedSize_;
  size_t low = 0;
  size_t high = array_.size() / entrySize();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (packageAt(middle) < package) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // With two sizes for one package the first one given is answered.
  if (low < array_.size() / entrySize() && packageAt(low) == package) return sizeAt(low);
  return unmappedSize_;
}

void PackageSizeMap::enumerateSizes(const SizeBlock& block) const {
  if (!prepared_) return;
  bool stop = false;
  for (size_t i = 0; i < array_.size() / entrySize() && !stop; ++i) block(packageAt(i), sizeAt(i), stop);
}

// Before preparing, this counts entries accepted, even those still queued; afterwards, the entries
// read back, which is 0 after a failure or close.
uint64_t PackageSizeMap::count() const { return prepared_ ? array_.size() / entrySize() : count_.load(); }

void PackageSizeMap::close() {
  if (readWriteQueue_) {
    readWriteQueue_->join();
    readWriteQueue_.reset();
  }
  file_.reset();
  array_.clear();
  array_.shrink_to_fit();
  // Makes a later prepareForQuery return at once and lookups answer the unmapped size.
  prepared_ = true;
}

}  // namespace kavrell
