#include "commands/IndexStringPairBatch.h"

#include "foundation/KLException.h"
#include "platform/Utf8.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

namespace {

constexpr uint64_t kSharedCountBytes = 2;

// A text as UTF-16 code units: the form the stream's strings take when they are not
// well-formed UTF-8 (stray bytes as unpaired surrogates), so every text has one.
std::u16string unitsOf(const std::string& text) {
  const std::string bytes = utf16BigEndianOfText(text);
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = char16_t((uint8_t(bytes[2 * i]) << 8) | uint8_t(bytes[2 * i + 1]));
  }
  return units;
}

std::optional<std::string> textOf(const std::u16string& units) {
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t unit : units) {
    bytes.push_back(char(unit >> 8));
    bytes.push_back(char(unit & 0xFF));
  }
  return textOfUTF16BigEndian(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The bytes the string coding stores for a text (UTF-8, or its UTF-16 form).
size_t storedBytes(const std::string& text) {
  return isValidUTF8(text) ? text.size() : utf16BigEndianOfText(text).size();
}

[[noreturn]] void raiseBadFold(const std::string& reason, uint64_t value) {
  throw KLException(KLException::Data, reason).setDecimalDetail(int64_t(value), "Count").setFlag(".DataBad");
}

}  // namespace

IndexStringPairBatch::IndexStringPairBatch(ByteStreamReader& reader) { readPairs(reader); }

uint64_t IndexStringPairBatch::pairEstimate(const IndexStringPair& pair) const {
  if (!foldStrings()) return pair.sizeEstimate();
  // The rest of a text that is not UTF-8 may be, and then takes up to three bytes a
  // code unit where the whole took two: one more byte a unit covers it.
  const std::string text = pair.string().value_or(std::string());
  const uint64_t slack = isValidUTF8(text) ? 0 : utf16BigEndianOfText(text).size() / 2;
  return pair.sizeEstimate() + kSharedCountBytes + slack;
}

void IndexStringPairBatch::addPair(std::shared_ptr<IndexStringPair> pair) {
  estimate_ += pairEstimate(*pair);
  pairs_.push_back(std::move(pair));
}

uint64_t IndexStringPairBatch::sizeEstimate() const {
  if (estimate_ != 0) return estimate_;
  uint64_t total = 0;
  for (const auto& pair : pairs_) total += pairEstimate(*pair);
  return total;
}

uint16_t IndexStringPairBatch::sharedCount(const std::string& previous, const std::string& text) {
  const std::u16string a = unitsOf(previous);
  const std::u16string b = unitsOf(text);
  size_t shared = 0;
  const size_t limit = std::min(a.size(), b.size());
  while (shared < limit && a[shared] == b[shared]) ++shared;
  // Never keep half a pair: the rest would start with an unpaired low surrogate.
  if (shared > 0 && isHighSurrogate(b[shared - 1])) --shared;
  return uint16_t(std::min<size_t>(shared, 0xFFFF));
}

void IndexStringPairBatch::assembleContents(ByteStreamWriter& writer) {
  if (foldStrings()) return writeFolded(writer);
  for (const auto& pair : pairs_) pair->assembleContents(writer);
}

void IndexStringPairBatch::writeFolded(ByteStreamWriter& writer) {
  std::string previous;
  for (const auto& pair : pairs_) {
    const std::optional<std::string> text = pair->string();
    const std::string full = text.value_or(std::string());
    uint16_t shared = sharedCount(previous, full);
    std::optional<std::string> rest = text;
    if (shared > 0) {
      rest = textOf(unitsOf(full).substr(shared));
      // A rest longer than the string coding holds (possible only for text that is not
      // UTF-8) is not folded.
      if (!rest || storedBytes(*rest) > kByteStreamMaxStringBytes) {
        shared = 0;
        rest = text;
      }
    }
    writer.writeUInt16(shared);
    pair->assembleContentsWithString(writer, rest);
    previous = full;
  }
}

void IndexStringPairBatch::readPairs(ByteStreamReader& reader) {
  std::u16string previous;
  while (reader.remaining() > 0) {
    const uint16_t shared = foldStrings() ? reader.readUInt16() : 0;
    std::shared_ptr<IndexStringPair> pair = readPair(reader);
    if (foldStrings()) {
      if (shared > previous.size()) raiseBadFold("shared count beyond the previous string", shared);
      // A writer never ends a shared part on a high surrogate (see sharedCount).
      if (shared > 0 && isHighSurrogate(previous[shared - 1])) {
        raiseBadFold("shared count inside a surrogate pair", shared);
      }
      std::u16string units = previous.substr(0, shared) + unitsOf(pair->string().value_or(std::string()));
      if (shared > 0) {
        std::optional<std::string> full = textOf(units);
        if (!full || storedBytes(*full) > kByteStreamMaxStringBytes) {
          raiseBadFold("folded string too long", units.size());
        }
        pair->setString(std::move(full));
      }
      previous = std::move(units);
    }
    pairs_.push_back(std::move(pair));
  }
}

std::shared_ptr<IndexStringPair> IndexStringPairBatch::readPair(ByteStreamReader& reader) const {
  return std::make_shared<IndexStringPair>(reader);
}

std::shared_ptr<IndexStringPair> CustomDescriptionBatch::readPair(ByteStreamReader& reader) const {
  return std::make_shared<CustomDescription>(reader);
}

std::shared_ptr<IndexStringPair> IndexSetPairBatch::readPair(ByteStreamReader& reader) const {
  return std::make_shared<IndexSetPair>(reader);
}

std::shared_ptr<IndexStringPair> StringSetPairBatch::readPair(ByteStreamReader& reader) const {
  return std::make_shared<StringSetPair>(reader);
}

}  // namespace kavrell
