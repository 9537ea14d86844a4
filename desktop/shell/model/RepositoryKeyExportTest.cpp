// Backups of the key file and the passphrase: written where the panels say, whole, mode
// 0600; a failure shows its reason and keeps the dialog; a cancelled panel skips only
// its own backup.
#include "desktop/shell/model/RepositoryKeyExport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// Gives each test a folder with a small key file in it, and scripted presenters that answer the
// alerts and panels which saveEm runs.
class RepositoryKeyExportTest : public ::testing::Test {
 protected:
  RepositoryKeyExportTest() {
    setAlertPresenter(alerts_);
    setPanelPresenter(panels_);
    testing::writeFile(keyFile(), "<plist>key material</plist>");
  }
  // Clears the process-wide presenters so that later tests do not use these.
  ~RepositoryKeyExportTest() override {
    setPanelPresenter(nullptr);
    setAlertPresenter(nullptr);
  }
  std::string keyFile() const { return folder_.at("K.plist"); }
  // Answers 0 when the file cannot be examined, which fails a comparison with 0600. The mask 07777
  // keeps the set-id and sticky bits, so a stray one would show up as well.
  static unsigned modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }

  TemporaryFolder folder_;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<testing::ScriptedPanelPresenter> panels_ = std::make_shared<testing::ScriptedPanelPresenter>();
};

TEST_F(RepositoryKeyExportTest, BothBackupsAreWrittenWholeForTheirOwnerOnly) {
  // An older file at the place is replaced, whatever its mode was.
  testing::writeFile(folder_.at("old.txt"), "an older, longer text");
  ::chmod(folder_.at("old.txt").c_str(), 0644);
  // The answers are used in the order of the panels: the key's place first, then the passphrase's.
  panels_->answerWithPaths({folder_.at("key.plist")});
  panels_->answerWithPaths({folder_.at("old.txt")});
  RepositoryKeyExport exporter("Photos", keyFile(), "two words");
  EXPECT_TRUE(exporter.saveEm());
  EXPECT_EQ(testing::readFile(folder_.at("key.plist")), "<plist>key material</plist>");
  // The 9 bytes replace a text of 21. Equality shows that no tail of the older text is left and
  // that no line end was added.
  EXPECT_EQ(testing::readFile(folder_.at("old.txt")), "two words");
  EXPECT_EQ(modeOf(folder_.at("key.plist")), 0600u);
  // The file had mode 0644 before, so the backup must not inherit the mode of what it replaces.
  EXPECT_EQ(modeOf(folder_.at("old.txt")), 0600u);
  EXPECT_TRUE(alerts_->shown().empty());
  const auto shown = panels_->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Save Encryption Key");
  EXPECT_EQ(shown[0].nameFieldStringValue, "Photos Backup Encryption Key.plist");
  EXPECT_EQ(shown[0].allowedFileTypes, (std::vector<std::string>{"plist"}));
  EXPECT_EQ(shown[1].title, "Save Passphrase");
  EXPECT_EQ(shown[1].nameFieldStringValue, "Photos Recovery Passphrase.txt");
  EXPECT_TRUE(shown[1].extensionHidden);
  EXPECT_TRUE(shown[1].canCreateDirectories);
}

// Each case breaks a different step: reading the key file, writing its copy, and writing the
// passphrase after the key was already saved.
TEST_F(RepositoryKeyExportTest, AFailureIsShownWithItsReasonAndKeepsTheDialog) {
  struct Case {
    const char* name;
    std::string keyFile;
    std::string keyPlace, passphrasePlace;
    const char* message;
  };
  // The folder "no" is never created, so a write into it cannot succeed.
  const Case cases[] = {
      {"key file gone", folder_.at("missing.plist"), folder_.at("k1.plist"), folder_.at("p1.txt"),
       "The encryption key could not be saved"},
      {"key place in no folder", keyFile(), folder_.at("no/k2.plist"), folder_.at("p2.txt"),
       "The encryption key could not be saved"},
      {"passphrase place in no folder", keyFile(), folder_.at("k3.plist"), folder_.at("no/p3.txt"),
       "The passphrase could not be saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh presenters: a panel a failure never reached leaves its answer unused.
    alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
    panels_ = std::make_shared<testing::ScriptedPanelPresenter>();
    // The setters were given the fixture's first presenters, so the new ones must be installed
    // again for each case.
    setAlertPresenter(alerts_);
    setPanelPresenter(panels_);
    panels_->answerWithPaths({c.keyPlace});
    panels_->answerWithPaths({c.passphrasePlace});
    RepositoryKeyExport exporter("A", c.keyFile, "phrase");
    EXPECT_FALSE(exporter.saveEm());
    const auto alerts = alerts_->shown();
    // A single alert shows that saveEm stops at the first failure and does not go on to the second
    // backup.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.back().messageText, c.message);
    EXPECT_FALSE(alerts.back().informativeText.empty());
    EXPECT_EQ(alerts.back().informativeText.find("phrase"), std::string::npos) << "the passphrase is never shown";
    // Nothing half written is left at the places, and no temporary file beside them.
    if (c.keyFile != keyFile()) {
      // Holds for the first case only, where the source is missing and the read fails before
      // anything is written.
      EXPECT_FALSE(std::filesystem::exists(c.keyPlace));
    }
    // Looks through the test folder itself, where a temporary file beside a target would lie.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// Covers the boxes with and without a passphrase, and what a cancelled panel means for the result.
TEST_F(RepositoryKeyExportTest, CheckBoxesChooseTheBackupsAndTheButtonsTitle) {
  RepositoryKeyExport withoutPassphrase("A", keyFile(), std::nullopt);
  EXPECT_FALSE(withoutPassphrase.canExportPassphrase());
  // The box's own flag starts as true; the getter still answers false because there is no
  // passphrase to export.
  EXPECT_FALSE(withoutPassphrase.exportPassphrase());
  EXPECT_EQ(withoutPassphrase.saveButtonTitle(), "Make Backups");
  withoutPassphrase.setExportKey(false);
  EXPECT_EQ(withoutPassphrase.saveButtonTitle(), "Live Recklessly");
  // With nothing to save, saveEm succeeds at once, so the dialog may close.
  EXPECT_TRUE(withoutPassphrase.saveEm());
  EXPECT_TRUE(panels_->shown().empty()) << "nothing chosen, nothing asked";

  // A cancelled key panel still offers the passphrase.
  RepositoryKeyExport both("A", keyFile(), "phrase");
  panels_->answerCancel();
  panels_->answerWithPaths({folder_.at("p.txt")});
  // Cancelling is the user's choice and not a failure, so the answer is still true.
  EXPECT_TRUE(both.saveEm());
  EXPECT_EQ(testing::readFile(folder_.at("p.txt")), "phrase");
  // Both panels belong to this second exporter, since the first one showed none.
  EXPECT_EQ(panels_->shown().size(), 2u);
}

}  // namespace
}  // namespace kavrell
