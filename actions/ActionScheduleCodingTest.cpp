/*
 * Checks the archived form of the schedule kinds: which keys each writes and with what node types,
 * that a decoded schedule equals the one written, how forms with other or absent keys are read,
 * and that fields of the wrong kind are refused. Real schedules are archived directly, while
 * unusual forms are written by an object that takes any class name and fields. Both ways end in
 * one decoding helper, which registers the schedule classes first and applies the document's list
 * of allowed classes.
 */
#include <plist/plist.h>

#include <map>

#include <gtest/gtest.h>

#include "actions/ActionDailySchedule.h"
#include "actions/ActionEventSchedule.h"
#include "actions/ActionIntervalSchedule.h"
#include "actions/ActionMonthlySchedule.h"
#include "actions/ActionScheduleClasses.h"
#include "actions/ActionWeeklySchedule.h"
#include "actions/testing/ScheduleTestCalendar.h"
#include "foundation/KLException.h"
#include "platform/PropertyList.h"
#include "platform/ReferenceDate.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// An archived object of any class name with the fields given, for older and damaged forms.
class RawArchivedObject : public PlistObject {
 public:
  RawArchivedObject(std::string name, std::vector<std::pair<std::string, PlistValue>> fields)
      : name_(std::move(name)), fields_(std::move(fields)) {}
  std::string className() const override { return name_; }
  std::string description() const override { return name_; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    for (const auto& [key, value] : fields_) {
      // Numbers and flags go through the typed encoders, which store them inside the object's own
      // dictionary as the schedules do. encodeObject would store the value apart and leave a
      // reference, so a plain number would not look like one written by a schedule.
      switch (value.kind()) {
        case PlistValue::Kind::Integer:
        case PlistValue::Kind::Unsigned: coder.encodeInt64(value.intValue(), key); break;
        case PlistValue::Kind::Boolean: coder.encodeBool(value.boolValue(), key); break;
        case PlistValue::Kind::Real: coder.encodeDouble(value.realValue(), key); break;
        default: coder.encodeObject(value, key);
      }
    }
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, PlistValue>> fields_;
};

// Registers, decodes under the schedule's allowed classes and casts. A result of another class
// throws runtime_error, not KLException, so it cannot be mistaken for a refusal by the tests that
// expect one.
template <typename T = ActionSchedule>
std::shared_ptr<const T> decoded(const PlistData& data) {
  registerActionScheduleClasses();
  PlistValue root = KeyedUnarchiver::unarchivedValue(data, actionScheduleAllowedClasses());
  const PlistObjectRef* object = root.object();
  auto schedule = object ? std::dynamic_pointer_cast<const T>(*object) : nullptr;
  if (!schedule) throw std::runtime_error("no schedule of the class asked for");
  return schedule;
}

// Writes the fields under the class name given and reads them back through that class's real
// decoder, which is how keys that the schedules do not write, such as "minutes", can be tried.
template <typename T = ActionSchedule>
std::shared_ptr<const T> decodedRaw(const std::string& className,
                                    std::vector<std::pair<std::string, PlistValue>> fields) {
  registerActionScheduleClasses();
  auto raw = std::make_shared<RawArchivedObject>(className, std::move(fields));
  return decoded<T>(KeyedArchiver::archivedData(PlistValue(PlistObjectRef(raw))));
}

// The node types of the fields of the archived object that holds "pre-power".
std::map<std::string, plist_type> fieldTypes(const PlistData& data) {
  std::map<std::string, plist_type> types;
  plist_t root = plistnode::parse(data);
  plist_t objects = plist_dict_get_item(root, "$objects");
  for (uint32_t i = 0; objects && i < plist_array_get_size(objects); ++i) {
    plist_t object = plist_array_get_item(objects, i);
    // The base class writes "pre-power" even when it is 0, so the key picks out the schedule among
    // the class records, index sets and dates in the table.
    if (plist_get_node_type(object) != PLIST_DICT || !plist_dict_get_item(object, "pre-power")) continue;
    plistnode::forEachDictionaryItem(object, [&](const std::string& key, plist_t item) {
      types[key] = plist_get_node_type(item);
    });
  }
  // Frees the whole tree, items included; the map holds only copied keys and type codes, so it
  // stays valid.
  plist_free(root);
  return types;
}

// Whole seconds of this size are exact in a double, so dates compare equal after the round trip.
PlistDate wholeSeconds(int64_t secondsSince2001) { return *dateFromReferenceInterval(double(secondsSince2001)); }

// Pairs one schedule of each concrete kind with the archive fields it must produce and their node
// types. Numbers and flags are held in place, while index sets, dates and dictionaries appear as
// PLIST_UID references to other objects.
std::vector<std::pair<ActionScheduleRef, std::map<std::string, plist_type>>> everyKind() {
  auto daily = std::make_shared<ActionDailySchedule>();
  daily->setWeekdays(0b0101010);
  daily->setHour(22);
  daily->setMinute(15);
  daily->setPostActionPowerRequest(4);
  auto weekly = std::make_shared<ActionWeeklySchedule>();
  weekly->setWeekday(6);
  weekly->setWhichWeeks({2, ActionWeeklySchedule::kLastWeek});
  auto monthly = std::make_shared<ActionMonthlySchedule>();
  monthly->setDay(0);
  monthly->setWhichMonths({1, 2, 3, 6});
  monthly->setPreActionPowerRequest(2);
  auto interval = std::make_shared<ActionIntervalSchedule>();
  interval->setIntervalScale(ActionIntervalSchedule::kHours);
  interval->setIntervalFrequency(6);
  interval->setAnchorDate(wholeSeconds(800000000));
  interval->setPostActionPowerRequest(6);
  auto event = std::make_shared<ActionEventSchedule>();
  event->setEvent(ActionEventSchedule::kAppLaunchedEvent);
  event->setEventParameters(PlistDictionary{{"app.id", "org.example.editor"}, {"app.display", "Editor"}});
  event->setDelay(5);
  event->setIgnore(true);
  event->setIgnoreDuration(3);
  event->setIgnoreScale(2);
  event->setRepeat(true);
  event->setRepeatDuration(2);
  event->setRepeatScale(3);
  const std::map<std::string, plist_type> base = {{"pre-power", PLIST_UINT}, {"post-power", PLIST_UINT}};
  // Adds the shared keys to a kind's own. insert leaves a key already present as it is, so a
  // kind's own entry would win.
  auto with = [&](std::map<std::string, plist_type> more) {
    more.insert(base.begin(), base.end());
    return more;
  };
  const std::map<std::string, plist_type> calendar = {{"hour", PLIST_UINT}, {"minute", PLIST_UINT}};
  auto withCalendar = [&](std::map<std::string, plist_type> more) {
    more.insert(calendar.begin(), calendar.end());
    return with(more);
  };
  return {
      {daily, withCalendar({{"days", PLIST_UINT}})},
      {weekly, withCalendar({{"weekday", PLIST_UINT}, {"whichWeeks", PLIST_UID}})},
      {monthly, withCalendar({{"day", PLIST_UINT}, {"whichMonths", PLIST_UID}})},
      {interval, with({{"scale", PLIST_UINT}, {"frequency", PLIST_UINT}, {"anchor", PLIST_UID}})},
      {event, with({{"event", PLIST_UINT},
                    {"params", PLIST_UID},
                    {"delay", PLIST_UINT},
                    {"ignore", PLIST_BOOLEAN},
                    {"ignoreDuration", PLIST_UINT},
                    {"ignoreScale", PLIST_UINT},
                    {"repeat", PLIST_BOOLEAN},
                    {"repeatDuration", PLIST_UINT},
                    {"repeatScale", PLIST_UINT}})},
  };
}

TEST(ActionScheduleCodingTest, EveryKindRoundTripsWithItsKeys) {
  for (const auto& [schedule, keys] : everyKind()) {
    registerActionScheduleClasses();
    PlistData data = KeyedArchiver::archivedData(PlistValue(PlistObjectRef(schedule)), true);
    auto back = decoded(data);
    EXPECT_TRUE(back->isEqual(*schedule)) << schedule->description() << " came back as " << back->description();
    EXPECT_EQ(back->className(), schedule->className());
    std::map<std::string, plist_type> types = fieldTypes(data);
    // "$class" is the archiver's reference to the class record, not a field of the schedule.
    types.erase("$class");
    EXPECT_EQ(types, keys) << schedule->className();
    // Equality demands the exact class, so a copy reduced to a base class would fail here.
    EXPECT_TRUE(schedule->copy()->isEqual(*schedule)) << schedule->className();
  }
}

TEST(ActionScheduleCodingTest, EqualityNeedsTheSameClassAndFields) {
  ActionDailySchedule daily;
  ActionWeeklySchedule weekly;
  // The hour and the request made before a run agree in both, so these fields cannot be what tells
  // the two apart.
  ASSERT_EQ(daily.hour(), weekly.hour());
  ASSERT_EQ(daily.preActionPowerRequest(), weekly.preActionPowerRequest());
  EXPECT_FALSE(daily.isEqual(weekly));
  auto changed = std::static_pointer_cast<ActionDailySchedule>(daily.copy());
  changed->setMinute(1);
  EXPECT_FALSE(changed->isEqual(daily));
  // The event schedule's display name is not compared; its bundle identifier is.
  ActionEventSchedule a, b;
  a.setEventParameters(PlistDictionary{{"app.id", "x"}, {"app.display", "One"}});
  b.setEventParameters(PlistDictionary{{"app.id", "x"}, {"app.display", "Two"}});
  EXPECT_TRUE(a.isEqual(b));
  b.setEventParameters(PlistDictionary{{"app.id", "y"}});
  EXPECT_FALSE(a.isEqual(b));
}

TEST(ActionScheduleCodingTest, OlderFormsReadAsBefore) {
  // 255 sets eight bits; only the seven weekday bits are kept, which is 127.
  auto daily = decodedRaw<ActionDailySchedule>("ActionDailySchedule", {{"days", 255}, {"hour", 3}});
  EXPECT_EQ(daily->weekdays(), 127);
  EXPECT_TRUE(daily->everyDay());
  {
    ScopedCalendarSettings utc("UTC");
    // The 180 minutes count from 2001-01-01 00:00 UTC, giving 03:00 UTC, which is then read as a
    // wall-clock time in the current zone.
    auto old = decodedRaw<ActionDailySchedule>("ActionDailySchedule", {{"days", 127}, {"minutes", 180}});
    EXPECT_EQ(old->hour(), 3);
    EXPECT_EQ(old->minute(), 0);
  }
  {
    ScopedCalendarSettings newYork("America/New_York");
    auto old = decodedRaw<ActionDailySchedule>("ActionDailySchedule", {{"days", 127}, {"minutes", 180}});
    EXPECT_EQ(old->hour(), 22);  // 03:00 UTC on 2001-01-01 is 22:00 the evening before
  }
  // Absent keys read as 0 or NO, not as a new schedule's defaults.
  auto event = decodedRaw<ActionEventSchedule>("ActionEventSchedule", {{"event", 3}});
  EXPECT_EQ(event->ignoreDuration(), 0u);
  EXPECT_EQ(event->repeatScale(), 0);
  auto monthly = decodedRaw<ActionMonthlySchedule>("ActionMonthlySchedule", {{"hour", 3}});
  EXPECT_EQ(monthly->day(), 0u);
  EXPECT_TRUE(monthly->whichMonths().empty());
  // Day 0 is a proper choice, the last day, so it is the empty month set that makes this invalid.
  EXPECT_FALSE(monthly->isValid());
  // An interval without an anchor measures from 2001-01-01 00:00:00 UTC.
  auto interval = decodedRaw<ActionIntervalSchedule>("ActionIntervalSchedule", {{"scale", 1}, {"frequency", 5}});
  // 5 hours are 18000 s, so the first run after second 1 is at second 18000.
  EXPECT_EQ(interval->nextExecutionAfter(wholeSeconds(1)), wholeSeconds(5 * 3600));
}

TEST(ActionScheduleCodingTest, FieldsOfAnotherTypeRefuseTheSchedule) {
  // Each row gives one field of the wrong kind. In the last row the index set is itself an allowed
  // class, so the refusal has to come from the check on the parameters, not from the class list.
  const struct {
    const char* className;
    std::vector<std::pair<std::string, PlistValue>> fields;
  } cases[] = {
      {"ActionDailySchedule", {{"hour", "three"}}},
      {"ActionDailySchedule", {{"days", 1.5}}},
      {"ActionDailySchedule", {{"pre-power", true}}},
      {"ActionWeeklySchedule", {{"whichWeeks", "1-5"}}},
      {"ActionWeeklySchedule", {{"whichWeeks", PlistArray{1, 2}}}},
      {"ActionMonthlySchedule", {{"whichMonths", PlistDictionary{}}}},
      {"ActionIntervalSchedule", {{"anchor", 5}}},
      {"ActionIntervalSchedule", {{"anchor", "tomorrow"}}},
      {"ActionEventSchedule", {{"ignore", 1}}},
      {"ActionEventSchedule", {{"params", PlistArray{"app.id"}}}},
      {"ActionEventSchedule", {{"params", PlistDictionary{{"app.id", PlistObjectRef(std::make_shared<IndexSet>())}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decodedRaw(c.className, c.fields), KLException) << c.className << " " << c.fields.front().first;
  }
  // A class outside the allowed list is refused too.
  EXPECT_THROW(decodedRaw("ActionSomethingElse", {{"hour", 3}}), KLException);
}

}  // namespace
}  // namespace kavrell
