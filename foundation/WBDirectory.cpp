/*
 * Reads a folder's entries in batches, links them into a chain of information objects, and answers
 * lookups, sorting and enumeration from that chain. Most requests start at firstObject, which
 * triggers lazyDirectoryRead; readListing then examines each name, builds an object and hands the
 * finished chain to setListing. A walk can instead supply a descriptor, or entries from
 * readEntries that adoptListing turns into objects. Replacing, re-sorting or flushing the chain
 * raises a generation number that iterators compare. Volume, display path and subfolder creation
 * work from the path and attributes, without the listing.
 */
#include "foundation/WBDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/NameComparison.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/BulkAttributes.h"

namespace kavrell {

namespace {

// One lock for every folder's listing fields: listings are read one at a time, all
// into the one listing buffer it guards.
std::mutex& listingLock() {
  // A std::mutex is not recursive: code that holds it must not call firstObject, count,
  // isListingRead or another method that takes it again.
  static std::mutex lock;
  return lock;
}

constexpr size_t kListingBufferSize = 0x4000;

char* listingBuffer() {
  // Allocated on first use and shared by the locked reads, so the caller must hold the listing
  // lock; a second reader would write into the same bytes.
  static std::vector<char> buffer(kListingBufferSize);
  return buffer.data();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

KLException readFailure(int err, const WBPath& folder, const char* api) {
  return KLException(KLException::IO, "failed to read directory").setPOSIXErr(err, api).setAPI(api).setPathObject(folder);
}

uint32_t random32() {
  // Each thread seeds its own generator once, so no lock is needed here.
  thread_local std::mt19937 generator{std::random_device{}()};
  return uint32_t(generator());
}

}  // namespace

WBDirectory::WBDirectory(Private p, int32_t type, WBPathRef pathObject) : WBFileInfo(p, type, std::move(pathObject)) {}

WBDirectory::~WBDirectory() = default;

WBDirectory::Ref WBDirectory::make(const WBPathRef& pathObject) {
  // Each path object names at most one living folder information.
  WBPathRef path = pathObject->directoryInfo() ? pathObject->copy() : pathObject;
  auto directory = std::make_shared<WBDirectory>(Private{}, kVDir, path);
  // Registration uses shared_from_this, which works only once a shared_ptr owns the object; that
  // is why it follows make_shared and is not done in the constructor.
  directory->registerOnPath();
  return directory;
}

void WBDirectory::registerOnPath() {
  pathObj_->setDirectoryInfo(std::static_pointer_cast<WBDirectory>(shared_from_this()));
}

WBDirectory::Ref WBDirectory::directoryWithPath(const std::string& path) {
  auto info = infoForPath(path);
  return info ? info->asDirectory() : nullptr;
}

WBDirectory::Ref WBDirectory::asDirectory() { return std::static_pointer_cast<WBDirectory>(shared_from_this()); }

WBPathRef WBDirectory::pathForCName(const std::string& cName) const { return WBSubPath::subPath(cName, pathObj_); }

WBFileInfo::Ref WBDirectory::infoForCName(const std::string& cName) {
  if (auto entry = objectMatchingCName(cName)) return entry;
  return infoForPathObject(pathForCName(cName));
}

// ---- Reading the listing ----

void WBDirectory::lazyDirectoryRead() {
  std::lock_guard lock(listingLock());
  // Tested under the lock, so a thread that waited while another one read the listing returns
  // without reading it again.
  if (listingRead_) return;
  entryCount_ = 0;
  int fd = openForListing();
  if (fd < 0) return;  // an unopenable folder lists as empty; the next request tries again
  // Closes the descriptor when readListing throws, too. After a throw listingRead_ is still false,
  // so a later request starts over.
  FdCloser closer{fd};
  readListing(fd);
}

// Unlike lazyDirectoryRead, this does not close the descriptor, which stays the caller's. Reading
// moves its directory position, so it should be newly opened.
void WBDirectory::readListingFromDescriptor(int fd) {
  std::lock_guard lock(listingLock());
  if (listingRead_) return;
  entryCount_ = 0;
  readListing(fd);
}

namespace {

// The attributes of one listed entry; false when it was removed since it was listed.
// `folder` and `folderKnown` carry the folder's own attributes, asked once, only where
// the kernel does not mark mount roots.
bool statEntry(int fd, const std::string& name, const WBPath& folderPath, ItemAttributes& attributes,
               ItemAttributes& folder, int& folderKnown) {
  int err = statItem(fd, name, attributes);
  if (err == ENOENT) return false;
  if (err != 0) throw readFailure(err, folderPath, "statx").setDetail(name, "Name");
  if (!attributes.mountRootKnown && S_ISDIR(attributes.mode)) {
    // folderKnown goes from -1 (not asked) to 1 or 0, so the folder is examined at most once per
    // listing. A subfolder on device 7 inside a folder on device 5 counts as a mount root; if the
    // folder's own attributes cannot be had, the answer is false.
    if (folderKnown < 0) folderKnown = statItem(fd, std::string(), folder) == 0 ? 1 : 0;
    attributes.isMountRoot = folderKnown == 1 && attributes.device != folder.device;
  }
  return true;
}

// A listing's entries linked in the order they were read.
struct EntryChain {
  // This reference owns the whole chain through the entries' next links; last only points at the
  // tail, so that appending needs no walk.
  WBFileInfo::Ref first;
  WBFileInfo* last = nullptr;
  uint64_t count = 0;

