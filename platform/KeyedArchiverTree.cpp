#include "platform/KeyedArchiverTree.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace kavrell {

namespace {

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
  if (value < (uint64_t(1) << 8)) return 1;
  if (value < (uint64_t(1) << 16)) return 2;
  if (value < (uint64_t(1) << 24)) return 3;
  if (value < (uint64_t(1) << 32)) return 4;
  return 8;
}

bool isAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// UTF-16 code units of valid UTF-8, big-endian.
std::vector<uint16_t> utf16Of(std::string_view text) {
  std::vector<uint16_t> units;
  units.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c0 = static_cast<unsigned char>(text[i]);
    uint32_t code = c0;
    size_t length = 1;
    if (c0 >= 0xF0) code = c0 & 0x07, length = 4;
    else if (c0 >= 0xE0) code = c0 & 0x0F, length = 3;
    else if (c0 >= 0xC0) code = c0 & 0x1F, length = 2;
    for (size_t k = 1; k < length && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3F);
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(uint16_t(0xD800 + (code >> 10)));
      units.push_back(uint16_t(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(uint16_t(code));
    }
  }
  return units;
}

}  // namespace

// ---------------------------------------------------------------- building

KeyedArchiverTree::Node KeyedArchiverTree::add(Kind kind, uint64_t value) {
  entries_.push_back(Entry{kind, value});
  return Node(entries_.size() - 1);
}

KeyedArchiverTree::Node KeyedArchiverTree::newBoolean(bool value) { return add(Kind::Boolean, value ? 1 : 0); }
KeyedArchiverTree::Node KeyedArchiverTree::newInteger(uint64_t value) { return add(Kind::Integer, value); }

KeyedArchiverTree::Node KeyedArchiverTree::newReal(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return add(Kind::Real, bits);
}

KeyedArchiverTree::Node KeyedArchiverTree::newString(std::string text) {
  texts_.push_back(std::move(text));
  return add(Kind::String, texts_.size() - 1);
}

KeyedArchiverTree::Node KeyedArchiverTree::newData(const uint8_t* bytes, size_t size) {
  texts_.emplace_back(reinterpret_cast<const char*>(bytes), size);
  return add(Kind::Data, texts_.size() - 1);
}

KeyedArchiverTree::Node KeyedArchiverTree::newUid(uint64_t value) { return add(Kind::Uid, value); }

KeyedArchiverTree::Node KeyedArchiverTree::newArray() {
  arrays_.emplace_back();
  return add(Kind::Array, arrays_.size() - 1);
}

KeyedArchiverTree::Node KeyedArchiverTree::newDictionary() {
  dictionaries_.emplace_back();
  return add(Kind::Dictionary, dictionaries_.size() - 1);
}

void KeyedArchiverTree::append(Node array, Node item) { arrays_[entries_[array].value].push_back(item); }

size_t KeyedArchiverTree::count(Node array) const { return arrays_[entries_[array].value].size(); }

void KeyedArchiverTree::set(Node dictionary, const std::string& key, Node value) {
  Fields& fields = dictionaries_[entries_[dictionary].value];
  const std::string name(key.c_str());
  // Objects have a handful of fields: a scan is quickest.
  for (auto& field : fields) {
    if (field.first == name) {
      field.second = value;
      return;
    }
  }
  fields.emplace_back(name, value);
}

