/*
 * Builds a property list in flat arrays and turns it into binary plist bytes or a libplist tree. A
 * node handle is an index into entries_, or a small reference carried in the handle itself.
 * Strings and data share one byte buffer, and the members of arrays and dictionaries are chained
 * through links_, with keys stored once in keys_. Callers create nodes, join them with append and
 * set, then pass the root to binaryData or libplistNode. For binary output, Writer first numbers
 * the objects reachable from the root, since widths and references depend on that numbering, and
 * then emits them in the same order.
 */
#include "platform/KeyedArchiverTree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace kavrell {

namespace {

// The high four bits of a marker give the kind and the low four its size or count; the two
// booleans are whole markers in themselves.
constexpr uint8_t kFalse = 0x08;
constexpr uint8_t kTrue = 0x09;
constexpr uint8_t kInteger = 0x10;
constexpr uint8_t kReal = 0x20;
constexpr uint8_t kData = 0x40;
constexpr uint8_t kAsciiText = 0x50;
constexpr uint8_t kUnicodeText = 0x60;
constexpr uint8_t kUid = 0x80;
constexpr uint8_t kArray = 0xA0;
constexpr uint8_t kDictionary = 0xD0;

// Bytes a value needs: 1, 2, 3, 4 or 8.
unsigned neededBytes(uint64_t value) {
  // 300 takes 2 bytes and 70000 takes 3. Above 32 bits the answer goes straight to 8. Offsets and
  // object references use the 3 as it is, while integers and references to archive objects widen
  // it to 4.
  if (value < (uint64_t(1) << 8)) return 1;
  if (value < (uint64_t(1) << 16)) return 2;
  if (value < (uint64_t(1) << 24)) return 3;
  if (value < (uint64_t(1) << 32)) return 4;
  return 8;
}

bool isAscii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative, so without the cast they would pass as
  // ASCII.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The UTF-16 code units of valid UTF-8.
std::vector<uint16_t> utf16Of(std::string_view text) {
  std::vector<uint16_t> units;
  // One to three bytes give one unit and four bytes give two, so there are at most as many units
  // as bytes.
  units.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c0 = static_cast<unsigned char>(text[i]);
    uint32_t code = c0;
    size_t length = 1;
    if (c0 >= 0xF0) code = c0 & 0x07, length = 4;
    else if (c0 >= 0xE0) code = c0 & 0x0F, length = 3;
    else if (c0 >= 0xC0) code = c0 & 0x1F, length = 2;
    // Each further byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC. The bound on i +
    // k keeps a sequence cut off by the end of the text from reading past it.
    for (size_t k = 1; k < length && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3F);
    i += length;
    if (code >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair: 0x1F600 leaves 0xF600, whose top bits
      // give 0xD83D and low ten bits 0xDE00.
      code -= 0x10000;
      units.push_back(uint16_t(0xD800 + (code >> 10)));
      units.push_back(uint16_t(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(uint16_t(code));
    }
  }
  return units;
}

// Object indexes by 64-bit value (numbers, far references): open addressing in one
// table, where a map would allocate once for each of an outline's many values.
class ValueIndex {
 public:
  // Marks an empty slot, so it cannot itself be stored as an index.
  static constexpr uint32_t kAbsent = ~uint32_t(0);

  // An empty table has no slot to probe and its shift is still 64, which is undefined for a 64-bit
  // value, so it is answered without hashing.
  uint32_t find(uint64_t value) const { return slots_.empty() ? kAbsent : slots_[slotOf(value)].index; }

  // The index stored for value, or stores index and returns kAbsent.
  uint32_t findOrAdd(uint64_t value, uint32_t index) {
    // Growing before the probe keeps the table at most half full, so a probe meets an empty slot
    // and ends. The 33rd value takes 64 slots to 128. It must also come before the slot reference
    // is taken, because growing replaces the vector.
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot& slot = slots_[slotOf(value)];
    if (slot.index != kAbsent) return slot.index;
    slot = Slot{value, index};
    ++count_;
    return kAbsent;
  }

 private:
  struct Slot {
    uint64_t value = 0;
    uint32_t index = kAbsent;
  };

  // Returns the slot that holds value, or the empty one where it belongs. Probing steps forward
  // and wraps with the mask, which needs a power-of-two size. Entries are not removed, so an empty
  // slot proves the value absent.
  size_t slotOf(uint64_t value) const {
    const size_t mask = slots_.size() - 1;
    size_t at = size_t((value * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[at].index != kAbsent && slots_[at].value != value) at = (at + 1) & mask;
    return at;
  }

  void grow() {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    // The shift becomes 64 minus the base-two logarithm of the size: 64 slots give 58, leaving six
    // bits for slots 0 to 63. It must be set before the old entries are placed again, since slotOf
    // uses it.
    shift_ = 64;
    for (size_t size = slots_.size(); size > 1; size >>= 1) --shift_;
    for (const Slot& slot : old)
      if (slot.index != kAbsent) slots_[slotOf(slot.value)] = slot;
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  unsigned shift_ = 64;  // the product's top bits pick the slot
};

}  // namespace

// ---------------------------------------------------------------- building

KeyedArchiverTree::Node KeyedArchiverTree::add(Kind kind, uint64_t value, uint32_t size) {
  // Nodes stay below the bit that marks inline references.
  if (entries_.size() >= kInlineUid) raisePlistFailure("Bug", "cannot encode object", {{"Explanation", "too many values"}});
  // The meaning of value depends on the kind: the scalar's own bits, an offset into bytes_, or an
  // index into lists_.
  entries_.push_back(Entry{value, size, kind});
  return Node(entries_.size() - 1);
}

// Keeps an offset rather than a pointer, because a later append may move the buffer.
KeyedArchiverTree::Node KeyedArchiverTree::addBytes(Kind kind, const char* bytes, size_t size) {
  if (size >= kEnd) raisePlistFailure("Bug", "cannot encode object", {{"Explanation", "value too large"}});
  const uint64_t offset = bytes_.size();
  bytes_.append(bytes, size);
  return add(kind, offset, uint32_t(size));
}

KeyedArchiverTree::Node KeyedArchiverTree::newBoolean(bool value) { return add(Kind::Boolean, value ? 1 : 0); }
KeyedArchiverTree::Node KeyedArchiverTree::newInteger(uint64_t value) { return add(Kind::Integer, value); }

KeyedArchiverTree::Node KeyedArchiverTree::newReal(double value) {
  // The double's bits travel in the integer field, so the writer can compare and emit them without
  // rounding.
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return add(Kind::Real, bits);
}

KeyedArchiverTree::Node KeyedArchiverTree::newString(std::string text) {
  return addBytes(Kind::String, text.data(), text.size());
}

KeyedArchiverTree::Node KeyedArchiverTree::newData(const uint8_t* bytes, size_t size) {
  return addBytes(Kind::Data, reinterpret_cast<const char*>(bytes), size);
}

KeyedArchiverTree::Node KeyedArchiverTree::newUid(uint64_t value) {
  // A small reference costs no entry, and equal ones have equal handles. Larger values would
  // collide with the marker bit and get an entry.
  return value < kInlineUid ? Node(kInlineUid | value) : add(Kind::Uid, value);
}

KeyedArchiverTree::Node KeyedArchiverTree::newArray() {
  lists_.push_back(List{});
  return add(Kind::Array, lists_.size() - 1);
}

KeyedArchiverTree::Node KeyedArchiverTree::newDictionary() {
  lists_.push_back(List{});
  return add(Kind::Dictionary, lists_.size() - 1);
}

// Adds to the tail, so members keep their insertion order without a walk. With five links in the
// pool, the first member of an empty list sets first and last to 5; if its second is added next,
// links_[5].next becomes 6. The list node must be an array or dictionary, as its value is used to
// index lists_.
void KeyedArchiverTree::link(Node listNode, uint32_t key, Node node) {
  if (links_.size() >= kEnd) raisePlistFailure("Bug", "cannot encode object", {{"Explanation", "too many values"}});
  List& list = lists_[entries_[listNode].value];
  const auto at = uint32_t(links_.size());
  links_.push_back(Link{key, node, kEnd});
  if (list.last == kEnd) list.first = at;
  else links_[list.last].next = at;
  list.last = at;
  ++list.count;
}

void KeyedArchiverTree::append(Node array, Node item) { link(array, 0, item); }

size_t KeyedArchiverTree::count(Node array) const { return listOf(array).count; }

uint32_t KeyedArchiverTree::keyIndex(std::string key) {
  auto [it, added] = keyIndexes_.emplace(std::move(key), uint32_t(keys_.size()));
  // The argument has been moved from, so the text is read back from the map.
  if (added) keys_.push_back(it->first);
  return it->second;
}

void KeyedArchiverTree::set(Node dictionary, const std::string& key, Node value) {
  // Going through c_str() cuts the key at its first zero byte, so keys that differ only after one
  // are the same field.
  const uint32_t index = keyIndex(std::string(key.c_str()));
  // Objects have a handful of fields: a walk is quickest.
  for (uint32_t at = listOf(dictionary).first; at != kEnd; at = links_[at].next) {
    if (links_[at].key == index) {
      // Replacing the value in place keeps the field's position and leaves one field per key. The
      // former value stays in entries_, but this field no longer leads to it.
      links_[at].node = value;
      return;
    }
  }
  link(dictionary, index, value);
}

// Copies the tree recursively into new libplist nodes, which the caller must free through the
// returned root; containers take over their children. A node linked from two places is built
// twice, because a libplist node has one parent.
plist_t KeyedArchiverTree::libplistNode(Node node) const {
  if (node & kInlineUid) return plist_new_uid(node & ~kInlineUid);
  const Entry& entry = entries_[node];
  switch (entry.kind) {
    case Kind::Boolean: return plist_new_bool(entry.value != 0);
    case Kind::Integer: return plist_new_uint(entry.value);
    case Kind::Real: {
      double value = 0;
      std::memcpy(&value, &entry.value, sizeof value);
      return plist_new_real(value);
    }
    // The copy supplies the terminating zero that the shared buffer does not hold.
    case Kind::String: return plist_new_string(std::string(bytesOf(entry)).c_str());
    case Kind::Data: return plist_new_data(bytesOf(entry).data(), entry.size);
    case Kind::Uid: return plist_new_uid(entry.value);
    case Kind::Array: {
      plist_t array = plist_new_array();
      for (uint32_t at = listOf(node).first; at != kEnd; at = links_[at].next)
        plist_array_append_item(array, libplistNode(links_[at].node));
      return array;
    }
    case Kind::Dictionary: {
      plist_t dictionary = plist_new_dict();
      for (uint32_t at = listOf(node).first; at != kEnd; at = links_[at].next)
        plist_dict_set_item(dictionary, keys_[links_[at].key].c_str(), libplistNode(links_[at].node));
      return dictionary;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- writing

// Numbers the objects in depth-first order, storing equal scalars once, then writes them.
// Data are never merged: libplist merges equal data only when their addresses happen to
// share a hash chain, and any reader takes either form.
class KeyedArchiverTree::Writer {
 public:
  // The tables start at kEnd, meaning not numbered yet. The tree must stay alive and unchanged
  // while the writer works, since strings_ holds views of its bytes.
  explicit Writer(const KeyedArchiverTree& tree)
      : tree_(tree),
        objectOf_(tree.entries_.size(), kEnd),
        keyObjects_(tree.keys_.size(), kEnd),
        uidObjects_(tree.entries_.size(), kEnd) {}

  // Usable once per Writer: numbering fills objects_ and the result is moved out. The reference
  // width has to be known before the size estimate and before any container is written.
  PlistData write(Node root) {
    place(root);
    refSize_ = neededBytes(objects_.size());
    out_.reserve(estimatedSize());
    out_.insert(out_.end(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (uint64_t object : objects_) {
      offsets.push_back(out_.size());
      // The key bit is tested first, because the low 32 bits are then an index into keys_ and not
      // a node handle.
      if (object & kKeyBit) writeText(tree_.keys_[uint32_t(object)]);
      else if (object & kInlineUid) writeUid(object & ~uint64_t(kInlineUid));
      else writeEntry(Node(object));
    }
    const uint64_t tableOffset = out_.size();
    // The table follows the objects, so its offset exceeds each object's offset and its width fits
    // them all.
    const unsigned offsetSize = neededBytes(tableOffset);
    for (uint64_t offset : offsets) writeBigEndian(offset, offsetSize);
    // These zeros begin the 32-byte trailer: 6 + 1 + 1 + 8 + 8 + 8.
    out_.insert(out_.end(), 6, 0);
    out_.push_back(uint8_t(offsetSize));
    out_.push_back(uint8_t(refSize_));
    writeBigEndian(objects_.size(), 8);
    writeBigEndian(0, 8);  // the root is the first object
    writeBigEndian(tableOffset, 8);
    // A member is not moved by a plain return; this avoids copying the whole output.
    return std::move(out_);
  }

 private:
  // Objects are nodes, or keys (their index in keys_) with this bit set.
  static constexpr uint64_t kKeyBit = uint64_t(1) << 32;

  // Gives a node its object index, and a container its own before those of its members. The root
  // therefore becomes object 0, and a container met again inside itself ends the recursion.
  void place(Node node) {
    if (node & kInlineUid) {
      placeUid(node & ~kInlineUid, node);
      return;
    }
    // This reference stays valid through the recursive calls because objectOf_ is not resized
    // after construction.
    uint32_t& index = objectOf_[node];
    if (index != kEnd) return;  // a node set twice stands once
    const Entry& entry = tree_.entries_[node];
    switch (entry.kind) {
      case Kind::Boolean: index = placeOnce(booleans_[entry.value], node); return;
      case Kind::Integer: index = placeOnce(integers_, entry.value, node); return;
      case Kind::Uid: index = placeUid(entry.value, node); return;
      // Reals are equal when their bits are: one NaN stands once, 0 and -0 apart.
      case Kind::Real: index = placeOnce(reals_, entry.value, node); return;
      case Kind::String: {
        // The index stored here is the one newObject hands out next, so no other object may be
        // added in between.
        auto [it, added] = strings_.emplace(tree_.bytesOf(entry), uint32_t(objects_.size()));
        if (added) newObject(node);
        index = it->second;
        return;
      }
      case Kind::Data: index = newObject(node); return;
      case Kind::Array:
        index = newObject(node);
        for (uint32_t at = tree_.listOf(node).first; at != kEnd; at = tree_.links_[at].next)
          place(tree_.links_[at].node);
        return;
      case Kind::Dictionary:
        index = newObject(node);
        for (uint32_t at = tree_.listOf(node).first; at != kEnd; at = tree_.links_[at].next) {
          const Link& field = tree_.links_[at];
          // Keys are numbered apart from string values: a key and a value with the same text
          // become two objects.
          if (keyObjects_[field.key] == kEnd) keyObjects_[field.key] = newObject(field.key | kKeyBit);
          place(field.node);
        }
        return;
    }
  }

  // References point into the archive's objects, fewer than the nodes: a table by value.
  uint32_t placeUid(uint64_t value, Node node) {
    // With 10 entries, reference 3 uses the direct table and 12 the hash table. Inline and stored
    // references share them, so equal values merge either way.
    if (value < uidObjects_.size()) return placeOnce(uidObjects_[value], node);
    return placeOnce(uids_, value, node);
  }

  uint32_t uidObject(uint64_t value) const {
    // The bound must match the one in placeUid, or a placed reference would be looked up in the
    // wrong table.
    return value < uidObjects_.size() ? uidObjects_[value] : uids_.find(value);
  }

  // The object index of a placed node.
  uint32_t objectOf(Node node) const {
    return node & kInlineUid ? uidObject(node & ~kInlineUid) : objectOf_[node];
  }

  uint32_t newObject(uint64_t object) {
    // Keeps kEnd free to mean that no object has been assigned.
    if (objects_.size() >= kEnd) raisePlistFailure("Bug", "cannot encode object", {{"Explanation", "too many values"}});
    objects_.push_back(object);
    return uint32_t(objects_.size() - 1);
  }

  uint32_t placeOnce(uint32_t& slot, Node node) {
    if (slot == kEnd) slot = newObject(node);
    return slot;
  }

  uint32_t placeOnce(ValueIndex& values, uint64_t value, Node node) {
    const uint32_t placed = values.findOrAdd(value, uint32_t(objects_.size()));
    return placed != ValueIndex::kAbsent ? placed : newObject(node);
  }

  // At least the size of the output, so that it is never moved while written.
  size_t estimatedSize() const {
    size_t size = 64 + 8 * objects_.size();  // header, trailer and offsets
    for (uint64_t object : objects_) {
      size += 10;  // marker, count and any scalar
      // ASCII takes one byte per character; other text takes two per UTF-16 unit, with at most one
      // unit per source byte. Twice the byte length covers both.
      if (object & kKeyBit) size += 2 * tree_.keys_[uint32_t(object)].size();
      if (object & (kKeyBit | kInlineUid)) continue;
      const Entry& entry = tree_.entries_[Node(object)];
      if (entry.kind == Kind::String || entry.kind == Kind::Data) size += 2 * size_t(entry.size);
      // A dictionary writes two references per field; an array writes one per item, so doubling is
      // enough for either.
      if (entry.kind == Kind::Array || entry.kind == Kind::Dictionary)
        size += 2 * size_t(tree_.lists_[entry.value].count) * refSize_;
    }
    return size;
  }

  void writeBigEndian(uint64_t value, unsigned size) {
    for (unsigned i = size; i-- > 0;) out_.push_back(uint8_t(value >> (8 * i)));
  }

  void writeInteger(uint64_t value) {
    unsigned size = neededBytes(value);
    // The marker stores the width as a power of two, so three bytes cannot be expressed. 70000
    // becomes 12 00 01 11 70.
    if (size == 3) size = 4;
    out_.push_back(uint8_t(kInteger | (size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0)));
    writeBigEndian(value, size);
  }

  void writeMarker(uint8_t kind, uint64_t count) {
    // Counts up to 14 fit in the marker; 15 says that an integer follows. ASCII text of 14
    // characters starts with 5E, and of 200 with 5F 10 C8.
    out_.push_back(uint8_t(kind | (count < 15 ? count : 0x0F)));
    if (count >= 15) writeInteger(count);
  }

  void writeText(std::string_view text) {
    if (isAscii(text)) {
      writeMarker(kAsciiText, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return;
    }
    const std::vector<uint16_t> units = utf16Of(text);
    // The count is in UTF-16 units, not bytes: the two UTF-8 bytes C3 A9 are written as 61 00 E9.
    writeMarker(kUnicodeText, units.size());
    for (uint16_t unit : units) writeBigEndian(unit, 2);
  }

  void writeReal(uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Four bytes when a float holds the value exactly (infinities too); the range check
    // keeps the conversion defined.
    const bool single = std::isinf(value) || (std::fabs(value) <= FLT_MAX && value == double(float(value)));
    if (single) {
      const float narrow = float(value);
      uint32_t narrowBits = 0;
      std::memcpy(&narrowBits, &narrow, sizeof narrowBits);
      out_.push_back(kReal | 2);
      writeBigEndian(narrowBits, 4);
    } else {
      out_.push_back(kReal | 3);
      writeBigEndian(bits, 8);
    }
  }

  void writeUid(uint64_t value) {
    value = uint32_t(value);
    unsigned size = neededBytes(value);
    if (size == 3) size = 4;
    // Here the low bits hold the width minus one, unlike integers: 300 is written as 81 01 2C.
    out_.push_back(uint8_t(kUid | (size - 1)));
    writeBigEndian(value, size);
  }

  void writeEntry(Node node) {
    const Entry& entry = tree_.entries_[node];
    switch (entry.kind) {
      case Kind::Boolean: out_.push_back(entry.value ? kTrue : kFalse); return;
      case Kind::Integer: writeInteger(entry.value); return;
      case Kind::Real: writeReal(entry.value); return;
      case Kind::String: writeText(tree_.bytesOf(entry)); return;
      case Kind::Data: {
        const std::string_view bytes = tree_.bytesOf(entry);
        writeMarker(kData, bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return;
      }
      case Kind::Uid: writeUid(entry.value); return;
      case Kind::Array: {
        const List& items = tree_.listOf(node);
        writeMarker(kArray, items.count);
        for (uint32_t at = items.first; at != kEnd; at = tree_.links_[at].next)
          writeBigEndian(objectOf(tree_.links_[at].node), refSize_);
        return;
      }
      case Kind::Dictionary: {
        const List& fields = tree_.listOf(node);
        writeMarker(kDictionary, fields.count);
        // All key references come before all value references. Both walks follow the same chain,
        // so the nth key belongs to the nth value.
        for (uint32_t at = fields.first; at != kEnd; at = tree_.links_[at].next)
          writeBigEndian(keyObjects_[tree_.links_[at].key], refSize_);
        for (uint32_t at = fields.first; at != kEnd; at = tree_.links_[at].next)
          writeBigEndian(objectOf(tree_.links_[at].node), refSize_);
        return;
      }
    }
  }

  const KeyedArchiverTree& tree_;
  std::vector<uint32_t> objectOf_;    // object index by node
  std::vector<uint32_t> keyObjects_;  // object index by key
  std::vector<uint32_t> uidObjects_;  // object index by reference, for references below the node count
  // Output order: a position here is the object index that references use.
  std::vector<uint64_t> objects_;
  uint32_t booleans_[2] = {kEnd, kEnd};
  ValueIndex integers_, uids_, reals_;
  std::unordered_map<std::string_view, uint32_t> strings_;
  unsigned refSize_ = 1;
  PlistData out_;
};

// A fresh Writer holds all the numbering, so the tree is left unchanged and can be written again,
// from the same root or another.
PlistData KeyedArchiverTree::binaryData(Node root) const { return Writer(*this).write(root); }

}  // namespace kavrell
