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
    coder.encodeInt64(x_, "x");
    coder.encodeDouble(y_, "y");
    coder.encodeObject(label_, "label");
  }
  bool isEqual(const PlistObject& other) const override {
    auto o = dynamic_cast<const TestPoint*>(&other);
    return o && o->x_ == x_ && o->y_ == y_ && o->label_ == label_;
  }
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
  Stranger() : TestPoint(0, 0, "") {}
  std::string className() const override { return "Stranger"; }
};

PlistValue point(int64_t x) { return PlistObjectRef(std::make_shared<TestPoint>(x, 0.5, "p")); }

class KeyedArchiverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerArchivedClass("TestPoint", {"NSObject"}, TestPoint::decode); }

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
    plistnode::Owner archive(plist_new_dict());
    plist_dict_set_item(archive.node, "$archiver", plist_new_string(archiver));
    plist_dict_set_item(archive.node, "$version", plist_new_uint(100000));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_dict_set_item(archive.node, "$top", top);
    plist_dict_set_item(archive.node, "$objects", objects);
    return plistnode::toData(archive.node, PropertyListFormat::Binary);
  }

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
    for (auto uid : elements) plist_array_append_item(list, plist_new_uid(uid));
    plist_dict_set_item(entry, "NS.objects", list);
    return entry;
  }
};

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
    if (plist_get_node_type(entry) != PLIST_DICT || !plist_dict_get_item(entry, "$classname")) continue;
    std::string name = plistnode::toValue(plist_dict_get_item(entry, "$classname")).stringValue();
    classNames.insert(name);
    PlistValue chain = plistnode::toValue(plist_dict_get_item(entry, "$classes"));
    ASSERT_TRUE(chain.array());
    EXPECT_EQ(chain.array()->front(), PlistValue(name));
  }
  EXPECT_EQ(classNames, (std::set<std::string>{"NSArray", "TestPoint"}));
}

TEST_F(KeyedArchiverTest, RoundTripsValuesAndRegisteredObjects) {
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
  for (const auto& [key, expected] : *value.dictionary()) EXPECT_EQ(back[key], expected) << key;
  EXPECT_EQ(back.dictionary()->size(), value.dictionary()->size());
}

TEST_F(KeyedArchiverTest, DecodesOnlyAllowedClasses) {
  PlistData number = KeyedArchiver::archivedData(5);
  PlistData points = KeyedArchiver::archivedData(PlistArray{point(1), point(2)});
  PlistData texts = KeyedArchiver::archivedData(PlistArray{"a", PlistDictionary{{"k", 1}}});

  EXPECT_EQ(KeyedUnarchiver::unarchivedValue(number, ClassSet{"NSNumber"}), PlistValue(5));
  EXPECT_EQ(failureOf(number, ClassSet{"NSString"}).reason(), "class not allowed");
  // An allowed collection may hold the standard values, but not other objects.
  EXPECT_NO_THROW(KeyedUnarchiver::unarchivedValue(texts, ClassSet{"NSArray"}));
  PlistError refused = failureOf(points, ClassSet{"NSArray"});
  EXPECT_EQ(refused.name(), "Data");
  EXPECT_EQ(refused.details().at("Class"), PlistValue("TestPoint"));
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
    PlistValue parts = coder.decodeObject("parts", {KeyedArchiver::kDictionaryClass, KeyedArchiver::kURLClass,
                                                    KeyedArchiver::kNullClass});
    return std::make_shared<TestHolder>(parts.dictionary() ? *parts.dictionary() : PlistDictionary{});
  }
  const PlistDictionary& parts() const { return parts_; }

 private:
  PlistDictionary parts_;
};

