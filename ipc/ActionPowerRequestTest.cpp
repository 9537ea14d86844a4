// Power requests: the kinds' texts and types, equality and order, and both coded forms.
#include "ipc/ActionPowerRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "foundation/KLException.h"
#include "platform/ReferenceDate.h"

namespace kavrell {
namespace {

// The interval must be one that has a date, since the result is dereferenced unchecked.
PlistDate at(double interval) { return *dateFromReferenceInterval(interval); }

// Kind 0 must not be passed: make would answer none, and that is dereferenced here.
ActionPowerRequest request(double interval, int32_t kind, std::optional<std::string> action = std::nullopt) {
  return *ActionPowerRequest::make(at(interval), kind, std::move(action));
}

TEST(ActionPowerRequestTest, KindsHaveTheTableDescriptionsAndTypes) {
  struct Row {
    int32_t kind;
    std::optional<std::string> description, type;
  };
  // Kinds 3, 7 and -1 can be made but have neither text nor type. 3 reaches an empty table entry,
  // the other two fall outside the table.
  const Row rows[] = {{1, "Wake", "wake"},       {2, "Wake or Power Up", "wakepoweron"},
                      {3, std::nullopt, std::nullopt}, {4, "Sleep", "sleep"},
                      {5, "Restart", "restart"}, {6, "Shutdown", "shutdown"},
                      {7, std::nullopt, std::nullopt}, {-1, std::nullopt, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    auto made = request(1000, row.kind);
    EXPECT_EQ(made.requestDescription(), row.description);
    EXPECT_EQ(made.IOPMType(), row.type);
  }
  // The two inputs make refuses, each paired with otherwise good values.
  EXPECT_FALSE(ActionPowerRequest::make(at(1000), 0, "A"));
  EXPECT_FALSE(ActionPowerRequest::make(std::nullopt, 1, "A"));
}

TEST(ActionPowerRequestTest, IdentifierAndDescriptionNameTheAction) {
  // Interval 0 is the reference date itself, hence 2001-01-01 00:00:00 in the text below.
  auto anonymous = request(0, 1);
  EXPECT_EQ(anonymous.IOPMIdentifier(), "com.kavrell.scheduler");
  std::string text = anonymous.description();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // address after it changes from run to run and is not compared.
  EXPECT_EQ(text.rfind("ActionPowerRequest.0x", 0), 0u) << text;
  EXPECT_NE(text.find("(2001-01-01 00:00:00 +0000 wake) anonymous"), std::string::npos) << text;
  auto named = request(0, 3, "U-1");
  EXPECT_EQ(named.IOPMIdentifier(), "com.kavrell.scheduler.action.U-1");
  EXPECT_NE(named.description().find("(null)) U-1"), std::string::npos) << named.description();
}

TEST(ActionPowerRequestTest, EqualityAndOrder) {
  EXPECT_EQ(request(10, 1, "A"), request(10, 1, "A"));
  EXPECT_EQ(request(10, 1, "A").hash(), request(10, 1, "A").hash());
  EXPECT_FALSE(request(10, 1, "A") == request(10, 1, "B"));
  EXPECT_FALSE(request(10, 1) == request(10, 1, "A"));
  // Covers every step of the order. At date 10 kind 5 leads despite its action "Z", then kind 1
  // follows with no action, "A" and "B"; date 20 comes last.
  std::vector<ActionPowerRequest> sorted = {request(20, 1), request(10, 1, "B"), request(10, 1, "A"),
                                            request(10, 5, "Z"), request(10, 1)};
  std::sort(sorted.begin(), sorted.end());
  std::vector<ActionPowerRequest> expected = {request(10, 5, "Z"), request(10, 1), request(10, 1, "A"),
                                              request(10, 1, "B"), request(20, 1)};
  EXPECT_EQ(sorted, expected);
}

TEST(ActionPowerRequestTest, CodedFormsRoundTrip) {
  // The samples cover a fractional time with an action, a time before the reference date without
  // one, and a kind too wide for 16 bits.
  for (const auto& original : {request(123456.789, 6, "ACTION"), request(-5.25, 2), request(1, 70000, "X")}) {
    SCOPED_TRACE(original.description());
    auto keyed = ActionPowerRequest::decodeKeyed(original.encodeKeyed());
    ASSERT_TRUE(keyed);
    EXPECT_EQ(*keyed, original);
    auto sequential = ActionPowerRequest::decodeSequential(original.encodeSequential());
    ASSERT_TRUE(sequential);
    // Compared field by field because the kind may be narrowed: 70000 returns as 70000 - 65536 =
    // 4464, so whole equality would fail for the third sample.
    EXPECT_EQ(sequential->date(), original.date());
    EXPECT_EQ(sequential->actionUUID(), original.actionUUID());
    EXPECT_EQ(sequential->request(), original.request() & 0xffff);
  }
  // Kind 65536 keeps only its low bits: 0, no request at all.
  EXPECT_FALSE(ActionPowerRequest::decodeSequential(request(1, 65536).encodeSequential()));
  // Removing the last byte leaves one byte for the two-byte kind, so the final read raises.
  auto truncated = request(1, 1, "A").encodeSequential();
  truncated.pop_back();
  EXPECT_THROW(ActionPowerRequest::decodeSequential(truncated), KLException);
}

TEST(ActionPowerRequestTest, PowerValueKeepsOnlyRequestsForAnEventAndRefusesOtherShapes) {
  // Of the six entries two survive. Kinds 3 and 9 decode but have no event type; the entry without
  // a date and the one without a kind are refused by make.
  PlistArray entries = encodePowerRequests({request(10, 1, "A"), request(10, 3, "B"), request(10, 6)});
  entries.push_back(PlistValue(PlistDictionary{{"request", PlistValue(1)}}));   // no date
  entries.push_back(PlistValue(PlistDictionary{{"date", PlistValue(1.0)}, {"request", PlistValue(9)}}));
  entries.push_back(PlistValue(PlistDictionary{{"date", PlistValue(1.0)}}));  // kind 0
  auto decoded = decodePowerRequests(PlistValue(entries));
  EXPECT_EQ(decoded, (std::vector<ActionPowerRequest>{request(10, 1, "A"), request(10, 6)}));

  // In turn: not an array, an entry that is no dictionary, an unknown key, a date as text, an
  // action as a number, a fractional kind, and a kind beyond 32 bits.
  const PlistValue refused[] = {
      PlistValue("power"),
      PlistValue(PlistArray{PlistValue(1)}),
      PlistValue(PlistArray{PlistValue(PlistDictionary{{"date", PlistValue(1.0)}, {"extra", PlistValue(1)}})}),
      PlistValue(PlistArray{PlistValue(PlistDictionary{{"date", PlistValue("now")}})}),
      PlistValue(PlistArray{PlistValue(PlistDictionary{{"date", PlistValue(1.0)}, {"action", PlistValue(3)}})}),
      PlistValue(PlistArray{PlistValue(PlistDictionary{{"request", PlistValue(1.5)}})}),
      PlistValue(PlistArray{PlistValue(PlistDictionary{{"request", PlistValue(int64_t(1) << 40)}})}),
  };
  for (const auto& value : refused) {
    SCOPED_TRACE(value.description());
    // Caught by hand because the exception's name is checked as well as its type.
    try {
      decodePowerRequests(value);
      ADD_FAILURE() << "accepted";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::IPC);
    }
  }
}

}  // namespace
}  // namespace kavrell
