/*
 * Exercises the archiver and unarchiver together: values are archived and read back, the written
 * layout is inspected node by node, and archives built by hand or damaged are fed in to see that
 * they are refused. TestPoint stands for a registered class, while Stranger inherits its fields
 * under a name that is not registered. The fixture registers TestPoint once before the tests and
 * holds the builders and the helper that returns the error of a refused archive. Tests with
 * hand-made archives depend on slot numbers, so the order in which entries are appended to the
 * objects array matters.
 */
#include "platform/KeyedArchiver.h"

#include <gtest/gtest.h>

#include "platform/PropertyList.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono;
using namespace kavrell::testing;
using ClassSet = KeyedUnarchiver::ClassSet;

// A small archived class of its own: two numbers and a text.
class TestPoint : public PlistObject {
 public:
  TestPoint(int64_t x, double y, std::string label) : x_(x), y_(y), label_(std::move(label)) {}
  std::string className() const override { return "TestPoint"; }
  std::string description() const override { return "TestPoint(" + std::to_string(x_) + ")"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // The two numbers are stored in the entry itself; the label becomes an entry of its own,
    // referred to by UID. One point therefore fills two slots, plus one for the class at its first
    // use.
    coder.encodeInt64(x_, "x");
    coder.encodeDouble(y_, "y");
    coder.encodeObject(label_, "label");
  }
  bool isEqual(const PlistObject& other) const override {
    auto o = dynamic_cast<const TestPoint*>(&other);
    return o && o->x_ == x_ && o->y_ == y_ && o->label_ == label_;
  }
  // Fields are found by name, so the reading order is free. The label's class is restricted to a
  // text; a missing label would arrive as None.
  static PlistObjectRef decode(KeyedUnarchiver& coder) {
    PlistValue label = coder.decodeObject("label", {KeyedArchiver::kStringClass});
    return std::make_shared<TestPoint>(coder.decodeInt64("x"), coder.decodeDouble("y"), label.stringValue());
  }

 private:
  int64_t x_;
  double y_;
  std::string label_;
};

// A class that is never registered.
class Stranger : public TestPoint {
 public:
  // Shares encodeWithCoder with TestPoint, so its archive has the same fields and differs in the
  // class name alone.
  Stranger() : TestPoint(0, 0, "") {}
  std::string className() const override { return "Stranger"; }
};

// 0.5 has an exact binary form, so isEqual can compare y with == after a round trip.
PlistValue point(int64_t x) { return PlistObjectRef(std::make_shared<TestPoint>(x, 0.5, "p")); }

class KeyedArchiverTest : public ::testing::Test {
 protected:
  // The registry belongs to the whole process, so one registration serves every test here, in
  // whatever order they run.
  static void SetUpTestSuite() { registerArchivedClass("TestPoint", {"NSObject"}, TestPoint::decode); }

  // Returns the error so that a test can look at its name, reason and details. If the archive is
  // accepted, a failure is recorded and a blank error returned, which lets the calling test carry
  // on to its own expectations.
  static PlistError failureOf(const PlistData& data, const std::optional<ClassSet>& allowed = std::nullopt) {
    try {
      KeyedUnarchiver::unarchivedValue(data, allowed);
    } catch (const PlistError& e) {
      return e;
    }
    ADD_FAILURE() << "archive accepted";
    return PlistError("", "", {});
  }

  // An archive assembled by hand: objects is the "$objects" array, root the top UID.
  static PlistData handMade(plist_t objects, uint64_t root, const char* archiver = "NSKeyedArchiver") {
    // Owner frees the whole tree at the end of the function. Setting an item hands the node to its
    // container, so the objects array passed in belongs to the archive from then on and must not
    // be used or freed by the test.
    plistnode::Owner archive(plist_new_dict());
    plist_dict_set_item(archive.node, "$archiver", plist_new_string(archiver));
    plist_dict_set_item(archive.node, "$version", plist_new_uint(100000));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_dict_set_item(archive.node, "$top", top);
    plist_dict_set_item(archive.node, "$objects", objects);
    return plistnode::toData(archive.node, PropertyListFormat::Binary);
  }

