/*
 * Reads the values of a big-endian byte stream from memory it does not own, and raises "Data"
 * exceptions when lengths and remaining bytes disagree. The read methods share one cursor,
 * position_ and remaining_: they check the count first and then advance through take.
 * beginEncodedSegment decodes a segment into decodedData_, saves the outer cursor in bookmark_ and
 * points the cursor at the decoded bytes; endValueList returns to the outer stream once those are
 * used up. valueDepth_ holds that return back while an object, an array or a segment header is
 * being read, so their parts are measured against one buffer.
 */
#include "repository/io/ByteStreamReader.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "platform/Utf8.h"
#include "repository/io/ByteStreamCoder.h"

namespace kavrell {

// Builds the exception without throwing it, so callers can chain details such as "Remaining"
// before they throw. The flag ".DataBad" marks damaged bytes.
KLException ByteStreamDataBad(const std::string& reason) {
  KLException e(KLException::Data, reason);
  e.setFlag(".DataBad");
  return e;
}

namespace {

// Writes the three-byte UTF-8 bit pattern without checking the unit, because UTF-8 proper has no
// form for a surrogate. 0xD800 becomes ED A0 80. The unit must lie in 0x800-0xFFFF for the pattern
// to be right.
void appendThreeByteForm(std::string& out, uint32_t unit) {
  out.push_back(char(0xE0 | (unit >> 12)));
  out.push_back(char(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(char(0x80 | (unit & 0x3F)));
}

// Keeps the nesting count of values right when a read raises.
class DepthScope {
 public:
  // Scopes nest: an array of objects counts 2 while an object's body is read, and the count is
  // back to 0 after the array.
  explicit DepthScope(int& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  // A copy would decrement the count a second time on destruction.
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  int& depth_;
};

}  // namespace

// Gives the class name for error details, without the leading namespace: kavrell::(anonymous
// namespace)::FuzzNote becomes (anonymous namespace)::FuzzNote. A name that cannot be demangled is
// used in its mangled form.
std::string readableClassName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates with malloc, so the result is freed here, after it has been copied
  // into name. Freeing the null pointer of a failed call does nothing.
  std::free(demangled);
  const std::string prefix = "kavrell::";
  if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  return name;
}

std::optional<std::string> textOfUTF16BigEndian(const uint8_t* bytes, size_t length) {
  if (length % 2 != 0) return std::nullopt;
  std::string out;
  // An upper bound: a two-byte unit grows to at most three bytes, and a four-byte surrogate pair
  // stays at four.
  out.reserve(length * 3 / 2);
  const size_t units = length / 2;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t unit = loadBigEndian16(bytes + 2 * i);
    // Pairs are tested before lone surrogates, since a low half in 0xDC80-0xDCFF would otherwise
    // be taken for a stray byte. The bound on i keeps a high surrogate in the last unit from
    // reading past the end.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const uint32_t low = loadBigEndian16(bytes + 2 * i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the low
        // half just used.
        appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(char(unit & 0xFF));  // a stray byte of 8-bit text
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendThreeByteForm(out, unit);  // an unpaired surrogate
    } else {
      appendUTF8(out, unit);
    }
  }
  return out;
}

// The bytes are borrowed: dataResource keeps them alive, or, when it is null, the caller must do
// so for as long as the reader is used. Null bytes make an empty stream whatever the length says.
ByteStreamReader::ByteStreamReader(const uint8_t* bytes, size_t length, std::shared_ptr<ByteStreamCoder> decoder,
                                   std::shared_ptr<const void> dataResource)
    : position_(bytes),
      remaining_(bytes ? length : 0),
      decoder_(std::move(decoder)),
      dataResource_(std::move(dataResource)) {}

ByteStreamReader::~ByteStreamReader() { close(); }

// Leaves an empty stream, so a later read that needs bytes raises. The bookmark goes too, or
// endValueList would resume the outer bytes after their owner was released. Calling it again is
// harmless.
void ByteStreamReader::close() {
  position_ = nullptr;
  remaining_ = 0;
  bookmark_.reset();
  decodedData_.reset();
  dataResource_.reset();
}

// Counts the outer bytes after the current segment as well: 10 decoded bytes left and 40 outer
// bytes give 50. The bounds checks use remaining_ instead, which stops at the segment's end.
uint64_t ByteStreamReader::remaining() const { return remaining_ + (bookmark_ ? bookmark_->remaining : 0); }

std::shared_ptr<const void> ByteStreamReader::dataResourceReferences() const {
  // Outside a decoded segment the bytes are the creator's, kept by its data resource.
  if (bookmark_ && decodedData_) return decodedData_;
  return dataResource_;
}

void ByteStreamReader::raiseDataBad(const std::string& reason) const { throw ByteStreamDataBad(reason); }

void ByteStreamReader::raiseNilElement() const {
  throw ByteStreamDataBad("reader array element nil").setDecimalDetail(long(remaining_), "Remaining");
}

// A read at the end of a decoded segment continues in the outer stream; a value that
// began inside the segment never runs on into the outer bytes.
void ByteStreamReader::endValueList() {
  // decodedData_ is kept after the return, so pointers into it stay valid until the next segment
  // is decoded or the reader is closed.
  if (valueDepth_ == 0 && remaining_ == 0 && bookmark_) {
    position_ = bookmark_->position;
    remaining_ = bookmark_->remaining;
    bookmark_.reset();
  }
}

void ByteStreamReader::requireBytes(size_t count, const char* reason) {
  // Runs before the comparison, so that at a segment's end the outer bytes are measured. With 0
  // decoded bytes left and 40 outer ones, a request for 4 succeeds; with 2 decoded bytes left it
  // raises.
  endValueList();
  if (count <= remaining_) return;
  throw ByteStreamDataBad(reason).setDecimalDetail(long(remaining_), "Remaining").setDecimalDetail(long(count), "Requested");
}

// Advances without a check, so the caller must have compared count with remaining_ first; a larger
// count would wrap remaining_ around. It does not leave a finished segment, which is left to
// endValueList.
const uint8_t* ByteStreamReader::take(size_t count) {
  const uint8_t* at = position_;
  position_ += count;
  remaining_ -= count;
  return at;
}

// Reads a length or count and stays in the segment even if these were its last bytes, so the
// caller can still measure the body against the same buffer. Callers end the value themselves.
uint16_t ByteStreamReader::takeLength16(const char* reason) {
  endValueList();
  if (remaining_ < 2) throw ByteStreamDataBad(reason).setDecimalDetail(long(remaining_), "Remaining");
  return loadBigEndian16(take(2));
}

uint8_t ByteStreamReader::readUInt8() {
  requireBytes(1, "reader end of stream");
  const uint8_t value = *take(1);
  // Ending the value here too puts the cursor back in the outer stream as soon as the segment's
  // last byte is read, not just at the next read.
  endValueList();
  return value;
}

uint16_t ByteStreamReader::readUInt16() {
  requireBytes(2, "reader end of stream");
  const uint16_t value = loadBigEndian16(take(2));
  endValueList();
  return value;
}

uint32_t ByteStreamReader::readUInt32() {
  requireBytes(4, "reader end of stream");
  const uint32_t value = loadBigEndian32(take(4));
  endValueList();
  return value;
}

uint64_t ByteStreamReader::readUInt48() {
  requireBytes(6, "reader end of stream");
  const uint8_t* at = take(6);
  // The bytes 00 01 02 03 04 05 give 0x00010203 << 16 | 0x0405 = 0x000102030405.
  const uint64_t value = (uint64_t(loadBigEndian32(at)) << 16) | loadBigEndian16(at + 4);
  endValueList();
  return value;
}

uint64_t ByteStreamReader::readUInt64() {
  requireBytes(8, "reader end of stream");
  const uint64_t value = loadBigEndian64(take(8));
  endValueList();
  return value;
}

// The code itself is the byte count: code 3 skips three bytes and code 0 none. Codes above 100
// have their own layouts and must not be passed here.
void ByteStreamReader::skipValue(unsigned code) {
  requireBytes(code, "reader end of stream");
  take(code);
  endValueList();
}

UTCDateTime ByteStreamReader::readUTCDateTime() {
  endValueList();
  if (remaining_ < kUTCDateTimeBytes) {
    throw ByteStreamDataBad("reader UTCDateTime end of stream").setDecimalDetail(long(remaining_), "Remaining");
  }
  const uint8_t* at = take(kUTCDateTimeBytes);
  UTCDateTime value;
  value.highSeconds = loadBigEndian16(at);
  value.lowSeconds = loadBigEndian32(at + 2);
  value.fraction = loadBigEndian16(at + 6);
  endValueList();
  return value;
}

std::optional<PlistDate> ByteStreamReader::readDate() {
  const UTCDateTime value = readUTCDateTime();
  // A nil date is eight 0xFF bytes, so all three fields must be at their maximum; one that differs
  // makes it a date to convert.
  if (value.highSeconds == 0xFFFF && value.lowSeconds == 0xFFFFFFFF && value.fraction == 0xFFFF) return std::nullopt;
  try {
    return newCFDateWithUTCDateTime(value);
  } catch (const KLException& e) {
    // A date beyond what the system can hold is a damaged value of this stream.
    KLException damaged = e;
    damaged.setFlag(".DataBad");
    throw damaged;
  }
}

// Returns nullopt for a nil string, but also for bytes that are not valid UTF-8 and for a UTF-16
// form with an odd byte count. Lengths that are too large raise instead.
std::optional<std::string> ByteStreamReader::readString() {
  uint16_t length = takeLength16("reader UTF8 length underrun");
  if (length == kByteStreamNilLength) {
    endValueList();
    return std::nullopt;
  }
  const bool utf16 = length == kByteStreamUTF16Marker;
  // After the marker comes the real length. It is not tested for nil again, so 0xFFFF here fails
  // the 8192-byte limit below. Both forms count bytes, not characters.
  if (utf16) length = takeLength16("reader UTF8 length underrun");
  if (length > kByteStreamMaxStringBytes) {
    throw ByteStreamDataBad("reader UTF8 string too long").setDecimalDetail(length, "Length");
  }
  if (length > remaining_) {
    throw ByteStreamDataBad("reader UTF8 underrun").setDecimalDetail(long(remaining_), "Remaining").setDecimalDetail(length, "Length");
  }
  const uint8_t* bytes = take(length);
  std::optional<std::string> result;
  if (utf16) {
    result = textOfUTF16BigEndian(bytes, length);
  } else {
    std::string text(reinterpret_cast<const char*>(bytes), length);
    if (isValidUTF8(text)) result = std::move(text);
  }
  endValueList();
  return result;
}

// Needs no limit of its own: the 16-bit length, with 0xFFFF taken for nil, cannot exceed 0xFFFE.
std::optional<PlistData> ByteStreamReader::readData() {
  const uint16_t length = takeLength16("reader data length underrun");
  if (length == kByteStreamNilLength) {
    endValueList();
    return std::nullopt;
  }
  if (length > remaining_) {
    throw ByteStreamDataBad("reader data underrun").setDecimalDetail(long(remaining_), "Remaining").setDecimalDetail(length, "Length");
  }
  const uint8_t* bytes = take(length);
  PlistData data(bytes, bytes + length);
  endValueList();
  return data;
}

// Unlike readString, it accepts the bytes without checking that they are UTF-8, and knows no
// UTF-16 marker.
std::optional<std::string> ByteStreamReader::readCString() {
  const uint16_t length = takeLength16("reader cStr length underrun");
  if (length == kByteStreamNilLength) {
    endValueList();
    return std::nullopt;
  }
  if (length > kByteStreamMaxStringBytes) {
    throw ByteStreamDataBad("reader cStr string too long").setDecimalDetail(length, "Length");
  }
  if (length > remaining_) {
    throw ByteStreamDataBad("reader cStr underrun").setDecimalDetail(long(remaining_), "Remaining").setDecimalDetail(length, "Length");
  }
  const uint8_t* bytes = take(length);
  std::string text(reinterpret_cast<const char*>(bytes), length);
  endValueList();
  return text;
}

// Runs read on an object's body and then settles its length. Returns false for a nil object,
// without calling read. The body is not confined to its length while it is read; an overrun is
// found afterwards.
bool ByteStreamReader::readFramedObject(const std::string& className,
                                        const std::function<void(ByteStreamReader&)>& read) {
  const uint16_t length = takeLength16("reader object length underrun");
  if (length == kByteStreamNilLength) {
    endValueList();
    return false;
  }
  if (length > remaining_) {
    throw ByteStreamDataBad("reader object underrun").setDecimalDetail(long(remaining_), "Remaining").setDecimalDetail(length, "Length");
  }
  // Taken after the length field, so the difference to remaining_ after the read is what the body
  // used. That holds only within one buffer, hence the generation saved beside it.
  const size_t before = remaining_;
  const uint64_t generation = segmentGeneration_;
  {
    DepthScope scope(valueDepth_);
    read(*this);
  }
  // An object that entered a segment of its own has left its bytes behind.
  const bool leftItsBytes = generation != segmentGeneration_;
  const size_t consumed = leftItsBytes ? before : before - remaining_;
  if (leftItsBytes || consumed > length) {
    throw ByteStreamDataBad("reader object greedy")
        .setDecimalDetail(length, "Expected")
        .setDecimalDetail(long(consumed), "Length")
        .setDecimalDetail(long(remaining_), "Remaining")
        .setClass(className);
  }
  // An object may read less than its length: if it is 10 and the body used 7, the last 3 bytes are
  // skipped and the next value starts in the right place.
  take(length - consumed);
  endValueList();
  return true;
}

// The object stays null when the stream holds nil, as the callback that makes it is then not run.
std::shared_ptr<ReadableContent> ByteStreamReader::readObjectOfReadableClass(const ReadableClass& objectClass) {
  std::shared_ptr<ReadableContent> object;
  readFramedObject(objectClass.name, [&](ByteStreamReader& reader) { object = objectClass.make(reader); });
  return object;
}

// Shared frame of the array reads. start is called for a count of 0 but not for nil, so callers
// can tell an empty array from none.
void ByteStreamReader::readArray(const std::function<void(size_t)>& start, const std::function<void()>& element) {
  const uint16_t count = takeLength16("reader array length underrun");
  if (count == kByteStreamNilLength) {
    endValueList();
    return;
  }
  // Every element takes at least its two length bytes.
  if (size_t(count) * 2 > remaining_) {
    throw ByteStreamDataBad("reader end of stream")
        .setDecimalDetail(long(remaining_), "Remaining")
        .setDecimalDetail(long(count) * 2, "Requested");
  }
  // The check above bounds what start may reserve by the bytes present: a count of 3 with 5 bytes
  // left has already raised, since it needs at least 6.
  start(count);
  {
    DepthScope scope(valueDepth_);
    for (uint16_t i = 0; i < count; ++i) element();
  }
  endValueList();
}

std::optional<std::vector<std::shared_ptr<ReadableContent>>> ByteStreamReader::readObjectArrayOfClass(
    const ReadableClass& elementClass) {
  std::optional<std::vector<std::shared_ptr<ReadableContent>>> array;
  // requireElement stands between the read and the push because a nil object is allowed as a
  // single value but not as an element.
  readArray([&](size_t count) { array.emplace().reserve(count); },
            [&] { array->push_back(requireElement(readObjectOfReadableClass(elementClass))); });
  return array;
}

std::optional<std::vector<std::string>> ByteStreamReader::readStringArray() {
  std::optional<std::vector<std::string>> array;
  readArray([&](size_t count) { array.emplace().reserve(count); },
            [&] {
              auto string = readString();
              // Text that readString cannot convert also arrives here as nullopt, so it raises
              // like a nil element.
              if (!string) raiseNilElement();
              array->push_back(std::move(*string));
            });
  return array;
}

std::optional<std::vector<PlistDate>> ByteStreamReader::readDateArray() {
  std::optional<std::vector<PlistDate>> array;
  readArray([&](size_t count) { array.emplace().reserve(count); },
            [&] {
              auto date = readDate();
              if (!date) raiseNilElement();
              array->push_back(*date);
            });
  return array;
}

std::optional<std::vector<PlistData>> ByteStreamReader::readDataArray() {
  std::optional<std::vector<PlistData>> array;
  readArray([&](size_t count) { array.emplace().reserve(count); },
            [&] {
              auto data = readData();
              if (!data) raiseNilElement();
              array->push_back(std::move(*data));
            });
  return array;
}

// Hands out a pointer into the current buffer without copying. A caller that outlives the reader
// or its current segment must hold keepAlive. A finished segment is left at the next read, not
// here.
const uint8_t* ByteStreamReader::referenceToBytes(size_t count, std::shared_ptr<const void>* keepAlive) {
  endValueList();
  if (count > remaining_) {
    throw ByteStreamDataBad("reader bytes end of stream")
        .setDecimalDetail(long(remaining_), "Remaining")
        .setDecimalDetail(long(count), "Requested");
  }
  if (keepAlive) *keepAlive = dataResourceReferences();
  return take(count);
}

// With versions 1 to 3 accepted, 4 raises "too new" with 3 as the expected version, and 0 raises
// "too old" with 1. The flag ".DataBad" is not set here, unlike in the other errors.
uint8_t ByteStreamReader::readVersionForObject(const std::string& className, unsigned earliest, unsigned latest) {
  const uint8_t version = readUInt8();
  if (version > latest || version < earliest) {
    const bool tooNew = version > latest;
    throw KLException(KLException::Data, tooNew ? "byte stream version too new" : "byte stream version too old")
        .setClass(className)
        .setDecimalDetail(version, "version")
        .setDecimalDetail(long(tooNew ? latest : earliest), "expected");
  }
  return version;
}

EncodedSegmentInfo ByteStreamReader::readEncodedSegmentInfo() {
  EncodedSegmentInfo info;
  const uint16_t header = readUInt16();
  info.type = uint8_t(header & kSegmentTypeMask);
  if (info.type == kSegmentEncodingNone) {
    // A plain header has no length fields, so the segment is taken to reach to the end of
    // everything left.
    info.originalLength = remaining();
    return info;
  }
  DepthScope scope(valueDepth_);  // the lengths belong to the header
  // Each length has its own width bit, so with the two-byte header the whole takes 6 to 10 bytes.
  // The original length must be read first.
  info.originalLength = (header & kSegmentOriginalLength32) ? readUInt32() : readUInt16();
  info.encodedLength = (header & kSegmentEncodedLength32) ? readUInt32() : readUInt16();
  return info;
}

// Returns the segment's original length, or 0 for a plain segment, whose bytes then follow
// directly at the cursor. Segments do not nest: one must be read to its end before the next
// begins.
uint64_t ByteStreamReader::beginEncodedSegment() {
  endValueList();
  if (bookmark_) throw ByteStreamDataBad("reader nested encoded segment");
  const EncodedSegmentInfo info = readEncodedSegmentInfo();
  const ByteStreamCoder& decoder = decoder_ ? *decoder_ : *ByteStreamCoder::defaultDecoder();
  if (info.type == kSegmentEncodingNone) {
    // A plain segment never reaches the coder, so its refusal is asked for here.
    if (decoder.requiresEncryptedSegments()) {
      throw ByteStreamDataBad("segment of an encrypted archive is not encrypted").setDecimalDetail(0, "encodingType");
    }
    return 0;
  }
  const uint8_t* encoded = referenceToBytes(size_t(info.encodedLength));
  SegmentBytes decoded = decoder.newDecodedData(encoded, size_t(info.encodedLength), info.originalLength, info.type);
  // referenceToBytes has already stepped over the bytes, so the cursor is moved back to their
  // start. No bookmark is set, and reading runs on into what follows them.
  if (!decoded) {
    // This type is read in place.
    position_ = encoded;
    remaining_ += size_t(info.encodedLength);
    return info.originalLength;
  }
  if (decoded->size() != info.originalLength) {
    throw ByteStreamDataBad("zlib:uncompress returned incorrect amount of bytes")
        .setDecimalDetail(long(decoded->size()), "Length")
        .setDecimalDetail(long(info.originalLength), "Expected");
  }
  decodedData_ = std::move(decoded);
  // The cursor already stands behind the encoded bytes, so this is where the outer stream resumes.
  // It must be saved before the next two lines overwrite it.
  bookmark_ = Bookmark{position_, remaining_};
  position_ = decodedData_->data();
  remaining_ = decodedData_->size();
  // Tells readFramedObject that the cursor changed buffers, which makes its count of used bytes
  // meaningless.
  ++segmentGeneration_;
  return info.originalLength;
}

}  // namespace kavrell
