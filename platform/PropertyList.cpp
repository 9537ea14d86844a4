#include "platform/PropertyList.h"

#include "platform/PlistArrayItems.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
      plistnode::forEachArrayItem(node, [&](plist_t item) { array.push_back(toValueAt(item, depth + 1)); });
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

// The object table of a binary list, read to refuse what would make libplist abort (a
// text holding a NUL: its accessors assert) or overflow its stack (deep nesting: it
// recurses). The table is read strictly: any field this reader cannot follow (sizes of
// more than eight bytes, objects outside the list, references past the table) refuses
// the list, so that libplist never reads an object this reader has not checked.
class BinaryTable {
 public:
  explicit BinaryTable(const PlistData& data) : data_(data) {}

  // Why the list must be refused, or nullptr.
  const char* refusal() {
    constexpr size_t kTrailer = 32;
    if (data_.size() < kHeader + kTrailer) return "too short";
    const uint8_t* trailer = data_.data() + data_.size() - kTrailer;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = readBigEndian(trailer + 8, 8);
    uint64_t root = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    limit_ = data_.size() - kTrailer;
    bool sane = offsetSize_ >= 1 && offsetSize_ <= 8 && refSize_ >= 1 && refSize_ <= 8 && count_ > 0 &&
                root < count_ && tableOffset_ >= kHeader && tableOffset_ <= limit_ &&
                count_ <= (limit_ - tableOffset_) / offsetSize_;
    if (!sane) return "object table unreadable";
    for (uint64_t i = 0; i < count_; ++i) {
      if (const char* why = checkObject(i)) return why;
    }
    if (tooDeep()) return "nesting too deep";
    return nullptr;
  }

 private:
  static constexpr size_t kHeader = 8;

  struct Object {
    unsigned type = 0;
    uint64_t start = 0;   // first byte after the marker (and its length field)
    uint64_t length = 0;  // the count the marker gives
  };

  uint64_t offsetOf(uint64_t i) const {
    return readBigEndian(data_.data() + tableOffset_ + i * offsetSize_, offsetSize_);
  }

  // Marker and length of object i, or nothing when they cannot be read as written.
  std::optional<Object> object(uint64_t i) const {
    uint64_t at = offsetOf(i);
    if (at < kHeader || at >= limit_) return std::nullopt;
    Object found{unsigned(data_[at] >> 4), at + 1, uint64_t(data_[at] & 0x0F)};
    bool counted = found.type == 0x4 || found.type == 0x5 || found.type == 0x6 || found.type == 0x7 ||
                   found.type == 0xA || found.type == 0xB || found.type == 0xC || found.type == 0xD;
    if (counted && found.length == 0x0F) {
      // The count follows as an integer object of at most eight bytes.
      if (found.start >= limit_ || (data_[found.start] & 0xF0) != 0x10) return std::nullopt;
      unsigned power = data_[found.start] & 0x0F;
      if (power > 3) return std::nullopt;
      size_t lengthSize = size_t(1) << power;
      if (lengthSize > limit_ - found.start - 1) return std::nullopt;
      found.length = readBigEndian(data_.data() + found.start + 1, lengthSize);
      found.start += 1 + lengthSize;
    }
    return found;
  }

  const char* checkObject(uint64_t i) const {
    auto found = object(i);
    if (!found) return "object unreadable";
    if (found->type == 0x5 || found->type == 0x6) {
      uint64_t unit = found->type == 0x6 ? 2 : 1;
      if (found->length > (limit_ - found->start) / unit) return "text outside the list";
      for (uint64_t j = 0; j < found->length; ++j) {
        const uint8_t* c = data_.data() + found->start + j * unit;
        if (c[0] == 0 && (unit == 1 || c[1] == 0)) return "text holds a NUL character";
        // A one-byte text is ASCII; other bytes would not survive being written again.
        if (unit == 1 && c[0] >= 0x80) return "text is not ASCII";
      }
    }
    if (isContainer(found->type) && !references(*found)) return "references outside the list";
    return nullptr;
  }

