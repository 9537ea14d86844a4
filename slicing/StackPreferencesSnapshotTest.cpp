// The stack preferences snapshot: taken from one archive and applied to another, the
// archive keeps its own settings; a hostile snapshot changes nothing it should not.
#include "slicing/StackPreferencesSnapshot.h"

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

constexpr const char* kStack = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";

// Builds archives on disk in a temporary folder, with configurations that belong to a file inside
// them. All configurations share one stack identifier, so a snapshot moves between two archives'
// copies of the same stack.
class StackPreferencesSnapshotTest : public ::testing::Test {
 protected:
  // An archive with its own correction scheme and compact position and the settings.
  RepositoryPackage::Ref makeArchive(const std::string& name, const PlistDictionary& settings) {
    // Settings go in while the archive is being created; it is then closed and opened again by its
    // path, so a test starts from what was stored.
    auto creating = RepositoryPackage::makeCreatingRepository(name, folder_.path());
    for (const auto& [key, value] : settings) creating->setSetting(value, key);
    creating->finish();
    creating->close();
    return RepositoryPackage::makeWithRepositoryPath(folder_.at(name));
  }
  StackConfiguration::Ref configurationIn(const RepositoryPackage::Ref& archive) {
    auto config = StackConfiguration::make(kStack);
    // Naming the file is what makes setState() save the configuration; nothing is written yet.
    config->setFileInRepository(archive->stackConfigurationURLForIdentifier(kStack));
    return config;
  }

  TemporaryFolder folder_;
};

TEST_F(StackPreferencesSnapshotTest, ArchivesKeepTheirOwnSettingsAndTakeTheRest) {
  auto source = makeArchive("source", {{RepositoryPackage::kCorrectionCodeSchemeKey, PlistValue("A")},
                                       {RepositoryPackage::kCompactFirstPositionKey, PlistValue(int64_t(4096))},
                                       {RepositoryPackage::kCaptureCompressionLevelKey, PlistValue(int64_t(3))},
                                       {RepositoryPackage::kIgnoreExcludedItemsKey, PlistValue(true)}});
  auto sourceConfig = configurationIn(source);
  sourceConfig->setName("Shelf");
  sourceConfig->setWaitCount(2);
  sourceConfig->setReplacementThreshold(30);
  // The source configuration was never saved, so the snapshot takes its stack settings from the
  // object in memory.
  const PlistDictionary snapshot = StackPreferencesSnapshot(source, sourceConfig).state();
  const PlistDictionary& carried = *snapshot.at("repPrefs").dictionary();
  // The archive's own keys are already missing from the snapshot, before setState() has a chance
  // to refuse them.
  EXPECT_EQ(carried.count(RepositoryPackage::kCorrectionCodeSchemeKey), 0u);
  EXPECT_EQ(carried.count(RepositoryPackage::kCompactFirstPositionKey), 0u);
  EXPECT_EQ(snapshot.at("stackPrefs")["waitCount"].unsignedValue(), 2u);
  EXPECT_EQ(snapshot.at("repPath").stringValue(), source->completePath());

  // The target's own values differ from the source's, "B" against "A" and 77 against 4096, so any
  // that travelled would show. Its search level is not in the snapshot and has to disappear.
  auto target = makeArchive("target", {{RepositoryPackage::kCorrectionCodeSchemeKey, PlistValue("B")},
                                       {RepositoryPackage::kCompactFirstPositionKey, PlistValue(int64_t(77))},
                                       {RepositoryPackage::kDopplerSearchLevelKey, PlistValue("Casual")}});
  auto targetConfig = configurationIn(target);
  StackPreferencesSnapshot(target, targetConfig).setState(snapshot);
  // Opening the archive anew checks what reached the disk, not what the target object still holds.
  auto reopened = RepositoryPackage::makeWithRepositoryPath(folder_.at("target"));
  EXPECT_EQ(reopened->settingForKey(RepositoryPackage::kCorrectionCodeSchemeKey)->stringValue(), "B");
  EXPECT_EQ(reopened->settingForKey(RepositoryPackage::kCompactFirstPositionKey)->intValue(), 77);
  EXPECT_EQ(reopened->captureCompressionLevel(), 3);
  EXPECT_TRUE(reopened->settingForKey(RepositoryPackage::kIgnoreExcludedItemsKey)->boolValue());
  EXPECT_FALSE(reopened->settingForKey(RepositoryPackage::kDopplerSearchLevelKey));  // replaced wholesale
  // Reads the configuration's file for the same reason.
  auto saved = StackConfiguration::readFromURL(target->stackConfigurationURLForIdentifier(kStack), 0);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name(), std::optional<std::string>("Shelf"));
  EXPECT_EQ(saved->waitCount(), 2u);
  EXPECT_EQ(saved->replacementThreshold(), 30u);
  // A configuration made here starts at revision 0, and the one save in setState() raises it to 1.
  EXPECT_EQ(saved->revision(), 1u);
}

