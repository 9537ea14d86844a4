// LogLineIdent: the dotted identifier of one log line (for example 2.73895412.4711.3.1).
// The first three numbers name the process (its root line), each further number is the
// line's place among its parent's children, so readers can rebuild the record tree.
// LogLinePin: a pinned identifier whose children all share the pin's own identifier.
//
// Identifiers are shared (std::shared_ptr) and immutable apart from two counters:
// the children handed out (`count`) and the classification bits written under the
// line; both are atomic, so any thread may take a child or set a bit.
//
// Archived form (a property-list dictionary): "parent" (dictionary or absent),
// "classmap" (low 16 bits used), "seq", "subseq".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class LogLineIdent;
using LogLine = std::shared_ptr<LogLineIdent>;

class LogLineIdent : public std::enable_shared_from_this<LogLineIdent> {
 public:
  // A new identifier under parent (none for a top identifier) with that sequence number.
  static LogLine make(const LogLine& parent, uint64_t sequence);
  // The chain the dotted text describes; empty text gives none. An empty number between
  // two full stops reads as 0; a trailing full stop adds nothing.
  static LogLine logLineIdentifierFromString(const std::string& text);

  LogLineIdent(LogLine parent, uint64_t sequence);
  virtual ~LogLineIdent();
  LogLineIdent(const LogLineIdent&) = delete;
  LogLineIdent& operator=(const LogLineIdent&) = delete;

  // Takes the next child identifier (the first is .1). A pin answers itself.
  virtual LogLine next();
  // A new pin made from this identifier; a pin answers itself.
  virtual LogLine pinned() const;
  virtual bool isPin() const { return false; }

  const LogLine& parent() const { return parent_; }
  uint64_t sequence() const { return sequence_; }
  uint64_t count() const { return subsequence_.load(std::memory_order_relaxed); }
  uint16_t classifications() const { return classifications_.load(std::memory_order_relaxed); }
  void addClassification(int classification);
  size_t depth() const;
  uint64_t application() const;

  // The ancestor at depth d; this identifier itself when d is not below its own depth.
  LogLine parentIdentifierWithDepth(size_t depth);
  void appendIdentifierToString(std::string& text) const;
  std::string description() const;
  // True when other lies strictly below this identifier.
  bool containsIdentifier(const LogLineIdent& other) const;
  bool isEqual(const LogLineIdent& other) const { return compare(this, &other) == 0; }
  size_t hash() const;

  // -1, 0, 1; a missing identifier orders first. Parents are compared first, so fewer
  // levels order before more whatever the numbers.
  static int compare(const LogLineIdent* a, const LogLineIdent* b);

  PlistDictionary archive() const;
  // The identifier an archive describes; none when the archive is malformed.
  static LogLine unarchive(const PlistDictionary& archive);

 protected:
  // Used by pins (their own empty counters) and by unarchiving.
  void restoreCounters(uint16_t classifications, uint64_t subsequence);

 private:
  LogLine parent_;
  uint64_t sequence_;
  std::atomic<uint64_t> subsequence_{0};
  std::atomic<uint16_t> classifications_{0};
};

class LogLinePin : public LogLineIdent {
 public:
  explicit LogLinePin(const LogLineIdent& identifier);
  LogLine next() override;
  LogLine pinned() const override;
  bool isPin() const override { return true; }
};

}  // namespace kavrell
