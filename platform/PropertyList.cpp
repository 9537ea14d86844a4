#include "platform/PropertyList.h"

#include "platform/Utf8.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrell {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the reference date of property lists.
constexpr int64_t kReferenceDateOffset = 978307200;
// Deeper nesting than this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 512;

[[noreturn]] void refuseValue(const std::string& why, const PlistValue& value) {
  raisePlistFailure("Bug", "value cannot be written as a property list",
                    {{"Explanation", why}, {"Kind", int(value.kind())}});
}

[[noreturn]] void malformed(const std::string& why) {
  raisePlistFailure("Data", "malformed property list", {{"Explanation", why}, {".DataBad", true}});
}

// Property-list texts are strict UTF-8 without NUL bytes (libplist cuts texts at a NUL).
bool validUTF8(const std::string& text) { return text.find('\0') == std::string::npos && isValidUTF8(text); }

plist_t fromValueAt(const PlistValue& value, int depth) {
  if (depth > kMaxDepth) refuseValue("nesting too deep", value);
  switch (value.kind()) {
    case PlistValue::Kind::Boolean: return plist_new_bool(value.boolValue());
    case PlistValue::Kind::Integer: return plist_new_uint(uint64_t(value.intValue()));
    case PlistValue::Kind::Unsigned: return plist_new_uint(value.unsignedValue());
    case PlistValue::Kind::Real: return plist_new_real(value.realValue());
    case PlistValue::Kind::String:
      if (!validUTF8(*value.string())) refuseValue("text is not valid UTF-8", value);
      return plist_new_string(value.string()->c_str());
    case PlistValue::Kind::Data: {
      const auto& data = *value.data();
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case PlistValue::Kind::Date: return plistnode::newDate(*value.date());
    case PlistValue::Kind::Array: {
      plistnode::Owner array(plist_new_array());
      for (const auto& item : *value.array()) plist_array_append_item(array.node, fromValueAt(item, depth + 1));
      plist_t result = array.node;
      array.node = nullptr;
      return result;
    }
    case PlistValue::Kind::Dictionary: {
      plistnode::Owner dict(plist_new_dict());
      for (const auto& [key, item] : *value.dictionary()) {
        if (!validUTF8(key)) refuseValue("key is not valid UTF-8", value);
        plist_dict_set_item(dict.node, key.c_str(), fromValueAt(item, depth + 1));
      }
      plist_t result = dict.node;
      dict.node = nullptr;
      return result;
    }
    case PlistValue::Kind::None: refuseValue("no value", value);
    case PlistValue::Kind::Object: refuseValue("object", value);
  }
  refuseValue("unknown kind", value);
}

std::string takeString(char* text) {
  std::string result = text ? text : "";
  free(text);
  return result;
}

PlistValue toValueAt(plist_t node, int depth) {
  if (!node) malformed("missing node");
  if (depth > kMaxDepth) malformed("nesting too deep");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PlistValue(b != 0);
    }
    case PLIST_UINT: {
      // Eight-byte integers of the format are signed.
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      return PlistValue(int64_t(bits));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PlistValue(d);
    }
    case PLIST_STRING: {
      // By pointer and length: the copying call aborts on a text holding a NUL.
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return PlistValue(text ? std::string(text, length) : std::string());
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      auto begin = reinterpret_cast<const uint8_t*>(bytes);
      return PlistValue(bytes ? PlistData(begin, begin + length) : PlistData());
    }
    case PLIST_DATE: return PlistValue(plistnode::dateOf(node));
    case PLIST_ARRAY: {
      PlistArray array;
      uint32_t count = plist_array_get_size(node);
      array.reserve(count);
      for (uint32_t i = 0; i < count; ++i) array.push_back(toValueAt(plist_array_get_item(node, i), depth + 1));
      return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
      PlistDictionary dict;
      plistnode::forEachDictionaryItem(node, [&](std::string name, plist_t item) {
        dict[std::move(name)] = toValueAt(item, depth + 1);
      });
      return PlistValue(std::move(dict));
    }
    case PLIST_UID: malformed("unexpected UID");
    default: malformed("unknown node type");
  }
}