  // The unarchiver reads $classname alone; $classes is filled in to match the layout the archiver
  // writes.
  static plist_t arrayClassEntry() {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "$classname", plist_new_string("NSArray"));
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string("NSArray"));
    plist_dict_set_item(entry, "$classes", chain);
    return entry;
  }

  // An array entry whose elements are the given UIDs, of class entry classUID.
  static plist_t arrayEntry(uint64_t classUID, const std::vector<uint64_t>& elements) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "$class", plist_new_uid(classUID));
    plist_t list = plist_new_array();
    // The UIDs are written without any check, so tests can point them at the entry itself or
    // beyond the end of the list.
    for (auto uid : elements) plist_array_append_item(list, plist_new_uid(uid));
    plist_dict_set_item(entry, "NS.objects", list);
    return entry;
  }
};

// The value fills seven slots: $null 0, the text "a" 1, the point's label 2, the TestPoint class
// 3, the point 4, the NSArray class 5 and the array 6, which is the root.
TEST_F(KeyedArchiverTest, WritesTheStandardLayout) {
  PlistData data = KeyedArchiver::archivedData(PlistArray{"a", point(3)});
  ASSERT_TRUE(isBinaryPropertyList(data));
  plistnode::Owner archive(plistnode::parse(data));
  EXPECT_EQ(plistnode::toValue(plist_dict_get_item(archive.node, "$archiver")), PlistValue("NSKeyedArchiver"));
  EXPECT_EQ(plistnode::toValue(plist_dict_get_item(archive.node, "$version")), PlistValue(100000));
  plist_t root = plist_dict_get_item(plist_dict_get_item(archive.node, "$top"), "root");
  ASSERT_EQ(plist_get_node_type(root), PLIST_UID);
  plist_t objects = plist_dict_get_item(archive.node, "$objects");
  EXPECT_EQ(plistnode::toValue(plist_array_get_item(objects, 0)), PlistValue("$null"));

  // Every class entry names its class and its chain.
  std::set<std::string> classNames;
  for (uint32_t i = 0; i < plist_array_get_size(objects); ++i) {
    plist_t entry = plist_array_get_item(objects, i);
    // Skips plain values and the entries of objects and arrays; what remains are class entries,
    // told apart by having a $classname.
    if (plist_get_node_type(entry) != PLIST_DICT || !plist_dict_get_item(entry, "$classname")) continue;
    std::string name = plistnode::toValue(plist_dict_get_item(entry, "$classname")).stringValue();
    classNames.insert(name);
    PlistValue chain = plistnode::toValue(plist_dict_get_item(entry, "$classes"));
    ASSERT_TRUE(chain.array());
    EXPECT_EQ(chain.array()->front(), PlistValue(name));
  }
  // Just two names, because texts stand in the list as they are and the point's numbers are fields
  // of its entry; neither needs a class entry.
  EXPECT_EQ(classNames, (std::set<std::string>{"NSArray", "TestPoint"}));
}

TEST_F(KeyedArchiverTest, RoundTripsValuesAndRegisteredObjects) {
  // Counted from the start of 2001, the reference date of NSDate, this is about 721692800.123456
  // seconds. A double of that size moves in steps of about 0.00000012, fine enough to keep the
  // microseconds.
  PlistDate date = PlistDate(seconds(1700000000) + microseconds(123456));
  PlistValue value = PlistDictionary{
      {"text", "plain"},
      {"raw name", std::string("caf\xe9\0x", 6)},  // not UTF-8, holds a NUL
      {"numbers", PlistArray{-7, 2.25, true, false, int64_t(1) << 62}},
      {"data", PlistData{9, 8, 7}},
      {"date", date},
      {"holes", PlistArray{1, PlistValue(), 3}},
      {"nested", PlistDictionary{{"deeper", PlistArray{PlistDictionary{}}}}},
      {"object", point(42)},
  };
  PlistValue back = KeyedUnarchiver::unarchivedValue(KeyedArchiver::archivedData(value), std::nullopt);
  // Comparing key by key names the entry that differs; the size check that follows catches entries
  // that were added on the way.
  for (const auto& [key, expected] : *value.dictionary()) EXPECT_EQ(back[key], expected) << key;
  EXPECT_EQ(back.dictionary()->size(), value.dictionary()->size());
}

