// Archive settings: loading, changing, writing through the settings file's copy at
// finish and close, and the typed settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/SettingsFileFormat.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// Holds one archive named "archive" in a temporary folder. GoogleTest builds a new fixture for
// each test, so tests share neither the folder nor created_. A test that wants to see what reached
// the disk asks for a second package instead of trusting the first one's memory.
class RepositorySettingsTest : public ::testing::Test {
 protected:
  // The first call in a test creates the archive, and later calls open the same path as an
  // existing one. The order of calls therefore matters: what looks like the same request means
  // "create" once and "reopen" from then on.
  RepositoryPackage::Ref makePackage() {
    if (!created_) {
      created_ = true;
      return RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    }
    return RepositoryPackage::makeWithRepositoryPath(path());
  }
  std::string path() const { return folder_.at("archive"); }
  std::string settingsPath() const { return folder_.at("archive/settings.plist"); }
  bool settingsFileExists() const { return ::access(settingsPath().c_str(), F_OK) == 0; }
  // Writes the settings as an action does: finish, then close promotes them.
  void commit(const RepositoryPackage::Ref& package) {
    package->finish();
    package->close();
  }

  TemporaryFolder folder_;
  bool created_ = false;
};

TEST_F(RepositorySettingsTest, ValuesRoundTripThroughTheSettingsFile) {
  auto package = makePackage();
  EXPECT_FALSE(package->settingForKey("CaptureCompressionLevel"));
  // A whole number of seconds, so the equality check after reopening does not depend on how finely
  // the file stores dates.
  PlistDate when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  package->setCaptureCompressionLevel(3);
  package->setSetting(PlistValue(when), RepositoryPackage::kNoDeletedItemsBeforeKey);
  package->setSetting(PlistValue(true), RepositoryPackage::kIgnoreExcludedItemsKey);
  EXPECT_TRUE(package->settingsDirty());
  commit(package);
  EXPECT_TRUE(settingsFileExists());
  EXPECT_EQ(::access(folder_.at("archive/settings_scribble.plist").c_str(), F_OK), -1);

  auto reopened = makePackage();
  EXPECT_EQ(reopened->captureCompressionLevel(), 3);
  auto date = reopened->settingOfTypeForKey(PlistValue::Kind::Date, RepositoryPackage::kNoDeletedItemsBeforeKey);
  ASSERT_TRUE(date);
  EXPECT_EQ(*date->date(), when);
  EXPECT_TRUE(reopened->settingForKey(RepositoryPackage::kIgnoreExcludedItemsKey)->boolValue());
  EXPECT_FALSE(reopened->settingsDirty());
}

TEST_F(RepositorySettingsTest, SettingTheCurrentValueWritesNothing) {
  auto package = makePackage();
  package->setCompactCompressionLevel(2);
  commit(package);
  // The byte comparison shows that the content stayed the same, while settingsDirty below is what
  // shows that no change was noted, since rewriting equal bytes would pass the comparison.
  auto before = testing::readFile(settingsPath());

  auto again = makePackage();
  again->setCompactCompressionLevel(2);
  again->setSetting(std::nullopt, "NoSuchKey");
  EXPECT_FALSE(again->settingsDirty());
  commit(again);
  EXPECT_EQ(testing::readFile(settingsPath()), before);
}

TEST_F(RepositorySettingsTest, RemovingTheLastSettingRemovesTheFileAtClose) {
  auto package = makePackage();
  package->setCaptureCompressionLevel(1);
  commit(package);
  ASSERT_TRUE(settingsFileExists());

  auto again = makePackage();
  // This was the only setting, so the removal leaves nothing to store: the package is dirty, and
  // the commit takes the file away instead of writing an empty dictionary.
  again->removeSettingForKey(RepositoryPackage::kCaptureCompressionLevelKey);
  EXPECT_TRUE(again->settingsDirty());
  commit(again);
  EXPECT_FALSE(settingsFileExists());
}

