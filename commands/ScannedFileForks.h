// ScannedFileForks: what the file phase of a scan needs of each file record, kept from
// the scan so that the phase does not read every file record a second time: the
// record's number and position, whether it is a hard link, and for each fork its
// length and the data records its list names. A record whose forks cannot be told from
// the record alone (a list of lists, a list that does not decode) is kept as
// incomplete; the file phase reads such records again, as it does every record it finds
// nothing or something amiss for here.
//
// Summaries are made on the workers that decode the records (summarize); the command's
// thread adds them in scan order and seals the store before the file phase. Not
// thread-safe otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kavrell {

class FilePackage;

class ScannedFileForks {
 public:
  // One record's forks: per fork its length (two words, high first), the count of its
  // data records, then their numbers.
  struct Summary {
    bool complete = false;
    bool hardLink = false;
    std::vector<uint32_t> words;
  };
  static Summary summarize(const FilePackage& record);

  // A record met by the scan at `position`; a later record of the same number replaces
  // an earlier one.
  void add(uint32_t number, uint64_t position, const Summary& summary);
  // Sorts the records for look-ups; add may not be called after.
  void seal();
  void clear();
  bool empty() const { return entries_.empty() && scanned_.empty(); }

  enum class Check { kUnknown, kAddsUp, kAddsUpHardLink };
  // Whether the forks of the record kept for `number` at `position` add up to their
  // lengths with the given data lengths; kUnknown when no complete record is kept there
  // or a fork does not add up (the caller reads the record to find out).
  Check check(uint32_t number, uint64_t position, const std::function<uint64_t(uint32_t)>& dataLength) const;

 private:
  struct Entry {
    uint32_t number;
    bool complete;
    bool hardLink;
    uint64_t position;
    uint64_t offset;  // of the record's words in words_
    uint64_t forkCount;
  };
  const Entry* find(uint32_t number) const;

  // Grown in pieces while the scan runs (no copies of what is kept), sorted once sealed.
  std::deque<Entry> scanned_;
  std::deque<uint32_t> words_;
  std::vector<Entry> entries_;
  bool sealed_ = false;
};

}  // namespace kavrell