uint64_t readBigEndian(const uint8_t* p, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

// The object table of a binary list, read only as far as needed to refuse what would
// make libplist abort (a text holding a NUL: it asserts) or overflow its stack (deep
// nesting: it recurses). Everything else is left to libplist's own checks.
class BinaryTable {
 public:
  explicit BinaryTable(const PlistData& data) : data_(data) {
    constexpr size_t kTrailer = 32;
    if (data.size() < kHeader + kTrailer) return;
    const uint8_t* trailer = data.data() + data.size() - kTrailer;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = readBigEndian(trailer + 8, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    limit_ = data.size() - kTrailer;
    valid_ = offsetSize_ >= 1 && offsetSize_ <= 8 && refSize_ >= 1 && refSize_ <= 8 && tableOffset_ <= limit_ &&
             count_ <= (limit_ - tableOffset_) / offsetSize_;
  }

  // Why the list must be refused, or nullptr.
  const char* refusal() const {
    if (!valid_) return nullptr;
    for (uint64_t i = 0; i < count_; ++i)
      if (textHoldsNul(i)) return "text holds a NUL character";
    if (tooDeep()) return "nesting too deep";
    return nullptr;
  }

 private:
  static constexpr size_t kHeader = 8;

  // Start of object i and its length field: (content start, length), or nothing.
  std::optional<std::pair<uint64_t, uint64_t>> object(uint64_t i) const {
    uint64_t at = readBigEndian(data_.data() + tableOffset_ + i * offsetSize_, offsetSize_);
    if (at < kHeader || at >= limit_) return std::nullopt;
    uint64_t length = data_[at] & 0x0F;
    uint64_t start = at + 1;
    if (length == 0x0F) {
      if (start >= limit_ || (data_[start] & 0xF0) != 0x10) return std::nullopt;
      size_t lengthSize = size_t(1) << (data_[start] & 0x0F);
      if (lengthSize > 8 || start + 1 + lengthSize > limit_) return std::nullopt;
      length = readBigEndian(data_.data() + start + 1, lengthSize);
      start += 1 + lengthSize;
    }
    return std::make_pair(start, length);
  }

  unsigned typeOf(uint64_t i) const {
    uint64_t at = readBigEndian(data_.data() + tableOffset_ + i * offsetSize_, offsetSize_);
    return at < kHeader || at >= limit_ ? 0 : data_[at] >> 4;
  }

  bool textHoldsNul(uint64_t i) const {
    unsigned type = typeOf(i);
    if (type != 0x5 && type != 0x6) return false;
    auto found = object(i);
    if (!found) return false;
    auto [start, length] = *found;
    uint64_t unit = type == 0x6 ? 2 : 1;
    if (length > (limit_ - start) / unit) return false;
    for (uint64_t j = 0; j < length; ++j) {
      const uint8_t* c = data_.data() + start + j * unit;
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) return true;
    }
    return false;
  }

  // References held by a container object (arrays, sets: elements; dictionaries: keys and values).
  std::vector<uint64_t> children(uint64_t i) const {
    unsigned type = typeOf(i);
    if (type != 0xA && type != 0xC && type != 0xD) return {};
    auto found = object(i);
    if (!found) return {};
    auto [start, length] = *found;
    uint64_t refs = type == 0xD ? length * 2 : length;
    if (type == 0xD && refs / 2 != length) return {};
    if (refs > (limit_ - start) / refSize_) return {};
    std::vector<uint64_t> result;
    result.reserve(refs);
    for (uint64_t j = 0; j < refs; ++j) {
      uint64_t ref = readBigEndian(data_.data() + start + j * refSize_, refSize_);
      if (ref < count_) result.push_back(ref);
    }
    return result;
  }

  // Longest chain of containers, walked without recursion; a cycle counts as too deep.
  bool tooDeep() const {
    enum : uint8_t { kNew, kOpen, kDone };
    std::vector<uint8_t> state(count_, kNew);
    std::vector<uint32_t> depth(count_, 1);
    struct Frame {
      uint64_t object;
      std::vector<uint64_t> children;
      size_t next;
    };
    for (uint64_t root = 0; root < count_; ++root) {
      if (state[root] != kNew) continue;
      std::vector<Frame> stack;
      stack.push_back({root, children(root), 0});
      state[root] = kOpen;
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.children.size()) {
          uint64_t child = top.children[top.next++];
          if (state[child] == kOpen) return true;
          if (state[child] == kNew) {
            if (stack.size() >= size_t(kMaxDepth)) return true;
            state[child] = kOpen;
            stack.push_back({child, children(child), 0});
          }
          continue;
        }
        uint32_t deepest = 0;
        for (uint64_t child : top.children) deepest = std::max(deepest, depth[child]);
        depth[top.object] = deepest + 1;
        if (depth[top.object] > uint32_t(kMaxDepth)) return true;
        state[top.object] = kDone;
        stack.pop_back();
      }
    }
    return false;
  }

  const PlistData& data_;
  size_t offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, tableOffset_ = 0, limit_ = 0;
  bool valid_ = false;
};