TEST_F(RepositorySettingsTest, AbandonedFinishWritesNoSettings) {
  auto package = makePackage();
  package->setCaptureCompressionLevel(4);
  package->setAbandon(true);
  // setAbandon has to come before finish, which is where the settings would otherwise be written
  // for close to promote.
  commit(package);
  EXPECT_FALSE(settingsFileExists());
}

TEST_F(RepositorySettingsTest, DuplicateSearchLevelNames) {
  auto package = makePackage();
  EXPECT_EQ(package->dopplerSearchLevel(), 0u);
  // The position in the table is the level, so level 1 is stored as "Agressive" with exactly this
  // spelling. The archive holds the name as text, and a name that differs by one letter reads as
  // level 0, as the check after the loop shows.
  const char* names[] = {"None", "Agressive", "Moderate", "Casual"};
  for (unsigned level = 0; level < 4; ++level) {
    package->setDopplerSearchLevel(level);
    EXPECT_EQ(package->settingForKey(RepositoryPackage::kDopplerSearchLevelKey)->stringValue(), names[level]);
    EXPECT_EQ(package->dopplerSearchLevel(), level);
  }
  package->setSetting(PlistValue("Aggressive"), RepositoryPackage::kDopplerSearchLevelKey);
  // The loop left level 3 stored, so 0 here comes from the name not being in the table and not
  // from a missing value.
  EXPECT_EQ(package->dopplerSearchLevel(), 0u);
  package->setSetting(PlistValue(2), RepositoryPackage::kDopplerSearchLevelKey);
  EXPECT_EQ(package->dopplerSearchLevel(), 0u);  // a value of another type reads as absent
  EXPECT_THROW(package->setDopplerSearchLevel(4), KLException);
}

TEST_F(RepositorySettingsTest, DeletedItemsDateAndCompactableSpace) {
  PlistDate fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // With the clock held still, the package and the expected value below start from the same day
  // even when the test runs across midnight.
  RepositoryPackage::setClockForTesting([fixed] { return fixed; });
  auto package = makePackage();
  EXPECT_FALSE(package->todaysDeletedItemsDate());
  EXPECT_FALSE(package->mightHaveCompactableSpace());

  package->setSetting(PlistValue(0), RepositoryPackage::kRetainDeletedItemsDurationKey);
  EXPECT_FALSE(package->todaysDeletedItemsDate());

  package->setSetting(PlistValue(3), RepositoryPackage::kRetainDeletedItemsDurationKey);
  package->setSetting(PlistValue(unsigned(kScaleDay)), RepositoryPackage::kRetainDeletedItemsScaleKey);
  auto date = package->todaysDeletedItemsDate();
  ASSERT_TRUE(date);
  // The offset is three days counted from the start of the current day, so the time of day of the
  // clock has no part in the result.
  EXPECT_EQ(*date, dateOffsetBy(startOfDay(fixed), 3, true, kScaleDay));
  EXPECT_TRUE(package->mightHaveCompactableSpace());  // no "DeleteEligibleItemsAfter" yet

  package->setSetting(PlistValue(*date + std::chrono::hours(1)), RepositoryPackage::kDeleteEligibleItemsAfterKey);
  // The stored date is compared with the computed one: an hour later gives no compactable space,
  // while the equal date set next does, so the boundary itself counts as due.
  EXPECT_FALSE(package->mightHaveCompactableSpace());
  package->setSetting(PlistValue(*date), RepositoryPackage::kDeleteEligibleItemsAfterKey);
  EXPECT_TRUE(package->mightHaveCompactableSpace());

  package->setSetting(PlistValue(0), RepositoryPackage::kRetainDeletedItemsDurationKey);
  EXPECT_FALSE(package->mightHaveCompactableSpace());
  package->setCompactCompressionLevel(5);
  EXPECT_FALSE(package->mightHaveCompactableSpace());  // no interrupted compaction to resume
  package->setSetting(PlistValue(4096), RepositoryPackage::kCompactFirstPositionKey);
  EXPECT_TRUE(package->mightHaveCompactableSpace());
  RepositoryPackage::setClockForTesting(nullptr);
}

