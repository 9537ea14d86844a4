/*
 * Checks that a run summary keeps its fields through an archive, that an absent field leaves no
 * key behind, and that damaged archives are refused. Both tests register the action classes before
 * anything is decoded, then go through one helper that archives an object and decodes it with the
 * run summary's own allowed classes. Damaged forms come from an object that archives arbitrary
 * fields under the same class name, so the real decoder receives them.
 */
#include "actions/ActionRunSummary.h"

#include <gtest/gtest.h>

#include "actions/ActionsRegistration.h"
#include "actions/testing/ActionCodingSupport.h"
#include "foundation/KLException.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// A run summary's archived form with any fields, for damaged and older forms.
class RawRunSummary : public PlistObject {
 public:
  explicit RawRunSummary(PlistDictionary fields) : fields_(std::move(fields)) {}
  std::string className() const override { return ActionRunSummary::kClassName; }
  std::string description() const override { return "raw"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    for (const auto& [key, value] : fields_) coder.encodeObject(value, key);
  }

 private:
  PlistDictionary fields_;
};

PlistObjectRef decoded(const PlistObjectRef& archived) {
  return testing::archivedRoundTrip(archived, ActionRunSummary::allowedClasses());
}

TEST(ActionRunSummaryTest, RoundTripsWithItsKeysAndTypes) {
  registerActionClasses();
  // A quarter second is exact in binary floating point, so the fraction can be stored as a double
  // and still compare equal.
  const PlistDate start = std::chrono::system_clock::from_time_t(1800000000) + 250ms;
  struct Case {
    std::optional<std::string> hold;
    std::optional<PlistDate> start;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {ActionRunSummary::kWaitingOnScheduler, start, {{"hold", "NSString"}, {"start", "NSDate"}}},
      {std::nullopt, start, {{"start", "NSDate"}}},
      {"Waiting for archive", std::nullopt, {{"hold", "NSString"}}},
  };
  for (const Case& c : cases) {
    auto summary = std::make_shared<ActionRunSummary>(c.hold, c.start);
    SCOPED_TRACE(summary->description());
    auto back = std::dynamic_pointer_cast<const ActionRunSummary>(decoded(summary));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(*summary));
    EXPECT_TRUE(back->isRunning());
    EXPECT_EQ(back->isHeld(), c.hold.has_value());
    PlistData archive = KeyedArchiver::archivedData(PlistValue(PlistObjectRef(summary)), true);
    // The whole map is compared, so a key written for an absent field fails as surely as a missing
    // one.
    EXPECT_EQ(testing::archivedFields(archive, ActionRunSummary::kClassName), c.fields);
  }
}

TEST(ActionRunSummaryTest, FieldsOfAnotherTypeAreRefused) {
  registerActionClasses();
  // The first set puts a number where text belongs, the second puts text where a date belongs.
  for (const PlistDictionary& fields : {PlistDictionary{{"hold", 5}}, PlistDictionary{{"start", "today"}}}) {
    EXPECT_THROW(decoded(std::make_shared<RawRunSummary>(fields)), KLException);
  }
  // Any class beyond the run summary's own is refused.
  EXPECT_ANY_THROW(decoded(std::make_shared<RawRunSummary>(PlistDictionary{{"hold", PlistArray{"x"}}})));
}

}  // namespace
}  // namespace kavrell