// An archive written by an earlier build, kept byte for byte: today's archiver must write
// the same bytes for the same value, and today's unarchiver must read them back.
const PlistData kStoredSample{
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd4, 0x01, 0x03, 0x05, 0x09, 0x02, 0x04, 0x06,
    0x0a, 0x59, 0x24, 0x61, 0x72, 0x63, 0x68, 0x69, 0x76, 0x65, 0x72, 0x5f, 0x10, 0x0f, 0x4e, 0x53,
    0x4b, 0x65, 0x79, 0x65, 0x64, 0x41, 0x72, 0x63, 0x68, 0x69, 0x76, 0x65, 0x72, 0x58, 0x24, 0x76,
    0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x12, 0x00, 0x01, 0x86, 0xa0, 0x54, 0x24, 0x74, 0x6f, 0x70,
    0xd1, 0x07, 0x08, 0x54, 0x72, 0x6f, 0x6f, 0x74, 0x80, 0x2d, 0x58, 0x24, 0x6f, 0x62, 0x6a, 0x65,
    0x63, 0x74, 0x73, 0xaf, 0x10, 0x2e, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x17, 0x1c, 0x1d,
    0x1e, 0x1f, 0x20, 0x23, 0x2b, 0x2c, 0x2d, 0x30, 0x35, 0x38, 0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42,
    0x43, 0x44, 0x45, 0x46, 0x50, 0x51, 0x52, 0x55, 0x51, 0x5d, 0x60, 0x61, 0x64, 0x69, 0x6e, 0x6f,
    0x72, 0x76, 0x1f, 0x77, 0x55, 0x24, 0x6e, 0x75, 0x6c, 0x6c, 0x58, 0x61, 0x63, 0x63, 0x65, 0x6e,
    0x74, 0x65, 0x64, 0x67, 0x00, 0x63, 0x00, 0x61, 0x00, 0x66, 0x00, 0xe9, 0x00, 0x20, 0xd8, 0x3d,
    0xde, 0x00, 0x54, 0x64, 0x61, 0x74, 0x61, 0x43, 0x09, 0x08, 0x07, 0x54, 0x64, 0x61, 0x74, 0x65,
    0xd2, 0x12, 0x16, 0x13, 0x14, 0x58, 0x24, 0x63, 0x6c, 0x61, 0x73, 0x73, 0x65, 0x73, 0xa2, 0x14,
    0x15, 0x56, 0x4e, 0x53, 0x44, 0x61, 0x74, 0x65, 0x58, 0x4e, 0x53, 0x4f, 0x62, 0x6a, 0x65, 0x63,
    0x74, 0x5a, 0x24, 0x63, 0x6c, 0x61, 0x73, 0x73, 0x6e, 0x61, 0x6d, 0x65, 0xd2, 0x18, 0x1a, 0x19,
    0x1b, 0x57, 0x4e, 0x53, 0x2e, 0x74, 0x69, 0x6d, 0x65, 0x23, 0x41, 0xc5, 0x82, 0x14, 0x40, 0x0f,
    0xcd, 0x68, 0x56, 0x24, 0x63, 0x6c, 0x61, 0x73, 0x73, 0x80, 0x06, 0x55, 0x68, 0x6f, 0x6c, 0x65,
    0x73, 0x10, 0x01, 0x10, 0x03, 0x55, 0x70, 0x6c, 0x61, 0x69, 0x6e, 0xd2, 0x12, 0x16, 0x21, 0x22,
    0xa2, 0x22, 0x15, 0x57, 0x4e, 0x53, 0x41, 0x72, 0x72, 0x61, 0x79, 0xd2, 0x24, 0x1a, 0x25, 0x2a,
    0x5a, 0x4e, 0x53, 0x2e, 0x6f, 0x62, 0x6a, 0x65, 0x63, 0x74, 0x73, 0xa4, 0x26, 0x27, 0x28, 0x29,
    0x80, 0x09, 0x80, 0x00, 0x80, 0x0a, 0x80, 0x0b, 0x80, 0x0c, 0x56, 0x6e, 0x65, 0x73, 0x74, 0x65,
    0x64, 0x56, 0x64, 0x65, 0x65, 0x70, 0x65, 0x72, 0xd2, 0x12, 0x16, 0x2e, 0x2f, 0xa2, 0x2f, 0x15,
    0x5c, 0x4e, 0x53, 0x44, 0x69, 0x63, 0x74, 0x69, 0x6f, 0x6e, 0x61, 0x72, 0x79, 0xd3, 0x31, 0x24,
    0x1a, 0x32, 0x33, 0x34, 0x57, 0x4e, 0x53, 0x2e, 0x6b, 0x65, 0x79, 0x73, 0xa0, 0xa0, 0x80, 0x10,
    0xd2, 0x24, 0x1a, 0x36, 0x2a, 0xa1, 0x37, 0x80, 0x11, 0xd3, 0x31, 0x24, 0x1a, 0x39, 0x3b, 0x34,
    0xa1, 0x3a, 0x80, 0x0f, 0xa1, 0x3c, 0x80, 0x12, 0x57, 0x6e, 0x75, 0x6d, 0x62, 0x65, 0x72, 0x73,
    0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf9, 0x22, 0x40, 0x10, 0x00, 0x00, 0x23, 0x3f,
    0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a, 0x09, 0x08, 0x13, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x11, 0x01, 0x2c, 0x12, 0x00, 0x01, 0x11, 0x70, 0xd2, 0x24, 0x1a, 0x47, 0x2a, 0xa8,
    0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x80, 0x15, 0x80, 0x16, 0x80, 0x17, 0x80, 0x18,
    0x80, 0x19, 0x80, 0x1a, 0x80, 0x1b, 0x80, 0x1c, 0x57, 0x6f, 0x62, 0x6a, 0x65, 0x63, 0x74, 0x73,
    0x51, 0x70, 0xd2, 0x12, 0x16, 0x53, 0x54, 0xa2, 0x54, 0x15, 0x59, 0x54, 0x65, 0x73, 0x74, 0x50,
    0x6f, 0x69, 0x6e, 0x74, 0xd4, 0x56, 0x58, 0x5a, 0x1a, 0x57, 0x59, 0x5b, 0x5c, 0x51, 0x78, 0x10,
    0x2a, 0x51, 0x79, 0x22, 0x3f, 0x00, 0x00, 0x00, 0x55, 0x6c, 0x61, 0x62, 0x65, 0x6c, 0x80, 0x1f,
    0x80, 0x20, 0xd4, 0x56, 0x58, 0x5a, 0x1a, 0x5e, 0x59, 0x5f, 0x5c, 0x13, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0x80, 0x22, 0x5d, 0x66, 0x69, 0x6c, 0x65, 0x3a, 0x2f, 0x2f, 0x2f, 0x74,
    0x6d, 0x70, 0x2f, 0x78, 0xd2, 0x12, 0x16, 0x62, 0x63, 0xa2, 0x63, 0x15, 0x55, 0x4e, 0x53, 0x55,
    0x52, 0x4c, 0xd3, 0x65, 0x66, 0x1a, 0x27, 0x67, 0x68, 0x57, 0x4e, 0x53, 0x2e, 0x62, 0x61, 0x73,
    0x65, 0x5b, 0x4e, 0x53, 0x2e, 0x72, 0x65, 0x6c, 0x61, 0x74, 0x69, 0x76, 0x65, 0x80, 0x24, 0x80,
    0x25, 0xd2, 0x24, 0x1a, 0x6a, 0x2a, 0xa3, 0x6b, 0x6c, 0x6d, 0x80, 0x21, 0x80, 0x23, 0x80, 0x26,
    0x58, 0x72, 0x61, 0x77, 0x20, 0x6e, 0x61, 0x6d, 0x65, 0xd2, 0x12, 0x16, 0x70, 0x71, 0xa2, 0x71,
    0x15, 0x5c, 0x4b, 0x4c, 0x42, 0x79, 0x74, 0x65, 0x53, 0x74, 0x72, 0x69, 0x6e, 0x67, 0xd2, 0x73,
    0x1a, 0x74, 0x75, 0x58, 0x4e, 0x53, 0x2e, 0x62, 0x79, 0x74, 0x65, 0x73, 0x46, 0x63, 0x61, 0x66,
    0xe9, 0x00, 0x78, 0x80, 0x29, 0x54, 0x74, 0x65, 0x78, 0x74, 0xd3, 0x31, 0x24, 0x1a, 0x78, 0x82,
    0x34, 0xa9, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x80, 0x81, 0x80, 0x01, 0x80, 0x03, 0x80,
    0x05, 0x80, 0x08, 0x80, 0x0e, 0x80, 0x14, 0x80, 0x1e, 0x80, 0x28, 0x80, 0x2b, 0xa9, 0x83, 0x84,
    0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x80, 0x02, 0x80, 0x04, 0x80, 0x07, 0x80, 0x0d, 0x80,
    0x13, 0x80, 0x1d, 0x80, 0x27, 0x80, 0x2a, 0x80, 0x2c, 0x00, 0x08, 0x00, 0x11, 0x00, 0x1b, 0x00,
    0x2d, 0x00, 0x36, 0x00, 0x3b, 0x00, 0x40, 0x00, 0x43, 0x00, 0x48, 0x00, 0x4a, 0x00, 0x53, 0x00,
    0x84, 0x00, 0x8a, 0x00, 0x93, 0x00, 0xa2, 0x00, 0xa7, 0x00, 0xab, 0x00, 0xb0, 0x00, 0xb5, 0x00,
    0xbe, 0x00, 0xc1, 0x00, 0xc8, 0x00, 0xd1, 0x00, 0xdc, 0x00, 0xe1, 0x00, 0xe9, 0x00, 0xf2, 0x00,
    0xf9, 0x00, 0xfb, 0x01, 0x01, 0x01, 0x03, 0x01, 0x05, 0x01, 0x0b, 0x01, 0x10, 0x01, 0x13, 0x01,
    0x1b, 0x01, 0x20, 0x01, 0x2b, 0x01, 0x30, 0x01, 0x32, 0x01, 0x34, 0x01, 0x36, 0x01, 0x38, 0x01,
    0x3a, 0x01, 0x41, 0x01, 0x48, 0x01, 0x4d, 0x01, 0x50, 0x01, 0x5d, 0x01, 0x64, 0x01, 0x6c, 0x01,
    0x6d, 0x01, 0x6e, 0x01, 0x70, 0x01, 0x75, 0x01, 0x77, 0x01, 0x79, 0x01, 0x80, 0x01, 0x82, 0x01,
    0x84, 0x01, 0x86, 0x01, 0x88, 0x01, 0x90, 0x01, 0x99, 0x01, 0x9e, 0x01, 0xa7, 0x01, 0xa8, 0x01,
    0xa9, 0x01, 0xb2, 0x01, 0xb5, 0x01, 0xba, 0x01, 0xbf, 0x01, 0xc8, 0x01, 0xca, 0x01, 0xcc, 0x01,
    0xce, 0x01, 0xd0, 0x01, 0xd2, 0x01, 0xd4, 0x01, 0xd6, 0x01, 0xd8, 0x01, 0xe0, 0x01, 0xe2, 0x01,
    0xe7, 0x01, 0xea, 0x01, 0xf4, 0x01, 0xfd, 0x01, 0xff, 0x02, 0x01, 0x02, 0x03, 0x02, 0x08, 0x02,
    0x0e, 0x02, 0x10, 0x02, 0x12, 0x02, 0x1b, 0x02, 0x24, 0x02, 0x26, 0x02, 0x34, 0x02, 0x39, 0x02,
    0x3c, 0x02, 0x42, 0x02, 0x49, 0x02, 0x51, 0x02, 0x5d, 0x02, 0x5f, 0x02, 0x61, 0x02, 0x66, 0x02,
    0x6a, 0x02, 0x6c, 0x02, 0x6e, 0x02, 0x70, 0x02, 0x79, 0x02, 0x7e, 0x02, 0x81, 0x02, 0x8e, 0x02,
    0x93, 0x02, 0x9c, 0x02, 0xa3, 0x02, 0xa5, 0x02, 0xaa, 0x02, 0xb1, 0x02, 0xbb, 0x02, 0xbd, 0x02,
    0xbf, 0x02, 0xc1, 0x02, 0xc3, 0x02, 0xc5, 0x02, 0xc7, 0x02, 0xc9, 0x02, 0xcb, 0x02, 0xcd, 0x02,
    0xd7, 0x02, 0xd9, 0x02, 0xdb, 0x02, 0xdd, 0x02, 0xdf, 0x02, 0xe1, 0x02, 0xe3, 0x02, 0xe5, 0x02,
    0xe7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x8c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
    0xe9};

