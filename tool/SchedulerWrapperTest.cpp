#include "tool/SchedulerWrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrell {
namespace {

PlistValue action(const std::string& identifier) { return PlistValue(PlistDictionary{{"uuid", PlistValue(identifier)}}); }

std::vector<std::string> minimalIDs(const PlistArray& reply) {
  std::vector<std::string> ids;
  for (const PlistDictionary& entry : SchedulerWrapper::withMinimalIdentifiers(reply))
    ids.push_back(SchedulerWrapper::textOf(entry, SchedulerWrapper::kMinimalIDKey));
  return ids;
}

TEST(SchedulerWrapper, EachActionGetsTheShortestSuffixNoOtherEndsWith) {
  struct Case {
    PlistArray reply;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {{action("XA1"), action("XB1")}, {"_a1", "_b1"}},
      {{action("7F3C")}, {"_c"}},
      // One identifier ends another, and two are equal: a suffix stops at the whole.
      {{action("A1"), action("0A1"), action("B2"), action("B2")}, {"_a1", "_0a1", "_b2", "_b2"}},
      // Counting is case-sensitive; the result is lower-cased.
      {{action("QA"), action("Qa")}, {"_a", "_a"}},
      // Suffixes are whole characters.
      {{action("xé"), action("yé")}, {"_xé", "_yé"}},
      // Entries without a text identifier are left out.
      {{PlistValue("junk"), PlistValue(PlistDictionary{{"uuid", PlistValue(int64_t(4))}}), action(""), action("Z9")},
       {"_9"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PlistValue(c.reply).description());
    EXPECT_EQ(minimalIDs(c.reply), c.expected);
  }
}

}  // namespace
}  // namespace kavrell
