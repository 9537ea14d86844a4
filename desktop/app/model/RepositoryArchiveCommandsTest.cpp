/*
 * Drives RepositoryArchiveCommands without windows or real commands: the fixture fills its Hooks
 * with lambdas that record what would run, and installs scripted presenters that answer alerts and
 * sheets at once, inside the call that shows them. A command therefore has finished its whole
 * dialogue when it returns, and a test can compare the results on the next line. Started commands
 * collect in launches_, window and archive requests in events_, both in call order. The hooks read
 * fixture members when they are called, so a test scripts its answers and sets its flags before it
 * issues the command.
 */
#include "desktop/app/model/RepositoryArchiveCommands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/layer/ClientIdentifier.h"
#include "desktop/app/model/DocumentSpecialOpening.h"
#include "desktop/app/model/RepositoryRepairOptionsController.h"
#include "desktop/app/model/testing/RecordingCommandSettings.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "desktop/shell/model/RepairVolumeController.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Item = RepositoryArchiveCommands::Item;
using Strings = std::vector<std::string>;

// One command the launcher was asked to run, with what its setup set.
struct Launch {
  std::string name;
  std::string interface;
  // The setter calls made by the command's setup, one string per call, such as "setVersion 0".
  // Their order counts, because the vectors are compared element by element.
  Strings settings;
  bool operator==(const Launch&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on launches fails, so it
// has to stay in the same namespace as Launch.
void PrintTo(const Launch& launch, std::ostream* out) {
  *out << launch.name << " " << launch.interface << " {";
  for (const auto& setting : launch.settings) *out << setting << "; ";
  *out << "}";
}

// Answers the volume check sheet: continue (true) or cancel (false), in order.
class ScriptedVolumeSheet : public RepairVolumeSheetPresenter {
 public:
  void beginSheet(AlertWindow, RepairVolumeController& controller) override {
    ++shown;
    // With no answer left the sheet continues, so a test about the options sheet need not script
    // this one.
    const bool goOn = answers.empty() || answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    if (goOn) {
      // The controller goes on from inside beginSheet, so the options sheet that follows may
      // already have been answered when this call returns.
      controller.repairArchive();
    } else {
      controller.cancel();
    }
  }
  void endSheet(RepairVolumeController&) override {}
  std::vector<bool> answers;
  int shown = 0;
};

// Answers the repair options sheet: each answer sets the values, then ends with a code.
class ScriptedOptionsSheet : public RepositoryRepairOptionsSheetPresenter {
 public:
  // Code 1 goes ahead with the chosen action and code 0 gives up; edit may be empty, which keeps
  // the preset values.
  struct Answer {
    long code = 1;
    std::function<void(RepositoryRepairOptionsController::Values&)> edit;
  };
  void beginSheet(AlertWindow, RepositoryRepairOptionsController& controller, std::function<void(long)> done) override {
    // Preset and title are taken before the answer edits the values, so they show what the sheet
    // was opened with and not what the script made of it.
    presets.push_back(controller.values().repairAction);
    titles.push_back(controller.repairButtonTitle());
    // An unscripted sheet ends with 0, the reverse of the volume sheet: a repair starts only where
    // a test asks for it. The answer is copied because the next line erases it from the list.
    Answer answer = answers.empty() ? Answer{0, nullptr} : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    if (answer.edit) answer.edit(controller.values());
    // The edit has to come before this call, since the command acts on the values as soon as it
    // gets the code.
    done(answer.code);
  }
  std::vector<Answer> answers;
  std::vector<int> presets;
  Strings titles;
};

// Owns the scripted presenters, the recordings and the command object. The presenters and the
// special openings live outside the fixture, so both ends of a test reset them.
class RepositoryArchiveCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAlertPresenter(alerts_);
    setRepairVolumeSheetPresenter(volumeSheet_);
    setRepositoryRepairOptionsSheetPresenter(optionsSheet_);
    // Opening instructions are kept per path in static state; one left by another test would be
    // taken for the result of this one.
    DocumentSpecialOpening::clearForTesting();
    archivePath_ = folder_.path() + "/Backups.varnia";
    std::filesystem::create_directory(archivePath_);
    RepositoryArchiveCommands::Hooks hooks;
    hooks.runCommand = [this](const std::string& name, const std::string& interface,
                              const RepositoryArchiveCommands::SettingsSetup& setup) {
      // The setup runs at once against a recorder, and its calls become part of the launch. A
      // command may come without a setup, as reindex does, and calling an empty std::function
      // would throw.
      testing::RecordingCommandSettings settings;
      if (setup) setup(settings);
      launches_.push_back({name, interface, settings.calls});
    };
    hooks.runVerify = [this] { launches_.push_back({"verify", "", {}}); };
    hooks.repositoryPath = [this] { return archivePath_; };
    hooks.hasStacks = [this] { return hasStacks_; };
    // The archive's present correction settings are version 0, index 4. The tests measure change
    // against this pair: (0, 4) is no change, while (1, 4) is one although the index is the same.
    hooks.correctionSettings = [] { return std::make_pair(uint64_t(0), uint64_t(4)); };
    hooks.closeWindow = [this] { events_.push_back("closeWindow"); };
    hooks.createRepository = [this](const std::string& path, const std::optional<PlistDictionary>& settings) {
      // Only the presence of settings is recorded, not their contents, so the tests prove that
      // they were passed on and no more.
      events_.push_back("create " + path + (settings ? " with settings" : ""));
      return createSucceeds_;
    };
    hooks.switchToRepository = [this](const std::string& path) { events_.push_back("switch " + path); };
    hooks.chooseItems = [this](AlertWindow, std::function<void(Strings)> chosen) { chosen(chosenItems_); };
    // The real options controller is used here; just its prompt for a new archive is replaced, by
    // one that accepts at once with recoveryPath_.
    hooks.makeRepairOptionsController = [this] {
      RepositoryRepairOptionsController::Hooks options;
      options.newArchivePrompt = [this](AlertWindow, const std::string& title, const std::string& name,
                                        const std::string& directory, NewRepositoryPanel::Completion done) {
        events_.push_back("prompt " + title + " " + name + " in " + directory);
        done(NewRepositorySettings{recoveryPath_, 2, false});
      };
      return RepositoryRepairOptionsController::make(options);
    };
    commands_ = std::make_unique<RepositoryArchiveCommands>(hooks);
  }
  void TearDown() override {
    // The commands go first, because their hooks hold a raw pointer to this fixture and read its
    // members.
    commands_.reset();
    setAlertPresenter(nullptr);
    setRepairVolumeSheetPresenter(nullptr);
    setRepositoryRepairOptionsSheetPresenter(nullptr);
    DocumentSpecialOpening::clearForTesting();
  }