// The value behind kStoredSample. The two must change together: a different entry here, or a
// different field order in TestPoint or ArchivedURL, changes what the archiver writes. The length
// 6 for the raw name is needed because the text holds a NUL, where a plain C string would end. The
// repeated "plain" gets a slot each time it is encoded, since the archiver shares class entries
// but not values.
PlistValue storedSampleValue() {
  return PlistDictionary{
      {"text", "plain"},
      {"accented", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"raw name", std::string("caf\xe9\0x", 6)},
      {"numbers", PlistArray{-7, 2.25, 0.1, true, false, int64_t(1) << 62, 300, 70000}},
      {"data", PlistData{9, 8, 7}},
      {"date", PlistDate(seconds(1700000000) + microseconds(123456))},
      {"holes", PlistArray{1, PlistValue(), 3, "plain"}},
      {"nested", PlistDictionary{{"deeper", PlistArray{PlistDictionary{}}}}},
      {"objects", PlistArray{point(42), point(-1), PlistObjectRef(std::make_shared<ArchivedURL>("file:///tmp/x"))}},
  };
}

TEST_F(KeyedArchiverTest, StoredSampleIsWrittenAndReadUnchanged) {
  const PlistValue value = storedSampleValue();
  // Comparing whole archives fixes what a round trip would let pass: the order of slots, the
  // sharing of class entries and the form chosen for each number. Reading back the stored bytes
  // below, rather than fresh ones, keeps the reader tied to the same layout.
  EXPECT_EQ(KeyedArchiver::archivedData(value), kStoredSample);
  PlistValue back = KeyedUnarchiver::unarchivedValue(kStoredSample, std::nullopt);
  ASSERT_TRUE(back.dictionary());
  EXPECT_EQ(back.dictionary()->size(), value.dictionary()->size());
  for (const auto& [key, expected] : *value.dictionary()) EXPECT_EQ(back[key], expected) << key;
}