// Refused and acceptable entries are mixed in both sections, so the test also shows that a refusal
// does not stop the entries around it from being applied.
TEST_F(StackPreferencesSnapshotTest, AHostileSnapshotOnlyGivesKnownSettingsOfTheirType) {
  auto target = makeArchive("target", {{RepositoryPackage::kCorrectionCodeLevelKey, PlistValue(int64_t(2))},
                                       {RepositoryPackage::kCompactFirstPositionKey, PlistValue(int64_t(77))}});
  auto config = configurationIn(target);
  // The archive section holds two of the archive's own keys, a known key with a string for a
  // number, an unknown key and one good entry, the compact compression level. The stack section
  // holds two keys that are not user settings, a string count, a negative count and one good
  // entry, keepDuration.
  const PlistDictionary hostile{
      {"repPrefs", PlistDictionary{{RepositoryPackage::kCorrectionCodeLevelKey, PlistValue(int64_t(9))},
                                   {RepositoryPackage::kCompactFirstPositionKey, PlistValue(int64_t(1))},
                                   {RepositoryPackage::kCaptureCompressionLevelKey, PlistValue("high")},
                                   {RepositoryPackage::kCompactCompressionLevelKey, PlistValue(int64_t(1))},
                                   {"SomethingElse", PlistValue(int64_t(5))}}},
      {"stackPrefs", PlistDictionary{{"UUID", PlistValue("11111111-2222-3333-4444-555555555555")},
                                     {"waitCount", PlistValue("ten")},
                                     {"keepCount", PlistValue(int64_t(-4))},
                                     {"keepDuration", PlistValue(int64_t(5))},
                                     {"revision", PlistValue(int64_t(1000))}}},
  };
  StackPreferencesSnapshot(target, config).setState(hostile);
  auto reopened = RepositoryPackage::makeWithRepositoryPath(folder_.at("target"));
  // The level stays 2 although the snapshot's 9 is also an integer: the key is not among the
  // transferable ones, so its type does not matter.
  EXPECT_EQ(reopened->settingForKey(RepositoryPackage::kCorrectionCodeLevelKey)->intValue(), 2);
  EXPECT_EQ(reopened->settingForKey(RepositoryPackage::kCompactFirstPositionKey)->intValue(), 77);
  // The refused "high" leaves the setting absent, because the target had no value of its own for
  // it.
  EXPECT_FALSE(reopened->settingForKey(RepositoryPackage::kCaptureCompressionLevelKey));
  EXPECT_EQ(reopened->compactCompressionLevel(), 1);
  EXPECT_FALSE(reopened->settingForKey("SomethingElse"));
  EXPECT_EQ(config->UUID(), kStack);
  // Both counts keep the 0 they were made with, since a rejected value changes nothing.
  EXPECT_EQ(config->waitCount(), 0u);
  EXPECT_EQ(config->keepCount(), 0u);
  EXPECT_EQ(config->keepDuration(), 5u);
  // The snapshot's 1000 is refused, so the revision counts only the save made by setState().
  EXPECT_EQ(config->revision(), 1u);
}

// Leaving out the stack section must not end the work early: the archive's settings are restored
// and the configuration is still saved, which its revision of 1 shows.
TEST_F(StackPreferencesSnapshotTest, NoStackPrefsStillRestoresAndSaves) {
  auto target = makeArchive("target", {});
  auto config = configurationIn(target);
  StackPreferencesSnapshot(target, config)
      .setState({{"repPrefs", PlistDictionary{{RepositoryPackage::kCaptureCompressionLevelKey, PlistValue(int64_t(4))}}}});
  // The archive is opened again here as well, so the level of 4 is read from disk.
  EXPECT_EQ(RepositoryPackage::makeWithRepositoryPath(folder_.at("target"))->captureCompressionLevel(), 4);
  EXPECT_EQ(config->revision(), 1u);

  // An empty snapshot and a path of the wrong kind both give no reference, while the string path
  // of an existing archive gives one.
  EXPECT_EQ(StackPreferencesSnapshot::repositoryRefFromState({}), nullptr);
  EXPECT_EQ(StackPreferencesSnapshot::repositoryRefFromState({{"repPath", PlistValue(int64_t(1))}}), nullptr);
  auto reference = StackPreferencesSnapshot::repositoryRefFromState({{"repPath", PlistValue(target->completePath())}});
  ASSERT_TRUE(reference);
}

}  // namespace
}  // namespace kavrell
