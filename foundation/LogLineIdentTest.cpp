/*
 * Checks identifiers through their dotted text: parsing, taking children, pins, order,
 * containment, archiving and very long chains. Most cases build lines from text and compare
 * descriptions, because identifiers with the same numbers are equal even when they are separate
 * objects. The last test guards the loops that replace recursion in walking and releasing a chain.
 */
#include "foundation/LogLineIdent.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

LogLine parse(const std::string& text) { return LogLineIdent::logLineIdentifierFromString(text); }

TEST(LogLineIdent, ParsesTextForms) {
  struct Case {
    const char* text;
    const char* description;  // nullptr: none
    // Levels above the line, so "2.5.7" has depth 2; it is not looked at when the description is
    // null.
    size_t depth;
  } cases[] = {
      {"2.5.7", "2.5.7", 2}, {"", nullptr, 0}, {"3.", "3", 0}, {"1..4", "1.0.4", 2}, {"18446744073709551615.1", "18446744073709551615.1", 1},
  };
  for (const auto& c : cases) {
    LogLine line = parse(c.text);
    if (!c.description) {
      EXPECT_EQ(line, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(line, nullptr) << c.text;
    EXPECT_EQ(line->description(), c.description);
    EXPECT_EQ(line->depth(), c.depth);
  }
  EXPECT_EQ(parse("2.5.7")->application(), 2u);
}

TEST(LogLineIdent, ChildrenAndPins) {
  LogLine top = LogLineIdent::make(nullptr, 4);
  EXPECT_EQ(top->next()->description(), "4.1");
  EXPECT_EQ(top->next()->description(), "4.2");
  EXPECT_EQ(top->count(), 2u);

  // The pin is made from the third child, 4.3, and not from the top line.
  LogLine pin = top->next()->pinned();
  EXPECT_EQ(pin->description(), "4.3");
  EXPECT_EQ(pin->next(), pin);
  EXPECT_EQ(pin->next()->description(), "4.3");
  // A pin hands out itself without counting, so the calls to next above leave its count at 0.
  EXPECT_EQ(pin->count(), 0u);
  // Pinning a pin answers the pin itself, so its records keep its identifier.
  EXPECT_EQ(pin->pinned(), pin);
}

TEST(LogLineIdent, OrdersLevelByLevelFromTheBottom) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2", "1.2.1", -1}, {"1.2", "5.1.1", -1}, {"1.3.1", "1.2.9", 1}, {"1.2.3", "1.2.3", 0}, {"9", "1.1", -1},
  };
  for (const auto& c : cases) {
    LogLine a = parse(c.a), b = parse(c.b);
    EXPECT_EQ(LogLineIdent::compare(a.get(), b.get()), c.expected) << c.a << " vs " << c.b;
    // The order must be antisymmetric: swapping the two sides flips the sign, and equal lines stay
    // 0.
    EXPECT_EQ(LogLineIdent::compare(b.get(), a.get()), -c.expected) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(LogLineIdent::compare(nullptr, parse("1").get()), -1);
  EXPECT_TRUE(parse("1.2.3")->isEqual(*parse("1.2.3")));
  EXPECT_EQ(parse("1.2.3")->hash(), parse("1.2.3")->hash());
  // A pin equals its source, since the comparison sees neither counters nor the kind of object.
  EXPECT_TRUE(parse("1.2")->isEqual(*parse("1.2")->pinned()));
}

TEST(LogLineIdent, ContainsOnlyStrictDescendants) {
  LogLine line = parse("1.2");
  EXPECT_TRUE(line->containsIdentifier(*parse("1.2.3.4")));
  EXPECT_FALSE(line->containsIdentifier(*parse("1.2")));
  EXPECT_FALSE(line->containsIdentifier(*parse("1.3.1")));
  EXPECT_FALSE(line->containsIdentifier(*parse("1")));
  EXPECT_EQ(parse("1.2.3.4")->parentIdentifierWithDepth(1)->description(), "1.2");
  // Asking for a depth below the line's own answers the line itself.
  EXPECT_EQ(parse("1.2")->parentIdentifierWithDepth(5)->description(), "1.2");
}

TEST(LogLineIdent, ArchiveRoundTripKeepsChainAndCounters) {
  LogLine line = parse("2.7.9");
  line->addClassification(4);
  line->addClassification(9);
  line->next();
  line->next();
  LogLine back = LogLineIdent::unarchive(line->archive());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->description(), "2.7.9");
  EXPECT_EQ(back->classifications(), (1u << 4) | (1u << 9));
  EXPECT_EQ(back->count(), 2u);
  // The restored count of 2 makes the next child number 3, so children taken after unarchiving do
  // not repeat earlier numbers.
  EXPECT_EQ(back->next()->description(), "2.7.9.3");

  PlistDictionary bad = line->archive();
  bad["parent"] = "not a dictionary";
  EXPECT_EQ(LogLineIdent::unarchive(bad), nullptr);
  // An empty dictionary lacks "seq", the one field that must be there.
  EXPECT_EQ(LogLineIdent::unarchive(PlistDictionary{}), nullptr);
}

TEST(LogLineIdent, VeryLongChainsNeitherRecurseNorCrash) {
  // Deep enough to overflow the stack if any of these walked the chain recursively.
  constexpr size_t kLevels = 200000;
  auto chainOf = [](uint64_t last) {
    LogLine line;
    // Makes all levels but the last, which gets the given number; the two chains therefore differ
    // only at the bottom, and the comparison has to go through every level.
    for (size_t i = 0; i + 1 < kLevels; ++i) line = LogLineIdent::make(line, 1);
    return LogLineIdent::make(line, last);
  };
  LogLine a = chainOf(2);
  LogLine b = chainOf(3);
  EXPECT_EQ(a->depth(), kLevels - 1);  // a top line has depth 0
  std::string text = a->description();
  // One digit for each level and a full stop between neighbours: 200,000 + 199,999 characters.
  EXPECT_EQ(text.size(), 2 * kLevels - 1);
  EXPECT_EQ(text.substr(text.size() - 5), "1.1.2");
  EXPECT_EQ(LogLineIdent::compare(a.get(), b.get()), -1);
  EXPECT_TRUE(a->isEqual(*chainOf(2)));
  // Releasing the last reference frees the whole chain; a shared middle survives intact.
  LogLine middle = a->parentIdentifierWithDepth(kLevels / 2);
  a.reset();
  b.reset();
  EXPECT_EQ(middle->depth(), kLevels / 2);
  // Depth 100,000 means 100,001 levels, so 200,001 characters.
  EXPECT_EQ(middle->description().size(), 2 * (kLevels / 2 + 1) - 1);
}

}  // namespace
}  // namespace kavrell
