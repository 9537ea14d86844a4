/*
 * Checks the property-list functions from two sides: values written and read back must compare
 * equal, and input or values that cannot stand in a list must raise a PlistError with a fixed name
 * or reason. Readable input comes mostly from dataFromPropertyList. Layouts the writer would not
 * produce are assembled byte by byte by the builder helpers between the tests, or patched into a
 * written list. Refusals run through failureOf, which turns the raised error into a value whose
 * name, reason and details can be compared.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>


#include <cstring>
#include <limits>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

using namespace std::chrono;
using namespace std::string_literals;

// Shared by the round-trip, malformed-input and damage tests, so a kind added here is covered by
// all three. The large integer needs more than 32 bits, and the second date lies before both 1970
// and 2001, so its stored seconds are negative.
PlistValue sampleValue() {
  PlistDate date = PlistDate(seconds(1700000000));
  return PlistDictionary{
      {"text", "héllo wörld"},
      {"negative", -42},
      {"large", int64_t(1) << 40},
      {"real", 2.5},
      {"flag", true},
      {"off", false},
      {"data", PlistData{0, 1, 2, 255}},
      {"empty", PlistData{}},
      {"date", date},
      {"before1970", PlistDate(seconds(-86400))},
      {"list", PlistArray{"a", 1, PlistArray{}, PlistDictionary{{"nested", "x"}}}},
  };
}

// Runs body and answers the platform failure it raised.
template <typename Body>
PlistError failureOf(Body body) {
  // Only PlistError is caught; another exception passes through and fails the test that called.
  try {
    body();
  } catch (const PlistError& e) {
    return e;
  }
  // A body that raises nothing is recorded without stopping the test, and the empty error returned
  // next then fails the caller's comparisons too.
  ADD_FAILURE() << "no failure raised";
  return PlistError("", "", {});
}

TEST(PropertyListTest, RoundTripsEveryKindInBothFormats) {
  for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
    SCOPED_TRACE(format == PropertyListFormat::Binary ? "binary" : "xml");
    PlistData data = dataFromPropertyList(sampleValue(), format);
    EXPECT_EQ(isBinaryPropertyList(data), format == PropertyListFormat::Binary);
    PlistValue back = propertyListFromData(data);
    PlistValue expected = sampleValue();
    for (const auto& [key, value] : *expected.dictionary()) EXPECT_EQ(back[key], value) << key;
    // Kinds are checked apart from the values, so that a number or boolean cannot come back as
    // another kind that merely compares equal.
    EXPECT_EQ(back["negative"].kind(), PlistValue::Kind::Integer);
    EXPECT_EQ(back["flag"].kind(), PlistValue::Kind::Boolean);
  }
}

TEST(PropertyListTest, BinaryDatesKeepMicroseconds) {
  for (int64_t micros : {250, 3, 999999, 1, 500000}) {
    // The instants lie on both sides of the 2001 reference. 978307199 is one second before it, so
    // adding 250 microseconds gives a stored value of -0.99975, where rounding in the wrong
    // direction would show.
    for (int64_t secondsSince1970 : {int64_t(1700000000), int64_t(-86400), int64_t(978307199)}) {
      PlistDate date = PlistDate(seconds(secondsSince1970) + microseconds(micros));
      PlistValue back = propertyListFromData(dataFromPropertyList(date));
      ASSERT_TRUE(back.date());
      EXPECT_EQ(duration_cast<microseconds>(*back.date() - date).count(), 0) << secondsSince1970 << " " << micros;
    }
  }
}

// A binary list holding one date whose stored seconds since 2001 are the given double.
PlistData binaryDateHolding(double secondsSinceReference) {
  // The list is first written with a known date, 1234 seconds after the reference, which a double
  // holds exactly. Its bytes can then be found and replaced without knowing where the writer put
  // them.
  const double marker = 1234.0;
  PlistData data = dataFromPropertyList(PlistDate(seconds(978307200 + 1234)));
  uint64_t bits = 0, wanted = 0;
  std::memcpy(&bits, &marker, 8);
  std::memcpy(&wanted, &secondsSinceReference, 8);
  // The bound keeps the type byte and the eight bytes after it inside the data.
  for (size_t at = 0; at + 9 <= data.size(); ++at) {
    uint64_t stored = 0;
    // The double is stored most significant byte first, so it is assembled by shifts rather than
    // copied, which also works on a little-endian host.
    for (int i = 0; i < 8; ++i) stored = (stored << 8) | data[at + 1 + i];
    // Both the date type byte and the full pattern must match, since 0x33 alone may occur inside
    // other bytes.
    if (data[at] != 0x33 || stored != bits) continue;
    for (int i = 0; i < 8; ++i) data[at + 1 + i] = uint8_t(wanted >> (56 - 8 * i));
    return data;
  }
  ADD_FAILURE() << "no date in the list";
  return data;
}

// Stored dates that are not whole microseconds, lie before 2001 or beyond what the
// format's reader can hold: read as the right instant, read back the same once written
// again, or refused as damaged.
TEST(PropertyListTest, StoredDatesReadAsTheirInstantOrAreRefused) {
  const PlistDate reference = PlistDate(seconds(978307200));
  // Pairs the stored seconds with the microseconds expected after reading. Reading rounds to the
  // nearest microsecond: 12.3456789 seconds is 12345678.9 microseconds and must give 12345679,
  // where truncation would give 12345678. The negative twin must round the same way, to -12345679.
  const struct {
    double stored;
    int64_t micros;
  } readable[] = {{-1.5, -1500000}, {-0.25, -250000}, {12.3456789, 12345679}, {-12.3456789, -12345679}, {0.0, 0}};
  for (const auto& sample : readable) {
    SCOPED_TRACE(sample.stored);
    PlistValue read = propertyListFromData(binaryDateHolding(sample.stored));
    ASSERT_TRUE(read.date());
    EXPECT_EQ(duration_cast<microseconds>(*read.date() - reference).count(), sample.micros);
    EXPECT_TRUE(propertyListFromData(dataFromPropertyList(read)) == read);
  }
  // 3e9 seconds exceeds the signed 32-bit limit of 2147483647 in either direction. NaN needs its
  // own case because every ordered comparison with it is false, so a check that only asks whether
  // a value is too small or too large would let it through.
  for (double stored : {1e300, -1e300, 3e9, -3e9, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(stored);
    PlistError e = failureOf([&] { propertyListFromData(binaryDateHolding(stored)); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_TRUE(e.details().at(".DataBad").boolValue());
  }
}

TEST(PropertyListTest, UnsignedBeyondSignedRangeKeepsItsBits) {
  // As a signed 64-bit integer this pattern is -16; unsignedValue() must give back the original
  // bits.
  PlistData data = dataFromPropertyList(PlistValue(uint64_t(0xFFFFFFFFFFFFFFF0ull)));
  EXPECT_EQ(propertyListFromData(data).unsignedValue(), 0xFFFFFFFFFFFFFFF0ull);
}

TEST(PropertyListTest, RefusesValuesTheFormatCannotHold) {
  // Failures must be found at depth and in keys, not just at the top. The text with a NUL is given
  // its length, 3, because construction from the bare literal would stop at the NUL. The bytes C0
  // 80 are an overlong spelling of NUL, which is not valid UTF-8. The date is 2^31 seconds after
  // 2001, one more than a signed 32-bit count can hold.
  struct Case {
    const char* name;
    PlistValue value;
  } cases[] = {
      {"none", PlistValue()},
      {"none nested", PlistArray{1, PlistValue()}},
      {"invalid UTF-8", std::string("a\xff\xfe")},
      {"NUL inside text", std::string("a\0b", 3)},
      {"invalid UTF-8 key", PlistDictionary{{std::string("\xc0\x80"), 1}}},
      {"object", PlistValue(PlistObjectRef())},
      {"date beyond 2069", PlistDate(seconds(int64_t(978307200) + (int64_t(1) << 31)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlistError e = failureOf([&] { dataFromPropertyList(c.value); });
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), "value cannot be written as a property list");
  }
}

// A binary list of `levels` arrays, each holding the next (the last one, or the first
// when cycle is set, closes the chain).
PlistData nestedBinaryArrays(uint32_t levels, bool cycle) {
  // Object i is an array whose single reference names object i + 1. With three levels and no cycle
  // the objects start at 8, 13 and 18 and the offset table at 19. With a cycle the last object
  // refers back to object 0, takes five bytes instead of one, and the table starts at 23.
  PlistData data = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint32_t> offsets;
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(v >> shift));
  };
  for (uint32_t i = 0; i < levels; ++i) {
    offsets.push_back(uint32_t(data.size()));
    bool last = i + 1 == levels;
    if (last && !cycle) {
      data.push_back(0xA0);
    } else {
      data.push_back(0xA1);
      put32(last ? 0 : i + 1);
    }
  }
  uint32_t table = uint32_t(data.size());
  for (uint32_t offset : offsets) put32(offset);
  // Offsets and references are four bytes wide. The object count and table position are 64-bit
  // big-endian fields of which only the low halves are filled; the zeros left between them name
  // object 0 as the top.
  uint8_t trailer[32] = {};
  trailer[6] = 4;
  trailer[7] = 4;
  for (int k = 0; k < 4; ++k) {
    trailer[12 + k] = uint8_t(levels >> (24 - 8 * k));
    trailer[28 + k] = uint8_t(table >> (24 - 8 * k));
  }
  data.insert(data.end(), trailer, trailer + 32);
  return data;
}

PlistData nestedXMLArrays(size_t levels) {
  std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (size_t i = 0; i < levels; ++i) text += "<array>";
  for (size_t i = 0; i < levels; ++i) text += "</array>";
  text += "</plist>";
  return PlistData(text.begin(), text.end());
}

TEST(PropertyListTest, ReadableNestingIsBounded) {
  EXPECT_TRUE(propertyListFromData(nestedBinaryArrays(100, false)).isArray());
  EXPECT_TRUE(propertyListFromData(nestedXMLArrays(100)).isArray());
  // The cycle has just three objects, so a limit on the object count would not catch it; the
  // references themselves must be followed.
  struct Case {
    const char* name;
    PlistData data;
  } cases[] = {
      {"deep binary", nestedBinaryArrays(100000, false)},
      {"binary cycle", nestedBinaryArrays(3, true)},
      {"deep XML", nestedXMLArrays(100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlistError e = failureOf([&] { propertyListFromData(c.data); });
    EXPECT_EQ(e.reason(), "malformed property list");
  }
}

TEST(PropertyListTest, MalformedInputRaisesDataNeverCrashes) {
  PlistData binary = dataFromPropertyList(sampleValue());
  PlistData xml = dataFromPropertyList(sampleValue(), PropertyListFormat::XML);
  std::vector<PlistData> inputs = {
      {},
      PlistData{'b', 'p', 'l', 'i', 's', 't', '0', '0'},
      PlistData{'g', 'a', 'r', 'b', 'a', 'g', 'e'},
      PlistData(binary.begin(), binary.begin() + binary.size() / 2),
      PlistData(xml.begin(), xml.begin() + xml.size() / 2),
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    PlistError e = failureOf([&] { propertyListFromData(inputs[i]); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), "malformed property list");
    EXPECT_TRUE(e.details().at(".DataBad").boolValue());
  }
}

// Every truncation and many single-byte corruptions of a binary list either parse or
// raise; none may crash (the sanitizer build checks the memory accesses).
TEST(PropertyListTest, DamagedBinaryListsNeverCrash) {
  PlistData binary = dataFromPropertyList(sampleValue());
  // Either outcome is accepted, so the result is dropped and only PlistError is swallowed.
  auto attempt = [](const PlistData& data) {
    try {
      propertyListFromData(data);
    } catch (const PlistError&) {
    }
  };
  forEachDamagedCopy(binary, 8, {0x01, 0x80, 0xFF}, attempt);
}

// A binary list laid out by hand: objects in order (the first is the top), offsets and
// references of the given sizes.
PlistData binaryList(const std::vector<PlistData>& objects, size_t offsetSize, size_t refSize) {
  PlistData data = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  auto put = [&](uint64_t value, size_t size) {
    // Writes big-endian at any width. Bytes from the ninth up are written as zero, because
    // shifting a 64-bit value by 64 or more is undefined.
    for (size_t i = size; i-- > 0;) data.push_back(i >= 8 ? 0 : uint8_t(value >> (8 * i)));
  };
  std::vector<uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(data.size());
    data.insert(data.end(), object.begin(), object.end());
  }
  uint64_t table = data.size();
  for (uint64_t offset : offsets) put(offset, offsetSize);
  // The trailer must come to 32 bytes: six zeros, two sizes, then the object count, the top
  // object's index and the table position at eight bytes each.
  put(0, 6);
  data.push_back(uint8_t(offsetSize));
  data.push_back(uint8_t(refSize));
  put(objects.size(), 8);
  put(0, 8);
  put(table, 8);
  return data;
}

// A one-entry dictionary {key: "x"} whose key object is given.
PlistData dictionaryWithKey(const PlistData& key, size_t offsetSize = 1, size_t refSize = 1) {
  // The key's reference comes before the value's. With one-byte references the dictionary is D1 01
  // 02, so the objects passed on below must stay in the order dictionary, key, text.
  PlistData dict = {0xD1};
  for (uint64_t ref : {1, 2})
    for (size_t i = refSize; i-- > 0;) dict.push_back(i >= 8 ? 0 : uint8_t(ref >> (8 * i)));
  return binaryList({dict, key, {0x51, 'x'}}, offsetSize, refSize);
}

PlistData xmlList(const std::string& body) {
  // The bytes are copied by iterator, so a NUL inside body reaches the reader instead of ending
  // the text.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
  return PlistData(text.begin(), text.end());
}


// Texts holding a NUL (which libplist's accessors assert on) are refused however the
// list spells them: wide offsets and references, long length fields, UTF-16, XML.
TEST(PropertyListTest, TextsHoldingNulAreRefusedInEveryLayout) {
  const PlistData ascii = {0x53, 'a', 0, 'b'};
  // Three UTF-16 units: a, NUL, b. Ordinary letters also have a zero high byte here, so only a
  // whole zero unit counts as a NUL, not any zero byte.
  const PlistData utf16 = {0x63, 0, 'a', 0, 0, 0, 'b'};
  // A low nibble of F says that the length follows as an integer object: 0x13 announces eight
  // bytes and 0x14, used next, sixteen. Both spell the length 3.
  const PlistData utf16LongLength = {0x6F, 0x13, 0, 0, 0, 0, 0, 0, 0, 3, 0, 'a', 0, 0, 0, 'b'};
  PlistData utf16WideLength = {0x6F, 0x14};
  for (int i = 0; i < 15; ++i) utf16WideLength.push_back(0);
  utf16WideLength.insert(utf16WideLength.end(), {3, 0, 'a', 0, 0, 0, 'b'});
  struct Case {
    const char* name;
    PlistData data;
  } cases[] = {
      {"key", dictionaryWithKey(ascii)},
      {"UTF-16 key", dictionaryWithKey(utf16)},
      {"UTF-16 key, 9-byte offsets", dictionaryWithKey(utf16, 9, 1)},
      {"UTF-16 key, 9-byte references", dictionaryWithKey(utf16, 1, 9)},
      {"UTF-16 key, 8-byte length", dictionaryWithKey(utf16LongLength)},
      {"UTF-16 key, 16-byte length", dictionaryWithKey(utf16WideLength)},
      {"text", binaryList({{0xA1, 1}, utf16}, 1, 1)},
      {"XML key", xmlList("<dict><key>a\0b</key><string>x</string></dict>"s)},
      {"XML text", xmlList("<array><string>a\0b</string></array>"s)},
      {"XML character data", xmlList("<dict><key><![CDATA[a\0b]]></key><string>x</string></dict>"s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlistError e = failureOf([&] { propertyListFromData(c.data); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), "malformed property list");
    EXPECT_TRUE(e.details().at(".DataBad").boolValue());
  }
  // The same layouts without the NUL still read.
  EXPECT_EQ(propertyListFromData(dictionaryWithKey({0x53, 'a', '-', 'b'}, 8, 8)),
            PlistValue(PlistDictionary{{"a-b", "x"}}));
}

// Markup that closes arrays inside a comment or character data must not hide real depth
// (libplist's XML reader recurses once per level).
TEST(PropertyListTest, XmlNestingCannotHideBehindComments) {
  // Far beyond the nesting limit of 512. A depth counter that believed the hidden closings would
  // fall to -30000 and be back at only 0 at the deepest real array.
  constexpr size_t kLevels = 30000;
  std::string closings;
  for (size_t i = 0; i < kLevels; ++i) closings += "</array>";
  std::string nesting;
  for (size_t i = 0; i < kLevels; ++i) nesting += "<array>";
  for (size_t i = 0; i < kLevels; ++i) nesting += "</array>";
  const PlistData hidden[] = {
      xmlList("<!--" + closings + "-->" + nesting),
      xmlList("<array><string><![CDATA[" + closings + "]]></string>" + nesting + "</array>"),
      xmlList("<?pi " + closings + "?>" + nesting),
  };
  for (const auto& data : hidden) {
    // On a 512 KiB stack, 30000 recursive levels would have about 17 bytes each, so recursing
    // through them would overflow; the refusal has to come first.
    testing::runOnSmallStack(512 * 1024, [&] {
      PlistError e = failureOf([&] { propertyListFromData(data); });
      EXPECT_EQ(e.reason(), "malformed property list");
    });
  }
  // The opposite case: an opening tag inside a comment must not count as an unclosed array.
  EXPECT_TRUE(propertyListFromData(xmlList("<!-- <array> --><array><array/></array>")).isArray());
}

}  // namespace
}  // namespace kavrell
