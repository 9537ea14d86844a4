/*
 * Keeps a set of 64-bit indexes as a sorted list of ranges and converts it to and from keyed
 * archives. Every insertion, including those made by the constructor and by decoding, goes through
 * addRange(), which merges overlapping and touching ranges. Lookup, comparison and the text form
 * rely on that single normal form. Decoding checks each number and range before adding it, so
 * damage raises an error and is not silently cut to fit.
 */
#include "catalog/layer/IndexSet.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"

namespace kavrell {
namespace {

// Also the highest exclusive end a range can have, so UINT64_MAX itself is never held as an index.
constexpr uint64_t kMaxIndex = std::numeric_limits<uint64_t>::max();

[[noreturn]] void raiseBadIndexSet(const char* reason) {
  throw ByteStreamDataBad(reason).setClass(IndexSet::kClassName);
}

// Writes seven bits at a time, lowest first, with the top bit set while more follow: 300 becomes
// AC 02. The loop tests at the end so that 0 still yields one byte.
void appendNumber(PlistData& out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(value ? uint8_t(byte | 0x80) : byte);
  } while (value);
}

// Reads one LEB128 number at pos; damage (a number running off the end or past 64 bits) raises.
uint64_t readNumber(const PlistData& in, size_t& pos) {
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (pos >= in.size()) raiseBadIndexSet("index set range data ends early");
    const uint8_t byte = in[pos++];
    const uint64_t bits = byte & 0x7F;
    // Nine bytes fill 63 bits, so the tenth may add only one more. The test comes before the shift
    // because shifting by 64 or more is undefined.
    if (shift >= 64 || (shift == 63 && bits > 1)) raiseBadIndexSet("index set number too large");
    value |= bits << shift;
    if (!(byte & 0x80)) return value;
  }
}

IndexRange checkedRange(uint64_t location, uint64_t length) {
  // Subtracting avoids the overflow that location + length could cause. Unlike addRange(), which
  // cuts such a range, this rejects it.
  if (length > kMaxIndex - location) raiseBadIndexSet("index set range out of bounds");
  return {location, length};
}

}  // namespace

IndexSet::IndexSet(std::initializer_list<uint64_t> indexes) {
  for (uint64_t index : indexes) addIndex(index);
}

void IndexSet::addRange(IndexRange range) {
  if (range.length == 0) return;
  range.length = std::min(range.length, kMaxIndex - range.location);
  if (range.length == 0) return;
  // The first range that ends at or after the new one's start may touch it.
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), range.location,
                                [](const IndexRange& r, uint64_t location) { return r.end() < location; });
  auto last = first;
  uint64_t start = range.location, end = range.end();
  // Ranges that merely touch are merged too. With 2-4 and 8-9 held, adding 5-7 gives start 2 and
  // end 10, leaving the single range 2-9.
  while (last != ranges_.end() && last->location <= end) {
    start = std::min(start, last->location);
    end = std::max(end, last->end());
    ++last;
  }
  // Erasing invalidates the old iterators, so the insertion uses the returned position, which
  // keeps the list sorted. If nothing was touched, the erase is empty and the new range just goes
  // in there.
  first = ranges_.erase(first, last);
  ranges_.insert(first, IndexRange{start, end - start});
}

bool IndexSet::containsIndex(uint64_t index) const {
  // Finds the first range starting after the index; only the one before it can hold the index. For
  // 5 with 2-4 and 8-9 held, that is 2-4, whose end 5 is exclusive, so the answer is false.
  auto found = std::upper_bound(ranges_.begin(), ranges_.end(), index,
                                [](uint64_t i, const IndexRange& r) { return i < r.location; });
  return found != ranges_.begin() && index < std::prev(found)->end();
}

uint64_t IndexSet::count() const {
  uint64_t total = 0;
  for (const IndexRange& r : ranges_) total = r.length > kMaxIndex - total ? kMaxIndex : total + r.length;
  return total;
}

std::string IndexSet::description() const {
  std::string text = "(";
  for (const IndexRange& r : ranges_) {
    if (text.size() > 1) text += " ";
    text += std::to_string(r.location);
    // The stored end is exclusive and the printed one inclusive: 2, 3, 4 and 8 read "(2-4 8)".
    if (r.length > 1) text += "-" + std::to_string(r.end() - 1);
  }
  return text + ")";
}

bool IndexSet::isEqual(const PlistObject& other) const {
  auto set = dynamic_cast<const IndexSet*>(&other);
  // Comparing ranges is enough because equal sets have identical range lists, whatever order their
  // indexes were added in.
  return set && *set == *this;
}

void IndexSet::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeInt64(int64_t(ranges_.size()), kRangeCountKey);
  if (ranges_.size() == 1) {
    // Numbers travel as signed 64 bits; the bit pattern carries the full unsigned value.
    coder.encodeInt64(int64_t(ranges_[0].location), kLocationKey);
    coder.encodeInt64(int64_t(ranges_[0].length), kLengthKey);
  } else if (ranges_.size() > 1) {
    PlistData data;
    for (const IndexRange& r : ranges_) {
      appendNumber(data, r.location);
      appendNumber(data, r.length);
    }
    coder.encodeObject(data, kRangeDataKey);
  }
}

PlistObjectRef IndexSet::decode(KeyedUnarchiver& coder) {
  auto set = std::make_shared<IndexSet>();
  const int64_t rangeCount = coder.decodeInt64(kRangeCountKey);
  if (rangeCount < 0) raiseBadIndexSet("invalid index set range count");
  if (rangeCount == 1) {
    set->addRange(checkedRange(uint64_t(coder.decodeInt64(kLocationKey)), uint64_t(coder.decodeInt64(kLengthKey))));
  } else if (rangeCount > 1) {
    PlistValue value = coder.decodeObject(kRangeDataKey, {KeyedArchiver::kDataClass});
    const PlistData* data = value.data();
    if (!data) raiseBadIndexSet("index set range data missing");
    size_t pos = 0;
    // The count comes from the archive, so no space is reserved for it; a count that is too high
    // fails in readNumber() once the bytes run out.
    for (int64_t i = 0; i < rangeCount; ++i) {
      // Read into a variable first, since C++ does not fix the order in which arguments are
      // evaluated and the two numbers could otherwise be swapped.
      const uint64_t location = readNumber(*data, pos);
      set->addRange(checkedRange(location, readNumber(*data, pos)));
    }
    if (pos != data->size()) raiseBadIndexSet("index set range data too long");
  }
  return set;
}

void IndexSet::registerForKeyedCoding() {
  static std::once_flag once;
  // Repeated or concurrent calls register the class only once.
  std::call_once(once, [] { registerArchivedClass(kClassName, {"NSObject"}, decode); });
}

}  // namespace kavrell
