// The records of a cross-reference file (".klxref"): a package number with a text
// (IndexStringPair), a described record (CustomDescription: number, text, record
// type), a package's references (IndexSetPair: number and package-number set) and a
// simple description's members (StringSetPair: type name and set). Each reads itself
// from and writes itself to a byte stream; a batch (IndexStringPairBatch.h) groups them.
//
// Stored fields, in order (big-endian):
//   IndexStringPair    u32 index, string (code 103)
//   CustomDescription  u32 index, string, u32 type
//   IndexSetPair       u32 index, u8 set kind (1 big set, 0 plain), the set
//   StringSetPair      string, u8 set kind, the set
//
// Threads: the string and set accessors are atomic (a mutex each record); a record is
// otherwise read and written by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "repository/io/ReadableContent.h"

namespace kavrell {

class PackageNumberSet;

class IndexStringPair : public WritableContent, public ReadableContent {
 public:
  static constexpr const char* kClassName = "IndexStringPair";

  IndexStringPair() = default;
  IndexStringPair(uint32_t index, std::optional<std::string> string);
  explicit IndexStringPair(ByteStreamReader& reader);
  IndexStringPair(const IndexStringPair&) = delete;
  IndexStringPair& operator=(const IndexStringPair&) = delete;

  uint32_t index() const { return index_; }
  void setIndex(uint32_t index) { index_ = index; }
  std::optional<std::string> string() const;
  void setString(std::optional<std::string> string);

  // The bytes this record takes in a stream: its string's stored form plus the fixed
  // fields (and the set's estimate for the set records).
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;
  // The same with another text in place of the record's string (folding writes the
  // part that differs from the previous record's string).
  virtual void assembleContentsWithString(ByteStreamWriter& writer, const std::optional<std::string>& string);

  // Field readers and writers.
  void indexReader(ByteStreamReader& reader);
  void indexWriter(ByteStreamWriter& writer) const;
  void stringReader(ByteStreamReader& reader);
  static void stringWriter(ByteStreamWriter& writer, const std::optional<std::string>& string);

 protected:
  uint64_t stringSizeEstimate() const;

 private:
  uint32_t index_ = 0;
  mutable std::mutex lock_;
  std::optional<std::string> string_;
};

class CustomDescription : public IndexStringPair {
 public:
  static constexpr const char* kClassName = "CustomDescription";

  CustomDescription(uint32_t index, std::string string, uint32_t type);
  explicit CustomDescription(ByteStreamReader& reader);

  uint32_t type() const { return type_; }
  void setType(uint32_t type) { type_ = type; }
  // "<type name>.<index> <text>".
  std::string description() const;

  uint64_t sizeEstimate() const override;
  void assembleContentsWithString(ByteStreamWriter& writer, const std::optional<std::string>& string) override;

 private:
  uint32_t type_ = 0;
};

class IndexSetPair : public IndexStringPair {
 public:
  static constexpr const char* kClassName = "IndexSetPair";

  IndexSetPair(uint32_t index, std::shared_ptr<PackageNumberSet> set);
  explicit IndexSetPair(ByteStreamReader& reader);

  std::shared_ptr<PackageNumberSet> set() const;
  void setSet(std::shared_ptr<PackageNumberSet> set);

  uint64_t sizeEstimate() const override;
  void assembleContentsWithString(ByteStreamWriter& writer, const std::optional<std::string>& string) override;

  // Kind byte 1 for a big set, 0 otherwise, then the set; read back as a big set for
  // any nonzero kind.
  void setReader(ByteStreamReader& reader);
  void setWriter(ByteStreamWriter& writer) const;

 protected:
  IndexSetPair() = default;

 private:
  mutable std::mutex setLock_;
  std::shared_ptr<PackageNumberSet> set_;
};

class StringSetPair : public IndexSetPair {
 public:
  static constexpr const char* kClassName = "StringSetPair";

  StringSetPair(std::string string, std::shared_ptr<PackageNumberSet> set);
  explicit StringSetPair(ByteStreamReader& reader);

  void assembleContentsWithString(ByteStreamWriter& writer, const std::optional<std::string>& string) override;
};

}  // namespace kavrell
