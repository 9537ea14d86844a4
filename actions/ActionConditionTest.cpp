/*
 * Checks the nineteen kinds of run condition: that a tag makes the right kind, that test() answers
 * from a staged world, and that sizes, times and stored parameters stay in range. The table-driven
 * cases share a fixture that fakes the power supply, the login state, the running applications and
 * the run's info. There the world is staged first, then a condition is made by tag, configured,
 * given the info and questioned. The tests that need no such world build their conditions directly
 * and compare dates, thresholds and parameters worked out by hand.
 */
#include "actions/ActionCondition.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "actions/ApplicationCondition.h"
#include "actions/LoginCondition.h"
#include "actions/PowerCondition.h"
#include "actions/SizeCondition.h"
#include "actions/TimeCondition.h"
#include "actions/testing/ConditionTestSupport.h"
#include "foundation/CalendarDate.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Process.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// Expected texts go through the readable-time helper instead of a written-out "6:00", so they
// don't depend on one clock format.
std::string shortTime(int hour, int minute) { return stringWithReadableShortTime(todayWithHour(hour, minute)); }

// Pins the tag table down from both directions, tag to identifier and back, because stored
// conditions and the scheduler's decisions both hang on these values. A new kind needs a row here
// and a higher loop bound.
TEST(ActionConditionTagsTest, EveryTagMakesItsKindWithItsIdentifierBehaviourAndExclusion) {
  struct Kind {
    const char* identifier;
    // One of three values in this table: 1 for kinds that cancel, 34 for kinds that hold and 68
    // for kinds that stop a run.
    unsigned behavior;
    // Exclusion is mutual, so the rows come in pairs: tag 1 lists 2 and tag 2 lists 1. An empty
    // set means the kind may stand beside the others.
    std::set<int> excludes;
  };
  // The position in the array is the tag less one, so the rows must stay in tag order:
  // "CancelBetween" is the fifth row and therefore tag 5.
  const Kind kinds[] = {{"CancelNoSource", 1, {2}},  {"HoldNoSource", 34, {1}},   {"CancelNoArchive", 1, {4}},
                        {"HoldNoArchive", 34, {3}},  {"CancelBetween", 1, {}},    {"CancelFree", 1, {}},
                        {"CancelLogin", 1, {9}},     {"StopLogin", 68, {}},       {"HoldLogin", 34, {7}},
                        {"StopTime", 68, {11}},      {"StopInterval", 68, {10}},  {"CancelAppOpen", 1, {13}},
                        {"HoldAppOpen", 34, {12}},   {"StopAppOpen", 68, {}},     {"CancelPower", 1, {16}},
                        {"HoldPower", 34, {15}},     {"StopPower", 68, {}},       {"CancelArchiveSize", 1, {}},
                        {"CancelStartup", 1, {}}};
  std::set<std::string> classNames;
  for (int tag = 1; tag <= 19; ++tag) {
    const Kind& kind = kinds[tag - 1];
    SCOPED_TRACE(kind.identifier);
    ActionConditionRef condition = ActionCondition::conditionWithTag(tag);
    EXPECT_EQ(condition->tag(), tag);
    EXPECT_EQ(condition->identifier(), kind.identifier);
    EXPECT_EQ(ActionCondition::identifierForTag(tag), kind.identifier);
    EXPECT_EQ(ActionCondition::tagForIdentifier(kind.identifier), tag);
    EXPECT_EQ(condition->behavior(), kind.behavior);
    EXPECT_EQ(condition->mutuallyExclusiveTags(), kind.excludes);
    // A kind can do exactly one of the three things. For tag 8 the behavior is 68, so stopping is
    // allowed while cancelling and holding are refused.
    EXPECT_EQ(condition->canCancelAction(), kind.behavior == 1);
    EXPECT_EQ(condition->canHoldAction(), kind.behavior == 34);
    EXPECT_EQ(condition->canStopAction(), kind.behavior == 68);
    // Only the between-times condition, tag 5, can say in advance what it will answer at a later
    // date.
    EXPECT_EQ(condition->isPredictive(), tag == 5);
    classNames.insert(condition->className());
  }
  // Comparing whole sets catches a difference either way: a class that a tag makes but the archive
  // list lacks, and a listed name that no tag makes.
  EXPECT_EQ(classNames, ActionCondition::archivedClassNames());
  // 0 is the answer for an unknown identifier, which works because tags start at 1. In the other
  // direction, 20 is the first number past the last tag.
  EXPECT_EQ(ActionCondition::tagForIdentifier("CancelSomething"), 0);
  EXPECT_EQ(ActionCondition::identifierForTag(20), "");
}