  static bool isContainer(unsigned type) { return type == 0xA || type == 0xC || type == 0xD; }

  // References held by a container object (arrays, sets: elements; dictionaries: keys and
  // values), or nothing when one lies outside the list or the table.
  std::optional<std::vector<uint64_t>> references(const Object& container) const {
    uint64_t refs = container.length;
    if (container.type == 0xD) {
      if (refs > std::numeric_limits<uint64_t>::max() / 2) return std::nullopt;
      refs *= 2;
    }
    if (refs > (limit_ - container.start) / refSize_) return std::nullopt;
    std::vector<uint64_t> result;
    result.reserve(refs);
    for (uint64_t j = 0; j < refs; ++j) {
      uint64_t ref = readBigEndian(data_.data() + container.start + j * refSize_, refSize_);
      if (ref >= count_) return std::nullopt;
      result.push_back(ref);
    }
    return result;
  }

  std::vector<uint64_t> children(uint64_t i) const {
    auto found = object(i);
    if (!found || !isContainer(found->type)) return {};
    return references(*found).value_or(std::vector<uint64_t>{});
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
};

// Input no reader takes: empty, or too large for libplist's 32-bit lengths.
void refuseUnreadable(const PlistData& data) {
  if (data.empty()) malformed("empty");
  if (data.size() > std::numeric_limits<uint32_t>::max()) malformed("too large");
}

// An XML list as libplist may read it, walked tag by tag before it does. Refused: a NUL
// byte (XML cannot hold one; libplist would keep it inside a text and its accessors
// assert), arrays and dictionaries nested deeper than we read (libplist's parser
// recurses). Comments, character data sections, declarations and processing
// instructions are skipped, and closing tags never count below the top, so that no
// markup can lower the count of what is really open.
//
// libplist inserts each key of an XML dictionary with a search through the keys before
// it, so a dictionary of n keys costs n² steps. Read as values, dictionaries are given
// to libplist as arrays of alternating key texts and values (`rewritten()`), and the
// kind of each container, in document order, is kept to build them back in one pass.
// The walk checks what libplist would have: a key first and alternating, a value for
// every key, keys only in dictionaries.
class XmlListWalk {
 public:
  XmlListWalk(const PlistData& data, bool rewriting)
      : text_(reinterpret_cast<const char*>(data.data()), data.size()), rewriting_(rewriting) {}

  // Why the list must be refused, or nullptr.
  const char* refusal() {
    if (text_.find('\0') != std::string_view::npos) return "text holds a NUL character";
    size_t at = text_.find('<');
    while (at != std::string_view::npos && at < text_.size()) {
      size_t next = at + 1;
      if (const char* why = step(at, next)) return why;
      at = text_.find('<', next);
    }
    if (rewriting_) rewritten_.append(text_.substr(copied_));
    return nullptr;
  }

  // The list with dictionaries as arrays and keys as texts (when rewriting).
  const std::string& rewritten() const { return rewritten_; }
  // For each array and dictionary in document order: whether it was a dictionary.
  const std::vector<bool>& dictionaries() const { return dictionaries_; }

 private:
  struct Open {
    bool dictionary;
    size_t children;
  };

  size_t skipPast(size_t from, std::string_view end) const {
    size_t found = text_.find(end, from);
    return found == std::string_view::npos ? text_.size() : found + end.size();
  }

  // The first '>' at or after `at`; tags come in order, so one found earlier that lies
  // ahead still answers (an unclosed tag never makes the walk search the rest again).
  size_t tagEnd(size_t at) {
    if (!endFound_ || (*endFound_ != std::string_view::npos && *endFound_ < at)) endFound_ = text_.find('>', at);
    return *endFound_;
  }

