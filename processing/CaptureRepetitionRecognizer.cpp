/*
 * Holds the latest appended package numbers in a small ring and searches the previous list for
 * them as a run. Once a run is found, the iterator stays just behind it, and the number it yields
 * next is the prediction. Callers ask repetitiousHashEntry about candidates before reporting the
 * appended block to nextPackage, which checks that block against the number the question read.
 */
#include "processing/CaptureRepetitionRecognizer.h"

#include <algorithm>

#include "foundation/WBCachedPreferences.h"
#include "catalog/metadata/ForkDataList.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

namespace {
constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr const char* kRepetitionLengthKey = "KLMinimumDataRepetitionLength";
}  // namespace

int CaptureRepetitionRecognizer::repetitionLengthForPreference(int64_t value) {
  // Limiting before the narrowing to int keeps large 64-bit values from wrapping: 17 gives 4, -3
  // gives 0.
  const int64_t limited = std::clamp<int64_t>(value, 0, 4);
  // 1, 2, 2, 4 for 1, 2, 3, 4: the history ring works with powers of two.
  return limited == 3 ? 2 : static_cast<int>(limited);
}

int CaptureRepetitionRecognizer::minimumRepetitionLength() {
  static const int length = repetitionLengthForPreference(WBCachedPreferences::sharedPreferences()->integerForKey(
      kRepetitionLengthKey, kHelperDomain, kDefaultRepetitionLength));
  return length;
}

bool CaptureRepetitionRecognizer::enabled() { return minimumRepetitionLength() > 0; }

std::unique_ptr<CaptureRepetitionRecognizer> CaptureRepetitionRecognizer::repetitionRecognizerForPackageList(
    const std::shared_ptr<const ForkDataList>& fork) {
  if (!fork) return nullptr;
  return repetitionRecognizerForPackageList(fork->packageList(), minimumRepetitionLength());
}

std::unique_ptr<CaptureRepetitionRecognizer> CaptureRepetitionRecognizer::repetitionRecognizerForPackageList(
    const std::shared_ptr<const PackageList>& list, int repetitionLength) {
  if (!list || repetitionLength <= 0) return nullptr;
  std::unique_ptr<PackageListIterator> iterator = list->packageListIterator();
  if (!iterator->probablyContainsAFewMore(static_cast<uint32_t>(repetitionLength) + 3)) return nullptr;
  return std::make_unique<CaptureRepetitionRecognizer>(std::move(iterator), repetitionLength);
}

CaptureRepetitionRecognizer::CaptureRepetitionRecognizer(std::unique_ptr<PackageListIterator> iterator,
                                                         int repetitionLength)
    : iterator_(std::move(iterator)), repetitionLength_(std::clamp(repetitionLength, 0, kHistorySize)) {
  iterator_->retainPackages();
}

void CaptureRepetitionRecognizer::nextPackage(uint32_t packageNumber) {
  // The ring fills backwards, so historyEntry(0) is the newest block and historyEntry(k) the one
  // appended k blocks earlier. The index goes 0, 3, 2, 1, 0.
  index_ = (index_ + kHistorySize - 1) % kHistorySize;
  history_[index_] = packageNumber;
  if (count_ < static_cast<uint64_t>(repetitionLength_)) ++count_;
  if (inPattern_ && packageNumber != nextInPattern_) inPattern_ = false;
  nextInPattern_ = 0;
}

void CaptureRepetitionRecognizer::noPattern() {
  // The old numbers stay in the ring, but no search uses them until N further appends have
  // replaced them.
  count_ = 0;
  inPattern_ = false;
}

bool CaptureRepetitionRecognizer::findPattern() {
  const uint64_t n = static_cast<uint64_t>(repetitionLength_);
  iterator_->rewind();
  while (iterator_->hasNext()) {
    // The oldest of the last N blocks, then the newer ones in age order.
    if (!iterator_->skipToPackage(historyEntry(n - 1))) return false;
    bool matched = true;
    // For N = 2 this compares only entry 0; for N = 1 it compares nothing, since finding the
    // number is enough.
    for (uint64_t c = n - 1; c-- > 0;) {
      if (!iterator_->hasNext() || iterator_->next() != historyEntry(c)) {
        matched = false;
        break;
      }
    }
    if (matched) return true;
  }
  return false;
}

bool CaptureRepetitionRecognizer::repetitiousHashEntry(uint64_t /*checksum*/, uint32_t packageNumber) {
  if (repetitionLength_ == 0 || count_ != static_cast<uint64_t>(repetitionLength_)) return false;
  if (!inPattern_) {
    nextInPattern_ = 0;
    inPattern_ = findPattern();
    if (!inPattern_) return false;
  }
  // Read once per block, so further candidates for that block meet the same number. At the list's
  // end it stays 0, which means no prediction, even for candidate 0.
  if (nextInPattern_ == 0 && iterator_->hasNext()) nextInPattern_ = iterator_->next();
  return nextInPattern_ != 0 && packageNumber == nextInPattern_;
}

}  // namespace kavrell