TEST(ActionConditionTagsTest, ATagOutsideTheTableIsABugNotACrash) {
  // 0 and 20 lie just outside the valid range of 1 to 19, while -1 and the largest int show that
  // the check covers both far ends as well.
  for (int tag : {0, 20, -1, std::numeric_limits<int>::max()}) {
    try {
      ActionCondition::conditionWithTag(tag);
      // Reached only when nothing was thrown. An exception of another type passes the handler
      // below and fails the test on its own.
      ADD_FAILURE() << "tag " << tag << " made a condition";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Bug);
    }
  }
}

// The world the conditions of one case look at.
class ConditionWorld : public ::testing::Test {
 protected:
  // The table test calls this again for every row, so it must be repeatable. A new info object
  // drops the capture items, repository and scheduled date that an earlier row left behind.
  void SetUp() override {
    power.setExternal();
    info = std::make_shared<testing::FakeConditionInfo>();
  }
  // Gives a path inside the temporary folder without creating it, so a condition looking there
  // finds nothing as long as no test makes that item.
  std::string missing(const std::string& name) const { return folder.at(name); }
  // Builds an archive folder holding one data file of the wanted length. Opening the stream
  // truncates the file, so a later call with another size leaves exactly that many bytes. The
  // stream is a temporary, closed at the end of its statement, so the bytes are written before the
  // reference is returned.
  RepositoryReference::Ref archiveOfSize(size_t bytes) {
    std::filesystem::create_directories(folder.at("Big.varnia/data"));
    std::ofstream(folder.at("Big.varnia/data/file")) << std::string(bytes, 'x');
    return RepositoryPathReference::referenceToPath(folder.at("Big.varnia"));
  }

  testing::TemporaryFolder folder{"conditions"};
  testing::FakePowerSupply power;
  testing::ScopedLoginState login{"active"};
  std::set<std::string> runningApps;
  // The hook reads runningApps through this, so it is declared after that set: members are
  // destroyed in reverse order, and the hook goes while the set still exists.
  testing::ScopedConditionHooks hooks{
      {{}, [this](const std::string& identifier) { return runningApps.count(identifier) != 0; }}};
  std::shared_ptr<testing::FakeConditionInfo> info;
};

// One row of the table below. The world function runs before the condition exists, and the
// configure function runs on the finished condition before it receives its info.
struct ConditionCase {
  const char* name;
  int tag;
  std::function<void(ActionCondition&)> configure;
  std::function<void()> world;
  bool applies;
  std::string description;
  std::string waitDescription;
};

