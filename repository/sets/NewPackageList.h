// NewPackageList: a list of package numbers collected while its record is written,
// delta-coded into chunks of at most 32 KiB at write time. A list that fits its
// container's share of room is written inline into the container's body; a longer one
// is spilled: each chunk goes into a list record of its own and the container holds
// the list of those records' numbers (a list of lists) instead.
//
// Numbers are appended into growing raw buffers (16 bytes doubling to 512 KiB, then
// further 512 KiB buffers: most lists are a small file's one or two blocks, and a folder
// holds its files' records until its loop ends, so a list starts small); sorting (when unordered) and encoding happen once, on the
// first call that needs the chunks; from then on the chunks are fixed.
//
// A NewPackageList belongs to the one thread that builds its record. The container
// (the record being written) owns its lists and must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "repository/io/ReadableContent.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

class DuplicatePackagesIndex;
class NewPackageList;

// What a list being written needs of the record that contains it.
class NewListContainer {
 public:
  virtual ~NewListContainer() = default;
  // How many lists the container holds; each may take this share of 32 KiB inline
  // (0 counts as one).
  virtual unsigned listCount() const { return 0; }
  // Writes a list record (record type 2) whose list is one encoded chunk (a
  // NewPackageList made from the chunk, contained in that list record) through the
  // package sink of the container's envelope sink; answers the record's package number.
  virtual uint32_t writeListRecord(const std::vector<uint8_t>& chunk, int compression, bool listOfLists) = 0;
};

// One encoded chunk: its bytes and compression type (0 raw, 1 delta-coded).
struct PackageListChunk {
  std::vector<uint8_t> bytes;
  int compression = 0;
};

// Base of list contents assembled inside a record being written: it knows its
// container and, by itself, takes no room and writes nothing.
class NewListContent : public WritableContent {
 public:
  explicit NewListContent(NewListContainer* container) : container_(container) {}
  NewListContainer* container() const { return container_; }
  uint64_t sizeEstimate() const override { return 0; }
  void assembleContents(ByteStreamWriter&) override {}

 private:
  NewListContainer* container_;
};

class NewPackageList : public NewListContent {
 public:
  static constexpr size_t kChunkRoom = 32768;
  static constexpr size_t kFirstBufferBytes = 16;
  static constexpr size_t kLargestBufferBytes = 0x80000;
  static constexpr uint32_t kLongestRun = 65539;

  explicit NewPackageList(NewListContainer* container);
  // A list that is already one encoded chunk (the chunk records of a spilled list).
  NewPackageList(NewListContainer* container, std::vector<uint8_t> listData, int compression, bool listOfLists);
  ~NewPackageList() override = default;

  virtual void append(uint32_t number);
  uint64_t count() const { return count_; }
  bool unordered() const { return unordered_; }
  void setUnordered(bool unordered) { unordered_ = unordered; }
  uint16_t listFlags() const { return listFlags_; }
  void setListFlags(uint16_t flags) { listFlags_ = flags; }
  bool listOfLists() const { return (listFlags_ & 1) != 0; }

  // Calls the block with each appended number (meta false) until it stops; answers
  // whether it stopped.
  virtual bool iterateNumbers(const PackageListIterator::NumberBlock& block);
  virtual void addPackageReferencesToSorter(PackageReferenceSorting& sorter, int packageType);

  // Encodes the list once and answers its chunks.
  virtual const std::vector<PackageListChunk>& compressedChunks();
  // Whether the list is written inline in its container.
  bool singleList();
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;
  // The bytes assembleContents writes (spilling into list records when needed).
  std::vector<uint8_t> assembledBytes();

  // Turns held or encoded contents back into plain appendable numbers; nothing here.
  virtual void reconstitute() {}
  void trimLists();
  void orderUnordered();
  // Replaces every number that has an original by the original; whether any changed.
  bool replaceDuplicates(const DuplicatePackagesIndex& index);
  // Removes every occurrence of the number, keeping the order of the rest; whether any was.
  bool remove(uint32_t number);

  const std::vector<std::vector<uint32_t>>& packageLists() const { return packageLists_; }

 protected:
  // Drops the encoded chunks so that the list is encoded again from its numbers.
  void forgetEncoding() { encoded_ = false; chunks_.clear(); }
  void setChunks(std::vector<PackageListChunk> chunks) { chunks_ = std::move(chunks); encoded_ = true; }

 private:
  class Encoder;
  void encode();
  // The inline form of a list that has at most one chunk.
  std::vector<uint8_t> inlineBytes();

  std::vector<std::vector<uint32_t>> packageLists_;
  size_t appendCapacity_ = 0;  // entries the current buffer may take before it is full
  std::vector<PackageListChunk> chunks_;
  bool encoded_ = false;
  uint16_t listFlags_ = 0;
  // The numbers of the list records a longer list spilled into: held inline whenever they
  // fit one chunk, even beyond this list's share of its record, so that spilling ends.
  bool holdsSpilledLists_ = false;
  bool unordered_ = false;
  uint64_t count_ = 0;
};

}  // namespace kavrell
