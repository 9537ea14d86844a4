/*
 * Writes values in big-endian form into a buffer supplied by the caller, and estimates how many
 * bytes they will take. A write first checks its room and then moves the shared position and
 * remaining count together, so the two always describe the same free space. Variable-length values
 * carry a 16-bit length in front, with one value reserved for nil. A segment is written plainly
 * first and, when it ends, is replaced in place by a header and its encoded bytes. Closing ends an
 * open segment, and checked writes after that raise an error.
 */
#include "repository/io/ByteStreamWriter.h"

#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Utf8.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/SegmentFormat.h"

namespace kavrell {

namespace {

// Failures here are the caller's mistakes, such as a buffer too small or a value too long, so they
// are raised as Bug and not as bad data.
KLException writerBug(const char* reason) { return KLException(KLException::Bug, reason); }

}  // namespace

// Size estimates of ByteStreamFormat.h.

uint64_t StringValueSizeEstimate(const std::optional<std::string>& string) {
  // Nil is stated by the length field alone, so it costs as much as an empty string.
  if (!string) return kByteStreamLengthBytes;
  if (isValidUTF8(*string)) return string->size() + kByteStreamLengthBytes;
  // Marker, length and the UTF-16 form.
  return 2 * kByteStreamLengthBytes + utf16BigEndianOfText(*string).size();
}

uint64_t DataValueSizeEstimate(const std::optional<PlistData>& data) {
  return data ? data->size() + kByteStreamLengthBytes : kByteStreamLengthBytes;
}

uint64_t DataValueSizeEstimate(size_t length) { return length + kByteStreamLengthBytes; }

uint64_t StringArrayValueSizeEstimate(const std::optional<std::vector<std::string>>& strings) {
  uint64_t total = kByteStreamLengthBytes;
  if (strings) {
    // The explicit optional picks the overload above instead of the one that takes a plain string.
    for (const auto& string : *strings) total += StringValueSizeEstimate(std::optional<std::string>(string));
  }
  return total;
}

uint64_t ObjectArrayValueSizeEstimate(const std::vector<const WritableContent*>& objects) {
  uint64_t total = kByteStreamLengthBytes;
  // A null object still occupies its length field. sizeEstimate() counts contents only, so the
  // field is added here.
  for (const auto* object : objects) total += (object ? object->sizeEstimate() : 0) + kByteStreamLengthBytes;
  return total;
}

// Text that is not well-formed UTF-8, in UTF-16 big-endian. Well-formed characters
// become their code units and a three-byte form of a surrogate (as an unpaired
// surrogate is held in 8-bit text) becomes that unit, so the form has as many units
// as foundation's UTF8Length counts. Any other stray byte b (b >= 0x80) becomes the
// unpaired low surrogate 0xDC00 + b, so that the reader gives back the same bytes.
// Two rare forms would read back as something else (a surrogate in 0xDC80-0xDCFF, and
// a high surrogate before a unit that would pair with it); they travel as three stray
// bytes instead.
std::string utf16BigEndianOfText(const std::string& text) {
  std::string out;
  // Enough for the worst case: a byte gives at most one two-byte unit, as when every byte is
  // stray.
  out.reserve(text.size() * 2);
  auto unit = [&out](uint32_t u) {
    out.push_back(char(u >> 8));
    out.push_back(char(u & 0xFF));
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Decodes a three-byte surrogate at the position, or returns 0, which no surrogate equals. ED A0
  // 80 gives D000 | 20 << 6 | 0 = D800. The bounds test comes first so that a cut-off form at the
  // end of the text is never read past.
  auto surrogateAt = [&](size_t at) -> uint32_t {
    if (at + 2 < text.size() && bytes[at] == 0xED && (bytes[at + 1] & 0xE0) == 0xA0 &&
        (bytes[at + 2] & 0xC0) == 0x80) {
      return 0xD000 | ((bytes[at + 1] & 0x3F) << 6) | (bytes[at + 2] & 0x3F);
    }
    return 0;
  };
  size_t at = 0;
  while (at < text.size()) {
    uint32_t codePoint = 0;
    const size_t length = utf8CharacterLength(text, at, &codePoint);
    if (length > 0) {
      // Characters above FFFF need a surrogate pair: 1F600 less 10000 is F600, whose upper bits
      // give D83D and lower ten bits DE00.
      if (codePoint >= 0x10000) {
        codePoint -= 0x10000;
        unit(0xD800 + (codePoint >> 10));
        unit(0xDC00 + (codePoint & 0x3FF));
      } else {
        unit(codePoint);
      }
      at += length;
      continue;
    }
    const uint32_t surrogate = surrogateAt(at);
    const bool high = surrogate >= 0xD800 && surrogate <= 0xDBFF;
    // A high surrogate keeps its form only at the end of the text or before a well-formed
    // character, whose first unit is never a low surrogate. A low one keeps it outside DC80-DCFF,
    // the units that stand for stray bytes.
    const bool keepsItsForm =
        surrogate != 0 &&
        (high ? (at + 3 == text.size() || utf8CharacterLength(text, at + 3) > 0) : (surrogate < 0xDC80 || surrogate > 0xDCFF));
    if (keepsItsForm) {
      unit(surrogate);
      at += 3;
      continue;
    }
    unit(0xDC00 + bytes[at]);
    // Moves one byte only, so the other two bytes of a refused surrogate form come round again and
    // are written as stray bytes as well.
    ++at;
  }
  return out;
}

// The writer.

ByteStreamWriter::ByteStreamWriter(uint8_t* buffer, size_t length, std::shared_ptr<ByteStreamCoder> encoder)
    : buffer_(buffer), position_(buffer), remaining_(buffer ? length : 0), encoder_(std::move(encoder)) {}

// An exception leaving a destructor would end the program, so a failure while closing is logged
// here. Callers who need to know of it must call close() themselves.
ByteStreamWriter::~ByteStreamWriter() {
  try {
    ByteStreamWriter::close();
  } catch (const std::exception& e) {
    Logr::logException(e);
  }
}

void ByteStreamWriter::close() {
  if (closed_) return;
  // The segment is encoded before closed_ is set, because its header goes through requireRoom,
  // which refuses a closed writer.
  if (encodeStart_) {
    try {
      encodeSegmentWithEncoder(encoder_.get(), false);
    } catch (...) {
      // Marked closed even on failure, so that the destructor's own call does not try again.
      closed_ = true;
      throw;
    }
  }
  closed_ = true;
}

// Must precede take(). On failure nothing has moved, and the error carries the bytes left and the
// wanted length under the given key.
void ByteStreamWriter::requireRoom(size_t count, const char* reason, const char* lengthKey, size_t length) {
  if (closed_) throw writerBug("writer used after close");
  if (count <= remaining_) return;
  KLException e = writerBug(reason);
  e.setDecimalDetail(long(remaining_), "Remaining");
  e.setDecimalDetail(long(length), lengthKey);
  throw e;
}

// Does no check of its own; callers have to make sure that count bytes remain, or remaining_ would
// wrap around.
uint8_t* ByteStreamWriter::take(size_t count) {
  uint8_t* at = position_;
  position_ += count;
  remaining_ -= count;
  return at;
}

void ByteStreamWriter::writeLength16(uint16_t length, const char* reason) {
  requireRoom(2, reason, "Requested", 2);
  storeBigEndian16(take(2), length);
}

void ByteStreamWriter::writeUInt8(uint8_t value) {
  requireRoom(1, "writer overrun", "Requested", 1);
  *take(1) = value;
}

void ByteStreamWriter::writeUInt16(uint16_t value) {
  requireRoom(2, "writer overrun", "Requested", 2);
  storeBigEndian16(take(2), value);
}

void ByteStreamWriter::writeUInt32(uint32_t value) {
  requireRoom(4, "writer overrun", "Requested", 4);
  storeBigEndian32(take(4), value);
}

void ByteStreamWriter::writeUInt48(uint64_t value) {
  requireRoom(6, "writer overrun", "Requested", 6);
  uint8_t* at = take(6);
  // The cast drops bits 48 to 63: FFFF123456789ABC stores 12345678 here and 9ABC in the last two
  // bytes.
  storeBigEndian32(at, uint32_t(value >> 16));
  storeBigEndian16(at + 4, uint16_t(value));
}

void ByteStreamWriter::writeUInt64(uint64_t value) {
  requireRoom(8, "writer overrun", "Requested", 8);
  storeBigEndian64(take(8), value);
}

void ByteStreamWriter::skipValue(unsigned code) {
  requireRoom(code, "writer overrun", "Requested", code);
  // Only moves past the bytes; they keep whatever the buffer held.
  take(code);
}

void ByteStreamWriter::writeUTCDateTime(const UTCDateTime& value) {
  if (closed_) throw writerBug("writer used after close");
  if (remaining_ < kUTCDateTimeBytes) {
    throw writerBug("writer UTCDateTime overrun").setDecimalDetail(long(remaining_), "Remaining");
  }
  uint8_t* at = take(kUTCDateTimeBytes);
  storeBigEndian16(at, value.highSeconds);
  storeBigEndian32(at + 2, value.lowSeconds);
  storeBigEndian16(at + 6, value.fraction);
}

void ByteStreamWriter::writeDate(const std::optional<PlistDate>& date) {
  if (date) return writeUTCDateTime(UTCDateTimeOfDate(*date));
  if (closed_) throw writerBug("writer used after close");
  if (remaining_ < kUTCDateTimeBytes) {
    throw writerBug("writer UTCDateTime overrun").setDecimalDetail(long(remaining_), "Remaining");
  }
  // A date has no length field that could say nil, so a fixed pattern fills all eight bytes
  // instead.
  std::memset(take(kUTCDateTimeBytes), kNilDateByte, kUTCDateTimeBytes);
}

void ByteStreamWriter::writeString(const std::optional<std::string>& string) {
  if (!string) return writeLength16(kByteStreamNilLength, "writer UTF8 overrun");
  const bool utf8 = isValidUTF8(*string);
  const std::string utf16 = utf8 ? std::string() : utf16BigEndianOfText(*string);
  const std::string& bytes = utf8 ? *string : utf16;
  // The limit applies to the bytes as stored. One stray byte in 5000 bytes of otherwise plain
  // ASCII turns the text into 10000 bytes of UTF-16, which is refused.
  if (bytes.size() > kByteStreamMaxStringBytes) {
    throw writerBug("writer UTF8 string too long").setDecimalDetail(long(bytes.size()), "Length");
  }
  const size_t prefix = utf8 ? 2 : 4;
  // Room for prefix and text is checked in one go, so an overrun leaves no half-written string
  // behind.
  requireRoom(bytes.size() + prefix, "writer UTF8 overrun", "Length", bytes.size());
  if (!utf8) storeBigEndian16(take(2), kByteStreamUTF16Marker);
  storeBigEndian16(take(2), uint16_t(bytes.size()));
  if (!bytes.empty()) std::memcpy(take(bytes.size()), bytes.data(), bytes.size());
}

void ByteStreamWriter::writeData(const std::optional<PlistData>& data) {
  if (!data) return writeData(nullptr, 0);
  static const uint8_t kEmpty = 0;
  // A null address means nil in the overload below, and an empty vector may return one. The dummy
  // byte's address keeps empty data distinct from nil; it is never read, as the length is 0.
  writeData(data->empty() ? &kEmpty : data->data(), data->size());
}

void ByteStreamWriter::writeData(const uint8_t* bytes, size_t length) {
  if (!bytes) return writeLength16(kByteStreamNilLength, "writer data overrun");
  if (length > kByteStreamMaxDataBytes) {
    throw writerBug("writer data too long").setDecimalDetail(long(length), "Length");
  }
  requireRoom(length + 2, "writer data overrun", "Length", length);
  storeBigEndian16(take(2), uint16_t(length));
  if (length) std::memcpy(take(length), bytes, length);
}

void ByteStreamWriter::writeCString(const char* string) {
  if (!string) return writeLength16(kByteStreamNilLength, "writer cStr overrun");
  // The text ends at its first zero byte, also when it comes from the string overload below.
  const size_t length = std::strlen(string);
  if (length > kByteStreamMaxStringBytes) {
    throw writerBug("writer cStr string too long").setDecimalDetail(long(length), "Length");
  }
  requireRoom(length + 2, "writer cStr overrun", "Length", length);
  storeBigEndian16(take(2), uint16_t(length));
  if (length) std::memcpy(take(length), string, length);
}

void ByteStreamWriter::writeCString(const std::optional<std::string>& string) {
  writeCString(string ? string->c_str() : nullptr);
}

void ByteStreamWriter::writeObject(WritableContent* object) {
  if (!object) return writeLength16(kByteStreamNilLength, "writer object length overrun");
  requireRoom(2, "writer object length overrun", "Requested", 2);
  // The length is unknown until the contents are written, so its two bytes are set aside now and
  // filled in at the end. The pointer stays good because the buffer never moves.
  uint8_t* lengthField = take(2);
  const uint8_t* start = position_;
  object->assembleContents(*this);
  const size_t written = size_t(position_ - start);
  if (written > kByteStreamMaxObjectBytes) {
    throw writerBug("writer object too long").setDecimalDetail(long(written), "Length");
  }
  storeBigEndian16(lengthField, uint16_t(written));
}

void ByteStreamWriter::writeObjectArray(const std::optional<std::vector<WritableContent*>>& objects) {
  if (!objects) return writeLength16(kByteStreamNilLength, "writer array length overrun");
  if (objects->size() > kByteStreamMaxArrayCount) {
    throw writerBug("writer array too big").setDecimalDetail(long(objects->size()), "Length");
  }
  writeLength16(uint16_t(objects->size()), "writer array length overrun");
  // A null pointer becomes a nil element, which the reader's array methods refuse.
  for (WritableContent* object : *objects) writeObject(object);
}

void ByteStreamWriter::writeStringArray(const std::optional<std::vector<std::string>>& strings) {
  if (!strings) return writeLength16(kByteStreamNilLength, "writer array length overrun");
  if (strings->size() > kByteStreamMaxArrayCount) {
    throw writerBug("writer array too big").setDecimalDetail(long(strings->size()), "Length");
  }
  writeLength16(uint16_t(strings->size()), "writer array length overrun");
  for (const auto& string : *strings) writeString(string);
}

void ByteStreamWriter::writeBytes(const void* bytes, size_t length) {
  // Returns before memcpy, which must not be given a null address even for no bytes.
  if (length == 0) return;
  requireRoom(length, "writer bytes overrun", "Requested", length);
  std::memcpy(take(length), bytes, length);
}

void ByteStreamWriter::writeZeros(size_t length) {
  if (length == 0) return;
  requireRoom(length, "writer zero overrun", "Requested", length);
  std::memset(take(length), 0, length);
}

// Encoded segments.

void ByteStreamWriter::beginEncodedSegment() {
  if (closed_) throw writerBug("writer used after close");
  // Writes nothing yet; it only remembers where the segment starts. Calling it again moves the
  // start forward and leaves the earlier bytes plain.
  encodeStart_ = position_;
}

bool ByteStreamWriter::encodeSegmentAlwaysEncoding(bool alwaysEncapsulate) {
  return encodeSegmentWithEncoder(encoder_.get(), alwaysEncapsulate);
}

void ByteStreamWriter::writeSegmentHeader(uint8_t type, uint64_t originalLength, uint64_t encodedLength) {
  uint16_t header = type;
  // Each length picks its own width, and its flag tells the reader which one follows, so a long
  // original can go with a short encoded length.
  if (originalLength >= kSegmentWideLength) header |= kSegmentOriginalLength32;
  if (encodedLength >= kSegmentWideLength) header |= kSegmentEncodedLength32;
  writeUInt16(header);
  if (header & kSegmentOriginalLength32) writeUInt32(uint32_t(originalLength));
  else writeUInt16(uint16_t(originalLength));
  if (header & kSegmentEncodedLength32) writeUInt32(uint32_t(encodedLength));
  else writeUInt16(uint16_t(encodedLength));
}

bool ByteStreamWriter::encodeSegmentWithEncoder(const ByteStreamCoder* encoder, bool alwaysEncapsulate) {
  // If no segment was begun, it is taken to start here and is empty.
  uint8_t* start = encodeStart_ ? encodeStart_ : position_;
  // Cleared before anything can throw, so that close() does not encode the same segment a second
  // time.
  encodeStart_ = nullptr;
  const size_t length = size_t(position_ - start);
  if (length > UINT32_MAX) throw writerBug("writer segment too long").setLength(length);
  uint8_t type = kSegmentEncodingNone;
  SegmentBytes encoded = encoder ? encoder->newEncodedData(start, length, type) : nullptr;
  if (encoded) {
    // The segment's bytes count as free again; header and encoded bytes replace them.
    remaining_ += length;
    position_ = start;
    writeSegmentHeader(type, length, encoded->size());
    writeBytes(encoded->data(), encoded->size());
    return true;
  }
  // The bytes stay as they were written, without a header, and the result tells the caller so.
  if (!alwaysEncapsulate) return false;
  // The header will overwrite the first two bytes, so the plain ones are copied out first. Ten
  // bytes become twelve, which means two more bytes of room are needed.
  std::vector<uint8_t> plain(start, start + length);
  remaining_ += length;
  position_ = start;
  // Type 0 is a bare header: no length fields follow it, unlike those from writeSegmentHeader().
  writeUInt16(0);
  writeBytes(plain.data(), plain.size());
  return true;
}

}  // namespace kavrell