  void append(WBFileInfo::Ref info) {
    // Taken before info is moved from, because info is null afterwards.
    WBFileInfo* raw = info.get();
    if (last) {
      last->setNext(std::move(info));
    } else {
      first = std::move(info);
    }
    last = raw;
    ++count;
  }
};

}  // namespace

void WBDirectory::readListing(int fd) {
  ItemAttributes folder;
  int folderKnown = -1;
  DirectoryBatchReader reader(fd, listingBuffer(), kListingBufferSize);
  thread_local std::vector<DirectoryBatchReader::Entry> batch;
  EntryChain chain;
  std::string name;
  while (reader.nextBatch(batch)) {
    for (const auto& entry : batch) {
      name.assign(entry.name);
      // Fresh for each entry, so nothing carries over from the one before.
      ItemAttributes attributes;
      if (!statEntry(fd, name, *pathObj_, attributes, folder, folderKnown)) continue;
      // An entry for which makeEntry gives nothing is left out of the chain and of the count.
      if (WBFileInfo::Ref info = makeEntry(name, pathObj_, attributes)) chain.append(std::move(info));
    }
  }
  // The loop also ends when reading fails, so the error is looked at here. Throwing before
  // setListing means a partly read chain is not published.
  if (reader.error() != 0) throw readFailure(reader.error(), *pathObj_, "getdents64");
  setListing(std::move(chain.first), chain.count);
}

// Publishes a finished chain in one step. Directory order is no sorted order, so the mark is
// cleared, and the new generation stops iterators started on an earlier chain.
void WBDirectory::setListing(WBFileInfo::Ref first, uint64_t count) {
  firstObject_ = std::move(first);
  entryCount_ = count;
  listingRead_ = true;
  listingSorted_ = false;
  ++generation_;
}

WBDirectory::Listing WBDirectory::readEntries(int fd, const WBPath& folderPath) {
  ItemAttributes folder;
  int folderKnown = -1;
  // A buffer per thread replaces the shared one, which is what lets several threads read folders
  // at the same time without the listing lock.
  thread_local std::vector<char> buffer(kListingBufferSize);
  DirectoryBatchReader reader(fd, buffer.data(), buffer.size());
  thread_local std::vector<DirectoryBatchReader::Entry> batch;
  Listing entries;
  while (reader.nextBatch(batch)) {
    for (const auto& entry : batch) {
      ListedEntry listed{std::string(entry.name), ItemAttributes()};
      if (statEntry(fd, listed.name, folderPath, listed.attributes, folder, folderKnown))
        entries.push_back(std::move(listed));
    }
  }
  if (reader.error() != 0) throw readFailure(reader.error(), folderPath, "getdents64");
  return entries;
}

void WBDirectory::adoptListing(const Listing& entries) {
  EntryChain chain;
  for (const auto& entry : entries) {
    if (WBFileInfo::Ref info = makeEntry(entry.name, pathObj_, entry.attributes)) chain.append(std::move(info));
  }
  // The objects are built before the lock is taken, which keeps it short. If the listing was read
  // meanwhile, this chain is discarded; being declared before the guard, it is destroyed after the
  // lock is released.
  std::lock_guard lock(listingLock());
  if (listingRead_) return;
  setListing(std::move(chain.first), chain.count);
}

bool WBDirectory::isListingRead() const {
  std::lock_guard lock(listingLock());
  return listingRead_;
}

bool WBDirectory::isListingSorted() const {
  std::lock_guard lock(listingLock());
  return listingSorted_;
}

uint64_t WBDirectory::count() {
  {
    std::lock_guard lock(listingLock());
    if (listingRead_) return entryCount_;
  }
  WBFileAttributes& r = record();
  if (!r.entryCount) {
    // Linux keeps no entry count for a folder: count the names (no attributes).
    int64_t n = countDirectoryEntries(cPath());
    // A negative result is a negated errno value: -13 is reported as POSIXErr 13.
    if (n < 0) {
      throw KLException(KLException::IO, "failed to get attributes").setPOSIXErr(int(-n), "getdents64").setFileInfo(*this);
    }
    // Kept in the attribute record, so the names are not counted again while that record lasts.
    r.entryCount = uint64_t(n);
  }
  return *r.entryCount;
}

WBFileInfo::Ref WBDirectory::firstObject() {
  // Must finish before the lock is taken below, since it takes the same lock itself.
  lazyDirectoryRead();
  std::lock_guard lock(listingLock());
  return firstObject_;
}

WBFileInfo::Ref WBDirectory::firstContentFile() {
  auto first = firstObject();
  // The head is tested here because nextContentFile looks only at entries after the one it is
  // called on. Regular files and symbolic links count as content.
  if (!first || first->type() == kVReg || first->type() == kVLnk) return first;
  return first->nextContentFile();
}

WBFileInfo::Ref WBDirectory::firstRegularFile() {
  auto first = firstObject();
  if (!first || first->type() == kVReg) return first;
  return first->nextRegularFile();
}

WBFileInfo::Ref WBDirectory::firstDirectory() {
  auto first = firstObject();
  if (!first || first->type() == kVDir) return first;
  return first->nextDirectory();
}

WBFileInfo::Ref WBDirectory::objectMatchingCName(const std::string& cName) {
  // Walks from the head, so a lookup costs time in proportion to the number of entries and may
  // cause the listing to be read.
  for (auto entry = firstObject(); entry; entry = entry->nextObj()) {
    if (entry->cName() == cName) return entry;
  }
  return nullptr;
}

WBDirectory::Ref WBDirectory::subdirectoryMatchingCName(const std::string& cName) {
  auto entry = objectMatchingCName(cName);
  return entry ? entry->asDirectory() : nullptr;
}

// ---- Enumeration ----

WBDirectory::Iterator::Iterator(WBDirectory* directory, WBFileInfo::Ref current)
    : directory_(directory), current_(std::move(current)) {
  // begin() calls this with the listing lock held, so the generation and the first entry belong to
  // the same chain. The end iterator has no directory and must not be advanced.
  if (directory_) generation_ = directory_->generation_;
}

WBDirectory::Iterator& WBDirectory::Iterator::operator++() {
  {
    std::lock_guard lock(listingLock());
    // Checked before stepping, because links may have been rewritten: if a, b, c became c, b, a,
    // going on from b would visit a twice.
    if (directory_->generation_ != generation_) {
      throw KLException(KLException::Bug, "collection was mutated while being enumerated").setPathObject(*directory_->pathObj_);
    }
  }
  current_ = current_->nextObj();
  return *this;
}

WBDirectory::Iterator WBDirectory::begin() {
  lazyDirectoryRead();
  std::lock_guard lock(listingLock());
  return Iterator(this, firstObject_);
}

// ---- Sorting and flushing ----

void WBDirectory::sort() {
  if (isListingSorted()) return;
  resortUsing([](const WBFileInfo& a, const WBFileInfo& b) { return a.compareNames(b); });
  // The mark is set last because resortUsing clears it, and the lock is taken only now because
  // resortUsing takes it too.
  std::lock_guard lock(listingLock());
  listingSorted_ = true;
}

void WBDirectory::resortUsing(const Comparison& comparison) {
  lazyDirectoryRead();
  std::vector<WBFileInfo::Ref> entries;
  {
    std::lock_guard lock(listingLock());
    for (auto entry = firstObject_; entry; entry = entry->nextObj()) entries.push_back(entry);
  }
  if (entries.size() >= 2) {
    // Stable: an entry moves before an earlier one only when it compares strictly less.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const WBFileInfo::Ref& a, const WBFileInfo::Ref& b) { return comparison(*a, *b) < 0; });
    // The vector's references keep the entries alive while their links change. If a, b, c sorts to
    // c, a, b, this sets c to a and a to b.
    for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i]->setNext(entries[i + 1]);
    // In that example b still links to c, and without this the chain would run in a circle.
    entries.back()->setNext(nullptr);
  }
  std::lock_guard lock(listingLock());
  if (entries.size() >= 2) firstObject_ = entries.front();
  listingSorted_ = false;
  // Raised even when there were fewer than two entries and nothing moved, so running iterators
  // throw in that case as well.
  ++generation_;
}

void WBDirectory::flushDirectoryContents() {
  WBFileInfo::Ref dropped;
  {
    std::lock_guard lock(listingLock());
    if (!listingRead_) return;
    dropped = std::move(firstObject_);
    listingRead_ = false;
    listingSorted_ = false;
    entryCount_ = 0;
    ++generation_;
  }
  // The chain is released outside the lock (entries may be folders with listings).
}

// ---- Relations and creation ----

bool WBDirectory::containsFile(const WBFileInfo& item) const {
  const std::string& path = cPath();
  const std::string& other = item.cPath();
  // The root already ends in the separator: for "/a" the general test below would look at 'a'
  // where it wants '/', and fail.
  if (path == "/") return other != "/";
  // Compares path text only. The separator test tells "/a/b" from "/ab": both begin with "/a", but
  // only the first has '/' at index 2.
  return other.size() > path.size() && other.compare(0, path.size(), path) == 0 && other[path.size()] == '/';
}

WBDirectory::Ref WBDirectory::createSubdirectoryWithName(const std::string& name, uint16_t mode) {
  WBPathRef path = pathForName(name);
  // A name is one component: anything else would create the folder elsewhere.
  int err = (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) ? EINVAL : 0;
  // Runs only for an acceptable name, and errno is saved before another call can change it. The
  // process umask still applies to the mode.
  if (err == 0 && mkdir(path->cPath().c_str(), mode) != 0) err = errno;
  if (err != 0) {
    throw KLException(KLException::IO, "could not create directory")
        .setPOSIXErr(err, "mkdir")
        .setPathObject(*path)
        .setDecimalDetail(mode, "mode");
  }
  return path->directory();
}

WBDirectory::Ref WBDirectory::createUniqueSubdirectoryWithPrefix(const std::string& prefix,
                                                                 const std::optional<std::string>& extension,
                                                                 uint16_t mode) {
  for (;;) {
    char digits[16];
    // Padded with zeros to eight digits: 0x12ab34 with prefix "tmp" and extension "x" gives
    // "tmp.0012ab34.x".
    snprintf(digits, sizeof digits, "%08x", random32());
    std::string name = prefix + "." + digits;
    if (extension && !extension->empty()) name += "." + *extension;
    try {
      return createSubdirectoryWithName(name, mode);
    } catch (const KLException& e) {
      auto found = e.details().find("POSIXErr");
      // Only an existing name is worth another try. Errors such as a missing parent folder would
      // come back for each new name, so they end the loop.
      if (found == e.details().end() || found->second.intValue() != EEXIST) throw;
    }
  }
}

void WBDirectory::setHandle(DirectoryHandle::Ref handle) {
  std::lock_guard lock(attrLock_);
  handle_ = std::move(handle);
}

DirectoryHandle::Ref WBDirectory::handle() const {
  std::lock_guard lock(attrLock_);
  // The returned copy keeps the handle alive while the caller uses its descriptor, even if
  // setHandle replaces it meanwhile.
  return handle_;
}

int WBDirectory::openForListing() const {
  // Opening "." gives a descriptor with its own read position, so the listing starts at the
  // beginning and closing it leaves the held one open.
  if (auto held = handle()) return openat(held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so such a
  // folder object lists as empty.
  return open(cPath().c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
}

void WBDirectory::getCommonAttrs() {
  // Called with attrLock_ held.
  if (!handle_) {
    WBFileInfo::getCommonAttrs();
    return;
  }
  // handle_ is read directly, because handle() would lock attrLock_ a second time.
  ItemAttributes attributes;
  if (int err = statItem(handle_->fd(), std::string(), attributes)) {
    throw KLException(KLException::IO, "failed to get attributes").setPOSIXErr(err, "statx").setFileInfo(*this);
  }
  // Replaced only after the attributes were obtained, so a failure leaves the earlier record in
  // place.
  attrs_ = std::make_unique<WBFileAttributes>();
  WBFillAttributes(*attrs_, attributes);
}

bool WBDirectory::isMountPoint() { return (record().mountStatus & 0x1) != 0; }

std::shared_ptr<WBDirectory> WBDirectory::parentDirectoryInfo() const {
  // A mount point is the top of its volume, so upward walks such as displayPath end here.
  if (const_cast<WBDirectory*>(this)->isMountPoint()) return nullptr;
  return WBFileInfo::parentDirectoryInfo();
}

namespace {
// The volume of a mount point, or nullptr when it cannot be found (display texts do
// not fail for that).
std::shared_ptr<WBVolumeInfo> displayVolume(const WBDirectory& directory) {
  try {
    return directory.volumeInfo();
  } catch (const KLException&) {
    return nullptr;
  }
}
}  // namespace

std::string WBDirectory::displayName() const {
  if (const_cast<WBDirectory*>(this)->isMountPoint()) {
    if (auto volume = displayVolume(*this)) return volume->displayName();
  }
  return pathObj_->displayName();
}

std::string WBDirectory::displayPath() const {
  if (const_cast<WBDirectory*>(this)->isMountPoint()) {
    auto volume = displayVolume(*this);
    return volume ? volume->displayPath() + "/" : pathWithTrailingSlash(cPath());
  }
  auto parent = parentDirectoryInfo();
  // Builds the text from the top down: if the mount point shows as "Disk/", folder a in it gives
  // "Disk/a/" and b in that "Disk/a/b/". An unknown parent shows as "?/".
  return (parent ? parent->displayPath() : std::string("?/")) + displayName() + "/";
}

std::shared_ptr<WBVolumeInfo> WBDirectory::volumeInfo() const {
  std::lock_guard lock(volumeLock_);
  // A volume given by setVolumeInfo wins while it lives, then the remembered one.
  if (auto circular = circularVolInfo_.lock()) return circular;
  if (volumeInfo_) return volumeInfo_;
  auto self = const_cast<WBDirectory*>(this);
  // A mount point does not ask its parent, which belongs to another volume. Otherwise the question
  // climbs from child to parent, each holding its own lock meanwhile, so locks are taken upwards
  // only.
  auto parent = self->isMountPoint() ? nullptr : livingParent();
  volumeInfo_ = parent ? parent->volumeInfo() : WBVolumeInfo::volumeInfoForPath(cPath());
  return volumeInfo_;
}

void WBDirectory::setVolumeInfo(const std::shared_ptr<WBVolumeInfo>& volume) {
  std::lock_guard lock(volumeLock_);
  // Held weakly, so the folder does not keep this volume alive; once it is gone, volumeInfo looks
  // one up again.
  circularVolInfo_ = volume;
  volumeInfo_.reset();
}

uint32_t WBDirectory::linkCount() { return record().linkCount; }

std::string WBDirectory::logTypeDescription() const {
  return const_cast<WBDirectory*>(this)->isMountPoint() ? "volume" : "folder";
}

}  // namespace kavrell
