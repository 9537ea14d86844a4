// SessionIdentifier: names one layer for the life of the archive: its session number
// and a generation that grows each time the layer's contents are rewritten after the
// capture, so that copies of the layer kept elsewhere can tell an old version from the
// current one. A small value class; one thread changes a given value at a time.
//
// Byte form: generation 0 is the u32 session number alone (4 bytes); any other
// generation is u32 0, u8 version 1, u32 session number, u32 generation (13 bytes).
// A session number of 0 can therefore only be stored in the long form. A long form of
// another version raises "Data" with ".DataBad".
#pragma once

#include <cstdint>
#include <string>

#include "repository/io/ReadableContent.h"

namespace kavrell {

class SessionIdentifier : public WritableContent, public ReadableContent {
 public:
  static constexpr const char* kClassName = "SessionIdentifier";
  static constexpr uint8_t kLongFormVersion = 1;
  static constexpr uint64_t kLongFormSize = 13;

  SessionIdentifier() = default;
  explicit SessionIdentifier(uint32_t sessionNumber) : sessionNumber_(sessionNumber) {}
  SessionIdentifier(uint32_t sessionNumber, uint32_t generation)
      : sessionNumber_(sessionNumber), generation_(generation) {}
  explicit SessionIdentifier(ByteStreamReader& reader);
  SessionIdentifier(const SessionIdentifier&) = default;
  SessionIdentifier& operator=(const SessionIdentifier&) = default;

  uint32_t number() const { return sessionNumber_; }
  uint32_t generation() const { return generation_; }

  // generation + 1.
  void nextGeneration();
  // When g >= generation, the generation becomes g + 1; otherwise nothing changes.
  void nextGenerationAfter(uint32_t g);

  // Same session number (generations are not compared).
  bool isEqual(const SessionIdentifier& other) const { return sessionNumber_ == other.sessionNumber_; }
  bool operator==(const SessionIdentifier& other) const { return isEqual(other); }
  // The session number shifted left by 4, kept to 32 bits.
  uint32_t hash() const { return sessionNumber_ << 4; }
  std::string description() const;

  // 13: the long form's size, an upper bound of both forms.
  uint64_t sizeEstimate() const override { return kLongFormSize; }
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  uint32_t sessionNumber_ = 0;
  uint32_t generation_ = 0;
};

}  // namespace kavrell

template <>
struct std::hash<kavrell::SessionIdentifier> {
  size_t operator()(const kavrell::SessionIdentifier& identifier) const noexcept { return identifier.hash(); }
};
