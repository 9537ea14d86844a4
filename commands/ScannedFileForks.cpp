/*
 * Condenses the file records of a scan into 32-bit words and later tells from those words alone
 * whether the data records of a fork add up to its length. The static summarize touches no store
 * state; add appends its words to one shared queue and notes where they begin. seal then moves the
 * entries into a sorted vector, which check searches by number, so check answers kUnknown for
 * everything until seal has run. clear returns the store to its unsealed, empty state.
 */
#include "commands/ScannedFileForks.h"

#include <algorithm>

#include "catalog/layer/FilePackage.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "foundation/KLException.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

ScannedFileForks::Summary ScannedFileForks::summarize(const FilePackage& record) {
  Summary summary;
  const auto& metadata = record.metadata();
  // A link flag without a link target (number 0) does not count as a hard link.
  summary.hardLink = metadata && metadata->isHardLink() && metadata->hardLinkPackage() != 0;
  try {
    for (size_t i = 0; i < record.forkCount(); ++i) {
      const auto& fork = record.forkAtIndex(i);
      const uint64_t length = uint64_t(fork->length());
      summary.words.push_back(uint32_t(length >> 32));
      summary.words.push_back(uint32_t(length));
      // The count's place is kept as an index, not a reference, because later push_backs may move
      // the vector. A fork of 5,000,000,000 bytes in records 7 and 9 becomes 1, 705032704, 2, 7,
      // 9.
      const size_t countAt = summary.words.size();
      summary.words.push_back(0);
      // A fork without a list keeps count 0 and so adds up only when its length is 0.
      const auto& list = fork->packageList();
      if (!list) continue;
      // Child lists would have to be read from the data file: left to the file phase.
      if (list->listOfLists()) return Summary{false, summary.hardLink, {}};
      list->iterateNumbers([&](uint32_t number, bool isMeta, bool&) {
        if (isMeta) return;
        summary.words.push_back(number);
        ++summary.words[countAt];
      });
    }
  } catch (const KLException&) {
    // Drops the words gathered so far, so a half-read record never looks like one with fewer
    // forks.
    return Summary{false, summary.hardLink, {}};
  }
  summary.complete = true;
  return summary;
}

void ScannedFileForks::add(uint32_t number, uint64_t position, const Summary& summary) {
  // The offset is taken before the words are appended. An incomplete record gets an entry too, so
  // that it can displace an earlier complete one of the same number.
  Entry entry{number, summary.complete, summary.hardLink, position, words_.size(), 0};
  if (summary.complete) {
    words_.insert(words_.end(), summary.words.begin(), summary.words.end());
    // Steps over three leading words plus the listed numbers: for 0, 10, 1, 7, 0, 0, 0 the index
    // goes 0, 4, 7 and two forks are counted.
    for (size_t at = 0; at < summary.words.size(); at += 3 + summary.words[at + 2]) ++entry.forkCount;
  }
  scanned_.push_back(entry);
}

void ScannedFileForks::seal() {
  entries_.assign(scanned_.begin(), scanned_.end());
  scanned_ = {};
  // Of two records of one number the later one stays: it is the one the scan indexed last.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
  // Running unique backwards keeps the last of equal numbers and gathers the kept entries at the
  // end. With 5a, 5b, 7 the result is 5b, 7, and last.base() points at 5b, so the erase removes
  // what lies before it.
  auto last = std::unique(entries_.rbegin(), entries_.rend(),
                          [](const Entry& a, const Entry& b) { return a.number == b.number; });
  entries_.erase(entries_.begin(), last.base());
  sealed_ = true;
}

void ScannedFileForks::clear() {
  scanned_ = {};
  entries_ = {};
  words_ = {};
  sealed_ = false;
}

const ScannedFileForks::Entry* ScannedFileForks::find(uint32_t number) const {
  if (!sealed_) return nullptr;
  auto found = std::lower_bound(entries_.begin(), entries_.end(), number,
                                [](const Entry& entry, uint32_t wanted) { return entry.number < wanted; });
  return found != entries_.end() && found->number == number ? &*found : nullptr;
}

ScannedFileForks::Check ScannedFileForks::check(uint32_t number, uint64_t position,
                                                const std::function<uint64_t(uint32_t)>& dataLength) const {
  const Entry* entry = find(number);
  // The position must match as well, since a record of the same number elsewhere may have other
  // forks.
  if (!entry || !entry->complete || entry->position != position) return Check::kUnknown;
  uint64_t at = entry->offset;
  for (uint64_t fork = 0; fork < entry->forkCount; ++fork) {
    const uint64_t length = (uint64_t(words_[at]) << 32) | words_[at + 1];
    const uint32_t count = words_[at + 2];
    at += 3;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += dataLength(words_[at + i]);
    at += count;
    if (sum != length) return Check::kUnknown;
  }
  return entry->hardLink ? Check::kAddsUpHardLink : Check::kAddsUp;
}

}  // namespace kavrell
