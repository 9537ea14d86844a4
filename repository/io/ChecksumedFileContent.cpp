/*
 * Keeps a file of page checksums in step with a paged data file. A write passes through
 * checksumedWrite, which makes sure writing is allowed, stores the new checksums and then writes
 * the data; a read passes through checksumedRead, which compares the pages it got with the stored
 * checksums. A wrong checksum file length noted at open sets companionsNeedRepair_, and
 * checkWritable then refuses writes until the lengths agree. Mending relies on rewriteBuffer,
 * which sends existing bytes through the write path again. Methods holding a TransferLock call
 * others that take it too, so the lock must nest.
 */
#include "repository/io/ChecksumedFileContent.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/ScopedValue.h"
#include "repository/io/Adler32.h"

namespace kavrell {

// ---- Format ----

namespace PageChecksumFormat {

uint32_t pageChecksum(const void* data, size_t pageSize) { return Adler32Checksum(data, pageSize); }

// The Adler-32 of zeros is not zero, so new pages need real entries: for 4096 zero bytes the low
// half stays 1 and the high half counts up to 4096, giving 0x10000001.
uint32_t zeroPageChecksum(size_t pageSize) {
  std::vector<uint8_t> zeros(pageSize, 0);
  return pageChecksum(zeros.data(), pageSize);
}

// Cuts at the last dot only: "a.b.db" gives "a.b". A name without a dot, or whose only dot comes
// first (".db"), is kept whole, so the base is not empty for a name that has characters.
std::string baseName(const std::string& dataFileName) {
  size_t dot = dataFileName.rfind('.');
  if (dot == std::string::npos || dot == 0) return dataFileName;
  return dataFileName.substr(0, dot);
}

// The page size is part of the name, in whole KiB: "main.db" with 4096-byte pages starts
// "main_4k.". Changing the page size therefore leads to a different checksum file, and the old one
// stays behind until deleteDetritusCompanions runs.
std::string checksumFileName(const std::string& dataFileName, uint64_t pageSize) {
  return baseName(dataFileName) + "_" + std::to_string(pageSize / 1024) + "k." + kExtension;
}

}  // namespace PageChecksumFormat

namespace {

namespace fmt = PageChecksumFormat;

// The path of a sibling of the path (same folder).
WBPathRef siblingPath(const WBPath& path, const std::string& name) {
  // A path without a parent gets a sibling that is just the bare name.
  WBPathRef parent = path.parent();
  if (parent) return parent->pathOfChild(name);
  return WBPath::pathWithPath(name);
}

// The target path with its last component replaced by another name.
std::string replaceLastComponent(const std::string& target, const std::string& name) {
  // The slash itself is kept: for "/a/b.db" it is found at 2, and the first 3 characters, "/a/",
  // go before the new name.
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) return name;
  return target.substr(0, slash + 1) + name;
}

std::string lastComponent(const std::string& target) {
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// lstat does not follow a link, so a dangling symbolic link counts as existing. A failure for
// another reason, such as a folder that may not be searched, counts as absent.
bool fileExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Writes all of the bytes through a plain content, continuing short writes.
void writeFully(WBFileContent& content, uint64_t position, const uint8_t* data, size_t length, const char* reason) {
  // A write that takes no bytes would repeat forever, so it is raised as a full disk, with the
  // position and length of the part still unwritten.
  size_t done = 0;
  while (done < length) {
    size_t n = content.writeAtPosition(position + done, data + done, length - done, reason);
    if (n == 0) {
      throw KLException(KLException::IO, reason)
          .setPOSIXErr(ENOSPC)
          .setStrPath(content.path())
          .setFilePosition(position + done)
          .setLength(length - done);
    }
    done += n;
  }
}

// The Adler-32 of each of `pages` pages of data into sums.
void computePageChecksums(const uint8_t* data, uint64_t pages, uint64_t pageSize, uint32_t* sums) {
  // Hashes whole pages, so data must hold pages * pageSize bytes even where the file ends inside
  // the last page; the caller supplies the padding.
  for (uint64_t page = 0; page < pages; ++page)
    sums[page] = fmt::pageChecksum(data + page * pageSize, static_cast<size_t>(pageSize));
}

}  // namespace

// ---- Creation ----

ChecksumedFileContent::ChecksumedFileContent(WBPathRef path)
    : ChecksumedFileContent(std::move(path), kDefaultPageSize, 1) {}

// The checksum file's name is made from this->pageSize(), the size the base class holds, not from
// the parameter that hides it. It so agrees with nameIsCompanion and moveTo, which ask pageSize()
// later.
ChecksumedFileContent::ChecksumedFileContent(WBPathRef path, uint64_t pageSize, uint64_t pageCount)
    : WBPagedFileContent(std::move(path), pageSize, pageCount) {
  checksumFile_ = WBFileContent::contentOfPathObject(
      siblingPath(*pathObject(), fmt::checksumFileName(name(), this->pageSize())));
}

ChecksumedFileContent::~ChecksumedFileContent() {
  // Closing has to happen here, while checksumFile_ still exists: the base destructor runs after
  // this class's members are gone. Either file may be the one still open.
  if (!isOpen() && !(checksumFile_ && checksumFile_->isOpen())) return;
  try {
    closeChecksumed();
  } catch (const KLException& e) {
    Logr::log(kLogDebug, nullptr, e);
    // The base class would write the buffer without its checksums: it goes unwritten,
    // as the failure above already reported.
    discardBuffer();
  }
}

std::shared_ptr<ChecksumedFileContent> ChecksumedFileContent::make(WBPathRef path, uint64_t pageSize,
                                                                   uint64_t pageCount) {
  return std::make_shared<ChecksumedFileContent>(std::move(path), pageSize, pageCount);
}

WBFileContentRef ChecksumedFileContent::cloneAtPath(WBPathRef path) const {
  auto clone = make(std::move(path), pageSize(), pageCount());
  // Only the validation flags are copied. The committed end and the repair mark describe the state
  // of this file on disk and start at their defaults in the clone.
  clone->validateChecksums_ = validateChecksums_;
  clone->validationFatal_ = validationFatal_;
  return clone;
}

// ---- Companions ----

std::string ChecksumedFileContent::checksumFilePath() const {
  if (checksumFile_) return checksumFile_->path();
  return siblingPath(*pathObject(), fmt::checksumFileName(name(), pageSize()))->path();
}

std::vector<WBFileContentRef> ChecksumedFileContent::companionContent() const { return {checksumFile_}; }

// Compares against eof(), not fileEof(), so bytes still waiting in the buffer can count towards
// the expected length. That is why validateCompanions flushes before it asks.
std::optional<KLException> ChecksumedFileContent::checksumLengthProblem() {
  uint64_t actual = checksumFile_->eof();
  uint64_t expected = fmt::checksumFileLength(eof(), pageSize());
  if (actual == expected) return std::nullopt;
  return KLException(KLException::Data, "checksum file length incorrect")
      .setStrPath(checksumFile_->path())
      .setLongLongDetail(static_cast<int64_t>(actual), "Length")
      .setLongLongDetail(static_cast<int64_t>(expected), "Expected")
      .setClass(contentClassName())
      .setFlag(".IndexBad");
}

void ChecksumedFileContent::validateCompanions() {
  TransferLock lock(*this);
  // A flush of a changed buffer would run into checkWritable while repair is needed, so it is
  // skipped and the length problem itself gets reported.
  if (isWritable() && !companionsNeedRepair_) flush();
  if (std::optional<KLException> problem = checksumLengthProblem()) {
    // Set before raising, so that later writes are refused as well even if the caller swallows the
    // exception.
    companionsNeedRepair_ = true;
    throw *problem;
  }
}

// Records a mismatch instead of raising it, so a file with a misfitting checksum file still opens
// and can be read or repaired.
void ChecksumedFileContent::noteChecksumLength() {
  companionsNeedRepair_ = checksumLengthProblem().has_value();
}

// Lengths are measured again only while the mark is set, so ordinary writes skip that cost. If the
// lengths have come to agree in the meantime, the mark is cleared and the write goes on.
void ChecksumedFileContent::checkWritable() {
  if (!companionsNeedRepair_) return;
  if (std::optional<KLException> problem = checksumLengthProblem()) throw *problem;
  companionsNeedRepair_ = false;
}

bool ChecksumedFileContent::nameCouldBeCompanionTo(const std::string& name, const std::string& dataFileName) {
  if (name.size() < 2 || dataFileName.size() < 2) return false;
  std::string base = fmt::baseName(dataFileName) + "_";
  std::string tail = std::string("k.") + fmt::kExtension;
  // Leaves room for at least one digit, and keeps the subtractions below from wrapping. For
  // "main.db" the base "main_" has 5 characters; what remains between it and the tail, "16" in a
  // 16k name, must be digits only.
  if (name.size() <= base.size() + tail.size()) return false;
  if (name.compare(0, base.size(), base) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string digits = name.substr(base.size(), name.size() - base.size() - tail.size());
  return std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool ChecksumedFileContent::nameCouldBeCompanion(const std::string& fileName) const {
  return nameCouldBeCompanionTo(fileName, name());
}

bool ChecksumedFileContent::nameIsCompanion(const std::string& fileName) const {
  return fileName == fmt::checksumFileName(name(), pageSize());
}

void ChecksumedFileContent::deleteDetritusCompanions() {
  WBPathRef folder = pathObject()->parent();
  if (!folder) return;
  // The names are gathered before anything is deleted, so the folder does not change while it is
  // being read. A folder that cannot be opened gives an empty list and nothing is deleted.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder->path().c_str())) {
    while (struct dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  for (const std::string& fileName : names) {
    if (!nameCouldBeCompanion(fileName) || nameIsCompanion(fileName)) continue;
    WBPathRef detritus = folder->pathOfChild(fileName);
    Logr::logFormat(kLogDebug, nullptr, "%s deleting detritus companion file %s",
                    "-[ChecksumedFileContent deleteDetritusCompanions]", detritus->path().c_str());
    detritus->deleteFile();
  }
}

uint64_t ChecksumedFileContent::discoveredChecksumPageSizeForPath(const WBPathRef& path, uint64_t expectedPageSize) {
  auto exists = [&](uint64_t size) {
    return fileExists(siblingPath(*path, fmt::checksumFileName(path->name(), size))->path());
  };
  // The expected size may lie outside the list below, for example 65536. Sizes under 1024 are not
  // tried, as they would round down to a "0k" name.
  if (expectedPageSize >= 1024 && exists(expectedPageSize)) return expectedPageSize;
  // When several checksum files exist and the expected one does not, the smallest page size wins.
  for (uint64_t size : {4096, 8192, 16384, 32768}) {
    if (exists(size)) return size;
  }
  return 0;
}

WBFileContentRef ChecksumedFileContent::discoveredFileContentForPath(const WBPathRef& path,
                                                                     uint64_t expectedPageSize) {
  uint64_t size = discoveredChecksumPageSizeForPath(path, expectedPageSize);
  if (size == 0) return WBFileContent::contentOfPathObject(path);
  return make(path, size, 1);
}

// ---- File operations ----

void ChecksumedFileContent::open(uint64_t flags) {
  WBPagedFileContent::open(flags);
  // If the checksum file fails to open, the data file is closed again before the exception goes
  // on, so the content is not left half open.
  try {
    checksumFile_->open(flags);
  } catch (...) {
    closeReturningException();
    throw;
  }
  noteChecksumLength();
}

void ChecksumedFileContent::createAndOpen(uint64_t flags, mode_t access) {
  // Must be asked before the base call, which creates the file and would hide that it was missing.
  bool created = !exists();
  WBPagedFileContent::createAndOpen(flags, access);
  try {
    checksumFile_->createAndOpen(flags, access);
    // Checksums left over from a data file that no longer existed describe nothing.
    if (created && fileEof() == 0 && checksumFile_->eof() != 0) checksumFile_->setEof(0);
  } catch (...) {
    closeReturningException();
    throw;
  }
  noteChecksumLength();
}

// The data side goes first: writing out its buffer also writes new checksums, which the second
// flush then covers.
void ChecksumedFileContent::flush() {
  TransferLock lock(*this);
  WBPagedFileContent::flush();
  checksumFile_->flush();
}

void ChecksumedFileContent::closeChecksumed() {
  TransferLock lock(*this);
  // The data file closes first because writing its last buffer still needs the checksum file open.
  // The repair mark is dropped, as the next open measures the lengths afresh.
  if (isOpen()) closePaged();
  checksumFile_->close();
  companionsNeedRepair_ = false;
}

void ChecksumedFileContent::close() { closeChecksumed(); }

// Covers pages firstPage up to but not including endPage; an empty or reversed range writes
// nothing, which generateChecksumsAtPosition counts on.
void ChecksumedFileContent::writeZeroPageChecksums(uint64_t firstPage, uint64_t endPage) {
  if (firstPage >= endPage) return;
  uint8_t entry[fmt::kEntrySize];
  storeLittleEndian32(entry, fmt::zeroPageChecksum(static_cast<size_t>(pageSize())));
  constexpr uint64_t kBatch = 16384;
  // One block of identical entries is reused for each write, no larger than the range needs: 40000
  // pages go out as 16384, 16384 and 7232 entries.
  std::vector<uint8_t> entries(static_cast<size_t>(std::min(endPage - firstPage, kBatch) * fmt::kEntrySize));
  for (size_t i = 0; i < entries.size(); i += fmt::kEntrySize) std::memcpy(&entries[i], entry, fmt::kEntrySize);
  for (uint64_t page = firstPage; page < endPage;) {
    uint64_t count = std::min(endPage - page, kBatch);
    writeFully(*checksumFile_, page * fmt::kEntrySize, entries.data(), static_cast<size_t>(count * fmt::kEntrySize),
               "problem writing checksum");
    page += count;
  }
}

void ChecksumedFileContent::setEof(uint64_t length) {
  TransferLock lock(*this);
  flushBuffer();
  checkWritable();
  // Taken after the flush, which may lengthen the file, and before the length changes.
  uint64_t oldEof = fileEof();
  uint64_t size = pageSize();
  WBPagedFileContent::setEof(length);
  checksumFile_->setEof(fmt::checksumFileLength(length, size));
  // With 4096-byte pages, growing from 5000 to 20000 bytes writes entries for pages 2 to 4. Page 1
  // was already partly filled and was hashed with zero padding, so its checksum still holds after
  // the growth.
  if (length > oldEof) {
    // The new pages hold zeros.
    writeZeroPageChecksums((oldEof + size - 1) / size, (length + size - 1) / size);
    return;
  }
  // The last buffer lost its tail: reload it zero padded and write it back so that its
  // checksums (and the codes a subclass keeps per buffer) are made again. A cut on a page
  // boundary inside the buffer needs it too when the buffer is coded as a whole.
  if (length % bufferSize() == 0) return;
  // The length is not 0 here, since that returned above, so length - 1 is the last byte kept. An
  // unchanged length also gets this far, which mendInterruptedWrite uses.
  rewriteBuffer(length - 1);
}

// Changes only the length and computes no checksum. Where entries may also be stale, the caller
// has to follow with rewriteBuffer, as resealCutEnd does.
void ChecksumedFileContent::repairEOF() {
  TransferLock lock(*this);
  checksumFile_->setEof(fmt::checksumFileLength(eof(), pageSize()));
  companionsNeedRepair_ = false;
}

// Longer is accepted on purpose: checksums are written before data, so an interrupted write can
// leave them ahead of the file but not short of it.
bool ChecksumedFileContent::companionsReachDataEnd() {
  return checksumFile_->eof() >= fmt::checksumFileLength(fileEof(), pageSize());
}

bool ChecksumedFileContent::mendInterruptedWrite() {
  TransferLock lock(*this);
  if (!isWritable() || !companionsReachDataEnd()) return false;
  // Companions are written before the data: after a kill they can only be ahead.
  repairEOF();
  // Setting the present length cuts nothing but makes the checksums of a partly filled last buffer
  // again. It has to follow repairEOF, because setEof calls checkWritable, which refuses while the
  // lengths are known to disagree.
  setEof(fileEof());
  // The first buffer holds the header, which every commit rewrites: a kill inside that
  // write may have left its companions (a code block behind its own checksum) as it left
  // those of the last buffer.
  rewriteBuffer(0);
  return true;
}

// Unlike mendInterruptedWrite, this does not first ask whether the companions reach the data's
// end, and it leaves the first buffer alone unless the file ends in it.
void ChecksumedFileContent::resealCutEnd() {
  TransferLock lock(*this);
  flushBuffer();
  repairEOF();
  const uint64_t end = fileEof();
  // A cut on a buffer boundary leaves whole buffers whose companions still hold.
  if (end % bufferSize() != 0) rewriteBuffer(end - 1);
}

bool ChecksumedFileContent::firstBufferCompanionsOutOfStep() {
  TransferLock lock(*this);
  const uint64_t length = std::min<uint64_t>(fileEof(), bufferSize());
  if (length == 0) return false;
  // Zeroed to a whole buffer because bufferCompanionsFit expects one: with 5000 bytes of data, the
  // rest stays zero. The direct read goes around checksumedRead, so the check below runs even when
  // validateChecksums_ is off.
  std::vector<uint8_t> buffer(size_t(bufferSize()), 0);
  const size_t count = paddedReadAtPosition(0, buffer.data(), size_t(length), "first buffer check");
  try {
    validateChecksumsAtPosition(0, buffer.data(), count);
  } catch (const KLException&) {
    // Data that fails its own checksums is not proven committed: codes made from it could
    // seal damage. The reads correct it or report it.
    return false;
  }
  // In this class bufferCompanionsFit answers true, so the result can be true only for a subclass
  // that overrides it.
  return !bufferCompanionsFit(0, buffer.data());
}

bool ChecksumedFileContent::mendFirstBufferCompanions() {
  TransferLock lock(*this);
  if (!isWritable() || !firstBufferCompanionsOutOfStep()) return false;
  rewriteBuffer(0);
  return true;
}

void ChecksumedFileContent::rewriteBuffer(uint64_t position) {
  // An empty file has nothing to remake, and writing at or past the end would make the file
  // longer.
  if (position >= fileEof()) return;
  // The stored checksums may be the very ones being replaced, so neither the read nor
  // checkBufferFill may test them. The old setting comes back on leaving, also by an exception.
  ScopedValue<bool> unchecked(validateChecksums_, false);
  // One byte is enough: reading it loads the buffer around it, writing the same value marks that
  // buffer changed, and the flush sends it through the write operation, which makes its checksums.
  uint8_t first = 0;
  readAtPosition(position, &first, 1);
  writeAtPosition(position, &first, 1);
  flushBuffer();
}

void ChecksumedFileContent::moveTo(const std::string& target, bool overwriting) {
  TransferLock lock(*this);
  // The name follows the target, not the present file: moving to "/x/new.db" with 4096-byte pages
  // gives a checksum file in "/x/" starting "new_4k.". It moves first, so if that raises, the data
  // file has not moved.
  std::string checksumTarget = replaceLastComponent(target, fmt::checksumFileName(lastComponent(target), pageSize()));
  checksumFile_->moveTo(checksumTarget, overwriting);
  WBPagedFileContent::moveTo(target, overwriting);
}

void ChecksumedFileContent::swapWith(WBFileContent& other) {
  auto* peer = dynamic_cast<ChecksumedFileContent*>(&other);
  // Entries are counted in pages, so checksums made for one page size mean nothing for another.
  if (!peer || peer->pageSize() != pageSize())
    throw KLException(KLException::Bug, "can't swap mismatched checksummed files").setStrPath(path());
  TransferLock lock(*this);
  TransferLock peerLock(*peer);
  // Both buffers are emptied first, or bytes buffered for one file could later be written into the
  // other's.
  flushBuffer();
  peer->flushBuffer();
  checksumFile_->swapWith(*peer->checksumFile_);
  WBPagedFileContent::swapWith(other);
}

bool ChecksumedFileContent::tryToDeleteFile() {
  // The answer for the checksum file is dropped; the result speaks for the data file alone.
  checksumFile_->tryToDeleteFile();
  return WBPagedFileContent::tryToDeleteFile();
}

void ChecksumedFileContent::deleteFile() {
  checksumFile_->deleteFile();
  WBPagedFileContent::deleteFile();
}

// ---- Checksums ----

void ChecksumedFileContent::generateChecksumsAtPosition(uint64_t position, const void* data, size_t length) {
  if (length == 0) return;
  uint64_t size = pageSize();
  uint64_t first = position >> page2Exp();
  // Subtracting 1 keeps a write that ends on a page boundary from touching the next page: 8192
  // bytes at 8192 with 4096-byte pages cover pages 2 and 3, not 4. The shift needs a page size
  // that is a power of two.
  uint64_t last = (position + length - 1) >> page2Exp();
  // Whole pages between the end of the file and the write stay zeros.
  uint64_t end = fileEof();
  // For a file of 5000 bytes and a write at 16384, pages 2 and 3 get zero page entries. A write
  // that starts inside the file or right behind its last page gives an empty range.
  writeZeroPageChecksums((end + size - 1) / size, first);
  uint64_t pages = last - first + 1;
  std::vector<uint32_t> sums(static_cast<size_t>(pages));
  computePageChecksums(static_cast<const uint8_t*>(data), pages, size, sums.data());
  std::vector<uint8_t> entries(static_cast<size_t>(pages * fmt::kEntrySize));
  // A fixed byte order keeps the checksum file readable on machines of either order.
  for (uint64_t i = 0; i < pages; ++i) storeLittleEndian32(&entries[i * fmt::kEntrySize], sums[i]);
  writeFully(*checksumFile_, first * fmt::kEntrySize, entries.data(), entries.size(), "problem writing checksum");
}

void ChecksumedFileContent::validateChecksumsAtPosition(uint64_t position, const void* data, size_t length) {
  if (length == 0) return;
  uint64_t size = pageSize();
  uint64_t first = position >> page2Exp();
  uint64_t last = (position + length - 1) >> page2Exp();
  std::vector<uint32_t> sums(static_cast<size_t>(last - first + 1));
  computePageChecksums(static_cast<const uint8_t*>(data), sums.size(), size, sums.data());
  // Stored entries are read in batches of kReadBatch, so this buffer has a fixed size however long
  // the range is.
  uint8_t stored[fmt::kReadBatch * fmt::kEntrySize];
  for (uint64_t page = first; page <= last;) {
    uint64_t count = std::min<uint64_t>(last - page + 1, fmt::kReadBatch);
    size_t want = static_cast<size_t>(count * fmt::kEntrySize);
    size_t got = 0;
    try {
      // Only an empty read ends the file: a short one is continued, and past the end
      // the plain read raises with ".EOF".
      while (got < want) got += checksumFile_->readAtPosition(page * fmt::kEntrySize + got, stored + got, want - got,
                                                              "problem reading checksums");
    } catch (KLException& e) {
      // The flag tells a checksum that could not be read from one that differs;
      // validateChecksumsPassingEnd forgives only the latter.
      e.setFlag(".missingchecksum");
      // A position already set by the plain read is kept. The one added here is an offset in the
      // checksum file, not in the data file.
      if (!e.details().count("Position")) e.setFilePosition(page * fmt::kEntrySize + got);
      throw;
    }
    // Steps page together with i, which is what moves the outer loop forward.
    for (uint64_t i = 0; i < count; ++i, ++page) {
      uint32_t computed = sums[page - first];
      uint32_t expected = loadLittleEndian32(stored + i * fmt::kEntrySize);
      if (computed != expected) {
        throw KLException(KLException::IO, "bad checksum")
            .setFlag(".badchecksum")
            .setFlag(".DataBad")
            .setStrPath(path())
            .setFilePosition(page * size)
            .setLength(size)
            .setHexDetail(computed, "checksum")
            .setHexDetail(expected, "Expected");
      }
    }
  }
}

std::optional<uint64_t> ChecksumedFileContent::uncheckablePage() {
  if (committedEnd_ == 0) return std::nullopt;
  uint64_t end = fileEof();
  if (end == 0) return std::nullopt;
  // A byte offset, not a page number: an end of 20000 with 4096-byte pages gives 16384. Using end
  // - 1 makes an end of exactly 20480 give 16384 too, the page that holds the last byte.
  uint64_t page = (end - 1) & ~(pageSize() - 1);
  // A page starting at or past the committed end holds no committed bytes, so it gets no
  // exemption.
  if (page >= committedEnd_) return std::nullopt;
  return page;
}

void ChecksumedFileContent::validateChecksumsPassingEnd(uint64_t position, const void* data, size_t length) {
  std::optional<uint64_t> page = uncheckablePage();
  if (!page || *page < position || *page >= position + length) {
    validateChecksumsAtPosition(position, data, length);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Splits the range into the pages before, the exempt page and the rest, so the others keep their
  // full check. For 20480 bytes read at 0 and an exempt page at 16384, the parts are 16384, 4096
  // and 0 bytes; an empty part returns at once.
  size_t before = static_cast<size_t>(*page - position);
  size_t pageBytes = static_cast<size_t>(std::min<uint64_t>(pageSize(), length - before));
  validateChecksumsAtPosition(position, bytes, before);
  try {
    validateChecksumsAtPosition(*page, bytes + before, pageBytes);
  } catch (const KLException& e) {
    // Only a differing checksum is passed over. A missing entry or a failed read of the checksum
    // file still raises.
    if (!e.hasFlag(".badchecksum")) throw;
    Logr::logFormat(kLogDebug, nullptr, "%s end page at %llu of %s passed unchecked after an interrupted action",
                    contentClassName().c_str(), static_cast<unsigned long long>(*page), path().c_str());
  }
  validateChecksumsAtPosition(*page + pageSize(), bytes + before + pageBytes, length - before - pageBytes);
}

// ---- Operations ----

int64_t ChecksumedFileContent::checksumedRead(uint64_t position, size_t length, void* buffer,
                                              const std::string& reason) {
  size_t count = paddedReadAtPosition(position, buffer, length, reason);
  // The bytes are already in the caller's buffer when this raises, so after an exception its
  // content must not be used.
  if (validateChecksums_) validateChecksumsPassingEnd(position, buffer, count);
  return static_cast<int64_t>(count);
}

int64_t ChecksumedFileContent::checksumedReread(uint64_t position, size_t length, void* buffer, WBFileRangeMap* map) {
  std::optional<WBFileRangeMap> scratch;
  // Without a map from the caller, failures go into a local one and are dropped with it; a caller
  // who needs to know of bad pages must pass a map.
  if (!map) map = &scratch.emplace(static_cast<int64_t>(position), static_cast<int64_t>(length));
  size_t count = reread_Position(position, buffer, length, *map);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint64_t size = pageSize();
  // Goes page by page so that one bad page does not hide the state of those after it. Neither
  // validateChecksums_ nor the committed end is consulted, and the buffer must hold the last page
  // whole.
  for (uint64_t offset = 0; offset < count; offset += size) {
    try {
      validateChecksumsAtPosition(position + offset, bytes + offset, static_cast<size_t>(size));
    } catch (const KLException& e) {
      if (validationFatal_) throw;
      auto failure = std::make_shared<const KLException>(e);
      // A read failure already recorded there wins over the checksum failure.
      map->updateExceptionsInRange(
          WBFileRange{static_cast<int64_t>(position + offset), static_cast<int64_t>(size)},
          [&](int64_t, int64_t, const KLExceptionRef& existing) { return existing ? existing : failure; });
    }
  }
  return static_cast<int64_t>(count);
}

int64_t ChecksumedFileContent::checksumedWrite(uint64_t position, size_t length, const void* data,
                                               const std::string& reason) {
  checkWritable();
  // Must come before the data write. It finds skipped pages from the file's present end, which the
  // write would move past them, and mendInterruptedWrite relies on the checksums being the part
  // that is ahead.
  generateChecksumsAtPosition(position, data, length);
  flushStat();
  return static_cast<int64_t>(WBWriteFileAtPos(*this, position, length, data, reason));
}

// Uses the strict check, without the exemption for the end page: that page may be read after an
// interrupted write, but not refilled for a partial write while checks are on.
void ChecksumedFileContent::checkBufferFill(uint64_t position, const void* data, size_t count) {
  // A page that reads wrong must not be sealed with a fresh checksum by a partial write.
  if (validateChecksums_) validateChecksumsAtPosition(position, data, count);
}

// The pointer names this class's non-virtual method, so a subclass changes how buffers are read by
// overriding readOperation, and can call checksumedRead from its own version. The other two
// operations work the same way.
const WBPagedFileContent::BufferOperation& ChecksumedFileContent::readOperation() {
  return operationOnce<ChecksumedFileContent>(readOperation_, &ChecksumedFileContent::checksumedRead);
}

const WBPagedFileContent::BufferOperation& ChecksumedFileContent::rereadOperation() {
  return operationOnce<ChecksumedFileContent>(rereadOperation_, &ChecksumedFileContent::checksumedReread);
}

const WBPagedFileContent::BufferOperation& ChecksumedFileContent::writeOperation() {
  return operationOnce<ChecksumedFileContent>(writeOperation_, &ChecksumedFileContent::checksumedWrite);
}

// ---- Kind tests ----

bool checksummed(const WBFileContentRef& content) { return checksummedContent(content) != nullptr; }

// A null content gives null as well, and the result shares ownership with the content passed in.
std::shared_ptr<ChecksumedFileContent> checksummedContent(const WBFileContentRef& content) {
  return std::dynamic_pointer_cast<ChecksumedFileContent>(content);
}

}  // namespace kavrell
