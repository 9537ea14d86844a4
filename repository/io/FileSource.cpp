/*
 * Turns positioned reads of one open file into envelopes that keep their bytes in a buffer. A
 * first attempt takes a whole data envelope in one read of guessed size, or reads a known content
 * range in full. A call that carries an earlier failure goes to a re-read instead, whose range map
 * decides between returning the bytes, tallying pages and raising. Both ways of building an
 * envelope meet in makeEnvelope, which checks the padding and loads the stored checksum. The
 * lengths and the file end learned by one read are kept in atomics for the next, so concurrent
 * readers share them without a lock.
 */
#include "repository/io/FileSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {

FileSource::FileSource(WBFileContentRef file) : sourceFile_(std::move(file)) {}

std::string FileSource::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return className() + "@" + address + "(" + sourceFile_->path() + ")";
}

std::string FileSource::name() const { return sourceFile_->name(); }

uint64_t FileSource::endPosition() {
  uint64_t end = sourceFile_->eof();
  knownEnd_.store(end);
  return end;
}

// With a remembered end of 8192, an envelope ending at 8000 is answered from memory, while one
// ending at 9000 asks the file and refreshes the memory. The remembered end starts at 0, so the
// first real question goes to the file. The shortcut relies on the file not shrinking.
bool FileSource::runsPastEnd(uint64_t end) {
  if (end <= knownEnd_.load()) return false;
  return end > endPosition();
}

// Zero stands for "not asked yet". The fallback is remembered too, so a volume that could not
// answer is not asked again.
uint64_t FileSource::nativeBlockSize() {
  uint64_t size = blockSize_.load();
  if (size != 0) return size;
  size = 0;
  try {
    size = sourceFile_->volumeInfo()->blockSize();
  } catch (const KLException&) {
    // Without the volume the common block size serves.
  }
  if (size == 0) size = 4096;
  blockSize_.store(size);
  return size;
}

namespace {

// Position and length describe the part that is missing, not the whole request. The ".EOF" flag
// sets this failure apart from the ".DataBad" raised for unreadable bytes inside the file.
KLException endOfFile(const WBFileContent& file, const std::string& throwing, uint64_t position, uint64_t length) {
  return KLException(KLException::IO, throwing)
      .setFlag(".EOF")
      .setFlag(".DataBad")
      .setStrPath(file.path())
      .setFilePosition(position)
      .setLength(length);
}

}  // namespace

void FileSource::readFully(uint64_t position, uint64_t length, void* buffer, const std::string& throwing) {
  // Short reads are continued. A plain file raises at its end, but a paged one answers
  // 0 bytes there: a read that brings nothing ends the loop with ".EOF" either way.
  auto* bytes = static_cast<uint8_t*>(buffer);
  // All three values move together, so a failure names the missing rest: of 10000 bytes wanted at
  // 4096, a first read of 6000 leaves 4000 at 10096, and an answer of 0 there raises with exactly
  // these numbers.
  while (length > 0) {
    size_t n = sourceFile_->readAtPosition(position, bytes, size_t(length), throwing);
    if (n == 0) throw endOfFile(*sourceFile_, throwing, position, length);
    bytes += n;
    position += n;
    length -= n;
  }
}

void FileSource::readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                              const KLException* retry) {
  if (retry) {
    rereadSourceAt(position, length, buffer, throwing, *retry);
  } else {
    readFully(position, length, buffer, throwing);
  }
}

namespace {

// A range without an exception counts as some other failure. Recording the pages depends on this,
// because it dereferences the exception of each range. An empty map would pass, but the re-read
// has already returned for that case.
bool onlyPageChecksumsFailed(const WBFileRangeMap& map) {
  for (const auto& range : map.exceptions()) {
    if (!range->exception() || !range->exception()->hasFlag(".badchecksum")) return false;
  }
  return true;
}

}  // namespace

void FileSource::PagesFailingChecksum::add(uint64_t position, uint64_t length) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A new page starts at length 0, so the maximum takes the given length. A page met again stays
  // one entry with its longest length: 4096 followed by 1000 remains 4096.
  pages_[position] = std::max(pages_[position], length);
}