  // Whether the name at `at` is `name` as a whole (not the start of a longer one).
  bool nameIs(size_t at, std::string_view name) const {
    if (text_.substr(at, name.size()) != name) return false;
    const size_t after = at + name.size();
    return after >= text_.size() || std::string_view(">/ \t\r\n").find(text_[after]) != std::string_view::npos;
  }

  // The markup starting at `at` ('<'); sets where the walk goes on.
  const char* step(size_t at, size_t& next) {
    std::string_view rest = text_.substr(at + 1);
    if (rest.substr(0, 3) == "!--") {
      next = skipPast(at + 4, "-->");
    } else if (rest.substr(0, 8) == "![CDATA[") {
      next = skipPast(at + 9, "]]>");
    } else if (!rest.empty() && (rest[0] == '?' || rest[0] == '!')) {
      next = skipPast(at + 2, ">");
    } else {
      const bool closing = !rest.empty() && rest[0] == '/';
      const size_t name = at + 1 + (closing ? 1 : 0);
      const size_t end = tagEnd(at);
      const bool empty = end != std::string_view::npos && end > 0 && text_[end - 1] == '/';
      return closing ? closeElement(name) : openElement(name, empty);
    }
    return nullptr;
  }

  const char* openElement(size_t name, bool empty) {
    const bool dictionary = nameIs(name, "dict");
    const bool key = nameIs(name, "key");
    if (!open_.empty()) {
      Open& parent = open_.back();
      if (parent.dictionary && (parent.children % 2 == 0) != key) return "dictionary key and value out of turn";
      if (!parent.dictionary && key) return "key outside a dictionary";
      if (key && empty) return "key without text";
      ++parent.children;
    }
    if (dictionary || nameIs(name, "array")) {
      dictionaries_.push_back(dictionary);
      if (!empty) {
        open_.push_back({dictionary, 0});
        if (open_.size() > size_t(kMaxDepth)) return "nesting too deep";
      }
    }
    if (rewriting_) rename(name, dictionary ? "dict" : key ? "key" : "");
    return nullptr;
  }

  const char* closeElement(size_t name) {
    const bool dictionary = nameIs(name, "dict");
    if (dictionary || nameIs(name, "array")) {
      if (!open_.empty()) {
        if (open_.back().dictionary && open_.back().children % 2 != 0) return "dictionary key without a value";
        open_.pop_back();
      }
    }
    if (rewriting_) rename(name, dictionary ? "dict" : nameIs(name, "key") ? "key" : "");
    return nullptr;
  }

  // Copies the text up to the element name at `name` and writes the name libplist reads
  // in its place: arrays for dictionaries, texts for keys.
  void rename(size_t name, std::string_view was) {
    if (was.empty()) return;
    rewritten_.append(text_.substr(copied_, name - copied_));
    rewritten_.append(was == "dict" ? "array" : "string");
    copied_ = name + was.size();
  }

  std::string_view text_;
  bool rewriting_;
  std::vector<Open> open_;
  std::vector<bool> dictionaries_;
  std::string rewritten_;
  size_t copied_ = 0;
  std::optional<size_t> endFound_;
};

// Values of a tree read from a rewritten XML list: arrays that stood for dictionaries,
// told by the walk's kinds in document order, become dictionaries again.
class RewrittenTreeReader {
 public:
  explicit RewrittenTreeReader(const std::vector<bool>& dictionaries) : dictionaries_(dictionaries) {}

  PlistValue value(plist_t node, int depth) {
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return toValueAt(node, depth);
    if (depth > kMaxDepth) malformed("nesting too deep");
    if (next_ >= dictionaries_.size()) malformed("containers out of step");
    const bool dictionary = dictionaries_[next_++];
    PlistArray items;
    const uint32_t count = plist_array_get_size(node);
    items.reserve(count);
    plistnode::forEachArrayItem(node, [&](plist_t item) { items.push_back(value(item, depth + 1)); });
    if (!dictionary) return PlistValue(std::move(items));
    if (count % 2 != 0) malformed("dictionary key without a value");
    PlistDictionary dict;
    for (uint32_t i = 0; i + 1 < count; i += 2) {
      if (!items[i].string()) malformed("dictionary key is not a text");
      // A key given twice keeps its last value, as libplist's own dictionaries do.
      dict[*items[i].string()] = std::move(items[i + 1]);
    }
    return PlistValue(std::move(dict));
  }

