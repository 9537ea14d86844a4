// The property-list tree a keyed archiver builds, and its binary property-list form.
//
// libplist's binary writer finds the objects it already placed through a hash table of a
// fixed 4096 chains, and its arrays grow their index by a fixed step: writing n objects
// costs n² steps (seconds for the tens of thousands of objects of a large outline). This
// tree is written in one pass instead, to the very bytes libplist writes for the same tree:
// objects in depth-first order (a dictionary's key before its value), equal texts, keys,
// numbers and references stored once, references and offsets as wide as their largest
// value needs.
#pragma once

#include <cstdint>
#include <string>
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
  struct Entry {
    Kind kind;
    uint64_t value;  // the scalar's bits, or the index of its text, items or fields
  };
  using Fields = std::vector<std::pair<std::string, Node>>;
  class Writer;

  Node add(Kind kind, uint64_t value);

  std::vector<Entry> entries_;
  std::vector<std::string> texts_;  // texts and data
  std::vector<std::vector<Node>> arrays_;
  std::vector<Fields> dictionaries_;
};

}  // namespace kavrell