TEST_F(KeyedArchiverTest, DecodesOnlyAllowedClasses) {
  PlistData number = KeyedArchiver::archivedData(5);
  PlistData points = KeyedArchiver::archivedData(PlistArray{point(1), point(2)});
  PlistData texts = KeyedArchiver::archivedData(PlistArray{"a", PlistDictionary{{"k", 1}}});

  // An allowed set applies to the root as well: the plain integer is checked as NSNumber although
  // the archive holds no class entry for it.
  EXPECT_EQ(KeyedUnarchiver::unarchivedValue(number, ClassSet{"NSNumber"}), PlistValue(5));
  EXPECT_EQ(failureOf(number, ClassSet{"NSString"}).reason(), "class not allowed");
  // An allowed collection may hold the standard values, but not other objects.
  EXPECT_NO_THROW(KeyedUnarchiver::unarchivedValue(texts, ClassSet{"NSArray"}));
  // The array passes and its contents set gains the six standard classes, but TestPoint is not
  // among them, so the first point is refused under its own name.
  PlistError refused = failureOf(points, ClassSet{"NSArray"});
  EXPECT_EQ(refused.name(), "Data");
  EXPECT_EQ(refused.details().at("Class"), PlistValue("TestPoint"));
  // Naming the element class next to the collection is enough; the label inside each point is
  // covered by the set that TestPoint's decoder passes itself.
  EXPECT_EQ(KeyedUnarchiver::unarchivedValue(points, ClassSet{"NSArray", "TestPoint"}).array()->size(), 2u);
}