  // Builds the item from the path alone, without looking for a file: ".../gone1" gives an item
  // named "gone1" even when nothing is there. The recapture test depends on that.
  Item itemAt(const std::string& path) {
    return {fullyQualifiedIdentifierWithPath(path, ClientIdentifier::installationClient()),
            std::filesystem::path(path).filename().string()};
  }

  // Flattens each alert to "message | explanation | [First][Second]", with the buttons in the
  // order they were added. One string then checks wording and button order together.
  Strings alertTexts() const {
    Strings texts;
    for (const auto& alert : alerts_->shown()) {
      std::string buttons;
      for (const auto& button : alert.buttons) buttons += "[" + button.title + "]";
      texts.push_back(alert.messageText + " | " + alert.informativeText + " | " + buttons);
    }
    return texts;
  }

  testing::TemporaryFolder folder_;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<ScriptedVolumeSheet> volumeSheet_ = std::make_shared<ScriptedVolumeSheet>();
  std::shared_ptr<ScriptedOptionsSheet> optionsSheet_ = std::make_shared<ScriptedOptionsSheet>();
  std::unique_ptr<RepositoryArchiveCommands> commands_;
  std::vector<Launch> launches_;
  Strings events_;
  std::string archivePath_;
  std::string recoveryPath_;
  Strings chosenItems_;
  // Read through the hook at the moment of the repair; setting it decides whether a recovery from
  // the stack is flagged for the reopened archive.
  bool hasStacks_ = false;
  bool createSucceeds_ = true;
};

