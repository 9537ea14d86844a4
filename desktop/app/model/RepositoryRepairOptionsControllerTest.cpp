/*
 * Drives the controller through whole recoveries with a scripted sheet, prompt and alert
 * presenter, while the archive, links and folders are real items in a temporary folder and
 * deletions go through a real DocumentController. Each script answers before its call returns, so
 * a recovery is over when recover() returns and the tests can check the handler's results, the
 * alerts and the disk at once. The fixture installs its presenters process-wide in SetUp and takes
 * them out in TearDown.
 */
#include "desktop/app/model/RepositoryRepairOptionsController.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/app/model/DocumentController.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Strings = std::vector<std::string>;

// Confirms the sheet on the recovery tab each time it is shown, up to `times`, then
// cancels it.
class RecoveringSheet : public RepositoryRepairOptionsSheetPresenter {
 public:
  void beginSheet(AlertWindow, RepositoryRepairOptionsController& controller, std::function<void(long)> done) override {
    ++shown;
    titles.push_back(controller.repairButtonTitle());
    // With times at 1, the first showing is confirmed and the second cancelled. That cancel is
    // what ends a run after a refusal, which would otherwise go round for good.
    done(shown <= times ? 1 : 0);
  }
  int times = 1;
  int shown = 0;
  Strings titles;
};

class RepositoryRepairOptionsControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAlertPresenter(alerts_);
    setRepositoryRepairOptionsSheetPresenter(sheet_);
    archive_ = folder_.path() + "/Backups.varnia";
    std::filesystem::create_directory(archive_);
    testing::writeFile(archive_ + "/data", "the archive's data");
    RepositoryRepairOptionsController::Hooks hooks;
    hooks.newArchivePrompt = [this](AlertWindow, const std::string&, const std::string&, const std::string&,
                                    NewRepositoryPanel::Completion done) {
      // An empty list stands for a cancelled prompt; otherwise each prompt uses up one location.
      if (locations_.empty()) return done(std::nullopt);
      // The replacement counts as confirmed, so an existing item reaches the deletion hook instead
      // of being refused for lack of consent.
      NewRepositorySettings chosen{locations_.front(), 0, true};
      locations_.erase(locations_.begin());
      done(chosen);
    };
    // The document controller's guarded deletion, as the window uses it.
    hooks.removeExistingItem = [this](const std::string& path) { return documents_.removeExistingItem(path); };
    controller_ = RepositoryRepairOptionsController::make(hooks);
  }
  void TearDown() override {
    // The slots are process-wide and would otherwise keep this test's objects for the next one.
    setAlertPresenter(nullptr);
    setRepositoryRepairOptionsSheetPresenter(nullptr);
  }

  // Starts a recovery; the results the handler got.
  std::vector<bool> recover() {
    // Collected in a vector rather than a single bool, so that a handler called twice, or not at
    // all, fails the comparison. The lambda refers to this local, which holds only because all
    // callbacks run before the return.
    std::vector<bool> results;
    controller_->beginSheetModal(nullptr, RepositoryRepairOptionsController::kActionRecover, archive_,
                                 [&](bool goOn) { results.push_back(goOn); });
    return results;
  }

  Strings alertMessages() const {
    Strings messages;
    for (const auto& alert : alerts_->shown()) messages.push_back(alert.messageText);
    return messages;
  }

  testing::TemporaryFolder folder_;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<RecoveringSheet> sheet_ = std::make_shared<RecoveringSheet>();
  DocumentController documents_;
  std::shared_ptr<RepositoryRepairOptionsController> controller_;
  std::string archive_;
  Strings locations_;
};

// Another spelling of the archive's own place must never lead to its deletion.
TEST_F(RepositoryRepairOptionsControllerTest, TheArchiveItselfUnderAnySpellingIsRefusedAndKept) {
  std::filesystem::create_directory_symlink(archive_, folder_.path() + "/Link.varnia");
  std::filesystem::create_directory(archive_ + "/inner");
  // The first five are caught by the identity of the location itself, the two under "inner" by
  // walking up from their parent, and the last by walking up from the archive to the folder that
  // holds it.
  const Strings spellings = {
      archive_,
      folder_.path() + "/Link.varnia",
      folder_.path() + "/./Backups.varnia",
      archive_ + "/",
      folder_.path() + "/../" + std::filesystem::path(folder_.path()).filename().string() + "/Backups.varnia",
      archive_ + "/inner/Recovered.varnia",  // inside it
      archive_ + "/inner",                   // inside it, and existing
      folder_.path(),                        // holds it
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    // A new presenter starts with no alerts, so each round counts only its own. It must be
    // installed again because the slot still points to the old one; the sheet is reset in place
    // and needs no such step.
    alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
    setAlertPresenter(alerts_);
    *sheet_ = RecoveringSheet();
    locations_ = {spelling};
    // One false: the refusal itself does not answer the handler, only the cancel of the second
    // sheet does.
    EXPECT_EQ(recover(), std::vector<bool>{false});
    EXPECT_EQ(alertMessages(), Strings{"Archive cannot be copied to itself"});
    ASSERT_EQ(alerts_->shown().size(), 1u);
    EXPECT_EQ(alerts_->shown().front().informativeText,
              "The archive being repaired cannot be copied to itself. Choose a different location for the new "
              "archive, or choose to repair the archive in situ.");
    // Refused, the options come back (and are cancelled by the script).
    EXPECT_EQ(sheet_->shown, 2);
    // The prompt had confirmed the replacement, so only the overlap check stood between the
    // archive and its deletion.
    EXPECT_EQ(testing::readFile(archive_ + "/data"), "the archive's data");
    EXPECT_TRUE(std::filesystem::is_directory(archive_ + "/inner"));
  }
}

