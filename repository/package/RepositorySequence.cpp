/*
 * Keeps a table of each component's sequence number and checks the components against it. Two maps
 * carry the state: fileSequences_ holds the numbers last read or written, and sequences_ is the
 * working copy, seeded from it on first use and updated by observers on the controllers. Checks go
 * by fileSequences_, so a number noted since the last write does not affect them. commit() writes
 * the working copy to the scribble file, which then has to be promoted to take the real file's
 * place.
 */
#include "repository/package/RepositorySequence.h"

#include <fcntl.h>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/RepositoryFileController.h"

namespace kavrell {

namespace {

// Returns the exception instead of throwing it, so that a caller can add details first, as the
// version check does. The position is the byte offset of the field that could not be used.
KLException readFailure(const std::string& reason, const std::string& path, uint64_t position) {
  return KLException(KLException::Data, reason)
      .setClass("RepositorySequence")
      .setStrPath(path)
      .setFilePosition(position)
      .setFlag(".IndexBad");
}

}  // namespace

// registerFileControllers() relies on weak_from_this(), so the object has to be owned by a
// shared_ptr. The constructor alone does not read the file.
std::shared_ptr<RepositorySequence> RepositorySequence::makeInDirectory(WBPathRef directory) {
  auto sequence = std::make_shared<RepositorySequence>(std::move(directory));
  sequence->readSequences();
  return sequence;
}

RepositorySequence::RepositorySequence(WBPathRef directory)
    : scribbleController_(ScribbleFileController::make(kFileName, std::move(directory))) {
  // The file is always written whole: a scribble starts empty.
  scribbleController_->setNoCopy(true);
}

// ---- Wire form ----

std::vector<uint8_t> RepositorySequence::encode(const Sequences& sequences) {
  // Worked example: {"a.index": 5} becomes 00 00 00 01, then 00 05, 00 07 and seven name bytes, 15
  // bytes in all.
  std::vector<uint8_t> bytes(4);
  storeBigEndian32(bytes.data(), kVersion);
  for (const auto& [name, sequence] : sequences) {
    if (name.empty() || name.size() > kMaxNameLength) {
      // Such a name would make the whole file unreadable; it is left out.
      Logr::logFormat(kLogCurious, nullptr, "sequence of '%s' not recorded: name length %zu", name.c_str(), name.size());
      continue;
    }
    // An offset is kept, not a pointer, because the resize may move the buffer.
    size_t at = bytes.size();
    bytes.resize(at + 4 + name.size());
    storeBigEndian16(bytes.data() + at, sequence);
    storeBigEndian16(bytes.data() + at + 2, uint16_t(name.size()));
    std::copy(name.begin(), name.end(), bytes.begin() + long(at + 4));
  }
  return bytes;
}

// All or nothing: damage anywhere throws, and the entries read before it are dropped with the map.
RepositorySequence::Sequences RepositorySequence::decode(const std::vector<uint8_t>& bytes, const std::string& path) {
  if (bytes.size() < 4) throw readFailure("failed to read version", path, 0);
  uint32_t version = loadBigEndian32(bytes.data());
  if (version != kVersion) {
    throw readFailure("version of sequence file invalid or too recent to read", path, 0)
        .setExplanation("readfuture")
        .setFile(PlistValue(std::string(kFileName)))
        .setLongLongDetail(int64_t(version), "Version")
        .setExpected(PlistValue(int64_t(kVersion)));
  }
  Sequences sequences;
  size_t position = 4;
  while (position < bytes.size()) {
    // The position never passes the end, so this subtraction cannot wrap. One stray byte after the
    // last entry fails here.
    if (bytes.size() - position < 2) throw readFailure("failed to read sequence number", path, position);
    uint16_t sequence = loadBigEndian16(bytes.data() + position);
    position += 2;
    if (bytes.size() - position < 2) throw readFailure("failed to read sequence name length", path, position);
    uint16_t length = loadBigEndian16(bytes.data() + position);
    // Checked before the position moves on, so the error names the length field itself: byte 6 for
    // the first entry.
    if (length == 0 || length > kMaxNameLength) {
      throw readFailure("invalid filename length", path, position).setLength(length);
    }
    position += 2;
    if (bytes.size() - position < length) throw readFailure("failed to read sequence filename", path, position);
    // A name that occurs twice keeps its last number.
    sequences[std::string(bytes.begin() + long(position), bytes.begin() + long(position + length))] = sequence;
    position += length;
  }
  return sequences;
}

// ---- Reading ----

void RepositorySequence::readSequences() {
  if (read_) return;
  // Set before the attempt, so a failed read is not tried again.
  read_ = true;
  WBFileContentRef content = scribbleController_->readableContent();
  // A missing file leaves fileSequences_ unset without a warning, and the components are then
  // compared with one another.
  if (!content->exists()) return;
  try {
    content->openForReading();
    std::vector<uint8_t> bytes = content->readWhole();
    content->close();
    fileSequences_ = decode(bytes, content->path());
  } catch (const KLException& e) {
    if (content->isOpen()) content->closeLogging(kLogDebug, std::nullopt);
    // Something put in the file's place (a link) is damage to name, not a file to pass over.
    if (e.reason() == "not a regular file") notRegular_ = KLException(e).setFlag(".DataBad");
    // The failure stops here and opening goes on; a kept notRegular_ is thrown later, when
    // controllers are verified.
    Logr::logMessageWithExceptionDetails(kLogWarning, nullptr, "unreadable sequence file; using legacy sequence", &e);
    sequences_.reset();
    fileSequences_.reset();
  }
}

RepositorySequence::Sequences& RepositorySequence::sequences() {
  // A copy, so that commit() can tell later changes from the recorded numbers. Without a recorded
  // file, even a call that only looks makes an empty map, which commit() then writes as a bare
  // version.
  if (!sequences_) sequences_ = fileSequences_ ? *fileSequences_ : Sequences();
  return *sequences_;
}

// ---- Observing and checking controllers ----

void RepositorySequence::noteSequence(const std::string& key, uint16_t sequence) {
  // The entry keeps its earlier number while a header shows 0 during a change.
  if (sequence < 4) return;  // 0-3 are never valid sequence numbers
  sequences()[key] = sequence;
}

void RepositorySequence::registerFileControllers(
    const std::vector<std::shared_ptr<RepositoryFileController>>& controllers) {
  std::weak_ptr<RepositorySequence> weak = weak_from_this();
  for (const auto& controller : controllers) {
    if (!controller) continue;
    controller->addSequenceObserver([weak](RepositoryFileController& changed, uint16_t sequence) {
      if (auto self = weak.lock()) self->noteSequence(changed.sequenceKey(), sequence);
    });
  }
}

void RepositorySequence::verifySequenceOfFileControllers(
    const std::vector<std::shared_ptr<RepositoryFileController>>& controllers) {
  // Returns ahead of the notRegular_ check too; front() below needs an element.
  if (controllers.empty()) return;
  if (notRegular_) throw *notRegular_;
  // Without a record every component must carry the first one's number.
  uint16_t common = controllers.front() ? controllers.front()->sequence() : 0;
  for (const auto& controller : controllers) {
    if (!controller) continue;
    uint16_t expected = common;
    if (fileSequences_) {
      auto recorded = fileSequences_->find(controller->sequenceKey());
      // A component missing from the record is held to its own number: with only a.index recorded,
      // b.index at 12 is expected to carry 12.
      expected = recorded != fileSequences_->end() ? recorded->second : controller->sequence();
    }
    controller->verifySequenceNumber(expected);
  }
}

// ---- Writing ----

void RepositorySequence::commit() {
  if (!sequences_) return;
  // Compares with the numbers in memory, not with the disk: a file deleted in the meantime is not
  // written again.
  if (fileSequences_ && *fileSequences_ == *sequences_) return;
  writeSequences();
}

// Promotes this file by itself; a new self-mending point instead promotes the scribble together
// with the other files.
void RepositorySequence::promote() { scribbleController_->promoteDeferringCleanup(nullptr); }

void RepositorySequence::record() {
  commit();
  promote();
}

// An empty map rather than an unset one, which sequences() would fill again from the recorded
// numbers.
void RepositorySequence::forget() { sequences_ = Sequences(); }

void RepositorySequence::writeSequences() {
  if (!sequences_) return;
  std::vector<uint8_t> bytes = encode(*sequences_);
  WBFileContentRef content = scribbleController_->writableContent();
  if (!content->isOpen()) content->createAndOpen(O_RDWR, 0644);
  try {
    // Old bytes beyond a shorter new table would otherwise be read as further entries.
    content->setEof(0);
    if (content->writeAtPosition(0, bytes.data(), 4, "failed to write version") != 4) {
      throw KLException(KLException::IO, "failed to write version").setStrPath(content->path());
    }
    // An empty table has nothing after the version, and the second write is skipped.
    size_t rest = bytes.size() - 4;
    if (rest != 0 && content->writeAtPosition(4, bytes.data() + 4, rest, "failed to write sequence number") != rest) {
      throw KLException(KLException::IO, "failed to write sequence number").setStrPath(content->path());
    }
    content->close();
  } catch (...) {
    if (content->isOpen()) content->closeLogging(kLogDebug, std::nullopt);
    throw;
  }
  // Reached after a complete write and close, so a failed write leaves the old numbers here and
  // the next commit() tries again. Checks go by the new numbers from now on, even before the
  // promotion.
  fileSequences_ = *sequences_;
}

}  // namespace kavrell