// Every confirmation: its texts and buttons, what its first button starts, and that its
// other button starts nothing.
TEST_F(RepositoryArchiveCommandsTest, ConfirmationsShowTheirTextsAndOnlyTheFirstButtonStartsTheCommand) {
  const std::string kDeleteLayers =
      "All of the items in the selected layers will be erased. You cannot undo this action.";
  struct Case {
    const char* name;
    std::function<void(RepositoryArchiveCommands&)> command;
    // The beginning of the flattened alert, not necessarily all of it; the scheme case gives just
    // the message because its full text is covered by the case before.
    std::string alert;
    Launch launch;
  };
  const auto a = Item{FullyQualifiedIdentifier::makeWithIdentifierArray({"*", "vol", "a"}), "a"};
  const auto b = Item{FullyQualifiedIdentifier::makeWithIdentifierArray({"*", "vol", "b"}), "b"};
  // Ranges are start and length counted from 0, while the layer picker takes first and last
  // counted from 1. So {3, 3} covers indexes 3, 4 and 5 and becomes "4-6", {9, 1} becomes "10-10",
  // and {0, 4} becomes "1-4".
  const std::vector<Case> cases = {
      {"redundancy raised", [](auto& c) { c.changeCodeCorrectionVersion(0, 8); },
       "Generate correction codes | You have changed the amount of data redundancy. New correction codes will be "
       "calculated for the entire archive. This can be a very time consuming and requires enough free space for the "
       "new correction codes. | [Generate][Don't Change]",
       {"correction", "CorrectionProgress", {"setVersion 0", "setConfigurationIndex 8"}}},
      {"scheme changed at the same level", [](auto& c) { c.changeCodeCorrectionVersion(1, 4); },
       "Generate correction codes", {"correction", "CorrectionProgress", {"setVersion 1", "setConfigurationIndex 4"}}},
      {"redundancy removed", [](auto& c) { c.changeCodeCorrectionVersion(0, 0); },
       "Remove correction codes | You have set the amount of redundant data to 'none'. This will delete all of the "
       "error correction codes. The archive will no longer be able to correct small errors in its data. | "
       "[Remove][Don't Change]",
       {"correction", "CorrectionProgress", {"setVersion 0", "setConfigurationIndex 0"}}},
      {"merge of indexes 3 to 5", [](auto& c) { c.mergeLayersInRange({3, 3}); },
       "Merge 3 layers? | The selected layers will be combined into a single layer. Only the most recent version of "
       "the items in these layers will be retained; older versions will be erased. You cannot undo this action. | "
       "[Merge][Cancel]",
       {"merge", "SimpleProgress", {"setLayerPicker 4-6"}}},
      {"delete of one layer", [](auto& c) { c.deleteLayersInRange({9, 1}); },
       "Delete last layer? | " + kDeleteLayers + " | [Delete][Cancel]",
       {"delete", "SimpleProgress", {"setLayerPicker 10-10"}}},
      {"delete of several layers", [](auto& c) { c.deleteLayersInRange({0, 4}); },
       "Delete last 4 layers? | " + kDeleteLayers + " | [Delete][Cancel]",
       {"delete", "SimpleProgress", {"setLayerPicker 1-4"}}},
      {"combine", [&](auto& c) { c.combineItems({a, b}); },
       "Combine selected items? | The selected items will be combined into a single item. You cannot undo this "
       "action. | [Combine][Cancel]",
       {"combine", "SimpleProgress", {"addNodeIdentifiedBy /*/vol/a", "addNodeIdentifiedBy /*/vol/b"}}},
      {"erase", [&](auto& c) { c.deleteItems({b}); },
       "Delete selected items? | The selected items will be permanently erased from all layers of the archive. You "
       "cannot undo this action. | [Delete][Cancel]",
       {"erase", "SimpleProgress", {"addNodeIdentifiedBy /*/vol/b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool confirmed : {true, false}) {
      launches_.clear();
      // A presenter keeps the alerts it has shown, so each run gets a new one; otherwise the count
      // of one below would fail from the second run on.
      alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
      setAlertPresenter(alerts_);
      alerts_->answer({confirmed ? kAlertFirstButtonReturn : kAlertSecondButtonReturn});
      c.command(*commands_);
      // Fatal on purpose: front() in the following checks needs at least one alert.
      ASSERT_EQ(alertTexts().size(), 1u);
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test.
      EXPECT_EQ(alertTexts().front().rfind(c.alert, 0), 0u) << alertTexts().front();
      EXPECT_EQ(alerts_->shown().front().style, kAlertStyleWarning);
      const std::vector<Launch> expected = confirmed ? std::vector<Launch>{c.launch} : std::vector<Launch>{};
      EXPECT_EQ(launches_, expected);
    }
  }
}

TEST_F(RepositoryArchiveCommandsTest, CommandsWithoutAQuestionStartAtOnce) {
  const std::string file = folder_.path() + "/file";
  testing::writeFile(file, "x");
  // The link leads back to the folder that holds it, so "link/file" and "file" are the same file
  // under two paths.
  std::filesystem::create_directory_symlink(folder_.path(), folder_.path() + "/link");
  // Unchanged redundancy starts nothing; an empty capture neither.
  commands_->changeCodeCorrectionVersion(0, 4);
  commands_->captureItems({});
  chosenItems_ = {};
  commands_->captureToRepository();
  // Checked before the next commands add to the list, because a stray launch from the three calls
  // above would otherwise be harder to place.
  EXPECT_TRUE(launches_.empty());

  // The first path runs through the link but is expected as the plain file path, so links in
  // chosen paths must be resolved before capture. The folder itself is passed on unchanged.
  chosenItems_ = {folder_.path() + "/link/file", folder_.path()};
  commands_->captureToRepository();
  commands_->compactRepository();
  commands_->verifyRepository();
  // The free ratio is compared as text, so zero has to appear with its six decimals.
  const std::vector<Launch> expected = {
      {"capture", "FileProgress", {"addTargetPath " + file, "addTargetPath " + folder_.path()}},
      {"compact", "CompactProgress", {"setMinimumFreeRatio 0.000000"}},
      {"verify", "", {}}};
  EXPECT_EQ(launches_, expected);
  EXPECT_TRUE(alerts_->shown().empty());
}

TEST_F(RepositoryArchiveCommandsTest, RecaptureCapturesWhatStillExistsAndNamesWhatDoesNot) {
  for (const char* name : {"a", "b", "c"}) testing::writeFile(folder_.path() + "/" + name, name);
  std::filesystem::create_directory(folder_.path() + "/d");
  const Item a = itemAt(folder_.path() + "/a"), d = itemAt(folder_.path() + "/d");
  // These two are never created, which is all that makes them missing.
  const Item gone1 = itemAt(folder_.path() + "/gone1"), gone2 = itemAt(folder_.path() + "/gone2");
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::string alert;  // empty: none
    Strings captured;   // with the alert's first button
  };
  const std::string kSome = "Some items cannot be recaptured | ";
  // The alert names the first missing item in selection order: for a, gone2, gone1, d that is
  // gone2, counted as one of 2. The items that remain keep their order in the capture.
  const std::vector<Case> cases = {
      {"all exist", {a, d}, "", {folder_.path() + "/a", folder_.path() + "/d"}},
      {"one missing", {gone1, a},
       kSome + "The item \"gone1\" does not exist and cannot be recaptured. The remaining items can be recaptured. | "
               "[Recapture][Cancel]",
       {folder_.path() + "/a"}},
      {"several missing", {a, gone2, gone1, d},
       kSome + "Item \"gone2\" is one of 2 items that does not exist and cannot be recaptured. The remaining items "
               "can be recaptured. | [Recapture][Cancel]",
       {folder_.path() + "/a", folder_.path() + "/d"}},
      {"none exist", {gone1, gone2},
       "Selected items cannot be recaptured | None of the selected items could be located. | [OK]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool confirmed : {true, false}) {
      launches_.clear();
      alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
      setAlertPresenter(alerts_);
      alerts_->answer({confirmed ? kAlertFirstButtonReturn : kAlertSecondButtonReturn});
      commands_->recaptureItems(c.items);
      // Compared in full, unlike the confirmations above, and an empty expectation demands that no
      // alert was shown at all.
      EXPECT_EQ(alertTexts(), c.alert.empty() ? Strings{} : Strings{c.alert});
      if (!c.alert.empty()) {
        EXPECT_EQ(alerts_->shown().front().style, kAlertStyleInformational);
      }
      Strings targets;
      for (const auto& path : c.captured) targets.push_back("addTargetPath " + path);
      // Three outcomes meet here. With all items present the capture starts in both runs, as
      // nothing is asked; with some missing it starts only on the first button; with none present
      // it cannot start, even though OK is a first button.
      const bool starts = !targets.empty() && (confirmed || c.alert.empty());
      const std::vector<Launch> expected =
          starts ? std::vector<Launch>{{"capture", "FileProgress", targets}} : std::vector<Launch>{};
      EXPECT_EQ(launches_, expected);
    }
  }
}

TEST_F(RepositoryArchiveCommandsTest, CancellingTheVolumeSheetOrTheOptionsSheetClosesTheWindow) {
  volumeSheet_->answers = {false};
  commands_->beginRepairWithPreset(1);
  EXPECT_EQ(events_, Strings{"closeWindow"});
  // The options sheet records a preset each time it is shown, so an empty list proves that
  // cancelling the volume sheet ended the repair before it.
  EXPECT_TRUE(optionsSheet_->presets.empty());

  events_.clear();
  // The volume answers are used up by now, so that sheet continues and the cancel comes from code
  // 0 of the options sheet.
  optionsSheet_->answers = {{0, nullptr}};
  commands_->beginRepairWithPreset(0);
  EXPECT_EQ(events_, Strings{"closeWindow"});
  // Exactly one entry: the second repair got as far as the options sheet, and showed it once.
  EXPECT_EQ(optionsSheet_->presets, std::vector<int>{0});
  EXPECT_TRUE(launches_.empty());
}

TEST_F(RepositoryArchiveCommandsTest, TheOptionsSheetsChoiceStartsReindexOrRepair) {
  // Preset 0 accepted without an edit is a reindex, which needs no settings; preset 1 below is a
  // repair and passes the edited values on.
  optionsSheet_->answers = {{1, nullptr}};
  commands_->beginRepairWithPreset(0);
  optionsSheet_->answers = {{1, [](auto& v) {
                               v.useAutoRepair = false;
                               v.repairLostFiles = true;
                               v.repairCorrectionMode = 3;
                             }}};
  // Set only for the second run, so the instruction checked at the end belongs to a repair of an
  // archive with stacks.
  hasStacks_ = true;
  commands_->beginRepairWithPreset(1);
  // The edit leaves corrupt files alone, so their setting is still sent, as 0: a repair passes all
  // four values and not just the changed ones.
  const std::vector<Launch> expected = {
      {"reindex", "IndexProgress", {}},
      {"repair",
       "IndexProgress",
       {"setUseAutoRepair 0", "setRecoverLostFiles 1", "setRecoverCorruptFiles 0", "setCorrectionMode 3"}}};
  EXPECT_EQ(launches_, expected);
  EXPECT_EQ(optionsSheet_->titles, (Strings{"Reindex", "Repair"}));
  // Neither path may close the window; that is reserved for cancelling and failure.
  EXPECT_TRUE(events_.empty());
  // The reopened archive recovers damaged slices from its stack.
  auto instruction = DocumentSpecialOpening::specialOpeningInstructionsForPath(archivePath_);
  ASSERT_TRUE(instruction);
  EXPECT_EQ(instruction->code, uint32_t(kSpecialOpenRecoverDamagedSlices));
}

TEST_F(RepositoryArchiveCommandsTest, ARecoveryCreatesTheNewArchiveRepairsIntoItAndSwitchesTheDocument) {
  // This is what the prompt returns, deliberately different from the name it suggests, so the
  // events show which of the two is used.
  recoveryPath_ = folder_.path() + "/Spare.varnia";
  optionsSheet_->answers = {{1, [](auto& v) { v.ignoreCorrectionData = true; }}};
  commands_->beginRepairWithPreset(2);
  EXPECT_EQ(optionsSheet_->titles, Strings{"Recover"});
  const Strings expectedEvents = {"prompt Recovered Archive Backups-Recovered in " + folder_.path(),
                                  "create " + recoveryPath_ + " with settings", "switch " + recoveryPath_};
  // The suggestion is derived from the archive: "Backups.varnia" gives "Backups-Recovered" in the
  // same folder. Creation comes before the switch, and both use the path the prompt returned.
  EXPECT_EQ(events_, expectedEvents);
  // The old archive is the source and the new one the target. Ignoring the correction data shows
  // up as correction mode 3, and the auto repair setting is not sent for a recovery.
  const std::vector<Launch> expected = {{"repair",
                                         "IndexProgress",
                                         {"setRepositoryRef " + archivePath_, "setRecoveryRepositoryPath " + recoveryPath_,
                                          "setRecoverLostFiles 0", "setRecoverCorruptFiles 0", "setCorrectionMode 3"}}};
  EXPECT_EQ(launches_, expected);

  // A new archive that cannot be made starts nothing and closes the window.
  events_.clear();
  launches_.clear();
  // The hook reads this flag when called, so the same command object now sees creation fail.
  createSucceeds_ = false;
  optionsSheet_->answers = {{1, [](auto& v) { v.ignoreCorrectionData = false; }}};
  commands_->beginRepairWithPreset(2);
  // Only the last event is checked, because the prompt and the failed creation are recorded before
  // it.
  EXPECT_EQ(events_.back(), "closeWindow");
  EXPECT_TRUE(launches_.empty());
}

}  // namespace
}  // namespace kavrell