TEST_F(ConditionWorld, EachKindTestsAndDescribesItself) {
  // Taken once, so that the rows measure from the same moment. Offsets are hours or minutes wide,
  // and the time the test itself takes cannot tip an answer.
  const PlistDate now = std::chrono::system_clock::now();
  const std::string editor = "org.example.editor";
  auto nothing = [](ActionCondition&) {};
  auto setApp = [&](bool quit) {
    // quit is copied because it is a parameter of the outer lambda and is gone when this one runs.
    // The editor name may be captured by reference, since it lives as long as the test.
    return [&, quit](ActionCondition& c) {
      auto& app = dynamic_cast<ApplicationCondition&>(c);
      app.setAppIdentifier(editor);
      app.setAppDisplayName("Editor");
      app.setQuitState(quit);
    };
  };
  auto setLevel = [](int64_t level) {
    // The cast to a reference throws std::bad_cast when a row pairs this setter with the tag of
    // another kind, so a mistake in the table fails instead of passing unnoticed.
    return [level](ActionCondition& c) { dynamic_cast<PowerCondition&>(c).setPowerLevel(level); };
  };
  auto setState = [](int64_t state) {
    return [state](ActionCondition& c) { dynamic_cast<LoginCondition&>(c).setLoginState(state); };
  };
  auto setSize = [](int64_t amount, int64_t scale, int64_t relationship) {
    return [=](ActionCondition& c) {
      auto& size = dynamic_cast<SizeCondition&>(c);
      // The scale decides the range of an amount (250 reads back as 100 at scale 0 but as 250 at
      // scale 2), so it is in place before the amount is set.
      size.setScale(scale);
      size.setAmount(amount);
      size.setRelationship(relationship);
    };
  };
  auto setInterval = [](int64_t duration, int64_t scale) {
    return [=](ActionCondition& c) {
      // With duration 2 and scale 1 the condition reads "2 hours", and with 30 and scale 0 it
      // reads "30 minutes".
      auto& interval = dynamic_cast<StopIntervalCondition&>(c);
      interval.setDuration(duration);
      interval.setScale(scale);
    };
  };
  // The boot moment is the current time less the uptime, with fractional seconds converted to the
  // clock's own ticks. An uptime of 3600 seconds puts it one hour before now; the row for a missed
  // run goes ten minutes further back to stay clear of rounding.
  const auto bootTime = now - std::chrono::duration_cast<PlistDate::duration>(
                                  std::chrono::duration<double>(Process::upTimeInterval()));
  // The threshold expected when the amount is too large for 64 bits, which is more than a real
  // volume can have free.
  const uint64_t everything = std::numeric_limits<uint64_t>::max();

  // Rows cover both answers and the wording. Holding kinds say what they wait for; the others
  // answer "Unknown". Some rows rest on arithmetic: a run scheduled 48 hours ago has passed its
  // 6:00 stop whatever the time is now, two hours after a start three hours ago is one hour past,
  // and 1500 bytes exceed a limit of 1000 but not one of 2000. Power levels -1 and 7 answer no and
  // give an empty description.
  const ConditionCase cases[] = {
      {"no capture items exist", 1, nothing,
       [&] { info->captureItems = std::vector<std::string>{missing("a"), missing("b")}; }, true,
       "Ignore if no capture items", "Unknown"},
      {"one capture item exists", 1, nothing,
       [&] { info->captureItems = std::vector<std::string>{folder.path(), missing("b")}; }, false,
       "Ignore if no capture items", "Unknown"},
      {"no capture verb", 1, nothing, [&] { info->captureItems.reset(); }, false, "Ignore if no capture items",
       "Unknown"},
      {"capture verb without items", 2, nothing, [&] { info->captureItems = std::vector<std::string>{}; }, false,
       "Hold while no capture items", "capture items"},
      {"hold while capture items missing", 2, nothing,
       [&] { info->captureItems = std::vector<std::string>{missing("a")}; }, true, "Hold while no capture items",
       "capture items"},
      {"archive missing", 3, nothing,
       [&] { info->repository = RepositoryPathReference::referenceToPath(missing("Gone.varnia")); }, true,
       "Ignore if no archive", "Unknown"},
      {"archive present", 3, nothing, [&] { info->repository = archiveOfSize(1); }, false, "Ignore if no archive",
       "Unknown"},
      {"hold without an archive", 4, nothing, [] {}, true, "Hold while no archive", "archive"},
      {"between all day", 5,
       [](ActionCondition& c) {
         // Equal start and stop times cover the whole day, so this row answers yes at whatever
         // hour the test runs.
         auto& between = dynamic_cast<CancelBetweenCondition&>(c);
         between.setStartTime({4, 30});
         between.setStopTime({4, 30});
       },
       [] {}, true, "Ignore between " + shortTime(4, 30) + " and " + shortTime(4, 30), "Unknown"},
      {"free space below everything", 6, setSize(std::numeric_limits<int64_t>::max(), 3, 0),
       [&] { info->repository = RepositoryPathReference::referenceToPath(folder.path()); }, true,
       "Ignore if free space less than " + stringWithReadableSize(everything), "Unknown"},
      {"free space of no archive", 6, setSize(10, 0, 1), [] {}, false, "Ignore if free space more than 10%",
       "Unknown"},
      {"cancel while logged in", 7, nothing, [] {}, true, "Ignore if user logged in", "Unknown"},
      {"stop when logged out", 8, setState(2), [] {}, false, "Stop if user logged out", "Unknown"},
      {"hold while logged in, nobody is", 9, setState(1), [&] { login.set("offline"); }, false,
       "Hold while user logged in", "user to log out"},
      {"hold while logged out, nobody is", 9, setState(2), [&] { login.set("lingering"); }, true,
       "Hold while user logged out", "user to log in"},
      {"stop time passed", 10, nothing, [&] { info->scheduled = now - 48h; }, true, "Stop at " + shortTime(6, 0),
       "Unknown"},
      {"stop time without a run", 10, nothing, [] {}, false, "Stop at " + shortTime(6, 0), "Unknown"},
      {"stop after 2 hours of 3", 11, setInterval(2, 1), [&] { info->scheduled = now - 3h; }, true,
       "Stop after 2 hours", "Unknown"},
      {"stop after 30 minutes of none", 11, setInterval(30, 0), [&] { info->scheduled = now; }, false,
       "Stop after 30 minutes", "Unknown"},
      {"stop after days", 11, setInterval(1, 2), [&] { info->scheduled = now; }, false, "Stop after ", "Unknown"},
      {"application running", 12, setApp(false), [&] { runningApps.insert(editor); }, true,
       "Ignore if Editor is running", "Unknown"},
      {"hold until launched", 13, setApp(true), [] {}, true, "Hold while Editor is not running", "Editor to launch"},
      {"unnamed application", 13, nothing, [] {}, false, "Hold while Unidentified Application is running",
       "Unidentified Application to quit"},
      {"stop if not running, it runs", 14, setApp(true), [&] { runningApps.insert(editor); }, false,
       "Stop if Editor is not running", "Unknown"},
      {"low battery", 15, nothing, [&] { power.setBattery(10, std::nullopt); }, true,
       "Ignore if battery capacity is below 20%", "Unknown"},
      {"hold while on battery, external", 16, nothing, [] {}, false, "Hold while power is from battery or UPS",
       "external power"},
      {"hold while external", 16, setLevel(0), [] {}, true, "Hold while power is from external source",
       "battery power"},
      {"level -1", 17, setLevel(-1), [&] { power.setBattery(5, 60); }, false, "", "Unknown"},
      {"level 7", 17, setLevel(7), [&] { power.setBattery(5, 60); }, false, "", "Unknown"},
      {"hold level -1", 16, setLevel(-1), [] {}, false, "", ""},
      {"hold level 7", 16, setLevel(7), [&] { power.setBattery(5, 60); }, false, "", ""},
      {"cancel level 7", 15, setLevel(7), [] {}, false, "", "Unknown"},
      {"archive larger", 18, setSize(1000, 4, 1), [&] { info->repository = archiveOfSize(1500); }, true,
       "Ignore if archive size more than " + stringWithReadableSize(1000), "Unknown"},
      {"archive smaller", 18, setSize(2000, 4, 1), [&] { info->repository = archiveOfSize(1500); }, false,
       "Ignore if archive size more than " + stringWithReadableSize(2000), "Unknown"},
      {"archive size unresolvable", 18, setSize(50, 2, 1),
       [&] { info->repository = RepositoryPathReference::referenceToPath(missing("No.varnia")); }, false,
       "Ignore if archive size more than " + stringWithReadableSize(50000000000ULL), "Unknown"},
      {"due while shut down", 19, nothing, [&] { info->scheduled = bootTime - 10min; }, true,
       "Ignore if system was shutdown", "Unknown"},
      {"due while running", 19, nothing, [&] { info->scheduled = now; }, false, "Ignore if system was shutdown",
       "Unknown"},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs this once for the whole test, not once per row, so it is called by hand
    // to restore external power and an empty info.
    SetUp();
    runningApps.clear();
    // Some rows change the login state, and SetUp leaves it alone. Without this line "offline"
    // would carry over into the rows that follow.
    login.set("active");
    c.world();
    ActionConditionRef condition = ActionCondition::conditionWithTag(c.tag);
    c.configure(*condition);
    condition->setActionInfo(info);
    EXPECT_EQ(condition->test(), c.applies);
    // The three questions combine the answer with what the kind may do. A low battery on tag 15
    // gives yes for cancelling and no for holding and stopping, though test() is true.
    EXPECT_EQ(condition->shouldCancelAction(), c.applies && condition->canCancelAction());
    EXPECT_EQ(condition->shouldHoldAction(), c.applies && condition->canHoldAction());
    EXPECT_EQ(condition->shouldStopAction(), c.applies && condition->canStopAction());
    EXPECT_EQ(condition->description(), c.description);
    EXPECT_EQ(condition->waitDescription(), c.waitDescription);
  }
}

