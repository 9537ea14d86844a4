// StackState: the state of one stack as the archive package caches it in the stack's
// "-state.index" file. The archive package only stores and hands back the state; its
// meaning belongs to the stack engine. Here it is an ordered list of opaque entries
// (byte strings), each stored as one object of the object stream.
//
// Object (class "StackStateEntry" in the batch's class table): u8 version 1, u32 byte
// count, the bytes. An entry may hold at most kMaxEntryBytes bytes.
//
// Ownership and threads: a state is a value held by std::shared_ptr; not thread-safe.
// registerObjectClasses is reentrant and runs once per process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/PlistValue.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class StackStateEntry : public WritableContent, public ReadableContent {
 public:
  static constexpr const char* kClassName = "StackStateEntry";
  static constexpr uint8_t kVersion = 1;
  static constexpr size_t kHeaderBytes = 5;

  explicit StackStateEntry(PlistData bytes) : bytes_(std::move(bytes)) {}
  explicit StackStateEntry(ByteStreamReader& reader);

  const PlistData& bytes() const { return bytes_; }
  uint64_t sizeEstimate() const override { return kHeaderBytes + bytes_.size(); }
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  PlistData bytes_;
};

class StackState {
 public:
  using Ref = std::shared_ptr<StackState>;
  using Objects = std::vector<std::shared_ptr<ReadableContent>>;

  // An object envelope holds at most 0xFFFFF0 content bytes, the entry's header included.
  static constexpr size_t kMaxEntryBytes = 0xFFFFF0 - StackStateEntry::kHeaderBytes;

  StackState() = default;
  explicit StackState(std::vector<PlistData> entries) : entries_(std::move(entries)) {}

  // The state of the objects read from a state file; an object of another class
  // raises "Data" "unexpected object in stack state" with ".DataBad".
  static Ref stateFromObjects(const Objects& objects);
  // The objects to write; an entry over kMaxEntryBytes raises "Bug" "stack state entry
  // too large" (before anything is written).
  std::vector<std::shared_ptr<WritableContent>> asObjects() const;

  const std::vector<PlistData>& entries() const { return entries_; }
  void setEntries(std::vector<PlistData> entries) { entries_ = std::move(entries); }
  void appendEntry(PlistData entry) { entries_.push_back(std::move(entry)); }

  // Puts StackStateEntry into the object-batch class table (once per process); done
  // by asObjects, and needed before a state file is read.
  static void registerObjectClasses();

 private:
  std::vector<PlistData> entries_;
};

}  // namespace kavrell