plist_t KeyedArchiverTree::libplistNode(Node node) const {
  const Entry& entry = entries_[node];
  switch (entry.kind) {
    case Kind::Boolean: return plist_new_bool(entry.value != 0);
    case Kind::Integer: return plist_new_uint(entry.value);
    case Kind::Real: {
      double value = 0;
      std::memcpy(&value, &entry.value, sizeof value);
      return plist_new_real(value);
    }
    case Kind::String: return plist_new_string(texts_[entry.value].c_str());
    case Kind::Data: return plist_new_data(texts_[entry.value].data(), texts_[entry.value].size());
    case Kind::Uid: return plist_new_uid(entry.value);
    case Kind::Array: {
      plist_t array = plist_new_array();
      for (Node item : arrays_[entry.value]) plist_array_append_item(array, libplistNode(item));
      return array;
    }
    case Kind::Dictionary: {
      plist_t dictionary = plist_new_dict();
      for (const auto& [key, value] : dictionaries_[entry.value])
        plist_dict_set_item(dictionary, key.c_str(), libplistNode(value));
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
  explicit Writer(const KeyedArchiverTree& tree) : tree_(tree), objectOf_(tree.entries_.size(), kUnplaced) {}

  PlistData write(Node root) {
    place(root);
    refSize_ = neededBytes(objects_.size());
    out_.reserve(estimatedSize());
    out_.insert(out_.end(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
      offsets.push_back(out_.size());
      if (object.key) writeText(*object.key);
      else writeEntry(object.node);
    }
    const uint64_t tableOffset = out_.size();
    const unsigned offsetSize = neededBytes(tableOffset);
    for (uint64_t offset : offsets) writeBigEndian(offset, offsetSize);
    out_.insert(out_.end(), 6, 0);
    out_.push_back(uint8_t(offsetSize));
    out_.push_back(uint8_t(refSize_));
    writeBigEndian(objects_.size(), 8);
    writeBigEndian(0, 8);  // the root is the first object
    writeBigEndian(tableOffset, 8);
    return std::move(out_);
  }

 private:
  static constexpr uint64_t kUnplaced = ~uint64_t(0);
  // An object: a node of the tree, or a dictionary's key.
  struct Object {
    Node node;
    const std::string* key;
  };

  uint64_t place(Node node) {
    const Entry& entry = tree_.entries_[node];
    uint64_t& index = objectOf_[node];
    if (index != kUnplaced) return index;  // a node set twice stands once
    switch (entry.kind) {
      case Kind::Boolean: return index = placeOnce(booleans_[entry.value], node);
      case Kind::Integer: return index = placeOnce(integers_, entry.value, node);
      case Kind::Uid: return index = placeOnce(uids_, entry.value, node);
      // Reals are equal when their bits are: one NaN stands once, 0 and -0 apart.
      case Kind::Real: return index = placeOnce(reals_, entry.value, node);
      case Kind::String: return index = placeOnce(strings_, std::string_view(tree_.texts_[entry.value]), node);
      case Kind::Data: return index = newObject(node);
      case Kind::Array: {
        index = newObject(node);
        for (Node item : tree_.arrays_[entry.value]) place(item);
        return index;
      }
      case Kind::Dictionary: {
        index = newObject(node);
        for (const auto& [key, value] : tree_.dictionaries_[entry.value]) {
          if (!keys_.count(key)) {
            keys_.emplace(key, objects_.size());
            objects_.push_back(Object{0, &key});
          }
          place(value);
        }
        return index;
      }
    }
    return index;
  }

  uint64_t newObject(Node node) {
    objects_.push_back(Object{node, nullptr});
    return objects_.size() - 1;
  }

  uint64_t placeOnce(uint64_t& slot, Node node) {
    if (slot == kUnplaced) slot = newObject(node);
    return slot;
  }

  template <typename Map, typename Key>
  uint64_t placeOnce(Map& map, const Key& key, Node node) {
    auto [it, added] = map.emplace(key, objects_.size());
    if (added) newObject(node);
    return it->second;
  }

  size_t estimatedSize() const { return 64 + objects_.size() * (16 + refSize_); }

  void writeBigEndian(uint64_t value, unsigned size) {
    for (unsigned i = size; i-- > 0;) out_.push_back(uint8_t(value >> (8 * i)));
  }

  void writeInteger(uint64_t value) {
    unsigned size = neededBytes(value);
    if (size == 3) size = 4;
    out_.push_back(uint8_t(kInteger | (size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0)));
    writeBigEndian(value, size);
  }

  void writeMarker(uint8_t kind, uint64_t count) {
    out_.push_back(uint8_t(kind | (count < 15 ? count : 0x0F)));
    if (count >= 15) writeInteger(count);
  }

  void writeText(const std::string& text) {
    if (isAscii(text)) {
      writeMarker(kAsciiText, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return;
    }
    const std::vector<uint16_t> units = utf16Of(text);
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
      const float single = float(value);
      uint32_t singleBits = 0;
      std::memcpy(&singleBits, &single, sizeof singleBits);
      out_.push_back(kReal | 2);
      writeBigEndian(singleBits, 4);
    } else {
      out_.push_back(kReal | 3);
      writeBigEndian(bits, 8);
    }
  }

  void writeUid(uint64_t value) {
    value = uint32_t(value);
    unsigned size = neededBytes(value);
    if (size == 3) size = 4;
    out_.push_back(uint8_t(kUid | (size - 1)));
    writeBigEndian(value, size);
  }

  void writeEntry(Node node) {
    const Entry& entry = tree_.entries_[node];
    switch (entry.kind) {
      case Kind::Boolean: out_.push_back(entry.value ? kTrue : kFalse); return;
      case Kind::Integer: writeInteger(entry.value); return;
      case Kind::Real: writeReal(entry.value); return;
      case Kind::String: writeText(tree_.texts_[entry.value]); return;
      case Kind::Data: {
        const std::string& bytes = tree_.texts_[entry.value];
        writeMarker(kData, bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return;
      }
      case Kind::Uid: writeUid(entry.value); return;
      case Kind::Array: {
        const auto& items = tree_.arrays_[entry.value];
        writeMarker(kArray, items.size());
        for (Node item : items) writeBigEndian(objectOf_[item], refSize_);
        return;
      }
      case Kind::Dictionary: {
        const Fields& fields = tree_.dictionaries_[entry.value];
        writeMarker(kDictionary, fields.size());
        for (const auto& field : fields) writeBigEndian(keys_.at(field.first), refSize_);
        for (const auto& field : fields) writeBigEndian(objectOf_[field.second], refSize_);
        return;
      }
    }
  }

  const KeyedArchiverTree& tree_;
  std::vector<uint64_t> objectOf_;  // object index by node
  std::vector<Object> objects_;
  uint64_t booleans_[2] = {kUnplaced, kUnplaced};
  std::unordered_map<uint64_t, uint64_t> integers_, uids_, reals_;
  std::unordered_map<std::string_view, uint64_t> strings_, keys_;
  unsigned refSize_ = 1;
  PlistData out_;
};

PlistData KeyedArchiverTree::binaryData(Node root) const { return Writer(*this).write(root); }

}  // namespace kavrell