TEST_F(ConditionWorld, ConditionsWithoutARunAnswerNo) {
  login.set("offline");
  // No info is attached here, so there is no run to look at and the answer must be no. The tags
  // left out look at the clock, the login state, the applications or the power supply.
  for (int tag : {1, 2, 3, 4, 6, 10, 11, 18, 19}) {
    SCOPED_TRACE(tag);
    EXPECT_FALSE(ActionCondition::conditionWithTag(tag)->test());
  }
}

// Follows each power level through several states of the supply, with the level itself as the
// index into the expected answers.
TEST_F(ConditionWorld, PowerLevelsFollowTheSupply) {
  struct Supply {
    const char* name;
    std::function<void()> set;
    std::array<bool, 7> levels;  // answer of levels 0 to 6
  };
  // The rows show where the levels begin. Level 0 means external power and level 1 battery power.
  // Levels 2 and 3 follow the charge: 40% satisfies only the first, 15% both. Levels 4 to 6 follow
  // the remaining time in seconds: 5400 satisfies level 4, 2700 also level 5, and 1200 all three.
  // Without an estimate those three answer no, even at 30%.
  const Supply supplies[] = {
      {"external", [&] { power.setExternal(); }, {true, false, false, false, false, false, false}},
      {"battery 60%, 3 hours", [&] { power.setBattery(60, 3 * 3600); }, {false, true, false, false, false, false, false}},
      {"battery 40%, 90 minutes", [&] { power.setBattery(40, 5400); }, {false, true, true, false, true, false, false}},
      {"battery 15%, 45 minutes", [&] { power.setBattery(15, 2700); }, {false, true, true, true, true, true, false}},
      {"battery 10%, 20 minutes", [&] { power.setBattery(10, 1200); }, {false, true, true, true, true, true, true}},
      {"battery without an estimate", [&] { power.setBattery(30, std::nullopt); },
       {false, true, true, false, false, false, false}},
  };
  for (const Supply& supply : supplies) {
    SCOPED_TRACE(supply.name);
    supply.set();
    // Runs one step past either end of the valid levels, where a stored value may also land.
    for (int level = -1; level <= 7; ++level) {
      SCOPED_TRACE(level);
      auto condition = std::make_shared<StopPowerCondition>();
      condition->setPowerLevel(level);
      // The range is tested first, so that levels -1 and 7 are never used as an index into the
      // seven answers.
      bool expected = level >= 0 && level <= 6 && supply.levels[size_t(level)];
      EXPECT_EQ(condition->test(), expected);
    }
  }
}