TEST_F(RepositorySettingsTest, DamagedSettingsFileIsReported) {
  auto package = makePackage();
  // Three different ways to be unreadable: XML cut off after a key, bytes that are no property
  // list, and a complete property list whose root is an array where a dictionary is needed.
  for (const char* content : {"<?xml version=\"1.0\"?><plist><dict><key>a</key>", "\x01\x02garbage", "<plist><array/></plist>"}) {
    testing::writeFile(settingsPath(), content);
    auto reader = RepositoryPackage::makeWithRepositoryPath(path());
    try {
      reader->loadSettings();
      ADD_FAILURE() << "damaged settings were read: " << content;
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
  }
}

TEST_F(RepositorySettingsTest, SettingsFilePastTheSizeLimitIsRefusedAsDamaged) {
  auto package = makePackage();
  const std::string head = "<?xml version=\"1.0\"?><plist><dict><key>a</key><string>";
  const std::string tail = "</string></dict></plist>";
  for (uint64_t length : {kSettingsFileSizeLimit, kSettingsFileSizeLimit + 1}) {
    SCOPED_TRACE(length);
    // The filler brings the whole file, markup included, to exactly length bytes and keeps it well
    // formed, so size is the only thing that can set the two rounds apart.
    testing::writeFile(settingsPath(), head + std::string(length - head.size() - tail.size(), 'x') + tail);
    auto reader = RepositoryPackage::makeWithRepositoryPath(path());
    if (length <= kSettingsFileSizeLimit) {
      EXPECT_NO_THROW(reader->loadSettings());
      continue;
    }
    try {
      reader->loadSettings();
      ADD_FAILURE() << "a settings file past the limit was read";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "archive settings file is damaged");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
      EXPECT_NE(std::string(e.what()).find("settings file is too large"), std::string::npos) << e.what();
    }
  }
}

TEST_F(RepositorySettingsTest, RestoreSettingsPromotesAtOnce) {
  auto package = makePackage();
  package->setCaptureCompressionLevel(1);
  package->restoreSettings(PlistDictionary{{"CaptureCompressionLevel", PlistValue(7)}});
  EXPECT_FALSE(package->settingsDirty());
  EXPECT_EQ(package->captureCompressionLevel(), 7);
  EXPECT_TRUE(settingsFileExists());
  // A second package reads the file while the first is still open, which shows that 7 is on disk
  // and not just in memory.
  EXPECT_EQ(makePackage()->captureCompressionLevel(), 7);
  EXPECT_EQ(RepositoryPackage::possesiveSettingKeys(),
            (std::vector<std::string>{"CorrectionCodeScheme", "CorrectionCodeLevel"}));
}

