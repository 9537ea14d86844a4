// Byte-exact forms of every value code, round trips and the reader's checks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs the given writes on a zero-filled buffer and returns just the bytes they produced. close()
// has to come before length() because closing encodes a segment that is still open, which can
// change how many bytes count as written.
Bytes written(const std::function<void(ByteStreamWriter&)>& write, size_t capacity = 20000) {
  Bytes buffer(capacity);
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  write(writer);
  writer.close();
  buffer.resize(writer.length());
  return buffer;
}

// The reader does not own its bytes, so they are copied into a shared vector that is also passed
// as the data resource; this lets a test hand over a temporary such as {2}. The reader cannot be
// copied, so it must be constructed in the return statement itself.
ByteStreamReader readerOver(const Bytes& bytes) {
  auto keep = std::make_shared<Bytes>(bytes);
  return ByteStreamReader(keep->data(), keep->size(), nullptr, keep);
}

// Runs read on a new reader and returns the exception it raised, so that a test can check its
// name, reason, flags and details.
KLException readFailure(const Bytes& bytes, const std::function<void(ByteStreamReader&)>& read) {
  auto keep = std::make_shared<Bytes>(bytes);
  ByteStreamReader reader(keep->data(), keep->size(), nullptr, keep);
  try {
    read(reader);
  } catch (const KLException& e) {
    return e;
  }
  // ADD_FAILURE records the failure and carries on, since gtest's fatal macros cannot be used in a
  // function that returns a value. The placeholder returned next then fails the caller's
  // comparisons too.
  ADD_FAILURE() << "no exception";
  return KLException("none", "none");
}