TEST(CancelBetweenConditionTest, TheWindowMayWrapPastMidnightOrCoverTheWholeDay) {
  const PlistDate day = startOfToday();
  auto at = [&](int hour, int minute) { return dateWithHour(day, hour, minute); };
  struct Window {
    std::optional<std::pair<int, int>> start, stop;
    std::vector<std::pair<std::pair<int, int>, bool>> answers;
  };
  // The start belongs to the window and the stop does not. From 22:00 to 6:00, 23:30 and 5:59 are
  // inside, 6:00 is outside and 22:00 is inside again. With neither time set the window runs from
  // 9:00 to 17:00, and 13:15 to 13:15 takes in every minute of the day.
  const Window windows[] = {
      {{{22, 0}}, {{6, 0}}, {{{23, 30}, true}, {{5, 59}, true}, {{6, 0}, false}, {{12, 0}, false}, {{22, 0}, true}}},
      {std::nullopt, std::nullopt, {{{9, 0}, true}, {{16, 59}, true}, {{17, 0}, false}, {{8, 59}, false}}},
      {{{13, 15}}, {{13, 15}}, {{{0, 0}, true}, {{13, 14}, true}, {{13, 15}, true}, {{23, 59}, true}}},
  };
  for (const Window& window : windows) {
    CancelBetweenCondition condition;
    // A time that is absent from the row is not set at all, which leaves the condition's own
    // default in force.
    if (window.start) condition.setStartTime({window.start->first, window.start->second});
    if (window.stop) condition.setStopTime({window.stop->first, window.stop->second});
    for (const auto& [time, inside] : window.answers) {
      SCOPED_TRACE(std::to_string(time.first) + ":" + std::to_string(time.second));
      EXPECT_EQ(condition.testDate(at(time.first, time.second)), inside);
    }
  }
  // Other kinds answer no for a date.
  EXPECT_FALSE(ActionCondition::conditionWithTag(11)->testDate(at(12, 0)));
}

