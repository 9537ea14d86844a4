#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

using namespace std::chrono;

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
  try {
    body();
  } catch (const PlistError& e) {
    return e;
  }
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
    EXPECT_EQ(back["negative"].kind(), PlistValue::Kind::Integer);
    EXPECT_EQ(back["flag"].kind(), PlistValue::Kind::Boolean);
  }
}

TEST(PropertyListTest, BinaryDatesKeepMicroseconds) {
  PlistDate date = PlistDate(seconds(1700000000) + microseconds(250));
  PlistValue back = propertyListFromData(dataFromPropertyList(date));
  ASSERT_TRUE(back.date());
  // The format stores a double: the last microsecond may round.
  EXPECT_LE(abs(duration_cast<microseconds>(*back.date() - date).count()), 1);
}

TEST(PropertyListTest, UnsignedBeyondSignedRangeKeepsItsBits) {
  PlistData data = dataFromPropertyList(PlistValue(uint64_t(0xFFFFFFFFFFFFFFF0ull)));
  EXPECT_EQ(propertyListFromData(data).unsignedValue(), 0xFFFFFFFFFFFFFFF0ull);
}

TEST(PropertyListTest, RefusesValuesTheFormatCannotHold) {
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
  auto attempt = [](const PlistData& data) {
    try {
      propertyListFromData(data);
    } catch (const PlistError&) {
    }
  };
  forEachDamagedCopy(binary, 8, {0x01, 0x80, 0xFF}, attempt);
}

}  // namespace
}  // namespace kavrell