TEST_F(KeyedArchiverTest, MutableDictionariesURLsAndNullsRoundTrip) {
  registerArchivedClass("TestHolder", {"TestPointHolder", "NSObject"}, TestHolder::decode);
  PlistValue url = PlistObjectRef(std::make_shared<ArchivedURL>("file:///tmp/a%20b"));
  PlistData data = KeyedArchiver::archivedData(PlistObjectRef(std::make_shared<TestHolder>(PlistDictionary{{"u", url}})));
  plistnode::Owner archive(plistnode::parse(data));
  plist_t objects = plist_dict_get_item(archive.node, "$objects");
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
  PlistValue back = KeyedUnarchiver::unarchivedValue(data, ClassSet{"TestHolder"});
  auto holder = std::dynamic_pointer_cast<const TestHolder>(*back.object());
  ASSERT_TRUE(holder);
  auto backURL = std::dynamic_pointer_cast<const ArchivedURL>(*holder->parts().at("u").object());
  ASSERT_TRUE(backURL);
  EXPECT_EQ(backURL->url(), "file:///tmp/a%20b");
  EXPECT_EQ(archivedClassesDerivedFrom("TestPointHolder"), ClassSet{"TestHolder"});
}

TEST_F(KeyedArchiverTest, NullObjectsDecodeAsNoneAndOnlyWhereAllowed) {
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "$class", plist_new_uid(2));
  plist_array_append_item(objects, entry);
  plist_t classEntry = plist_new_dict();
  plist_dict_set_item(classEntry, "$classname", plist_new_string("NSNull"));
  plist_array_append_item(objects, classEntry);
  PlistData data = handMade(objects, 1);
  EXPECT_TRUE(KeyedUnarchiver::unarchivedValue(data, ClassSet{"NSNull"}).isNone());
  EXPECT_EQ(failureOf(data, ClassSet{"NSString"}).reason(), "class not allowed");
}

TEST_F(KeyedArchiverTest, UnregisteredClassesAreRefused) {
  PlistValue stranger = PlistObjectRef(std::make_shared<Stranger>());
  PlistData data = KeyedArchiver::archivedData(PlistArray{stranger});
  EXPECT_EQ(failureOf(data).details().at("Class"), PlistValue("Stranger"));
  try {
    KeyedArchiver::archivedData(stranger, true);
    ADD_FAILURE() << "secure archive of an unregistered class";
  } catch (const PlistError& e) {
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), "cannot encode object");
  }
}

TEST_F(KeyedArchiverTest, MalformedArchivesRaiseData) {
  auto objects = [](std::initializer_list<plist_t> items) {
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("$null"));
    for (auto item : items) plist_array_append_item(array, item);
    return array;
  };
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
  uint64_t previous = 2;
  for (int level = 0; level < 40; ++level) {
    plist_array_append_item(objects, arrayEntry(1, {previous, previous}));
    previous = plist_array_get_size(objects) - 1;
  }
  EXPECT_EQ(failureOf(handMade(objects, previous)).name(), "Data");
}

// A peer's archive may cost no more than its caller allows: a value budget, and a check,
// every few thousand values, that the caller still wants the result.
TEST_F(KeyedArchiverTest, LimitsBoundTheValuesAndStopTheDecoding) {
  using Limits = KeyedUnarchiver::Limits;
  auto repeated = [](uint64_t count) {
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_array_append_item(objects, arrayClassEntry());
    plist_array_append_item(objects, plist_new_string("leaf"));
    plist_array_append_item(objects, arrayEntry(1, std::vector<uint64_t>(count, 2)));
    return handMade(objects, 3);
  };
  const PlistData small = repeated(100), large = repeated(3 * Limits::kValuesPerCheck);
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
  EXPECT_EQ(reason(small, Limits{50, {}}), "Data malformed keyed archive too many values");
  EXPECT_EQ(reason(small, Limits{0, gone}), "100");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(reason(large, Limits{0, [] { return true; }}), std::to_string(3 * Limits::kValuesPerCheck));
  EXPECT_EQ(reason(large, Limits{0, gone}), "Data decoding stopped");
  EXPECT_EQ(asked, 1);
}

TEST_F(KeyedArchiverTest, DamagedArchivesNeverCrash) {
  PlistData data = KeyedArchiver::archivedData(PlistDictionary{{"p", point(1)}, {"t", "text"}, {"n", 3}});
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
