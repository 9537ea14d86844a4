// The property-list tree a keyed archiver builds, and its binary property-list form.
//
// libplist's binary writer finds the objects it already placed through a hash table of a
// fixed 4096 chains that never grows: writing n objects costs n² steps (seconds for the
// tens of thousands of objects of a large outline). This tree is written in one pass
// instead, to the very bytes libplist writes for the same tree:
// objects in depth-first order (a dictionary's key before its value), equal texts, keys,
// numbers and references stored once, references and offsets as wide as their largest
// value needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <plist/plist.h>

#include "platform/PlistValue.h"

namespace kavrell {

class KeyedArchiverTree {
 public:
  using Node = uint32_t;

  Node newBoolean(bool value);
  // Stored as libplist stores an unsigned integer: negative values take 8 bytes.
  Node newInteger(uint64_t value);
  Node newReal(double value);
  // Valid UTF-8 without NUL (the caller checks).
  Node newString(std::string text);
  Node newData(const uint8_t* bytes, size_t size);
  Node newUid(uint64_t value);
  Node newArray();
  Node newDictionary();

  void append(Node array, Node item);
  size_t count(Node array) const;
  // Sets key (cut at a NUL, as a C text) to value; a key set before keeps its place.
  void set(Node dictionary, const std::string& key, Node value);

  // The binary property list with root at its top.
  PlistData binaryData(Node root) const;

  // The same tree as libplist nodes (owned by the caller), for checking the writer against
  // libplist's.
  plist_t libplistNode(Node node) const;

 private:
  enum class Kind : uint8_t { Boolean, Integer, Real, String, Data, Uid, Array, Dictionary };
  static constexpr uint32_t kEnd = ~uint32_t(0);
  // A reference below this bit is a node of its own, the value in the node's other bits:
  // an archive holds about as many references as all other values together.
  static constexpr Node kInlineUid = Node(1) << 31;
  // Nodes, fields and items lie in flat pools: a large outline makes millions of nodes,
  // and an allocation of its own for each would cost more than all the rest.
  struct Entry {
    uint64_t value;  // the scalar's bits, the offset of its bytes, or its list's index
    uint32_t size;   // bytes of a text or data
    Kind kind;
  };
  // A dictionary's fields or an array's items, chained through the pool in their order.
  struct List {
    uint32_t first = kEnd;
    uint32_t last = kEnd;
    uint32_t count = 0;
  };
  struct Link {
    uint32_t key;  // a field's key (its index in keys_), unused for an item
    Node node;
    uint32_t next;
  };
  // Grows by chunks that never move: a vector doubling to millions of nodes would copy
  // them, and touch fresh memory, over and over.
  template <typename T>
  class Pool {
   public:
    size_t size() const { return size_; }
    T& operator[](size_t at) { return chunks_[at >> kChunkBits][at & kChunkMask]; }
    const T& operator[](size_t at) const { return chunks_[at >> kChunkBits][at & kChunkMask]; }
    void push_back(const T& item) {
      // Left unset until pushed: zeroing would touch the memory a second time.
      if ((size_ & kChunkMask) == 0) chunks_.push_back(std::unique_ptr<T[]>(new T[kChunkMask + 1]));
      chunks_.back()[size_ & kChunkMask] = item;
      ++size_;
    }

   private:
    static constexpr size_t kChunkBits = 14;
    static constexpr size_t kChunkMask = (size_t(1) << kChunkBits) - 1;
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t size_ = 0;
  };
  class Writer;

  Node add(Kind kind, uint64_t value, uint32_t size = 0);
  Node addBytes(Kind kind, const char* bytes, size_t size);
  void link(Node list, uint32_t key, Node node);
  uint32_t keyIndex(std::string key);
  const List& listOf(Node node) const { return lists_[entries_[node].value]; }
  std::string_view bytesOf(const Entry& entry) const { return std::string_view(bytes_).substr(entry.value, entry.size); }

  Pool<Entry> entries_;
  std::string bytes_;  // texts and data, one after another
  Pool<List> lists_;
  Pool<Link> links_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, uint32_t> keyIndexes_;
};

}  // namespace kavrell
