/*
 * Runs the life of one component file of a repository: opening by mode, reading and checking its
 * header, updating, committing and closing. The header is an envelope at offset 0 holding the file
 * length, content position, sequence number and versions, while scribbleController_ supplies the
 * file to read or write. An update in place first writes sequence 0 to the header and remembers
 * the old number; commit flushes the records, then writes the next number, so a header with 0
 * marks an unfinished update. prepareWithMode comes first, then beginUpdating before changes, then
 * commit and close, an order adHocFinalize shows in full. changeRefused_, learnt from the header,
 * blocks header writes from then on.
 */
#include "repository/package/RepositoryFileController.h"

#include <algorithm>
#include <cerrno>

#include "foundation/ByteOrder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentReader.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/FileSource.h"

namespace kavrell {

namespace {

constexpr uint64_t kModeCreate = 1;
constexpr uint64_t kModeReadOnly = 2;
constexpr uint64_t kModeRead = 4;
constexpr uint64_t kModeReadNoCopy = 6;

// An exception without a "POSIXErr" detail never matches, so errors not raised by the system pass
// through unmarked.
bool hasPOSIXErr(const KLException& e, int err) {
  auto found = e.details().find("POSIXErr");
  return found != e.details().end() && found->second.intValue(-1) == err;
}

// The whole frame of a data envelope around `content`: header word, content, zero
// padding, Adler-32; written in one call so the header changes in one write.
std::vector<uint8_t> frameEnvelope(const uint8_t* content, size_t length) {
  // The vector starts zeroed, which supplies the padding between content and trailer. The checksum
  // covers only the content, not the header word or padding, and sits in the last
  // kEnvelopeTrailerLength bytes.
  std::vector<uint8_t> frame(PhysicalForContentLength(length), 0);
  storeBigEndian32(frame.data(), EnvelopeHeaderWord(kEnvelopeTypeData, uint32_t(length)));
  std::copy(content, content + length, frame.begin() + kEnvelopeHeaderLength);
  storeBigEndian32(frame.data() + frame.size() - kEnvelopeTrailerLength, EnvelopeAdler32(content, length));
  return frame;
}

}  // namespace

RepositoryFileController::RepositoryFileController(const std::string& name, WBPathRef directory,
                                                   const std::weak_ptr<RepositoryPackage>& repository)
    : repository_(repository), scribbleController_(ScribbleFileController::make(name, std::move(directory))) {}

RepositoryFileController::~RepositoryFileController() = default;

std::string RepositoryFileController::className() const { return EnvelopeClassName(typeid(*this)); }

// ---- Preparation ----

void RepositoryFileController::prepareWithMode(uint64_t mode) {
  // The full mode is kept, but only its low three bits choose how to open: mode 12 (binary 1100)
  // gives 12 & 7 = 4, plain reading.
  preparationMode_ = mode;
  try {
    openForMode(mode & 7);
  } catch (KLException& e) {
    // A file that does not exist counts as damage of the index or the data, so the caller sees the
    // same flag as for unreadable content. The exception is rethrown either way.
    if (hasPOSIXErr(e, ENOENT)) e.setFlag(isIndex() ? ".IndexBad" : ".DataBad");
    throw;
  }
}

void RepositoryFileController::openForMode(uint64_t low) {
  switch (low) {
    case kModeCreate:
      scribbleController_->sanitize();
      // The header fields must be set before beginUpdating, which in no-copy mode writes them at
      // once. setNoCopy has to precede it too, as it selects that branch.
      initHeader();
      scribbleController_->setNoCopy(true);
      beginUpdating();
      break;
    case kModeReadOnly:
      // Set before beginReading, which asks readOnly() when choosing between O_RDWR and O_RDONLY.
      scribbleController_->setReadOnly(true);
      beginReading();
      break;
    case kModeRead:
      beginReading();
      break;
    case kModeReadNoCopy:
      scribbleController_->setNoCopy(true);
      beginReading();
      break;
    // The remaining values 0, 3, 5 and 7 open nothing.
    default:
      break;
  }
}

// ---- Reading and updating ----

void RepositoryFileController::beginReading() {
  // Content already open and readable is reused, so repeated calls are cheap and skip the header
  // step.
  if (content_ && content_->isOpen() && content_->isReadable()) return;
  content_ = scribbleController_->readableContent();
  if (!content_->isOpen()) {
    // Opened for updating only when a later update will change the primary in place.
    bool inPlace = !scribbleController_->readOnly() && !scribbleController_->scribbling() && !changeRefused_;
    content_->open(inPlace ? O_RDWR : O_RDONLY);
  }
  willBeginReadingContent();
  if (changeRefused_ && content_->isWritable()) {
    // Learnt from the header just read: this file is never written.
    content_->close();
    content_->openForReading();
  }
}

void RepositoryFileController::willBeginReadingContent() {
  // initHeader and writeHeader also set gotHeader_, so a file created here is not read back.
  // close() leaves it set, so reopening the same controller does not read the header again.
  if (gotHeader_) return;
  readHeader();
  validateHeader();
}

void RepositoryFileController::beginUpdating() {
  // Throws before anything is opened for writing or any state changes.
  refuseChangeIfTooRecent();
  // A primary opened for reading and writing in place has not begun its update yet: the
  // update protocol (sequence 0 in the header) still runs for it.
  if (updating_ && content_ && content_->isOpen() && content_->isWritable()) return;
  const WBFileContentRef& target = scribbleController_->writableContent();
  // The content opened for reading may be another file than the write target, or the same one
  // without write access. Either way it is closed before switching.
  if (content_ && content_->isOpen() && (content_ != target || !content_->isWritable())) content_->close();
  content_ = target;
  if (!content_->isOpen()) content_->openForUpdating();
  updating_ = true;
  if (scribbleController_->noCopy()) {
    writeHeader();
    // Content begins right after the header. The length is known only once writeHeader has run, so
    // the header just written still holds the earlier position and a later write records this one.
    positionOfContent_ = headerLength_;
  } else if (sequence_ >= kFirstValidSequence && !scribbleController_->writeCommitted()) {
    // The primary is about to change in place: its header shows 0 until the commit.
    invalidateSequence();
    // With this off, assembleHeader keeps the length recorded at the last commit and does not take
    // the present end of file. It is switched back on both paths, or later headers would record a
    // stale length.
    recordEndOfFile_ = false;
    try {
      writeHeader();
    } catch (...) {
      recordEndOfFile_ = true;
      throw;
    }
    recordEndOfFile_ = true;
  }
  willBeginUpdatingContent();
}

// ---- Shutdown and commit ----

std::function<void()> RepositoryFileController::willAdvance() {
  // The returned function holds only a weak reference: it does not keep the controller alive, and
  // does nothing if the controller is gone when it runs.
  std::weak_ptr<RepositoryFileController> weak = weak_from_this();
  return [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->scribbleController_->setLazy(true);
    self->beginReading();
  };
}

void RepositoryFileController::willShutdownFinish(bool finishing) {
  (void)finishing;
  // Waits whether finishing or not, so that no copy is still running when the files are closed.
  scribbleController_->sleepUntilCopyFinished();
}

void RepositoryFileController::commit() {
  if (!content_ || !content_->isOpen() || !content_->isWritable()) return;
  // A power cut must never keep a header whose records it lost.
  if (changesInPlace()) content_->flush();
  incrementSequence();
  writeHeader();
  dirty_ = false;
}

bool RepositoryFileController::changesInPlace() const {
  return content_ && content_->isOpen() && content_->isWritable() && !scribbleController_->noCopy() &&
         !scribbleController_->writeCommitted();
}

void RepositoryFileController::close() {
  // The next beginUpdating must go through the whole protocol again, including writing sequence 0
  // for a change in place.
  updating_ = false;
  content_.reset();
  scribbleController_->close();
}

void RepositoryFileController::promoteDeferringCleanup(const DispatchQueue* queue) {
  scribbleController_->promoteDeferringCleanup(queue);
}

void RepositoryFileController::abandon() { sanitize(); }

void RepositoryFileController::sanitize() { scribbleController_->sanitize(); }

void RepositoryFileController::defragScribble() { scribbleController_->defragScribbleWithProgress(processDelegate()); }

void RepositoryFileController::adHocFinalize() {
  // Asked before the shutdown steps, as commit() clears dirty_ and the later calls may alter what
  // needsCommit sees.
  bool commitNeeded = needsCommit();
  willShutdownFinish(true);
  if (commitNeeded) {
    willCommit();
    commit();
    // The file is closed before promotion, and didCommit runs only after promotion has returned.
    // An exception in commit() skips both, so nothing is promoted.
    close();
    promoteDeferringCleanup(nullptr);
    didCommit();
  } else {
    close();
    abandon();
  }
  didShutdown();
}

// ---- Header ----

void RepositoryFileController::initHeader() {
  // Sequence 0 marks the new file as uncommitted; the first commit raises it to
  // kFirstValidSequence.
  setSequence(0);
  formatVersion_ = controllerVersion();
  lastClientVersion_ = kComponentFileClientVersion;
  earliestCompatibleReadVersion_ = kComponentFileVersionFloor;
  earliestCompatibleChangeVersion_ = kComponentFileVersionFloor;
  positionOfContent_ = 0;
  recordedFileLength_ = 0;
  gotHeader_ = true;
}

void RepositoryFileController::readHeader() {
  try {
    auto source = std::make_shared<FileSource>(content_);
    SourceEnvelopeRef envelope = source->sourceEnvelopeAt(0);
    auto reader = envelope->contentReaderWithDecoder(source->byteStreamDecoder());
    disassembleHeader(*reader);
    headerLength_ = int64_t(envelope->physicalLength());
    gotHeader_ = true;
  } catch (KLException& e) {
    // A header that cannot be read is damage of this file, unless the system failed.
    if (e.details().count("POSIXErr") == 0 || e.name() == KLException::Data) {
      if (isIndex()) e.clearFlag(".DataBad");
      e.setFlag(isIndex() ? ".IndexBad" : ".DataBad");
    }
    if (e.details().count("Path") == 0) e.setStrPath(content_->path());
    e.setDetail(className(), "Controller");
    throw;
  }
}

void RepositoryFileController::disassembleHeader(ByteStreamReader& reader) {
  // The read order must match assembleHeader field for field, as the header carries no tags.
  // setSequence is used so that observers learn the number found in the file.
  recordedFileLength_ = int64_t(reader.readUInt64());
  positionOfContent_ = int64_t(reader.readUInt64());
  setSequence(reader.readUInt16());
  formatVersion_ = reader.readUInt16();
  lastClientVersion_ = reader.readUInt32();
  earliestCompatibleReadVersion_ = reader.readUInt32();
  earliestCompatibleChangeVersion_ = reader.readUInt32();
}

void RepositoryFileController::writeHeader() {
  refuseChangeIfTooRecent();
  // Versions are only ever raised, and before the frame is assembled, so that the raised values
  // are the ones written.
  formatVersion_ = std::max(formatVersion_, kComponentFileMinimumFormatVersion);
  earliestCompatibleReadVersion_ = std::max(earliestCompatibleReadVersion_, kComponentFileVersionFloor);
  earliestCompatibleChangeVersion_ = std::max(earliestCompatibleChangeVersion_, kComponentFileVersionFloor);
  std::vector<uint8_t> frame = assembleFrame();
  // The recorded length is part of the frame, so the frame is built twice when it will extend the
  // file. With an empty file, headerEnd_ 0 and a 64-byte frame, the first pass records 0 and the
  // second 64. The checksum is recomputed along with it.
  if (frame.size() > headerEnd_ && content_->eof() < frame.size()) {
    // A file no longer than its header: its length is the header's end once written.
    headerEnd_ = frame.size();
    frame = assembleFrame();
  }
  size_t written = content_->writeAtPosition(0, frame.data(), frame.size(), "cannot write archive file header");
  if (written != frame.size()) {
    throw KLException(KLException::IO, "cannot write archive file header")
        .setStrPath(content_->path())
        .setLength(frame.size())
        .setFilePosition(0);
  }
  // Flushed before returning, so callers may rely on the new sequence number being handed to
  // storage before they go on to change records.
  content_->flush();
  headerLength_ = int64_t(frame.size());
  gotHeader_ = true;
}

void RepositoryFileController::writeHeaderRecordingLength(int64_t length) {
  const bool recordEnd = recordEndOfFile_;
  // Stops assembleHeader from replacing the given length with the end of file. The former setting
  // is restored whether or not the write succeeds.
  recordEndOfFile_ = false;
  recordedFileLength_ = length;
  try {
    writeHeader();
  } catch (...) {
    recordEndOfFile_ = recordEnd;
    throw;
  }
  recordEndOfFile_ = recordEnd;
}

std::vector<uint8_t> RepositoryFileController::assembleFrame() {
  uint8_t buffer[kComponentHeaderMaxContentLength];
  size_t length = 0;
  {
    ByteStreamWriter writer(buffer, sizeof buffer, nullptr);
    assembleHeader(writer);
    // Taken before the writer is closed; the frame is then sized from this length and not from the
    // buffer.
    length = writer.length();
    writer.close();
  }
  return frameEnvelope(buffer, length);
}

void RepositoryFileController::assembleHeader(ByteStreamWriter& writer) {
  lastClientVersion_ = kComponentFileClientVersion;
  // headerEnd_ counts as well, because a new file can still be shorter than the header about to be
  // written.
  if (recordEndOfFile_) recordedFileLength_ = int64_t(std::max<uint64_t>(content_->eof(), headerEnd_));
  writer.writeUInt64(uint64_t(recordedFileLength_));
  writer.writeUInt64(uint64_t(positionOfContent_));
  writer.writeUInt16(sequence_);
  writer.writeUInt16(formatVersion_);
  writer.writeUInt32(lastClientVersion_);
  writer.writeUInt32(earliestCompatibleReadVersion_);
  writer.writeUInt32(earliestCompatibleChangeVersion_);
}

void RepositoryFileController::validateHeader() {
  if (isIndex()) {
    uint64_t eof = content_->eof();
    // Only an index must match its recorded length exactly; for other files a difference is not
    // checked here.
    if (int64_t(eof) != recordedFileLength_) {
      dataException("header file length invalid")
          .setLongLongDetail(int64_t(eof), "EOF")
          .setLongLongDetail(recordedFileLength_, "Expected")
          .raiseOrPersist();
    }
  }
  if (earliestCompatibleReadVersion_ > kComponentFileClientVersion) {
    dataException("version of file too recent to read")
        .setExplanation("readfuture")
        .setVersion(kComponentFileClientVersion)
        .setExpected(ReadableBuildVersion(earliestCompatibleReadVersion_))
        .raiseOrPersist();
  }
  if (earliestCompatibleChangeVersion_ > kComponentFileClientVersion) {
    // Never written, whatever perilous mode lets the open do.
    changeRefused_ = true;
    if (writable()) changeTooRecentException().raiseOrPersist();
  }
}

void RepositoryFileController::requireReadVersion(uint32_t version) {
  // Raises the requirement but never lowers it: asking for 5 and then 3 leaves 5. The file shows
  // it only after the next writeHeader.
  earliestCompatibleReadVersion_ = std::max(earliestCompatibleReadVersion_, version);
}

void RepositoryFileController::requireChangeVersion(uint32_t version) {
  earliestCompatibleChangeVersion_ = std::max(earliestCompatibleChangeVersion_, version);
}

KLException RepositoryFileController::dataException(const std::string& reason) const {
  KLException e(KLException::Data, reason);
  e.setClass(className()).setFlag(isIndex() ? ".IndexBad" : ".DataBad");
  // After close() there is no content, so the primary path names the file instead.
  if (content_) {
    e.setStrPath(content_->path());
  } else {
    e.setPathObject(*scribbleController_->primaryPath());
  }
  return e;
}

KLException RepositoryFileController::changeTooRecentException() const {
  return dataException("version of file too recent to change")
      .setExplanation("writefuture")
      .setVersion(kComponentFileClientVersion)
      .setExpected(ReadableBuildVersion(earliestCompatibleChangeVersion_));
}

void RepositoryFileController::refuseChangeIfTooRecent() const {
  if (changeRefused_) throw changeTooRecentException();
}

// ---- Sequence numbers ----

void RepositoryFileController::setSequence(uint16_t sequence) {
  sequence_ = sequence;
  // Observers run synchronously and are also told of 0, so they must accept it as "no valid
  // sequence" and not as a commit.
  for (const auto& observer : sequenceObservers_) observer(*this, sequence);
}

void RepositoryFileController::invalidateSequence() {
  // A number below kFirstValidSequence is not saved, so a second call cannot overwrite
  // saveSequence_ with 0.
  if (sequence_ < kFirstValidSequence || scribbleController_->writeCommitted()) return;
  saveSequence_ = sequence_;
  setSequence(0);
}

void RepositoryFileController::incrementSequence() {
  uint16_t base = sequence_;
  // Continues from the number saved by invalidateSequence: with 40 saved and 0 current, the next
  // is 41, not a restart.
  if (saveSequence_ >= kFirstValidSequence) base = saveSequence_;
  saveSequence_ = 0;
  uint16_t next = uint16_t(base + 1);
  // Covers new files and overflow alike: 65535 + 1 wraps to 0 in 16 bits and is lifted to
  // kFirstValidSequence, so a committed file never carries 0.
  if (next <= kFirstValidSequence) next = kFirstValidSequence;
  setSequence(next);
}

void RepositoryFileController::verifySequenceNumber(uint16_t expected) {
  if (!open()) return;
  // Sequence 0 is accepted here, so an unfinished update is not reported as out of sequence.
  if (sequence_ == expected || sequence_ == 0) return;
  dataException("archive file out of sequence")
      .setDecimalDetail(long(sequence_), "Sequence")
      .setDecimalDetail(long(expected), "Expected")
      .raiseOrPersist();
}

}  // namespace kavrell