// Files an action renames or removes besides its own controllers' go with the settings
// in the commit's journal, or not at all when the action is abandoned.
TEST_F(RepositorySettingsTest, AddedPromotionStepsRunWithTheSettingsCommitOnly) {
  auto writeFile = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder_.at("archive/" + name)) << text;
  };
  // A missing file reads as an empty string, so comparing with a non-empty text also checks that
  // the file is there.
  auto readFile = [&](const std::string& name) {
    std::ifstream in(folder_.at("archive/" + name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto exists = [&](const std::string& name) { return ::access(folder_.at("archive/" + name).c_str(), F_OK) == 0; };
  auto created = makePackage();
  // The archive has to be created and committed first, because the packages below are prepared to
  // modify an existing one.
  created->prepareWithMode(PreparationMode::kCreateArchive);
  commit(created);
  writeFile("extra.data", "old");
  writeFile("staged.data", "new");
  writeFile("doomed.data", "gone");
  // The first step moves "staged.data" over "extra.data", and the second deletes "doomed.data"; a
  // removal has no staged file, so it names the same file twice.
  const std::vector<PromotionStep> steps = {{PromotionStep::Kind::MoveScribble, "extra.data", "staged.data"},
                                            {PromotionStep::Kind::RemovePrimary, "doomed.data", "doomed.data"}};

  auto abandoned = makePackage();
  abandoned->prepareWithMode(PreparationMode::kModify);
  abandoned->setCaptureCompressionLevel(5);
  abandoned->addPromotionSteps(steps);
  abandoned->setAbandon(true);
  commit(abandoned);
  EXPECT_EQ(readFile("extra.data"), "old");
  EXPECT_TRUE(exists("doomed.data"));
  EXPECT_NE(makePackage()->captureCompressionLevel(), 5);

  auto package = makePackage();
  package->prepareWithMode(PreparationMode::kModify);
  package->setCaptureCompressionLevel(5);
  package->addPromotionSteps(steps);
  commit(package);
  EXPECT_EQ(readFile("extra.data"), "new");
  EXPECT_FALSE(exists("staged.data"));
  EXPECT_FALSE(exists("doomed.data"));
  EXPECT_EQ(makePackage()->captureCompressionLevel(), 5);

  // With the settings as they are, the steps still run.
  writeFile("staged.data", "newer");
  auto unchanged = makePackage();
  unchanged->prepareWithMode(PreparationMode::kModify);
  unchanged->setCaptureCompressionLevel(5);
  unchanged->addPromotionSteps({steps.front()});
  commit(unchanged);
  EXPECT_EQ(readFile("extra.data"), "newer");
  EXPECT_FALSE(exists("staged.data"));
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

TEST_F(RepositorySettingsTest, SettingsFromBefore12KeepOnlyWhatLaterVersionsRead) {
  commit(makePackage());
  // kept lists the keys expected after loading, in the order allSettings gives them, as the two
  // lists are compared element by element; changed says whether loading alone should leave the
  // package dirty.
  struct Case {
    const char* name;
    PlistDictionary stored;
    std::vector<std::string> kept;
    bool changed;
  } cases[] = {
      {"before 1.2",
       {{"ItemOutlineSnapshots", PlistValue(true)}, {"CaptureCompressionLevel", PlistValue(3)},
        {"CompactCompressionLevel", PlistValue(4)}, {"DopplerSearchLevel", PlistValue("Casual")},
        {"PreviousLayerCount", PlistValue(7)}, {"RepositoryLayout", PlistValue(2)},
        {"RetainDeletedItemsDuration", PlistValue(5)}, {"IgnoreExcludedItems", PlistValue(true)},
        {"CorrectionCodeLevel", PlistValue(8)}, {"Obsolete", PlistValue("x")}},
       {"CaptureCompressionLevel", "CompactCompressionLevel", "DopplerSearchLevel", "PreviousLayerCount"},
       true},
      {"layout only",
       {{"RepositoryLayout", PlistValue(2)}, {"CaptureCompressionLevel", PlistValue(3)}},
       {"CaptureCompressionLevel"},
       true},
      {"current", {{"CaptureCompressionLevel", PlistValue(3)}}, {"CaptureCompressionLevel"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old settings are put on disk by one package and read by another, because the filtering
    // under test happens on loading. In the first case four of ten keys remain, and even
    // RetainDeletedItemsDuration is dropped; in the second the presence of RepositoryLayout costs
    // only that key.
    makePackage()->restoreSettings(c.stored);
    auto package = makePackage();
    std::vector<std::string> keys;
    for (const auto& [key, value] : package->allSettings()) keys.push_back(key);
    EXPECT_EQ(keys, c.kept);
    // Dropping keys counts as a change still to be written, while settings that needed no
    // filtering leave the package unmodified.
    EXPECT_EQ(package->settingsDirty(), c.changed);
  }
}

}  // namespace
}  // namespace kavrell
