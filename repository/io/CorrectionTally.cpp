/*
 * Collects places in two sets behind one mutex; a place noted again changes nothing, so the set
 * sizes are the counts.
 */
#include "repository/io/CorrectionTally.h"

namespace kavrell {

void CorrectionTally::noteRebuiltPage(uint64_t position) {
  std::lock_guard<std::mutex> guard(mutex_);
  rebuiltPages_.insert(position);
}

void CorrectionTally::noteBadCodeBlock(uint32_t codeFile, uint64_t position) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The same position in two code files is two blocks, hence the pair.
  badCodeBlocks_.emplace(codeFile, position);
}

std::set<uint64_t> CorrectionTally::rebuiltPages() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Copied under the lock, so the caller can walk the result while others keep noting.
  return rebuiltPages_;
}

uint64_t CorrectionTally::rebuiltPageCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return rebuiltPages_.size();
}

uint64_t CorrectionTally::badCodeBlockCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return badCodeBlocks_.size();
}

void CorrectionTally::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  rebuiltPages_.clear();
  badCodeBlocks_.clear();
}

}  // namespace kavrell
