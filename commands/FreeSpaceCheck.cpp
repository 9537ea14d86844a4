// FreeSpaceCheck: the holes of the free-space map against the bytes of the data file.
#include "commands/FreeSpaceCheck.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "foundation/Logr.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/package/FillMap.h"

namespace kavrell {

namespace {

// Unerased free space only costs disk-level privacy, not data: one line per process.
std::atomic<bool> unerasedSpaceLogged{false};

void logUnerasedSpaceOnce() {
  if (unerasedSpaceLogged.exchange(true)) return;
  Logr::log(kLogWarning, "Archive contains unused space that has not been erased");
}

}  // namespace

FreeSpaceCheck::FreeSpaceCheck(std::shared_ptr<FillMap> map, EnvelopeSourceRef source)
    : map_(std::move(map)), source_(std::move(source)) {}

void FreeSpaceCheck::checkHoles(const std::function<void()>& checkpoint, const NoteProblem& note) {
  if (!map_ || !map_->open() || !map_->rangeTree()) return;
  std::vector<EmptyRangeRecord> holes;
  map_->forEachHole([&](const EmptyRangeRecord& hole) { holes.push_back(hole); });
  for (const EmptyRangeRecord& hole : holes) {
    checkpoint();
    try {
      checkHole(hole);
    } catch (const KLException& problem) {
      if (problem.name() == KLException::Cancel) throw;
      note(problem, uint64_t(hole.position), uint64_t(hole.length()));
    }
  }
}

void FreeSpaceCheck::checkHole(const EmptyRangeRecord& hole) {
  const uint64_t position = uint64_t(hole.position);
  const uint64_t length = uint64_t(hole.length());
  const bool clean = hole.flags() == kHoleClean;
  EnvelopeRef envelope;
  try {
    envelope = source_->envelopeAt(position);
  } catch (const KLException&) {
    // A hole still waiting for its fill may start with anything; a clean one may not.
    if (clean) throw;
    return;
  }
  auto fill = std::dynamic_pointer_cast<FillEnvelope>(envelope);
  if (fill && fill->physicalLength() == length) return checkFillBody(position, *fill);
  if (!clean) return;
  throw KLException(KLException::Data, "hole in map holds no fill envelope")
      .setFlag(".IndexBad")
      .setFilePosition(position)
      .setLength(length)
      .setLongLongDetail(int64_t(envelope ? envelope->physicalLength() : 0), "EnvelopeLength");
}

void FreeSpaceCheck::checkFillBody(uint64_t position, const FillEnvelope& fill) {
  uint32_t status = fill.contentStatus();
  if (status == kFillContentNotExamined) {
    status = bodyIsZero(position + fill.headerLength(), fill.zeroLength()) ? kFillContentZero : kFillContentNonZero;
  }
  if (status != kFillContentNonZero) return;
  // A fill written in a hurry keeps the old bytes and says so with its checksum.
  if (fill.checksum() == FillEnvelope::checksumForPosition(position, fill.physicalLength())) {
    ++unerasedHoleCount_;
    logUnerasedSpaceOnce();
    return;
  }
  throw KLException(KLException::Data, "non-zero byte in fill")
      .setFlag(".DataBad")
      .setFilePosition(position)
      .setLongLongDetail(int64_t(fill.physicalLength()), "Length");
}

bool FreeSpaceCheck::bodyIsZero(uint64_t position, uint64_t length) {
  std::vector<uint8_t> piece(size_t(std::min(length, kBodyPieceLength)));
  for (uint64_t done = 0; done < length;) {
    const uint64_t count = std::min<uint64_t>(length - done, piece.size());
    source_->readSourceAt(position + done, count, piece.data(), "cannot read fill", nullptr);
    if (std::any_of(piece.begin(), piece.begin() + std::ptrdiff_t(count), [](uint8_t byte) { return byte != 0; }))
      return false;
    done += count;
  }
  return true;
}

void FreeSpaceCheck::fillOutsideHoles(uint64_t position, uint64_t length) {
  if (!map_ || !map_->open() || !map_->rangeTree()) return;
  // The map's own walk of its holes: those before the fill agree with themselves, so
  // the fill is the first disagreement.
  map_->resetHoleVerify();
  map_->forEachHole([&](const EmptyRangeRecord& hole) {
    if (uint64_t(hole.position) < position) map_->verifyNextHoleAt(hole.position, hole.length());
  });
  map_->verifyNextHoleAt(int64_t(position), int64_t(length));
}

}  // namespace kavrell