TEST(CancelBetweenConditionTest, AStoredTimeOutOfRangeIsKeptWithinTheDay) {
  CancelBetweenCondition condition;
  // Writes the raw parameters past the typed setter, as a stored dictionary could hold them. The
  // hour is brought down to 23 and the minute up to 0, giving 23 * 60 = 1380 minutes.
  condition.setIntParameter(std::numeric_limits<int64_t>::max(), "start.hr");
  condition.setIntParameter(-5, "start.mn");
  EXPECT_EQ(condition.startTime().minutes(), 23 * 60);
  // The description reads the same stored values, so it too has to cope with an hour far out of
  // range.
  EXPECT_FALSE(condition.description().empty());
}

TEST(SizeConditionTest, AmountsAreClampedAndArchiveSizesAreNeverPercentages) {
  struct Case {
    int64_t scale, amount, readBack;
  };
  // An amount is at least 1 at either scale tried, so 0 and -7 both become 1. The upper limit of
  // 100 applies to percentages: 250 is cut at scale 0 and kept at scale 2.
  for (const Case& c : {Case{0, 250, 100}, Case{2, 250, 250}, Case{0, 0, 1}, Case{3, -7, 1}}) {
    CancelFreeCondition condition;
    condition.setScale(c.scale);
    condition.setAmount(c.amount);
    EXPECT_EQ(condition.amount(), c.readBack);
  }
  CancelFreeCondition stored;
  // Here 250 enters as a raw parameter without passing setAmount, and the reader still answers 100
  // because the scale defaults to percent.
  stored.setIntParameter(250, "amount");
  EXPECT_EQ(stored.amount(), 100);

  CancelRepositorySizeCondition archive;
  EXPECT_EQ(archive.scale(), SizeCondition::kGigabytes);
  archive.setScale(SizeCondition::kPercent);
  // The raw parameter is read to show that the setter stored gigabytes in place of the refused
  // percentage.
  EXPECT_EQ(archive.intParameterForKey("scale"), SizeCondition::kGigabytes);
  // Scale 0 is the percentage scale. Written directly it gets past the setter, so the reader has
  // to turn it into gigabytes as well.
  archive.setIntParameter(0, "scale");
  EXPECT_EQ(archive.scale(), SizeCondition::kGigabytes);
}