// Answers a copy, so the caller can walk it while other threads go on adding pages.
std::map<uint64_t, uint64_t> FileSource::PagesFailingChecksum::pages() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pages_;
}

bool FileSource::PagesFailingChecksum::empty() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pages_.empty();
}

void FileSource::keepPagesFailingChecksum(const WBFileRangeMap& map, uint64_t position) {
  LogLine line = Logr::logPlaceholder(kLogCaution, nullptr, "Pages failing their checksum", "badpagesums");
  Logr::logFormat(kLogDetails, line, "data read at %llu kept for the checks of its records",
                  (unsigned long long)position);
  for (const auto& range : map.exceptions()) {
    const auto& failure = *range->exception();
    // The page the checksum covers; the range may be only the part of it that was read.
    uint64_t page = uint64_t(range->range().position), length = uint64_t(range->range().length);
    // Using the page's own start as key makes partial reads meet in one entry: ranges at 5000 and
    // 6000, both failing in the page at 4096, are tallied once under 4096. A missing detail falls
    // back to the range's value.
    if (auto found = failure.details().find("Position"); found != failure.details().end()) {
      page = uint64_t(found->second.intValue());
    }
    if (auto found = failure.details().find("Length"); found != failure.details().end()) {
      length = uint64_t(found->second.intValue());
    }
    pagesFailingChecksum_->add(page, length);
  }
}

// The order of the tests matters. Missing bytes raise before any setting can accept them, a clean
// map means the first failure was passing, and only then do the two tolerant settings get their
// say. Wherever this returns normally, the caller goes on with the bytes now in the buffer.
void FileSource::rereadSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                                const KLException& retry) {
  std::unique_ptr<WBFileRangeMap> map = sourceFile_->rereadAtPosition(position, buffer, size_t(length));
  // Bytes past the end of the file are not suspect data but none at all: never used.
  for (const auto& range : map->exceptions()) {
    if (range->exception() && range->exception()->hasFlag(".EOF")) {
      throw endOfFile(*sourceFile_, throwing, uint64_t(range->range().position), uint64_t(range->range().length))
          .setDetail(PlistValue(map->description()), "failure map");
    }
  }
  if (map->exceptions().empty()) {
    LogLine line = Logr::logPlaceholder(kLogCaution, nullptr, "Transient read failures (recovered)", "recoveredreads",
                                        &retry);
    if (line && line->count() <= 2) Logr::log(kLogSubrosa, line, "help", PlistValue(std::string("trbliotrans")));
    Logr::logFormat(kLogDetails, line, "at %llu", (unsigned long long)position);
    return;
  }
  // Asked before the suspect-data setting: with both on, failures of page checksums alone go to
  // the tally and not to the warning. One other failure in the map sends the whole re-read past
  // this branch.
  if (keepPagesFailingChecksum() && onlyPageChecksumsFailed(*map)) {
    keepPagesFailingChecksum(*map, position);
    return;
  }
  if (rereadSuspectData()) {
    LogLine line = Logr::logPlaceholder(kLogWarning, nullptr, "Ignored read failures", "suspectreads");
    LogLine warning = Logr::logFormat(kLogWarning, line, "Using suspect data at %llu", (unsigned long long)position);
    Logr::log(kLogDetails, warning, retry);
    Logr::log(kLogDetails, warning, "re-read map", PlistValue(map->description()));
    return;
  }
  throw KLException(KLException::IO, throwing)
      .setDetail(PlistValue(map->description()), "failure map")
      .setStrPath(sourceFile_->path())
      .setFilePosition(position)
      .setLength(length)
      .setFlag(".DataBad");
}

// The position is that of the content, behind the header, and the physical length counts content,
// padding and checksum without the header. That is why it can be passed on as the remaining bytes
// at offset 0.
SourceEnvelopeRef FileSource::envelopeFromContentAt(uint64_t position, uint64_t length, uint64_t physicalLength,
                                                    const KLException* retry) {
  auto buffer = std::make_shared<EnvelopeDataBuffer>(size_t(physicalLength));
  try {
    if (retry) {
      readSourceAt(position, physicalLength, buffer->bytes(), "cannot reread envelope contents", retry);
    } else {
      readFully(position, physicalLength, buffer->bytes(), "cannot read envelope contents");
    }
  } catch (KLException& e) {
    e.setStrPath(sourceFile_->path()).setFilePosition(position);
    throw;
  }
  return makeEnvelope(std::move(buffer), 0, position, length, physicalLength);
}