// A holder whose one field is written as a mutable dictionary.
class TestHolder : public PlistObject {
 public:
  explicit TestHolder(PlistDictionary parts) : parts_(std::move(parts)) {}
  std::string className() const override { return "TestHolder"; }
  std::string description() const override { return "TestHolder"; }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeMutableDictionary(parts_, "parts"); }
  static PlistObjectRef decode(KeyedUnarchiver& coder) {
    // The field was written as NSMutableDictionary but is checked as NSDictionary, so that is the
    // name needed here. NSURL and NSNull must be listed because the set for a dictionary's
    // contents adds neither of them.
    PlistValue parts = coder.decodeObject("parts", {KeyedArchiver::kDictionaryClass, KeyedArchiver::kURLClass,
                                                    KeyedArchiver::kNullClass});
    return std::make_shared<TestHolder>(parts.dictionary() ? *parts.dictionary() : PlistDictionary{});
  }
  const PlistDictionary& parts() const { return parts_; }

 private:
  PlistDictionary parts_;
};

TEST_F(KeyedArchiverTest, MutableDictionariesURLsAndNullsRoundTrip) {
  // TestPointHolder is named as a superclass but not registered itself, so the last check of this
  // test expects TestHolder alone.
  registerArchivedClass("TestHolder", {"TestPointHolder", "NSObject"}, TestHolder::decode);
  PlistValue url = PlistObjectRef(std::make_shared<ArchivedURL>("file:///tmp/a%20b"));
  PlistData data = KeyedArchiver::archivedData(PlistObjectRef(std::make_shared<TestHolder>(PlistDictionary{{"u", url}})));
  plistnode::Owner archive(plistnode::parse(data));
  plist_t objects = plist_dict_get_item(archive.node, "$objects");
  // Set when the entry is found; without it, a loop that met no NSMutableDictionary would pass
  // having compared nothing.
  bool mutableEntry = false;
  for (uint32_t i = 0; i < plist_array_get_size(objects); ++i) {
    plist_t entry = plist_array_get_item(objects, i);
    if (plist_get_node_type(entry) != PLIST_DICT || !plist_dict_get_item(entry, "$classname")) continue;
    if (plistnode::toValue(plist_dict_get_item(entry, "$classname")) != PlistValue("NSMutableDictionary")) continue;
    mutableEntry = true;
    EXPECT_EQ(plistnode::toValue(plist_dict_get_item(entry, "$classes")),
              PlistValue(PlistArray{"NSMutableDictionary", "NSDictionary", "NSObject"}));
  }
  EXPECT_TRUE(mutableEntry);
  // The caller names the root class only; the classes of the field are named by TestHolder's
  // decoder.
  PlistValue back = KeyedUnarchiver::unarchivedValue(data, ClassSet{"TestHolder"});
  auto holder = std::dynamic_pointer_cast<const TestHolder>(*back.object());
  ASSERT_TRUE(holder);
  auto backURL = std::dynamic_pointer_cast<const ArchivedURL>(*holder->parts().at("u").object());
  ASSERT_TRUE(backURL);
  // The text comes back as written, with %20 neither decoded nor escaped a second time.
  EXPECT_EQ(backURL->url(), "file:///tmp/a%20b");
  EXPECT_EQ(archivedClassesDerivedFrom("TestPointHolder"), ClassSet{"TestHolder"});
}

