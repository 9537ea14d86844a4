// CorrectionTally: what the correction codes of one data file had to mend or found bad,
// for a command to report once it has read the file: the data pages rebuilt from their
// stripe (or found intact under a wrong checksum) and the code blocks that failed their
// own checksum or could not be read. Each place is counted once however often it is
// read. A content and the copies it makes of itself on the same file share one tally,
// so that reads through a second descriptor (the read-ahead ring) are counted too.
//
// Threads: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace kavrell {

class CorrectionTally {
 public:
  void noteRebuiltPage(uint64_t position);
  void noteBadCodeBlock(uint32_t codeFile, uint64_t position);

  uint64_t rebuiltPageCount() const;
  // The positions of the pages counted by rebuiltPageCount, in order.
  std::set<uint64_t> rebuiltPages() const;
  uint64_t badCodeBlockCount() const;
  bool empty() const { return rebuiltPageCount() == 0 && badCodeBlockCount() == 0; }
  void reset();

 private:
  mutable std::mutex mutex_;
  std::set<uint64_t> rebuiltPages_;
  std::set<std::pair<uint32_t, uint64_t>> badCodeBlocks_;
};

using CorrectionTallyRef = std::shared_ptr<CorrectionTally>;

}  // namespace kavrell