// The envelope over `remaining` bytes (content, padding, checksum) read into the buffer
// at the offset, the content starting at the file position.
SourceEnvelopeRef FileSource::makeEnvelope(std::shared_ptr<EnvelopeDataBuffer> buffer, size_t offset,
                                           uint64_t position, uint64_t length, uint64_t remaining) {
  try {
    const uint8_t* content = buffer->bytes() + offset;
    SourceEnvelope::verifyPadding(content, length, "SourceMallocEnvelope");
    // The checksum sits at the end of the remaining bytes, behind the padding. It is loaded and
    // handed to the envelope here, not compared with the content.
    uint32_t checksum = loadBigEndian32(content + remaining - kEnvelopeTrailerLength);
    return std::make_shared<SourceMallocEnvelope>(shared_from_this(), std::move(buffer), offset, length, checksum);
  } catch (KLException& e) {
    e.setStrPath(sourceFile_->path()).setFilePosition(position);
    throw;
  }
}

// Null is no failure: it tells the caller that one read did not settle the envelope, because it is
// of another type, has a length out of range, or reaches past the bytes obtained.
SourceEnvelopeRef FileSource::wholeDataEnvelopeAt(uint64_t position) {
  // Subclasses read through buffers of their own, behind the primitives.
  if (typeid(*this) != typeid(FileSource)) return nullptr;
  constexpr uint64_t kSmallestGuess = 4096;
  uint64_t largest = PhysicalForContentLength(maxContentLength());
  // Nothing is expected at first, so the first guess is 4096 unless the largest possible envelope
  // is smaller.
  uint64_t guess = std::min(std::max(expectedEnvelopeLength_.load(), kSmallestGuess), largest);
  auto buffer = std::make_shared<EnvelopeDataBuffer>(size_t(guess));
  // A failed read is the first attempt's failure: the envelope is then read again block
  // by block, which reports it.
  size_t got = sourceFile_->readAtPosition(position, buffer->bytes(), size_t(guess), "cannot read envelope contents");
  if (got < kEnvelopeHeaderLength) return nullptr;
  uint32_t header = loadBigEndian32(buffer->bytes());
  uint64_t length = EnvelopeHeaderField(header);
  if (EnvelopeHeaderType(header) != kEnvelopeTypeData || length == 0 || length > maxContentLength()) return nullptr;
  uint64_t physical = PhysicalForContentLength(length);
  // Stored before the size test, so that a miss teaches the next read: a 4096-byte guess that
  // meets an envelope of 20000 answers null, and the following guess is 20000.
  expectedEnvelopeLength_.store(physical);
  // The read may stop short of the guess at the end of the file. What counts is whether the whole
  // envelope lies within the bytes obtained.
  if (physical > got) return nullptr;
  // For an envelope of 1000 bytes the limit is 6096: a 4096-byte buffer is kept, one of 65536 is
  // copied down to 1000.
  if (guess > 2 * physical + kSmallestGuess) {
    // The envelope keeps its buffer: do not let a small one hold a large read.
    auto fitted = std::make_shared<EnvelopeDataBuffer>(size_t(physical));
    std::memcpy(fitted->bytes(), buffer->bytes(), size_t(physical));
    buffer = std::move(fitted);
  }
  // Offset, position and remaining length all step over the header together, so they describe the
  // same span of content, padding and checksum.
  return makeEnvelope(std::move(buffer), kEnvelopeHeaderLength, position + kEnvelopeHeaderLength, length,
                      physical - kEnvelopeHeaderLength);
}

// Takes the same re-read path as contents do, so with a tolerant setting on, a retried word may
// come from a page that failed its checksum.
uint32_t FileSource::readChecksumAt(uint64_t position, const KLException* retry) {
  uint8_t word[4];
  readSourceAt(position, sizeof word, word, "cannot read fill envelope checksum", retry);
  return loadBigEndian32(word);
}

}  // namespace kavrell