// Whether the nesting of arrays and dictionaries in an XML list goes deeper than we
// read (libplist recurses through it). Comments may make this count high, never low.
bool xmlListTooDeep(const PlistData& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  int depth = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    bool closing = !rest.empty() && rest[0] == '/';
    if (closing) rest.remove_prefix(1);
    bool container = rest.substr(0, 5) == "array" || rest.substr(0, 4) == "dict";
    if (!container) continue;
    size_t end = text.find('>', at);
    bool empty = end != std::string_view::npos && end > 0 && text[end - 1] == '/';
    if (closing) --depth;
    else if (!empty && ++depth > kMaxDepth) return true;
  }
  return false;
}

}  // namespace

bool isPropertyListText(const std::string& text) { return validUTF8(text); }

bool isBinaryPropertyList(const PlistData& data) {
  return data.size() >= 8 && memcmp(data.data(), "bplist00", 8) == 0;
}

namespace plistnode {

void forEachDictionaryItem(plist_t node, const std::function<void(std::string, plist_t)>& visit) {
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  std::unique_ptr<void, decltype(&free)> iterator(it, &free);
  while (true) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(node, it, &key, &item);
    if (!item) {
      free(key);
      return;
    }
    visit(takeString(key), item);
  }
}

plist_t fromValue(const PlistValue& value) { return fromValueAt(value, 0); }
PlistValue toValue(plist_t node) { return toValueAt(node, 0); }

PlistDate dateOf(plist_t node) {
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  auto since1970 = std::chrono::seconds(int64_t(sec) + kReferenceDateOffset) + std::chrono::microseconds(usec);
  return PlistDate(std::chrono::duration_cast<PlistDate::duration>(since1970));
}

plist_t newDate(const PlistDate& date) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count();
  int64_t sinceReference = micros - kReferenceDateOffset * 1000000;
  // Floor division keeps the microseconds non-negative.
  int64_t sec = sinceReference / 1000000;
  int64_t usec = sinceReference % 1000000;
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max())
    refuseValue("date out of range", PlistValue(date));
  return plist_new_date(int32_t(sec), int32_t(usec));
}

PlistData toData(plist_t node, PropertyListFormat format) {
  char* bytes = nullptr;
  uint32_t length = 0;
  if (format == PropertyListFormat::XML) plist_to_xml(node, &bytes, &length);
  else plist_to_bin(node, &bytes, &length);
  if (!bytes) raisePlistFailure("Bug", "property list could not be written", {});
  PlistData data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
  if (format == PropertyListFormat::XML) plist_to_xml_free(bytes);
  else plist_to_bin_free(bytes);
  return data;
}

plist_t parse(const PlistData& data) {
  if (data.empty()) malformed("empty");
  if (data.size() > std::numeric_limits<uint32_t>::max()) malformed("too large");
  plist_t node = nullptr;
  const char* bytes = reinterpret_cast<const char*>(data.data());
  if (isBinaryPropertyList(data)) {
    if (const char* refusal = BinaryTable(data).refusal()) malformed(refusal);
  } else if (xmlListTooDeep(data)) {
    malformed("nesting too deep");
  }
  if (isBinaryPropertyList(data)) plist_from_bin(bytes, uint32_t(data.size()), &node);
  else plist_from_xml(bytes, uint32_t(data.size()), &node);
  if (!node) malformed(isBinaryPropertyList(data) ? "binary form unreadable" : "XML form unreadable");
  return node;
}

}  // namespace plistnode

PlistData dataFromPropertyList(const PlistValue& value, PropertyListFormat format) {
  plistnode::Owner node(plistnode::fromValue(value));
  return plistnode::toData(node.node, format);
}

PlistValue propertyListFromData(const PlistData& data) {
  plistnode::Owner node(plistnode::parse(data));
  return plistnode::toValue(node.node);
}

}  // namespace kavrell