// The capacity is the exact size of the buffer, so a case can leave a value one byte short of the
// room it needs.
KLException writeFailure(size_t capacity, const std::function<void(ByteStreamWriter&)>& write) {
  Bytes buffer(capacity);
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  try {
    write(writer);
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return KLException("none", "none");
}

// A small object of two values.
class Pair : public ReadableContent, public WritableContent {
 public:
  Pair(uint32_t a, uint16_t b) : a_(a), b_(b) {}
  // Members are initialised in the order they are declared, not the order written here. a_ must
  // therefore stay declared before b_, or each would be read from the wrong bytes.
  explicit Pair(ByteStreamReader& reader) : a_(reader.readUInt32()), b_(reader.readUInt16()) {}
  // Four bytes for a_ and two for b_. The length field in front of an object is not included,
  // because the array estimate adds it for each element.
  uint64_t sizeEstimate() const override { return 6; }
  // Must write the same widths in the same order as the reading constructor takes them, since the
  // stream holds no type tags to tell values apart.
  void assembleContents(ByteStreamWriter& writer) override {
    writer.writeUInt32(a_);
    writer.writeUInt16(b_);
  }
  uint32_t a_;
  uint16_t b_;
};

// Reads a fixed number of bytes regardless of its length field.
template <int N>
class Reads {
 public:
  // Ignoring the length is the point: with a length of 6, N = 2 stops short of the object's end
  // and N = 7 runs past it.
  explicit Reads(ByteStreamReader& reader) {
    for (int i = 0; i < N; ++i) reader.readUInt8();
  }
};

// One write call and the complete bytes it must produce; the name labels a failing case.
struct Vector {
  const char* name;
  std::function<void(ByteStreamWriter&)> write;
  Bytes expected;
};

// Compares whole byte sequences, so a change of width, byte order, nil marker or prefix shows up
// here even if reader and writer still agree with each other.
TEST(ByteStreamFormat, ValuesHaveTheirExactForms) {
  // Text that is not valid UTF-8 takes the marker FF FD, a byte count and UTF-16 units: 61 ED B0
  // 80 becomes 00 61 DC 00, count 4, and the lone byte FF becomes DC FF. The three zeros of the
  // skip case come from the zero-filled buffer, as skipping stores nothing.
  const std::vector<Vector> vectors = {
      {"u8", [](auto& w) { w.writeUInt8(0xAB); }, {0xAB}},
      {"u16", [](auto& w) { w.writeUInt16(0x1234); }, {0x12, 0x34}},
      {"u32", [](auto& w) { w.writeUInt32(0x12345678); }, {0x12, 0x34, 0x56, 0x78}},
      {"u48", [](auto& w) { w.writeUInt48(0x123456789ABCull); }, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
      {"u48 top bits dropped", [](auto& w) { w.writeUInt48(0xFFFF123456789ABCull); }, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
      {"u64", [](auto& w) { w.writeUInt64(0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"skip 3", [](auto& w) { w.skipValue(3); }, {0, 0, 0}},
      {"UTCDateTime", [](auto& w) { w.writeUTCDateTime(UTCDateTime{0x0102, 0x03040506, 0x0708}); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"nil date", [](auto& w) { w.writeDate(std::nullopt); }, Bytes(8, 0xFF)},
      {"nil string", [](auto& w) { w.writeString(std::nullopt); }, {0xFF, 0xFF}},
      {"empty string", [](auto& w) { w.writeString(std::string()); }, {0x00, 0x00}},
      {"string", [](auto& w) { w.writeString(std::string("h\xC3\xA9")); }, {0x00, 0x03, 'h', 0xC3, 0xA9}},
      {"unpaired surrogate", [](auto& w) { w.writeString(std::string("a\xED\xB0\x80")); },
       {0xFF, 0xFD, 0x00, 0x04, 0x00, 'a', 0xDC, 0x00}},
      {"high surrogate", [](auto& w) { w.writeString(std::string("\xED\xA0\x80" "b")); },
       {0xFF, 0xFD, 0x00, 0x04, 0xD8, 0x00, 0x00, 'b'}},
      {"stray byte", [](auto& w) { w.writeString(std::string("\xFF")); }, {0xFF, 0xFD, 0x00, 0x02, 0xDC, 0xFF}},
      {"nil data", [](auto& w) { w.writeData(std::nullopt); }, {0xFF, 0xFF}},
      {"data", [](auto& w) { w.writeData(PlistData{9, 8}); }, {0x00, 0x02, 9, 8}},
      {"nil object", [](auto& w) { w.writeObject(nullptr); }, {0xFF, 0xFF}},
      {"object", [](auto& w) { Pair p(1, 2); w.writeObject(&p); }, {0, 6, 0, 0, 0, 1, 0, 2}},
      {"nil array", [](auto& w) { w.writeObjectArray(std::optional<std::vector<WritableContent*>>()); }, {0xFF, 0xFF}},
      {"empty array", [](auto& w) { w.writeObjectArray(std::optional<std::vector<WritableContent*>>(std::in_place)); }, {0, 0}},
      {"array", [](auto& w) {
         // The array holds bare pointers, so the object must live until the call returns. The
         // expected bytes are count 1, length 6, then the four and two bytes of the values.
         Pair p(1, 2);
         w.writeObjectArray(std::optional<std::vector<WritableContent*>>({&p}));
       }, {0, 1, 0, 6, 0, 0, 0, 1, 0, 2}},
      {"string array", [](auto& w) { w.writeStringArray(std::vector<std::string>{"a", ""}); }, {0, 2, 0, 1, 'a', 0, 0}},
      {"nil string array", [](auto& w) { w.writeStringArray(std::nullopt); }, {0xFF, 0xFF}},
      {"nil C string", [](auto& w) { w.writeCString(static_cast<const char*>(nullptr)); }, {0xFF, 0xFF}},
      {"C string", [](auto& w) { w.writeCString("ab"); }, {0, 2, 'a', 'b'}},
      {"version", [](auto& w) { w.writeUInt8(3); }, {3}},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(written(v.write), v.expected);
  }
}

// Writes one long stream and reads it back in the same order, so a value that takes too many or
// too few bytes also upsets the ones after it.
TEST(ByteStreamFormat, ValuesReadBackEqual) {
  // A whole number of seconds, so the equality check after reading does not hang on rounding in
  // the 16-bit fraction.
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const std::string surrogate("x\xED\xB0\x80y");
  // Bytes E9 and 80 are stray. ED A0 80 is D800 but stands before another surrogate, and ED B2 80
  // is DC80, the very unit that stands for stray byte 80; both therefore travel as three units
  // each.
  const std::string rawName("caf\xE9\x80\xED\xA0\x80\xED\xB2\x80!");  // stray bytes, a high and an escape-range surrogate
  // A character above FFFF. Alone it is valid UTF-8, so the test appends FF to force the UTF-16
  // form, in which it becomes the pair D83D DE00.
  const std::string astral("\xF0\x9F\x98\x80");
  Pair pair(7, 9);
  const Bytes bytes = written([&](ByteStreamWriter& w) {
    w.writeUInt8(1);
    w.writeUInt16(0xFFFE);
    w.writeUInt32(0xDEADBEEF);
    // The upper 16 bits do not fit the six-byte form; the matching read expects the value without
    // them.
    w.writeUInt48(0xFFFF123456789ABCull);
    w.writeUInt64(UINT64_MAX);
    w.skipValue(5);
    w.writeUTCDateTime(UTCDateTime{1, 2, 3});
    w.writeDate(date);
    w.writeDate(std::nullopt);
    w.writeString(std::string("plain"));
    w.writeString(surrogate);
    w.writeString(rawName);
    w.writeString(astral + std::string("\xFF"));
    w.writeString(std::nullopt);
    w.writeData(PlistData{});
    // FFFE is the longest data the 16-bit length can state, because FFFF means nil. It does not
    // fit the default capacity, hence the larger buffer given at the end of this call.
    w.writeData(PlistData(0xFFFE, 0x5A));
    w.writeObject(&pair);
    w.writeObject(nullptr);
    w.writeObjectArray(std::optional<std::vector<std::shared_ptr<Pair>>>({std::make_shared<Pair>(3, 4)}));
    w.writeStringArray(std::vector<std::string>{"one", "two"});
    w.writeCString("cee");
  }, 0x20000);
  auto r = readerOver(bytes);
  EXPECT_EQ(r.readUInt8(), 1);
  EXPECT_EQ(r.readUInt16(), 0xFFFE);
  EXPECT_EQ(r.readUInt32(), 0xDEADBEEF);
  EXPECT_EQ(r.readUInt48(), 0x123456789ABCull);
  EXPECT_EQ(r.readUInt64(), UINT64_MAX);
  r.skipValue(5);
  EXPECT_EQ(r.readUTCDateTime(), (UTCDateTime{1, 2, 3}));
  EXPECT_EQ(r.readDate(), date);
  EXPECT_EQ(r.readDate(), std::nullopt);
  EXPECT_EQ(r.readString(), "plain");
  EXPECT_EQ(r.readString(), surrogate);
  EXPECT_EQ(r.readString(), rawName);
  EXPECT_EQ(r.readString(), astral + std::string("\xFF"));
  EXPECT_EQ(r.readString(), std::nullopt);
  // Empty data must come back as an empty value, not as nil.
  EXPECT_EQ(r.readData(), PlistData{});
  EXPECT_EQ(r.readData(), PlistData(0xFFFE, 0x5A));
  auto object = r.readObjectOfReadableClass<Pair>();
  ASSERT_TRUE(object);
  EXPECT_EQ(object->a_, 7u);
  EXPECT_EQ(object->b_, 9u);
  // The nil object written after the pair reads as a null pointer and takes only its two length
  // bytes.
  EXPECT_EQ(r.readObjectOfReadableClass<Pair>(), nullptr);
  auto array = r.readObjectArrayOfClass<Pair>();
  ASSERT_TRUE(array);
  ASSERT_EQ(array->size(), 1u);
  EXPECT_EQ((*array)[0]->b_, 4u);
  EXPECT_EQ(r.readStringArray(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.readCString(), "cee");
  // Nothing left over shows that the reads together took exactly as many bytes as were written.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteStreamFormat, StringEstimatesBoundTheWrittenForm) {
  // The last three hold encoded surrogates that cannot keep their one-unit form (a
  // high one before a surrogate or a stray byte, a low one among the units that stand
  // for stray bytes): they travel as three units, which foundation's estimate of a
  // plain string (the one record writers add up for names) must count too.
  for (const std::string& text : {std::string("abc"), std::string("a\xFF" "bc"), std::string("\xED\xA0\x80"), std::string(),
                                   std::string("\xED\xA0\x80\xFF\xED\xB2\x80"), std::string("\xED\xA0\x80\xED\xB0\x80"),
                                   std::string("n\xED\xA3\xAB\x86"), std::string("\xED\xB2\x80.txt")}) {
    const Bytes bytes = written([&](ByteStreamWriter& w) { w.writeString(text); });
    // The explicit optional selects the overload that measures the UTF-16 form itself; the next
    // check passes a plain string and so reaches the other one. For ED A0 80 ED B0 80 both must
    // give 12: three units for the first surrogate, one for the second, and four bytes of marker
    // and length.
    EXPECT_EQ(bytes.size(), StringValueSizeEstimate(std::optional<std::string>(text))) << text;
    EXPECT_EQ(bytes.size(), StringValueSizeEstimate(text)) << text;
  }
  EXPECT_EQ(StringValueSizeEstimate(std::nullopt), 2u);
  EXPECT_EQ(CStringValueSizeEstimate(nullptr), 2u);
  EXPECT_EQ(DataValueSizeEstimate(PlistData(10)), 12u);
  // Two bytes of count, then 2 + 2 for "ab" and 2 + 1 for "c".
  EXPECT_EQ(StringArrayValueSizeEstimate(std::vector<std::string>{"ab", "c"}), 2u + 4 + 3);
  Pair pair(1, 2);
  EXPECT_EQ(ObjectArrayValueSizeEstimate({&pair, &pair}), 2u + 8 + 8);
}

TEST(ByteStreamReader, ObjectsAreHeldToTheirLength) {
  // Length 6 holding six bytes; an object reading fewer is skipped to its end.
  const Bytes bytes = {0, 6, 1, 2, 3, 4, 5, 6, 0x42};
  auto r = readerOver(bytes);
  r.readObjectOfReadableClass<Reads<2>>();
  EXPECT_EQ(r.readUInt8(), 0x42);

  // All seven bytes exist in the buffer, so the reads themselves succeed; the error comes from
  // having taken 42, which lies beyond the object's six bytes.
  const KLException greedy = readFailure(bytes, [](auto& reader) { reader.template readObjectOfReadableClass<Reads<7>>(); });
  EXPECT_EQ(greedy.reason(), "reader object greedy");
  EXPECT_TRUE(greedy.hasFlag(".DataBad"));
}

struct ReadCase {
  const char* name;
  Bytes bytes;
  std::function<void(ByteStreamReader&)> read;
  const char* reason;
};

TEST(ByteStreamReader, DamagedValuesAreRefused) {
  // The text is present in full, so only the length limit can refuse it, not a lack of bytes.
  Bytes longString = {0x20, 0x01};  // 8193
  longString.resize(2 + 8193, 'a');
  // The length 2002 is 8194, an even number, so the refusal is due to the limit and not to half a
  // UTF-16 unit.
  Bytes hugeString = {0xFF, 0xFD, 0x20, 0x02};
  hugeString.resize(4 + 8194, 'a');
  // Each reason names the check that failed. The C string of length 8193 has no bytes behind it
  // yet is reported as too long, so the limit is tested before the room; an object of length 2
  // with six bytes behind it is greedy rather than at the end of the stream.
  const std::vector<ReadCase> cases = {
      {"u32 short", {1, 2, 3}, [](auto& r) { r.readUInt32(); }, "reader end of stream"},
      {"skip short", {1}, [](auto& r) { r.skipValue(9); }, "reader end of stream"},
      {"date short", Bytes(7), [](auto& r) { r.readDate(); }, "reader UTCDateTime end of stream"},
      {"string length", {0}, [](auto& r) { r.readString(); }, "reader UTF8 length underrun"},
      {"string 8193", longString, [](auto& r) { r.readString(); }, "reader UTF8 string too long"},
      {"UTF-16 too long", hugeString, [](auto& r) { r.readString(); }, "reader UTF8 string too long"},
      {"UTF-16 length", {0xFF, 0xFD, 0}, [](auto& r) { r.readString(); }, "reader UTF8 length underrun"},
      {"string short", {0, 5, 'a'}, [](auto& r) { r.readString(); }, "reader UTF8 underrun"},
      {"data length", {}, [](auto& r) { r.readData(); }, "reader data length underrun"},
      {"data short", {0xFF, 0xFE, 1}, [](auto& r) { r.readData(); }, "reader data underrun"},
      {"object length", {7}, [](auto& r) { r.template readObjectOfReadableClass<Pair>(); }, "reader object length underrun"},
      {"object short", {0, 9, 1, 2}, [](auto& r) { r.template readObjectOfReadableClass<Pair>(); }, "reader object underrun"},
      {"object reads past", {0, 2, 0, 0, 0, 0, 0, 0}, [](auto& r) { r.template readObjectOfReadableClass<Pair>(); },
       "reader object greedy"},
      {"array length", {1}, [](auto& r) { r.template readObjectArrayOfClass<Pair>(); }, "reader array length underrun"},
      {"array count past end", {0xFF, 0xFE, 0, 0}, [](auto& r) { r.template readObjectArrayOfClass<Pair>(); },
       "reader end of stream"},
      {"array nil element", {0, 1, 0xFF, 0xFF}, [](auto& r) { r.readStringArray(); }, "reader array element nil"},
      {"cstr length", {}, [](auto& r) { r.readCString(); }, "reader cStr length underrun"},
      {"cstr too long", {0x20, 0x01}, [](auto& r) { r.readCString(); }, "reader cStr string too long"},
      {"cstr short", {0, 3, 'a'}, [](auto& r) { r.readCString(); }, "reader cStr underrun"},
      {"bytes", {1, 2}, [](auto& r) { r.referenceToBytes(3); }, "reader bytes end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KLException e = readFailure(c.bytes, c.read);
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), c.reason);
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
}

TEST(ByteStreamReader, TextNotWellFormedReadsAsNil) {
  // C3 needs a continuation byte and 28 is none. The second string follows directly, so reading it
  // also shows that a nil result still moves past the text and leaves the reader usable, unlike a
  // length error.
  auto r = readerOver({0, 2, 0xC3, 0x28, 0xFF, 0xFD, 0, 3, 0, 'a', 0});
  EXPECT_EQ(r.readString(), std::nullopt);
  EXPECT_EQ(r.readString(), std::nullopt);  // odd UTF-16 byte count
}

TEST(ByteStreamReader, VersionBytesAreBounded) {
  auto r = readerOver({2});
  EXPECT_EQ(r.readVersionForObject("Thing", 1, 3), 2);
  const KLException tooNew = readFailure({4}, [](auto& reader) { reader.readVersionForObject("Thing", 1, 3); });
  EXPECT_EQ(tooNew.reason(), "byte stream version too new");
  EXPECT_EQ(tooNew.details().at("version"), PlistValue(4));
  // The detail holds the bound that was crossed: the latest version here, the earliest one for a
  // version that is too old.
  EXPECT_EQ(tooNew.details().at("expected"), PlistValue(3));
  const KLException tooOld = readFailure({0}, [](auto& reader) { reader.readVersionForObject("Thing", 1, 3); });
  EXPECT_EQ(tooOld.reason(), "byte stream version too old");
  EXPECT_EQ(tooOld.details().at("expected"), PlistValue(1));
}

TEST(ByteStreamReader, ReferencesKeepTheBytesAlive) {
  std::shared_ptr<const void> keep;
  const uint8_t* at = nullptr;
  {
    auto r = readerOver({1, 2, 3});
    // The reader is gone after this block, so from then on keep alone holds the bytes that at
    // points into.
    at = r.referenceToBytes(2, &keep);
    EXPECT_EQ(r.remaining(), 1u);
  }
  ASSERT_TRUE(keep);
  EXPECT_EQ(at[1], 2);
}

struct WriteCase {
  const char* name;
  size_t capacity;
  std::function<void(ByteStreamWriter&)> write;
  const char* reason;
};

// Writer failures are named "Bug", not "Data" as in the reader, because the caller chose the
// values and the buffer size.
TEST(ByteStreamWriter, OverrunsAndLimitsAreBugs) {
  const std::string tooLong(8193, 'a');
  // Limit cases get ample room and room cases a valid length, so just one check can fail in each.
  // The string of 70000 would pass as 4464 if its length were cut to 16 bits before the limit was
  // tested.
  const std::vector<WriteCase> cases = {
      {"u32", 3, [](auto& w) { w.writeUInt32(1); }, "writer overrun"},
      {"date", 7, [](auto& w) { w.writeDate(std::nullopt); }, "writer UTCDateTime overrun"},
      {"string 8193", 9000, [&](auto& w) { w.writeString(tooLong); }, "writer UTF8 string too long"},
      {"string 70000", 80000, [](auto& w) { w.writeString(std::string(70000, 'b')); }, "writer UTF8 string too long"},
      {"string room", 4, [](auto& w) { w.writeString(std::string("abc")); }, "writer UTF8 overrun"},
      {"data too long", 70000, [](auto& w) { w.writeData(PlistData(0xFFFF)); }, "writer data too long"},
      {"data room", 3, [](auto& w) { w.writeData(PlistData(2)); }, "writer data overrun"},
      {"object length", 1, [](auto& w) { Pair p(1, 1); w.writeObject(&p); }, "writer object length overrun"},
      {"cstr too long", 9000, [&](auto& w) { w.writeCString(tooLong.c_str()); }, "writer cStr string too long"},
      {"cstr room", 2, [](auto& w) { w.writeCString("a"); }, "writer cStr overrun"},
      {"bytes", 1, [](auto& w) { w.writeBytes("ab", 2); }, "writer bytes overrun"},
      {"zeros", 1, [](auto& w) { w.writeZeros(2); }, "writer zero overrun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KLException e = writeFailure(c.capacity, c.write);
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), c.reason);
  }
  // Writing nothing must succeed even in a buffer of no bytes, whose address may be null.
  EXPECT_NO_THROW(written([](auto& w) { w.writeBytes("", 0); w.writeZeros(0); }, 0));
}

}  // namespace
}  // namespace kavrell