TEST(SizeConditionTest, FreeSpaceComparesWithAShareOfTheVolumeOrAFixedSize) {
  const uint64_t gb = 1000000000ULL;
  CancelFreeCondition lessThanTenPercent;
  lessThanTenPercent.setAmount(10);
  // Ten percent of 500 GB is 50 GB. With the default "less than" relationship, 40 GB free
  // satisfies the condition and 60 GB does not.
  EXPECT_TRUE(lessThanTenPercent.compares(40 * gb, 500 * gb));
  EXPECT_FALSE(lessThanTenPercent.compares(60 * gb, 500 * gb));

  CancelFreeCondition moreThanTwoTerabytes;
  moreThanTwoTerabytes.setScale(SizeCondition::kTerabytes);
  moreThanTwoTerabytes.setAmount(2);
  moreThanTwoTerabytes.setRelationship(1);
  // A fixed size does not depend on the volume, so a total of 0 does no harm: two terabytes are
  // 2000 decimal gigabytes.
  EXPECT_EQ(moreThanTwoTerabytes.sizeRelativeTo(0), 2000 * gb);
  EXPECT_TRUE(moreThanTwoTerabytes.compares(2000 * gb + 1, 0));
  // The comparison is strict, so exactly 2000 GB is not more than two terabytes, while one byte
  // above it is.
  EXPECT_FALSE(moreThanTwoTerabytes.compares(2000 * gb, 0));

  // Thresholds beyond 64 bits saturate.
  moreThanTwoTerabytes.setAmount(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(moreThanTwoTerabytes.sizeRelativeTo(0), std::numeric_limits<uint64_t>::max());
  lessThanTenPercent.setAmount(100);
  // A hundred percent of the largest total has to come back whole. Multiplying by 100 in 64 bits
  // before dividing would wrap around and give a far smaller threshold.
  EXPECT_EQ(lessThanTenPercent.sizeRelativeTo(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<uint64_t>::max());
}

TEST(StopConditionsTest, StopDatesFollowTheScheduledTime) {
  auto info = std::make_shared<testing::FakeConditionInfo>();
  // A run scheduled for 23:00 a year ago stops at 6:00 the next morning.
  const PlistDate lateEvening = dateWithHour(dateOffsetBy(startOfToday(), -365, kScaleDay), 23, 0);
  info->scheduled = lateEvening;
  StopTimeCondition stopAtSix;
  stopAtSix.setActionInfo(info);
  // The stop time defaults to 6:00. On the scheduled day that is 17 hours before 23:00, so the
  // stop date is moved on by one calendar day.
  EXPECT_EQ(stopAtSix.stopAt(), dateOffsetBy(dateWithHour(lateEvening, 6, 0), 1, kScaleDay));

  const PlistDate ten = dateWithHour(dateOffsetBy(startOfToday(), -365, kScaleDay), 10, 0);
  info->scheduled = ten;
  auto stopAfterTwoHours = std::make_shared<StopIntervalCondition>();
  stopAfterTwoHours->setDuration(2);
  stopAfterTwoHours->setScale(kScaleHour);
  stopAfterTwoHours->setActionInfo(info);
  // 10:00 plus two hours is 12:00 on the same day.
  EXPECT_EQ(stopAfterTwoHours->stopAt(), dateWithHour(ten, 12, 0));

  // A duration beyond the calendar never stops the run.
  stopAfterTwoHours->setDuration(std::numeric_limits<int64_t>::max());
  stopAfterTwoHours->setScale(kScaleYear);
  EXPECT_EQ(stopAfterTwoHours->stopAt(), std::nullopt);
  // The run was scheduled a year ago, yet a missing stop date must read as "not reached" and not
  // as a date long past.
  EXPECT_FALSE(stopAfterTwoHours->test());
}

TEST(ActionConditionParametersTest, TypedReadersFallBackToTheirDefaults) {
  auto condition = ActionCondition::conditionWithTag(13);
  condition->setParameter("yes", "quit");
  // The text "yes" is not a boolean and is not converted, so the reader returns its default: false
  // when none is given, true in the next check.
  EXPECT_FALSE(condition->boolParameterForKey("quit"));
  EXPECT_TRUE(condition->boolParameterForKey("quit", true));
  EXPECT_EQ(condition->intParameterForKey("absent", 42), 42);
  // Setting an empty value removes the key instead of storing an empty entry.
  condition->setParameter(PlistValue(), "quit");
  EXPECT_FALSE(condition->parameters().count("quit"));

  auto app = std::dynamic_pointer_cast<ApplicationCondition>(condition);
  // Clearing either field stores a placeholder under its key. hasAppIdentifier() must therefore
  // recognise "app.unknown" as no identifier, although the parameter is present.
  app->setAppIdentifier(std::nullopt);
  app->setAppDisplayName(std::nullopt);
  EXPECT_EQ(app->parameterForKey("id"), PlistValue("app.unknown"));
  EXPECT_EQ(app->parameterForKey("display"), PlistValue("Unidentified Application"));
  EXPECT_FALSE(app->hasAppIdentifier());

  // New power conditions store their level; a hold waits for external power by default.
  EXPECT_EQ(std::make_shared<CancelPowerCondition>()->parameterForKey("powerlevel"), PlistValue(3));
  // Level 1 is true while on battery, so the hold lasts until external power returns.
  EXPECT_EQ(std::make_shared<HoldPowerCondition>()->parameterForKey("powerlevel"), PlistValue(1));

  CancelBetweenCondition between;
  // A time is stored as separate hour and minute parameters, here 7 and 45, and the date part is
  // not kept: reading it back gives that time today.
  between.setTimeParameter(todayWithHour(7, 45), "start");
  EXPECT_EQ(between.intParameterForKey("start.hr"), 7);
  EXPECT_EQ(between.intParameterForKey("start.mn"), 45);
  EXPECT_EQ(between.timeParameterForKey("start"), todayWithHour(7, 45));
  // No stop time was stored, so the hour and minute passed as defaults are used.
  EXPECT_EQ(between.timeParameterForKey("stop", 17, 0), todayWithHour(17, 0));
}

}  // namespace
}  // namespace kavrell
