/*
 * Writes, measures and reads an object's members as directed by a ValueRecipe, a checked list of
 * entries with typed operations. Writer and reader both walk the entries by ingredient, a run of
 * neighbours with the same id, so the order within a run is part of the stream format. The writer
 * reserves the length and fills it in at the end; the reader needs that length to jump over an
 * ingredient it does not know. The state shared between calls is the process-wide set of ids
 * already logged, guarded by a mutex.
 */
#include "repository/io/ValueSalad.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"

namespace kavrell {

namespace {

// Counts the salad as one value while its ingredients are read; released before the
// reader may return to the outer stream.
class SaladDepth {
 public:
  explicit SaladDepth(int& depth) : depth_(&depth) { ++*depth_; }
  ~SaladDepth() { release(); }
  SaladDepth(const SaladDepth&) = delete;
  SaladDepth& operator=(const SaladDepth&) = delete;
  // May be called early and again from the destructor: clearing the pointer makes the second call
  // do nothing. When a read throws, the destructor alone restores the count.
  void release() {
    if (depth_) --*depth_;
    depth_ = nullptr;
  }

 private:
  int* depth_;
};

// Logs an unknown ingredient once per recipe and id in the process.
void logUnknownIngredient(const ValueRecipe& recipe, uint8_t id) {
  static std::mutex mutex;
  static std::set<std::pair<const void*, uint8_t>> logged;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The recipe's address is the key, so the same id in two recipes is logged twice. The lock
    // covers just this insertion and is released before logging.
    if (!logged.insert({&recipe, id}).second) return;
  }
  char key[64];
  std::snprintf(key, sizeof key, "%p.%d", static_cast<const void*>(&recipe), int(id));
  LogLine line = Logr::log(kLogDebug, "readValueSalad encountered unrecognized ingredient");
  Logr::log(kLogDetails, line, "salad.ingredient", PlistValue(std::string(key)));
}

// The index range [first, end) of the entries of one ingredient.
std::pair<size_t, size_t> ingredientRange(const std::vector<SaladEntry>& entries, size_t first) {
  // Needs first to be a valid index; the result then holds at least one entry, which is what moves
  // the writer's loop forward.
  size_t end = first + 1;
  while (end < entries.size() && entries[end].ingredient == entries[first].ingredient) ++end;
  return {first, end};
}

}  // namespace

ValueRecipe::ValueRecipe(std::string name, std::vector<SaladEntry> entries)
    : name_(std::move(name)), entries_(std::move(entries)) {
  std::set<uint8_t> seen;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint8_t id = entries_[i].ingredient;
    const bool continues = i > 0 && entries_[i - 1].ingredient == id;
    // An id enters seen at the start of its run, so ids 1, 1, 2 pass while 1, 2, 1 fail at the
    // third entry. Id 0 is refused because it would read as the end marker, and missing ops
    // because the code below calls through them unchecked.
    if (id == 0 || !entries_[i].ops || (!continues && !seen.insert(id).second)) {
      throw KLException(KLException::Bug, "value salad recipe malformed").setClass(name_).setDecimalDetail(id, "Ingredient");
    }
  }
}

bool ValueRecipe::knowsIngredient(uint8_t id) const {
  for (const auto& entry : entries_) {
    if (entry.ingredient == id) return true;
  }
  return false;
}

void ByteStreamWriter::writeValueSaladFrom(const void* object, const ValueRecipe& recipe) {
  if (remaining_ < 2 || closed_) {
    throw KLException(KLException::Bug, "writer overrun writing salad size").setDecimalDetail(long(remaining_), "Remaining");
  }
  // Holds the place of the length, which is known only after the values are written.
  uint8_t* start = take(2);
  const auto& entries = recipe.entries();
  for (size_t first = 0; first < entries.size();) {
    const auto [begin, end] = ingredientRange(entries, first);
    first = end;
    // One member with a value brings in the whole run, zeros included, because the stream has no
    // mark for a single member. Counters 0 and 5 under id 1 become 01 0000 0005.
    bool allZero = true;
    for (size_t i = begin; i < end && allZero; ++i) allZero = entries[i].ops->isZero(entries[i].member(object));
    if (allZero) continue;
    if (remaining_ < 1) throw KLException(KLException::Bug, "writer overrun writing value id");
    *take(1) = entries[begin].ingredient;
    for (size_t i = begin; i < end; ++i) entries[i].ops->write(*this, entries[i].member(object));
  }
  if (remaining_ < 1) throw KLException(KLException::Bug, "writer overrun writing value salad end");
  *take(1) = kValueSaladEnd;
  const size_t total = size_t(position_ - start);
  // The total counts its own two bytes and the end marker, so 65535 is the longest salad the field
  // can express.
  if (total > 0xFFFF) throw KLException(KLException::Bug, "writer value salad too long").setLength(total);
  storeBigEndian16(start, uint16_t(total));
}

uint64_t ByteStreamWriter::estimateValueSaladOf(const void* object, const ValueRecipe& recipe) {
  uint64_t total = kValueSaladOverhead;
  const auto& entries = recipe.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // Adds the id byte once per run. Zero ingredients are counted although the writer leaves them
    // out, so an all-zero object gets a larger estimate than it needs.
    if (i == 0 || entries[i - 1].ingredient != entries[i].ingredient) total += 1;
    total += entries[i].ops->estimate(entries[i].member(object));
  }
  return total;
}

// Returns 0 when the end marker was reached, or the first unknown id. Members whose ingredient is
// not read keep their value, so the caller decides what they hold beforehand.
uint8_t ByteStreamReader::readValueSaladInto(void* object, const ValueRecipe& recipe) {
  endValueList();
  const size_t startRemaining = remaining_;
  const uint16_t total = readUInt16();
  // The length includes its own two bytes, hence the comparison with what remained before they
  // were read.
  if (total > startRemaining) {
    throw ByteStreamDataBad("reader end of stream").setDecimalDetail(long(startRemaining), "Remaining").setDecimalDetail(total, "Requested");
  }
  SaladDepth scope(valueDepth_);
  const auto& entries = recipe.entries();
  for (;;) {
    if (remaining_ < 1) {
      throw ByteStreamDataBad("reader end of stream reading value id").setDecimalDetail(long(remaining_), "Remaining");
    }
    const uint8_t id = *take(1);
    if (id == kValueSaladEnd) break;
    size_t first = 0;
    while (first < entries.size() && entries[first].ingredient != id) ++first;
    if (first == entries.size()) {
      logUnknownIngredient(recipe, id);
      // Counts from the length field through the unknown id. With a total of 12, one ingredient of
      // two u16 counters and an unknown id, 2 + 1 + 4 + 1 = 8 bytes are consumed and 4 are
      // skipped, end marker included. Known ingredients behind the unknown one are skipped too.
      const size_t consumed = startRemaining - remaining_;
      // Without this check the unsigned subtraction below would wrap around and ask for a huge
      // skip.
      if (consumed > total) {
        throw ByteStreamDataBad("reader value salad overrun").setDecimalDetail(total, "Length").setDecimalDetail(long(consumed), "Requested");
      }
      take(total - consumed);
      scope.release();
      endValueList();
      return id;
    }
    const auto [begin, end] = ingredientRange(entries, first);
    for (size_t i = begin; i < end; ++i) entries[i].ops->read(*this, entries[i].member(object));
  }
  // The salad must stop counting in valueDepth_ before endValueList runs, so the destructor at the
  // end of the function would be too late.
  scope.release();
  endValueList();
  return 0;
}

}  // namespace kavrell
