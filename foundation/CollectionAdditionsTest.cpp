/*
 * Runs each collection helper on small literal inputs and compares the answer with an exact
 * expected value. The tests build their own collections and share nothing but one constant, so
 * they can run in any order. They lean on the nil convention: a null pointer goes in as a None
 * value that takes up a place, and comes out as nullptr again. The enumeration test records what
 * it visits as compact descriptions, so it depends on those as well.
 */
#include "foundation/CollectionAdditions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "foundation/KLException.h"

namespace kavrell {
namespace {

using namespace std::chrono;

// Seconds from the Unix epoch to 2001-01-01 UTC: 11323 days of 86400 seconds.
constexpr int64_t kReferenceDate = 978307200;

TEST(CollectionAdditionsTest, NilTolerantArrays) {
  EXPECT_EQ(arrayWithNonNilObjects({"a", PlistValue(), "b"}), (PlistArray{"a", "b"}));
  EXPECT_TRUE(arrayWithNonNilObjects({}).empty());

  PlistArray array;
  PlistValue x("x");
  addObjectOrNil(array, nullptr);
  addObjectOrNil(array, &x);
  // Inserting at the front gives {x, None, x}, so index 1 holds the stored nil.
  insertObjectOrNil(array, &x, 0);
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(objectOrNilAtIndex(array, 1), nullptr);
  EXPECT_EQ(*lastObjectOrNil(array), x);
  replaceObjectAtIndex(array, 0, nullptr);
  EXPECT_EQ(firstObjectOrNil(array), nullptr);
  EXPECT_EQ(firstObjectOrNil(PlistArray{}), nullptr);
  // Replacing with null kept the slot, so the array still has three elements and index 3 is the
  // first one out of range.
  EXPECT_THROW(objectOrNilAtIndex(array, 3), KLException);
  EXPECT_THROW(insertObjectOrNil(array, &x, 9), KLException);
}

TEST(CollectionAdditionsTest, IdentityAndTranslation) {
  class Thing : public PlistObject {
   public:
    std::string className() const override { return "Thing"; }
    std::string description() const override { return "thing"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
    bool isEqual(const PlistObject&) const override { return true; }  // every thing is equal...
  };
  PlistValue a = PlistObjectRef(std::make_shared<Thing>());
  PlistValue b = PlistObjectRef(std::make_shared<Thing>());
  EXPECT_TRUE(isIdenticalToArray({a, 1}, {a, 1}));
  EXPECT_FALSE(isIdenticalToArray({a}, {b}));  // ...but not the same object
  EXPECT_FALSE(isIdenticalToArray({a}, {a, a}));

  PlistArray result = translateArray({1, 2, 3, 4, 5}, [](const PlistValue& v, size_t i, bool& stop) {
    // Stops at value 4; value 5 would have added 50 to the result.
    stop = i == 3;
    return v.intValue() % 2 ? PlistValue(v.intValue() * 10) : PlistValue();
  });
  EXPECT_EQ(result, (PlistArray{10, 30}));
}

TEST(CollectionAdditionsTest, TypedDictionaryGetters) {
  PlistDictionary d{{"date", PlistDate{}}, {"text10", " 10"},   {"yes", "Yes"}, {"zero", "007"},
                    {"real", 2.75},        {"nil", PlistValue()}, {"neg", "-12abc"}};
  EXPECT_FALSE(boolForKey(d, "date"));
  EXPECT_TRUE(boolForKey(d, "yes"));
  EXPECT_TRUE(boolForKey(d, "zero"));
  EXPECT_EQ(integerForKey(d, "real"), 2);
  EXPECT_EQ(integerForKey(d, "neg"), -12);
  EXPECT_EQ(unsignedIntegerForKey(d, "text10"), 0u);  // texts have no unsigned value
  EXPECT_DOUBLE_EQ(doubleForKey(d, "text10"), 10);
  EXPECT_FLOAT_EQ(floatForKey(d, "real"), 2.75f);
  EXPECT_EQ(integerForKey(d, "missing"), 0);
  // Far beyond 64 bits, so the getter clamps; a plain cast of such a double would be undefined.
  EXPECT_EQ(integerForKey({{"huge", 1e300}}, "huge"), INT64_MAX);
  EXPECT_EQ(*stringForKey(d, "yes"), "Yes");
  EXPECT_EQ(stringForKey(d, "real"), nullptr);
}

TEST(CollectionAdditionsTest, NilStorageAndDates) {
  PlistDictionary d;
  setObjectOrNil(d, nullptr, "gone");
  // A stored nil keeps its key, which tells it apart from a key never set.
  EXPECT_TRUE(containsKey(d, "gone"));
  EXPECT_EQ(objectOrNilForKey(d, "gone"), nullptr);

  EXPECT_FALSE(dateFromIntervalForKey(d, "missing"));
  d["ten"] = "10";
  EXPECT_EQ(*dateFromIntervalForKey(d, "ten"), PlistDate(seconds(kReferenceDate + 10)));
  d["nan"] = std::nan("");
  EXPECT_FALSE(dateFromIntervalForKey(d, "nan"));  // no date can stand for it

  // Half a second has an exact binary form, so the date survives the trip through a double
  // unchanged, as 721692800.5 seconds.
  PlistDate when = PlistDate(seconds(1700000000) + milliseconds(500));
  setDateAsInterval(d, when, "when");
  setDateAsInterval(d, std::nullopt, "never");
  EXPECT_DOUBLE_EQ(doubleForKey(d, "when"), 1700000000.5 - kReferenceDate);
  EXPECT_EQ(*dateFromIntervalForKey(d, "when"), when);
  // No date was stored as 0, and 0 reads back as no date.
  EXPECT_FALSE(dateFromIntervalForKey(d, "never"));
}

TEST(CollectionAdditionsTest, CompactDescriptions) {
  EXPECT_EQ(compactDescription(PlistArray{"x", 1, PlistArray{"y"}}), "\"x\",1,\"y\"");
  // Nesting leaves no brackets: the value of b is itself the entry c:2, which gives b:c:2.
  EXPECT_EQ(compactDescription(PlistDictionary{{"a", "s"}, {"b", PlistDictionary{{"c", 2}}}}), "a:\"s\",b:c:2");
  EXPECT_EQ(compactDescription(PlistArray{1, 2}, [](const PlistValue& v) { return "<" + v.description() + ">"; }),
            "<1>,<2>");
  EXPECT_EQ(compactDescription(PlistArray{}), "");
  EXPECT_EQ(compactIndexDescription(std::set<uint32_t>{1, 2, 3, 5, 9, 10}), "{ 1-3, 5, 9-10 }");
  EXPECT_EQ(compactIndexDescription(std::set<int>{}), "{ }");
  EXPECT_EQ(compactIndexDescription(std::vector<long>{7}), "{ 7 }");
}

TEST(CollectionAdditionsTest, RecursiveEnumeration) {
  PlistValue tree = PlistArray{1, PlistDictionary{{"k", PlistArray{2}}}, 3};
  std::vector<std::string> values, objects;
  enumerateRecursiveCollectionValues(tree, [&](const PlistValue& v) { values.push_back(compactDescription(v)); });
  enumerateRecursiveCollectionObjects(tree, [&](const PlistValue& v) { objects.push_back(compactDescription(v)); });
  // After 1 comes the dictionary itself (k:2), then its array (2), then that array's element (2),
  // then 3.
  EXPECT_EQ(values, (std::vector<std::string>{"1", "k:2", "2", "2", "3"}));
  // The key comes just before its value and, as a lone text, is described without quotes.
  EXPECT_EQ(objects, (std::vector<std::string>{"1", "k:2", "k", "2", "2", "3"}));
}

TEST(CollectionAdditionsTest, PreferredSorts) {
  int numbers[] = {5, -1, 3, 3, 0};
  PreferredSort(numbers, 5, sizeof(int), [](const void* a, const void* b) {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  });
  EXPECT_EQ(std::vector<int>(numbers, numbers + 5), (std::vector<int>{-1, 0, 3, 3, 5}));

  // Negating each comparison reverses the ascending order left by the first sort, which shows that
  // the context reaches the function.
  int descending = -1;
  PreferredSortWithContext(numbers, 5, sizeof(int), &descending, [](void* context, const void* a, const void* b) {
    return *static_cast<int*>(context) * (*static_cast<const int*>(a) - *static_cast<const int*>(b));
  });
  EXPECT_EQ(std::vector<int>(numbers, numbers + 5), (std::vector<int>{5, 3, 3, 0, -1}));
}

}  // namespace
}  // namespace kavrell