TEST_F(KeyedArchiverTest, NullObjectsDecodeAsNoneAndOnlyWhereAllowed) {
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t entry = plist_new_dict();
  // Refers to slot 2, which is appended after this entry. Forward references are fine because
  // decoding starts once the whole list has been read.
  plist_dict_set_item(entry, "$class", plist_new_uid(2));
  plist_array_append_item(objects, entry);
  plist_t classEntry = plist_new_dict();
  plist_dict_set_item(classEntry, "$classname", plist_new_string("NSNull"));
  plist_array_append_item(objects, classEntry);
  PlistData data = handMade(objects, 1);
  // Unlike UID 0, an NSNull entry goes through the class check, so it yields None under a set that
  // names it and an error under the other one.
  EXPECT_TRUE(KeyedUnarchiver::unarchivedValue(data, ClassSet{"NSNull"}).isNone());
  EXPECT_EQ(failureOf(data, ClassSet{"NSString"}).reason(), "class not allowed");
}

TEST_F(KeyedArchiverTest, UnregisteredClassesAreRefused) {
  PlistValue stranger = PlistObjectRef(std::make_shared<Stranger>());
  // Without secure coding the archiver writes the object under its class name, registered or not.
  // The refusal comes when reading, even with no allowed set, because there is no decoder for the
  // name.
  PlistData data = KeyedArchiver::archivedData(PlistArray{stranger});
  EXPECT_EQ(failureOf(data).details().at("Class"), PlistValue("Stranger"));
  try {
    // With secure coding the same object is stopped when writing, as a "Bug" of the program rather
    // than bad "Data".
    KeyedArchiver::archivedData(stranger, true);
    ADD_FAILURE() << "secure archive of an unregistered class";
  } catch (const PlistError& e) {
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), "cannot encode object");
  }
}

