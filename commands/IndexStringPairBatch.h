// Batches of cross-reference records: one object of a cross-reference file's object
// stream holding many records back to back, with no count (the batch ends with its
// bytes). The writer closes a batch once its running estimate passes about 64 KiB.
//
// Batches of records with texts fold them: before each record a u16 shared count
// tells how many leading UTF-16 code units its text has in common with the previous
// record's text, and the record stores only the rest. The shared count never ends
// between the two halves of a surrogate pair.
//
// The bytes are outside input: a shared count beyond the previous text or inside a
// surrogate pair, or a text that unfolds to more than 8,192 stored bytes, raises
// "Data" ".DataBad" (as do the records' own reading failures).
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/IndexStringPair.h"

namespace kavrell {

class IndexStringPairBatch : public WritableContent, public ReadableContent {
 public:
  static constexpr const char* kClassName = "IndexStringPairBatch";
  // The running estimate past which the writer closes a batch.
  static constexpr uint64_t kBatchEstimateLimit = 65536;

  IndexStringPairBatch() = default;
  explicit IndexStringPairBatch(ByteStreamReader& reader);
  ~IndexStringPairBatch() override = default;

  void addPair(std::shared_ptr<IndexStringPair> pair);
  const std::vector<std::shared_ptr<IndexStringPair>>& pairs() const { return pairs_; }
  uint64_t estimate() const { return estimate_; }

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  virtual bool foldStrings() const { return true; }
  virtual std::shared_ptr<IndexStringPair> readPair(ByteStreamReader& reader) const;

  // The shared count of two texts in UTF-16 code units, never inside a surrogate pair.
  static uint16_t sharedCount(const std::string& previous, const std::string& text);

 protected:
  // Reads records until the reader's bytes end (the subclasses' reading constructors).
  void readPairs(ByteStreamReader& reader);

 private:
  uint64_t pairEstimate(const IndexStringPair& pair) const;
  void writeFolded(ByteStreamWriter& writer);

  std::vector<std::shared_ptr<IndexStringPair>> pairs_;
  uint64_t estimate_ = 0;
};

class CustomDescriptionBatch : public IndexStringPairBatch {
 public:
  static constexpr const char* kClassName = "CustomDescriptionBatch";
  CustomDescriptionBatch() = default;
  explicit CustomDescriptionBatch(ByteStreamReader& reader) { readPairs(reader); }
  std::shared_ptr<IndexStringPair> readPair(ByteStreamReader& reader) const override;
};

class IndexSetPairBatch : public IndexStringPairBatch {
 public:
  static constexpr const char* kClassName = "IndexSetPairBatch";
  IndexSetPairBatch() = default;
  explicit IndexSetPairBatch(ByteStreamReader& reader) { readPairs(reader); }
  bool foldStrings() const override { return false; }
  std::shared_ptr<IndexStringPair> readPair(ByteStreamReader& reader) const override;
};

class StringSetPairBatch : public IndexStringPairBatch {
 public:
  static constexpr const char* kClassName = "StringSetPairBatch";
  StringSetPairBatch() = default;
  explicit StringSetPairBatch(ByteStreamReader& reader) { readPairs(reader); }
  bool foldStrings() const override { return false; }
  std::shared_ptr<IndexStringPair> readPair(ByteStreamReader& reader) const override;
};

}  // namespace kavrell
