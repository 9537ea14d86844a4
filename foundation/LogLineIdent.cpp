/*
 * Keeps the numbered tree of log lines: each identifier owns its parent through a shared pointer,
 * and parents do not know their children. Text, order, hash and archive all come from walking that
 * upward chain, mostly with loops so that long chains do not use up the stack. Only the two
 * counters change after construction; equality, order and hash look at the numbers alone, so a
 * copy made from text or an archive equals the original.
 */
#include "foundation/LogLineIdent.h"

#include <utility>
#include <vector>

namespace kavrell {

LogLineIdent::LogLineIdent(LogLine parent, uint64_t sequence) : parent_(std::move(parent)), sequence_(sequence) {}

LogLine LogLineIdent::make(const LogLine& parent, uint64_t sequence) {
  return std::make_shared<LogLineIdent>(parent, sequence);
}

// A part is read up to its first character that is not a digit, so "12ab.3" gives 12.3. Numbers
// are 64-bit and wrap around beyond that.
LogLine LogLineIdent::logLineIdentifierFromString(const std::string& text) {
  if (text.empty()) return nullptr;
  LogLine line;
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find('.', start);
    if (stop == std::string::npos) stop = text.size();
    uint64_t number = 0;
    for (size_t i = start; i < stop; ++i) {
      char c = text[i];
      if (c < '0' || c > '9') break;
      number = number * 10 + uint64_t(c - '0');
    }
    line = make(line, number);
    start = stop + 1;
  }
  return line;
}

LogLine LogLineIdent::next() {
  // fetch_add answers the count before the addition, so the first child is 1. Two threads can
  // never get the same number, and nothing else is ordered by it, so relaxed order is enough.
  uint64_t child = subsequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  return make(shared_from_this(), child);
}

LogLine LogLineIdent::pinned() const { return std::make_shared<LogLinePin>(*this); }

void LogLineIdent::addClassification(int classification) {
  // The mask has 16 bits; other values are ignored, not reported.
  if (classification < 0 || classification > 15) return;
  classifications_.fetch_or(uint16_t(1u << classification), std::memory_order_relaxed);
}

size_t LogLineIdent::depth() const {
  size_t d = 0;
  for (const LogLineIdent* p = parent_.get(); p; p = p->parent_.get()) ++d;
  return d;
}

uint64_t LogLineIdent::application() const {
  const LogLineIdent* top = this;
  while (top->parent_) top = top->parent_.get();
  return top->sequence_;
}

LogLine LogLineIdent::parentIdentifierWithDepth(size_t wanted) {
  size_t d = depth();
  LogLine line = shared_from_this();
  while (d > wanted) {
    line = line->parent_;
    --d;
  }
  return line;
}

LogLineIdent::~LogLineIdent() {
  // A long chain is released one level at a time: letting each parent's destructor
  // release the next would recurse once per level.
  LogLine parent = std::move(parent_);
  // A use count of 1 means this chain holds the last reference. The grandparent is moved out
  // first, so the parent's destructor finds nothing left to release. A parent that others still
  // hold ends the loop and keeps its ancestors.
  while (parent && parent.use_count() == 1) {
    LogLine grandparent = std::move(parent->parent_);
    parent.reset();
    parent = std::move(grandparent);
  }
}

void LogLineIdent::appendIdentifierToString(std::string& text) const {
  std::vector<const LogLineIdent*> chain;
  for (const LogLineIdent* p = this; p; p = p->parent_.get()) chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) text += '.';
    text += std::to_string((*it)->sequence_);
  }
}

std::string LogLineIdent::description() const {
  std::string text;
  appendIdentifierToString(text);
  return text;
}

bool LogLineIdent::containsIdentifier(const LogLineIdent& other) const {
  size_t mine = depth();
  size_t theirs = other.depth();
  if (theirs <= mine) return false;
  const LogLineIdent* ancestor = &other;
  while (theirs > mine) {
    ancestor = ancestor->parent_.get();
    --theirs;
  }
  return compare(this, ancestor) == 0;
}

int LogLineIdent::compare(const LogLineIdent* a, const LogLineIdent* b) {
  // Both chains are climbed together to where they meet or one ends (that settles the
  // order of the parents), then the levels are compared from the top down.
  std::vector<std::pair<const LogLineIdent*, const LogLineIdent*>> levels;
  while (a != b && a && b) {
    levels.emplace_back(a, b);
    a = a->parent_.get();
    b = b->parent_.get();
  }
  // If one chain ended first, this already decides and no number is looked at: 9 comes before 1.1.
  // At a shared ancestor or equal lengths it is 0, and the numbers decide.
  int result = a == b ? 0 : !a ? -1 : 1;
  for (auto it = levels.rbegin(); it != levels.rend() && result == 0; ++it) {
    uint64_t left = it->first->sequence_, right = it->second->sequence_;
    if (left != right) result = left < right ? -1 : 1;
  }
  return result;
}

size_t LogLineIdent::hash() const {
  uint64_t h = sequence_ * 4;
  unsigned shift = 48;
  for (const LogLineIdent* p = this; p; p = p->parent_.get()) {
    h ^= p->sequence_ << shift;
    // The shift runs 48, 45, down to 0 and then starts over, so the same numbers in another order
    // usually hash differently.
    shift = shift < 3 ? 48 : shift - 3;
  }
  return size_t(h);
}

PlistDictionary LogLineIdent::archive() const {
  PlistDictionary archive;
  if (parent_) archive["parent"] = parent_->archive();
  archive["classmap"] = int64_t(classifications());
  archive["seq"] = sequence_;
  archive["subseq"] = count();
  return archive;
}

LogLine LogLineIdent::unarchive(const PlistDictionary& archive) {
  LogLine parent;
  auto found = archive.find("parent");
  if (found != archive.end()) {
    const PlistDictionary* parentArchive = found->second.dictionary();
    if (!parentArchive) return nullptr;
    parent = unarchive(*parentArchive);
    if (!parent) return nullptr;
  }
  auto field = [&](const char* key) -> const PlistValue* {
    auto it = archive.find(key);
    return it != archive.end() && it->second.isNumber() ? &it->second : nullptr;
  };
  const PlistValue* seq = field("seq");
  // Only "seq" is required; a missing or non-numeric counter is restored as 0.
  if (!seq) return nullptr;
  auto line = make(parent, seq->unsignedValue());
  const PlistValue* classmap = field("classmap");
  const PlistValue* subseq = field("subseq");
  line->restoreCounters(classmap ? uint16_t(classmap->intValue() & 0xFFFF) : 0,
                        subseq ? subseq->unsignedValue() : 0);
  return line;
}

void LogLineIdent::restoreCounters(uint16_t classifications, uint64_t subsequence) {
  classifications_.store(classifications, std::memory_order_relaxed);
  subsequence_.store(subsequence, std::memory_order_relaxed);
}

// The pin is a sibling object with the same parent and number and with counters at zero, so it
// compares equal to the identifier it was made from.
LogLinePin::LogLinePin(const LogLineIdent& identifier) : LogLineIdent(identifier.parent(), identifier.sequence()) {}

LogLine LogLinePin::next() { return shared_from_this(); }

// Pinning a pin must not detach its records from the pin's own identifier.
LogLine LogLinePin::pinned() const { return std::const_pointer_cast<LogLineIdent>(shared_from_this()); }

}  // namespace kavrell
