// FreeSpaceCheck: verify's checks of the free-space map against the data file. The scan
// steps over every hole of the map, so the holes are checked here instead: a hole that
// holds its fill envelope (one envelope of the hole's length at its start) must have a
// zeroed body, or carry the quick-fill checksum of a fill whose erasure was cut short;
// a hole the map records as clean must hold that envelope. A hole still waiting for its
// fill (the front of a split hole, space freed by the last action) may hold anything,
// old records included, and is not looked into. A fill envelope the scan meets outside
// every hole is free space the map has lost.
//
// Ownership and threads: owned by the verify command and used on its thread only; the
// map and the source must stay open while it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/KLException.h"
#include "repository/io/EnvelopeSource.h"

namespace kavrell {

class FillEnvelope;
class FillMap;
struct EmptyRangeRecord;

class FreeSpaceCheck {
 public:
  FreeSpaceCheck(std::shared_ptr<FillMap> map, EnvelopeSourceRef source);

  // Checks every hole of the map in position order; each problem goes to `note` with the
  // hole's position and length and the checks go on. `checkpoint` runs between holes
  // (it may raise a cancel, which ends the pass).
  using NoteProblem = std::function<void(const KLException&, uint64_t position, uint64_t length)>;
  void checkHoles(const std::function<void()>& checkpoint, const NoteProblem& note);

  // A fill envelope met by the scan at a position no hole covers: raises the map's own
  // "unexpected hole in data" (or "data holes overrun map" past its last hole).
  void fillOutsideHoles(uint64_t position, uint64_t length);

  // Holes whose fill was written without erasing the body (quick fills), found so far.
  uint64_t unerasedHoleCount() const { return unerasedHoleCount_; }

  // Bytes read from the data file per piece of a fill body.
  static constexpr uint64_t kBodyPieceLength = 0x10000;

 private:
  void checkHole(const EmptyRangeRecord& hole);
  void checkFillBody(uint64_t position, const FillEnvelope& fill);
  bool bodyIsZero(uint64_t position, uint64_t length);

  std::shared_ptr<FillMap> map_;
  EnvelopeSourceRef source_;
  uint64_t unerasedHoleCount_ = 0;
};

}  // namespace kavrell
