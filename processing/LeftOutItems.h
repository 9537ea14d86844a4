// LeftOutItems: the items a command left out or could not bring back, gathered where
// each is met so that the command's end can name them: the first kNamedItems with the
// reason of each, how many there were in all, and how many of each reason. A command
// ends with them in the details of its final exception (describeIn), which is how they
// reach whoever runs it (the command line prints them); the readers take them back from
// there (named, countIn).
//
// Threads: noted from any thread (a lock guards the lists); read once the work is done.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kavrell {

class KLException;

class LeftOutItems {
 public:
  // How many items are named; the rest are only counted.
  static constexpr size_t kNamedItems = 20;
  // How many different reasons are counted apart; the rest share one line.
  static constexpr size_t kCountedReasons = 20;
  // Detail keys of the final exception.
  static constexpr const char* kCountKey = "itemsLeftOut";
  static constexpr const char* kReasonsKey = "reasons";
  static constexpr const char* kItemsKey = ".leftOutItems";

  struct Item {
    std::string path;
    std::string reason;
  };

  LeftOutItems() = default;
  LeftOutItems(const LeftOutItems&) = delete;
  LeftOutItems& operator=(const LeftOutItems&) = delete;

  // Notes one item and why it was left out; `group` is the reason counted in the summary
  // (the reason itself when empty).
  void note(const std::string& path, const std::string& reason, const std::string& group = std::string());
  // Notes an item that failed: the failure's reason and, where it has one, the system's
  // description of its error ("cannot open file: Permission denied"), counted under that
  // description.
  void note(const std::string& path, const KLException& failure);
  // Adds everything another list holds after what this one holds.
  void append(const LeftOutItems& other);

  uint64_t count() const;
  std::vector<Item> namedItems() const;
  std::map<std::string, uint64_t> reasonCounts() const;

  // Writes the count, the counts by reason and the named items into the exception's
  // details; nothing when no item was noted.
  void describeIn(KLException& exception) const;
  // What an exception carries: its named items and the count of all (0 when none).
  static std::vector<Item> named(const KLException& exception);
  static uint64_t countIn(const KLException& exception);

 private:
  void noteLocked(const Item& item, const std::string& group, uint64_t times);
  // Counts a reason apart while fewer than kCountedReasons are, else among the others.
  void countReasonLocked(const std::string& reason, uint64_t times);

  mutable std::mutex lock_;
  uint64_t count_ = 0;
  std::vector<Item> named_;
  std::map<std::string, uint64_t> reasons_;
};

}  // namespace kavrell