 private:
  const std::vector<bool>& dictionaries_;
  size_t next_ = 0;
};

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

namespace {

// The seconds since the reference date that a date node holds, as the binary form stores
// them (a big-endian double after the marker byte 0x33). libplist only hands them out cut
// to whole seconds in 32 bits and unsigned microseconds, losing the sign of dates just
// before the reference date and giving nonsense for doubles beyond that range.
std::optional<double> storedSeconds(plist_t node) {
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  std::unique_ptr<char, decltype(&free)> owned(bytes, &free);
  constexpr size_t kAt = 8;  // after "bplist00"
  if (!bytes || length < kAt + 9 || uint8_t(bytes[kAt]) != 0x33) return std::nullopt;
  uint64_t bits = 0;
  for (size_t i = 1; i <= 8; ++i) bits = (bits << 8) | uint8_t(bytes[kAt + i]);
  double seconds = 0;
  std::memcpy(&seconds, &bits, sizeof seconds);
  return seconds;
}

}  // namespace

PlistDate dateOf(plist_t node) {
  const std::optional<double> stored = storedSeconds(node);
  // Whole seconds in 32 bits either way, as newDate writes them; anything else (not a
  // number among it) is refused rather than read as some other date.
  constexpr double kFirst = double(std::numeric_limits<int32_t>::min());
  constexpr double kEnd = double(std::numeric_limits<int32_t>::max()) + 1.0;
  if (!stored || !(*stored >= kFirst && *stored < kEnd)) malformed("date out of range");
  // The nearest microsecond: what newDate stored comes back exactly.
  const auto micros = std::chrono::microseconds(std::llround(*stored * 1e6));
  return PlistDate(std::chrono::duration_cast<PlistDate::duration>(micros + std::chrono::seconds(kReferenceDateOffset)));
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
  refuseUnreadable(data);
  plist_t node = nullptr;
  const char* bytes = reinterpret_cast<const char*>(data.data());
  const bool binary = isBinaryPropertyList(data);
  const char* refusal = binary ? BinaryTable(data).refusal() : XmlListWalk(data, false).refusal();
  if (refusal) malformed(refusal);
  if (binary) plist_from_bin(bytes, uint32_t(data.size()), &node);
  else plist_from_xml(bytes, uint32_t(data.size()), &node);
  if (!node) malformed(binary ? "binary form unreadable" : "XML form unreadable");
  return node;
}

}  // namespace plistnode

PlistData dataFromPropertyList(const PlistValue& value, PropertyListFormat format) {
  plistnode::Owner node(plistnode::fromValue(value));
  return plistnode::toData(node.node, format);
}

PlistValue propertyListFromData(const PlistData& data) {
  if (isBinaryPropertyList(data)) {
    plistnode::Owner node(plistnode::parse(data));
    return plistnode::toValue(node.node);
  }
  refuseUnreadable(data);
  XmlListWalk walk(data, true);
  if (const char* refusal = walk.refusal()) malformed(refusal);
  const std::string& text = walk.rewritten();
  if (text.size() > std::numeric_limits<uint32_t>::max()) malformed("too large");
  plistnode::Owner node(nullptr);
  plist_from_xml(text.data(), uint32_t(text.size()), &node.node);
  if (!node.node) malformed("XML form unreadable");
  return RewrittenTreeReader(walk.dictionaries()).value(node.node, 0);
}

}  // namespace kavrell
