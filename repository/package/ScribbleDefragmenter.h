// ScribbleDefragmenter: the arithmetic of defragmenting a written scribble file, kept
// apart from the file work so it can be checked on its own. The controller
// (ScribbleFileController::defragScribbleWithProgress) maps the file's extents, collects
// runs of small scattered extents with collectRuns, and rewrites the worst runs first
// within the time budget: each run is read, written to a temporary copy that is synced,
// and only then has its blocks released and rewritten in place, so no byte is ever held
// in memory alone.
//
// Plain functions and values; no state.
#pragma once

#include <cstdint>
#include <vector>

#include "repository/package/ScribbleFileController.h"

namespace kavrell {

// A candidate stretch: file position of its first fragment, total length, the sum of its
// fragments' distances, the number of fragments.
struct ScribbleRun {
  int64_t position = 0;
  int64_t length = 0;
  uint64_t distanceSum = 0;
  uint64_t count = 0;
};

namespace ScribbleDefragmenter {

constexpr int64_t kCandidateMinimumLength = 65536;  // files of at most this are skipped
constexpr int64_t kMaximumRun = 8 * 1024 * 1024;
constexpr int64_t kMinimumUsableRun = 65544;         // below this no pass is made
constexpr int64_t kFirstThreshold = 8192;
constexpr uint64_t kMinimumFragments = 32;
constexpr int64_t kMaximumRunTotal = 0x3FFFFFFF;
constexpr int64_t kMinimumBudgetSeconds = 10;
constexpr int64_t kMaximumBudgetSeconds = 1800;
constexpr int64_t kSecondsPerFragmentPerMiB = 600;
constexpr uint64_t kMinimumFreeSpace = uint64_t(2) * 1024 * 1024 * 1024;

// Seconds of work allowed for a file of the length in that many fragments.
int64_t timeBudgetSeconds(uint64_t fragmentCount, uint64_t fileLength);
// The largest run: min(optimal transfer size, 8 MiB).
int64_t maximumRun(uint64_t optimalTransferSize);
// Whether a volume with these sizes has room to defragment.
bool enoughFreeSpace(uint64_t totalBytes, uint64_t availableBytes);
// The capacity the fragment array grows to when full.
uint64_t grownFragmentCapacity(uint64_t capacity);
// Runs of fragments of at most `threshold` bytes (or unknown distance) totalling at least
// `minimumRun`, sorted by distance sum, largest first.
std::vector<ScribbleRun> collectRuns(const std::vector<ScribbleFragment>& fragments, int64_t threshold,
                                     int64_t minimumRun);

// Rewrites one run of the open file so the volume allocates it anew: the bytes are read,
// written to a synced staging copy at `stagingPath`, and then either relinked from it
// (FICLONERANGE) or, where the volume cannot, written back after the run's blocks are
// released by a hole punch. Raises "IO" "problem flushing file" when the staging copy
// cannot be synced and "hole punch failed" (nothing changed in either case), or the
// failure of the write-back or of its sync with the detail "Copy" naming the staging
// copy that keeps the bytes.
void rewriteRun(WBFileContent& file, const ScribbleRun& run, const WBPathRef& stagingPath);

}  // namespace ScribbleDefragmenter

}  // namespace kavrell