TEST_F(KeyedArchiverTest, MalformedArchivesRaiseData) {
  // Puts $null into slot 0, so the items given start at UID 1. The array takes over the nodes, and
  // each case below therefore builds its own.
  auto objects = [](std::initializer_list<plist_t> items) {
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("$null"));
    for (auto item : items) plist_array_append_item(array, item);
    return array;
  };
  // Each case breaks one link. In "cycle" slot 2 is an array whose single element is UID 2,
  // itself. In "root out of range" UID 7 is asked of a list with one slot. In "entry without
  // class" the dictionary has no $class, so there is no UID to follow.
  struct Case {
    const char* name;
    PlistData data;
  } cases[] = {
      {"not a property list", PlistData{1, 2, 3}},
      {"root not a dictionary", dataFromPropertyList(PlistArray{1})},
      {"other archiver", handMade(objects({plist_new_string("x")}), 1, "Other")},
      {"root out of range", handMade(objects({}), 7)},
      {"cycle", handMade(objects({arrayClassEntry(), arrayEntry(1, {2})}), 2)},
      {"element out of range", handMade(objects({arrayClassEntry(), arrayEntry(1, {99})}), 2)},
      {"class reference to a text", handMade(objects({plist_new_string("c"), arrayEntry(1, {})}), 2)},
      {"entry without class", handMade(objects({plist_new_dict()}), 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the kind of error alone, since the cases fail at different points with different
    // explanations.
    EXPECT_EQ(failureOf(c.data).name(), "Data");
  }
}

// Shared references that double at each level would expand beyond any memory; the
// unarchiver stops at its value budget instead.
TEST_F(KeyedArchiverTest, ExpandingSharedReferencesAreCut) {
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_array_append_item(objects, arrayClassEntry());
  plist_array_append_item(objects, plist_new_string("leaf"));
  // UID of the text "leaf", the element that the first level repeats.
  uint64_t previous = 2;
  for (int level = 0; level < 40; ++level) {
    // Each array holds the one before it twice, so 40 levels unfold to 2^41 - 1 values, about 2.2
    // million million. The list has just 43 slots and 120 references, which gives a budget of 1024
    // + 4 * (43 + 120) = 1676. The nesting reaches 41, well below the depth limit, so it is the
    // budget that stops this.
    plist_array_append_item(objects, arrayEntry(1, {previous, previous}));
    previous = plist_array_get_size(objects) - 1;
  }
  EXPECT_EQ(failureOf(handMade(objects, previous)).name(), "Data");
}

// A peer's archive may cost no more than its caller allows: a value budget, and a check,
// every few thousand values, that the caller still wants the result.
TEST_F(KeyedArchiverTest, LimitsBoundTheValuesAndStopTheDecoding) {
  using Limits = KeyedUnarchiver::Limits;
  // Builds an array that names the one text in slot 2 count times. Reading it costs count + 1
  // values, the array included, while the archive keeps four slots however long the list is.
  auto repeated = [](uint64_t count) {
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_array_append_item(objects, arrayClassEntry());
    plist_array_append_item(objects, plist_new_string("leaf"));
    plist_array_append_item(objects, arrayEntry(1, std::vector<uint64_t>(count, 2)));
    return handMade(objects, 3);
  };
  const PlistData small = repeated(100), large = repeated(3 * Limits::kValuesPerCheck);
  // Folds both outcomes into one text: the number of elements on success, or the name, reason and
  // any explanation of the error. "decoding stopped" carries no explanation, so it ends after the
  // reason.
  auto reason = [](const PlistData& data, const Limits& limits) -> std::string {
    try {
      return std::to_string(KeyedUnarchiver::unarchivedValue(data, std::nullopt, limits).array()->size());
    } catch (const PlistError& e) {
      auto explanation = e.details().find("Explanation");
      return e.name() + " " + e.reason() + (explanation == e.details().end() ? "" : " " + explanation->second.stringValue());
    }
  };
  int asked = 0;
  auto gone = [&] {
    ++asked;
    return false;
  };
  EXPECT_EQ(reason(small, Limits{}), "100");
  // The array takes the first of the 50 values and 49 elements use up the rest; the next element
  // finds the budget empty.
  EXPECT_EQ(reason(small, Limits{50, {}}), "Data malformed keyed archive too many values");
  // Zero leaves the archive's own budget of 1444 in force. The 101 values stay below 4096, so the
  // callback that would end the decoding is not asked at all.
  EXPECT_EQ(reason(small, Limits{0, gone}), "100");
  EXPECT_EQ(asked, 0);
  // 12289 values with the array, so the callback is asked at 4096, 8192 and 12288 and lets the
  // decoding go on each time.
  EXPECT_EQ(reason(large, Limits{0, [] { return true; }}), std::to_string(3 * Limits::kValuesPerCheck));
  EXPECT_EQ(reason(large, Limits{0, gone}), "Data decoding stopped");
  // The first false answer ends the decoding, so there is no second question.
  EXPECT_EQ(asked, 1);
}

TEST_F(KeyedArchiverTest, DamagedArchivesNeverCrash) {
  PlistData data = KeyedArchiver::archivedData(PlistDictionary{{"p", point(1)}, {"t", "text"}, {"n", 3}});
  // A damaged copy may still decode, for instance when a byte inside a text changed, so the result
  // is not looked at. Only PlistError is caught: any other exception leaves the lambda and fails
  // the test.
  auto attempt = [](const PlistData& d) {
    try {
      KeyedUnarchiver::unarchivedValue(d, std::nullopt);
    } catch (const PlistError&) {
    }
  };
  forEachDamagedCopy(data, 8, {0x01, 0x10, 0xFF}, attempt);
}

}  // namespace
}  // namespace kavrell