TEST_F(RepositoryRepairOptionsControllerTest, AnotherExistingItemGoesOnlyThroughTheGuardedDeletion) {
  const std::string other = folder_.path() + "/Other.varnia";
  std::filesystem::create_directory(other);
  testing::writeFile(other + "/data", "old");
  const std::string elsewhere = folder_.path() + "/Elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, folder_.path() + "/Pointer.varnia");

  locations_ = {other};
  // The old item must be gone by the time the handler gets true, since the recovery then writes to
  // that place.
  EXPECT_EQ(recover(), std::vector<bool>{true});
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(controller_->recoveryPath(), other);
  EXPECT_TRUE(alerts_->shown().empty());

  // A link is never deleted (nor followed): refused, and the options come back.
  *sheet_ = RecoveringSheet();
  // The link points to a folder unrelated to the archive, so the overlap check lets it pass and
  // the refusal has to come from the deletion hook.
  locations_ = {folder_.path() + "/Pointer.varnia"};
  EXPECT_EQ(recover(), std::vector<bool>{false});
  // The first recovery raised no alert, so this list holds just the one from the link.
  EXPECT_EQ(alertMessages(), Strings{"Archive cannot be replaced"});
  EXPECT_EQ(alerts_->shown().front().informativeText, "Kavrell was unable to delete the existing archive.");
  // Both ends are checked: the link is still there, and so is the folder it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(folder_.path() + "/Pointer.varnia"));
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere));
}

TEST_F(RepositoryRepairOptionsControllerTest, ANewPlaceGoesOnAndACancelledPromptReturnsToTheOptions) {
  // The prompt cancelled once, then a new place.
  sheet_->times = 2;
  locations_ = {};
  // With no locations each prompt is cancelled: showings 1 and 2 are confirmed and come back from
  // the prompt, and showing 3 is cancelled, which gives the single false.
  EXPECT_EQ(recover(), std::vector<bool>{false});
  EXPECT_EQ(sheet_->shown, 3);

  *sheet_ = RecoveringSheet();
  locations_ = {folder_.path() + "/New.varnia"};
  // Nothing exists at the new place, so the run goes on without the deletion hook and after one
  // showing, hence the single title below.
  EXPECT_EQ(recover(), std::vector<bool>{true});
  EXPECT_EQ(sheet_->titles, Strings{"Recover"});
  EXPECT_EQ(controller_->recoveryPath(), folder_.path() + "/New.varnia");
}

TEST_F(RepositoryRepairOptionsControllerTest, TitlesAndCorrectionModesFollowTheChoices) {
  using C = RepositoryRepairOptionsController;
  EXPECT_EQ((Strings{C::repairButtonTitle(0), C::repairButtonTitle(1), C::repairButtonTitle(2)}),
            (Strings{"Reindex", "Repair", "Recover"}));
  EXPECT_EQ(controller_->values().repairCorrectionMode, 1);
  EXPECT_TRUE(controller_->values().useAutoRepair);
  EXPECT_EQ(controller_->recoverCorrectionMode(), 4);
  // values() returns a reference, so this changes the controller just as the sheet does.
  controller_->values().ignoreCorrectionData = true;
  EXPECT_EQ(controller_->recoverCorrectionMode(), 3);
  EXPECT_NE(C::correctionText(2).find("transient I/O errors"), std::string::npos);
  EXPECT_EQ(C::correctionText(0), "");
  // 4 is a valid mode for a recovery, yet it has no text, because the explanations cover only the
  // in-place modes 1 to 3.
  EXPECT_EQ(C::correctionText(4), "");
}

}  // namespace
}  // namespace kavrell
