/*
 * Runs MonitorDefaults against real preference files in a temporary folder. Changes are made
 * through the fixture's object or its shared preferences, then checked through a second, separate
 * store, so that the checks see the disk and not values held in memory. The cases cover a fresh
 * user, a launch over older keys, the client's writes and a damaged file.
 */
#include "monitor/model/MonitorDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class MonitorDefaultsTest : public ::testing::Test {
 protected:
  // Each call makes a new store over the same two roots, sharing nothing in memory with earlier
  // ones.
  std::shared_ptr<WBUserPreferences> freshPreferences() {
    return std::make_shared<WBUserPreferences>(
        std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("user"), folder.at("local")}));
  }
  // What another reader finds on disk after the write-out.
  PlistValue onDisk(const std::string& key) {
    // Without this write-out the new reader could miss changes still held in memory.
    defaults.synchronize();
    return freshPreferences()->valueForKey(key, MonitorDefaults::domain());
  }

  // Must stay declared before defaults, whose initializer already asks the folder for its paths.
  testing::TemporaryFolder folder;
  MonitorDefaults defaults{freshPreferences()};
};

TEST_F(MonitorDefaultsTest, AFreshUserReadsRegisteredValuesThatAreNeverWritten) {
  defaults.prepareAtLaunch();
  EXPECT_TRUE(defaults.showMonitorOnStart());
  EXPECT_TRUE(defaults.hideMonitorWhenComplete());
  EXPECT_TRUE(defaults.showMonitorInAllSpaces());
  // This property and the next two have no registered value, so they show what none converts to:
  // false and 0.
  EXPECT_FALSE(defaults.showStatusItem());
  EXPECT_FALSE(defaults.monitorIsAccessoryApp());
  EXPECT_EQ(defaults.regularAppMode(), 0);
  EXPECT_DOUBLE_EQ(defaults.valueForKey("KLStatusFreeCritical").realValue(), 0.96);
  // The client reads what is stored only.
  EXPECT_TRUE(defaults.storedValueForKey(MonitorDefaults::kShowMonitorOnStart).isNone());
  EXPECT_TRUE(onDisk(MonitorDefaults::kShowMonitorOnStart).isNone());
  const PlistValue notices = onDisk(MonitorDefaults::kLocalNotifications);
  ASSERT_TRUE(notices.isDictionary());
  EXPECT_EQ(*notices.dictionary(),
            (PlistDictionary{{"ActionIncomplete", PlistValue(true)}, {"NeedsRepair", PlistValue(true)}}));
}

TEST_F(MonitorDefaultsTest, LaunchKeepsNoticeChoicesAndRemovesTheKeysOfEarlierVersions) {
  auto preferences = defaults.preferences();
  // Written past MonitorDefaults, straight into the preferences it shares, to set up the state an
  // earlier run would have left.
  preferences->setValue(PlistValue(PlistDictionary{{"ActionStarted", PlistValue(true)}}),
                        MonitorDefaults::kLocalNotifications, MonitorDefaults::domain());
  for (const std::string& key : MonitorDefaults::obsoleteKeys())
    preferences->setValue(PlistValue(int64_t(1)), key, MonitorDefaults::domain());
  // Neither mapped nor obsolete, so the clean-up at launch must leave it alone.
  preferences->setValue(PlistValue(true), "KLKeptByTheClient", MonitorDefaults::domain());
  defaults.prepareAtLaunch();
  for (const std::string& key : MonitorDefaults::obsoleteKeys()) EXPECT_TRUE(onDisk(key).isNone()) << key;
  // Fixes the list's length; with an empty list the loop above would pass without checking
  // anything.
  EXPECT_EQ(MonitorDefaults::obsoleteKeys().size(), 12u);
  EXPECT_TRUE(onDisk("KLKeptByTheClient").boolValue());
  EXPECT_EQ(*onDisk(MonitorDefaults::kLocalNotifications).dictionary(),
            (PlistDictionary{{"ActionStarted", PlistValue(true)}}));
}

TEST_F(MonitorDefaultsTest, TheClientsWritesGoThroughTheMappedPropertiesOrAsGiven) {
  // The rows run in order on one store and build on each other: false is stored for
  // KLShowMonitorOnStart, then removed, then removed again with the reply still true. The repeated
  // KLOtherKey row needs the one before it to get false.
  struct Case {
    const char* key;
    PlistValue value;
    bool reply;
    PlistValue stored;
  } cases[] = {
      {"KLShowStatusMenu", PlistValue(int64_t(1)), true, PlistValue(true)},
      {"KLMonitorRegularAppMode", PlistValue(true), true, PlistValue(int64_t(1))},
      {"KLShowMonitorOnStart", PlistValue(false), true, PlistValue(false)},
      // A none value for a mapped key removes it: the registered value answers again.
      {"KLShowMonitorOnStart", PlistValue(), true, PlistValue()},
      {"KLShowMonitorOnStart", PlistValue(), true, PlistValue()},
      {"KLOtherKey", PlistValue("text"), true, PlistValue("text")},
      // The store's own answer: the same value again changes nothing.
      {"KLOtherKey", PlistValue("text"), false, PlistValue("text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(defaults.setComponentPreference(c.value, c.key), c.reply);
    EXPECT_EQ(onDisk(c.key), c.stored);
  }
  EXPECT_TRUE(defaults.showStatusItem());
  // Its key was cleared in the loop, so this true comes from the registered table, while the
  // status item's true above is a stored one.
  EXPECT_TRUE(defaults.showMonitorOnStart());
}

TEST_F(MonitorDefaultsTest, ADefaultsFileThatDoesNotParseReadsAsDefaults) {
  // The store's file for the domain: its name with .plist, under Preferences in the user root.
  const std::string file = folder.at("user") + "/Preferences/com.kavrell.monitor.plist";
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // reads below.
  std::ofstream(file) << "<?xml this is no property list";
  EXPECT_TRUE(defaults.showMonitorOnStart());
  EXPECT_FALSE(defaults.showStatusItem());
  EXPECT_TRUE(defaults.storedValueForKey(MonitorDefaults::kShowStatusMenu).isNone());
  // Needs no expectation: an exception escaping from the launch step would fail the test.
  defaults.prepareAtLaunch();
}

}  // namespace
}  // namespace kavrell
