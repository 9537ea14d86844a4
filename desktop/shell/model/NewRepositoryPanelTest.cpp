/*
 * Drives the new-archive prompt from start to completion with scripted answers in place of the
 * dialogs. The fixture installs a scripted panel and a scripted alert presenter, each test queues
 * the answers the user would give, and prompt() reports how often the completion ran and with
 * what. Answers are given before newArchivePrompt returns, so the results can be checked directly
 * afterwards. Real items in a temporary folder trigger the replace question, while the size rule
 * is tested with plain numbers instead of a real volume.
 */
#include "desktop/shell/model/NewRepositoryPanel.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Stands for the user at the new-archive panel: each answer picks a level and a place,
// or cancels.
class ScriptedNewRepositoryPanel : public NewRepositoryPanelPresenter {
 public:
  struct Answer {
    std::string path;  // empty: cancel
    uint64_t level = 0;
  };
  void beginPanel(AlertWindow window, PanelRequest& request, RedundancyPicker& picker,
                  std::function<void(long)> done) override {
    // What the panel was given is recorded before the answer changes it, so shown and levelsShown
    // hold the proposed state and not the chosen one.
    windows.push_back(window);
    shown.push_back(request);
    levelsShown.push_back(picker.configurationIndex());
    // An empty queue cancels just like an answer with an empty path. A prompt that shows the panel
    // more often than the test scripted therefore ends instead of looping.
    if (answers.empty() || answers.front().path.empty()) {
      if (!answers.empty()) answers.pop_front();
      return done(kPanelCancelResponse);
    }
    // The answer is copied and removed before done runs, because declining a replacement calls
    // beginPanel again from inside done and must then find the next answer.
    Answer answer = answers.front();
    answers.pop_front();
    // Level and path have to be in place before done, which reads both at once.
    picker.setConfigurationIndex(answer.level);
    request.paths = {answer.path};
    done(kPanelOKResponse);
  }
  std::deque<Answer> answers;
  std::vector<PanelRequest> shown;
  std::vector<AlertWindow> windows;
  std::vector<uint64_t> levelsShown;
};

class NewRepositoryPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAlertPresenter(alerts);
    setNewRepositoryPanelPresenter(panel);
  }
  // The presenters are process-wide, so they are removed here to keep one test's script out of the
  // next.
  void TearDown() override {
    setAlertPresenter(nullptr);
    setNewRepositoryPanelPresenter(nullptr);
    setPanelPresenter(nullptr);
  }

  // Runs the prompt; the number of completions and the last settings.
  std::pair<int, std::optional<NewRepositorySettings>> prompt(AlertWindow window = nullptr,
                                                              const std::string& title = "",
                                                              const std::string& name = "",
                                                              const std::string& directory = "") {
    // The count tells a completion that never ran from one that ran without settings; both leave
    // result empty.
    int calls = 0;
    std::optional<NewRepositorySettings> result;
    // Capturing locals by reference works only because the scripted presenters answer before this
    // call returns.
    NewRepositoryPanel::newArchivePrompt(window, title, name, directory,
                                         [&](std::optional<NewRepositorySettings> settings) {
                                           ++calls;
                                           result = std::move(settings);
                                         });
    return {calls, result};
  }

  testing::TemporaryFolder folder;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<ScriptedNewRepositoryPanel> panel = std::make_shared<ScriptedNewRepositoryPanel>();
};

TEST_F(NewRepositoryPanelTest, ConfirmedPanelReturnsPlaceAndLevel) {
  panel->answers.push_back({folder.at("Daily"), 12});
  // Only the address matters: a distinct non-null window to recognise in the recorded calls.
  int window = 0;
  auto [calls, settings] = prompt(&window);
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(settings.has_value());
  // The type is added to a name typed without it.
  EXPECT_EQ(settings->path, folder.at("Daily.varnia"));
  EXPECT_EQ(settings->correctionCodeLevel, 12u);
  EXPECT_FALSE(settings->replaceConfirmed);
  EXPECT_EQ(settings->settings()->at("CorrectionCodeLevel").intValue(), 12);
  EXPECT_EQ(panel->windows, std::vector<AlertWindow>{&window});
  // The picker stood at 0 when the panel appeared; the 12 above came from the answer.
  EXPECT_EQ(panel->levelsShown, std::vector<uint64_t>{0});

  const PanelRequest& shown = panel->shown.front();
  EXPECT_EQ(shown.kind, PanelKind::Save);
  EXPECT_EQ(shown.title, "New Archive");
  EXPECT_EQ(shown.prompt, "Create");
  EXPECT_EQ(shown.nameFieldLabel, "Archive:");
  EXPECT_EQ(shown.allowedFileTypes, std::vector<std::string>{"varnia"});
  EXPECT_TRUE(shown.extensionHidden);
  EXPECT_TRUE(alerts->shown().empty());
}

TEST_F(NewRepositoryPanelTest, CallersTitleNameAndFolderAreProposed) {
  // An empty answer cancels, and a cancelled panel still runs the completion once, without
  // settings.
  panel->answers.push_back({});
  auto [calls, settings] = prompt(nullptr, "Recovered Archive", "Photos-Recovered", folder.path());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(settings.has_value());
  const PanelRequest& shown = panel->shown.front();
  EXPECT_EQ(shown.title, "Recovered Archive");
  EXPECT_EQ(shown.nameFieldStringValue, "Photos-Recovered");
  EXPECT_EQ(shown.directory, folder.path());
}

TEST_F(NewRepositoryPanelTest, ExistingItemIsReplacedOnlyWhenTheUserSaysSo) {
  std::string existing = folder.at("Old.varnia");
  std::filesystem::create_directories(existing);
  // The same place is chosen twice: the first time the question gets Cancel and the panel returns,
  // the second time it gets Replace and the prompt completes.
  panel->answers.push_back({existing, 4});
  panel->answers.push_back({existing, 4});
  alerts->answerWithButton("Cancel");
  alerts->answerWithButton("Replace");
  auto [calls, settings] = prompt();
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(settings.has_value());
  EXPECT_TRUE(settings->replaceConfirmed);
  EXPECT_EQ(settings->path, existing);
  // Declining showed the panel again at the chosen place and name.
  ASSERT_EQ(panel->shown.size(), 2u);
  // No folder was passed to prompt(), so this one can only come from the declined path, split into
  // its folder and its name.
  EXPECT_EQ(panel->shown[1].directory, folder.path());
  EXPECT_EQ(panel->shown[1].nameFieldStringValue, "Old.varnia");
  std::vector<AlertRequest> questions = alerts->shown();
  ASSERT_EQ(questions.size(), 2u);
  const AlertRequest& question = questions.front();
  EXPECT_EQ(question.messageText, "\u201COld.varnia\u201D already exists. Do you want to replace it?");
  ASSERT_EQ(question.buttons.size(), 2u);
  EXPECT_EQ(question.buttons[0].title, "Cancel");  // the default answer keeps the item
  EXPECT_TRUE(std::filesystem::exists(existing));  // the panel never deletes
}

// A check that follows links would report nothing at this path, since the target does not exist;
// the link itself must still raise the question. After Cancel the panel returns and the empty
// answer dismisses it.
TEST_F(NewRepositoryPanelTest, DanglingLinkCountsAsAnExistingItem) {
  std::string link = folder.at("Link.varnia");
  std::filesystem::create_symlink(folder.at("nowhere"), link);
  panel->answers.push_back({link, 0});
  alerts->answerWithButton("Cancel");
  panel->answers.push_back({});
  auto [calls, settings] = prompt();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(settings.has_value());
  EXPECT_EQ(alerts->shown().size(), 1u);
}

TEST_F(NewRepositoryPanelTest, WithoutItsOwnPresenterAnOrdinarySavePanelGivesLevelZero) {
  // Removing the panel's own presenter sends the prompt through PanelRequest::beginSheet and the
  // general presenter installed below.
  setNewRepositoryPanelPresenter(nullptr);
  auto plain = std::make_shared<testing::ScriptedPanelPresenter>();
  setPanelPresenter(plain);
  plain->answerWithPaths({folder.at("Plain")});
  auto [calls, settings] = prompt();
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(settings.has_value());
  // The path passes through finish twice on this route, and the type is still added only once.
  EXPECT_EQ(settings->path, folder.at("Plain.varnia"));
  EXPECT_EQ(settings->correctionCodeLevel, 0u);
  EXPECT_FALSE(settings->settings().has_value());
}

TEST_F(NewRepositoryPanelTest, VolumeSizeLimitAsksOnlyBelowCapacity) {
  // The products need 64 bits: 100 * gib is 107374182400.
  const uint64_t gib = uint64_t(1) << 30;
  struct Case {
    uint64_t maxFileSize;
    uint64_t totalBytes;
    const char* answer;  // nullptr: no alert expected
    bool goesOn;
  };
  const Case cases[] = {
      {0, 100 * gib, nullptr, true},           // no limit known
      {100 * gib, 100 * gib, nullptr, true},   // as large as the volume
      {200 * gib, 100 * gib, nullptr, true},   // larger than the volume
      {4 * gib - 1, 100 * gib, "Cancel", false},
      {4 * gib - 1, 100 * gib, "Create Archive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxFileSize);
    // The alert list grows over the whole loop, so each case compares against its own starting
    // count, which also proves that no alert appeared where none is expected.
    size_t before = alerts->shown().size();
    if (c.answer) alerts->answerWithButton(c.answer);
    EXPECT_EQ(NewRepositoryPanel::sizeLimitAlert(c.maxFileSize, c.totalBytes), c.goesOn);
    EXPECT_EQ(alerts->shown().size(), before + (c.answer ? 1 : 0));
  }
  AlertRequest alert = NewRepositoryPanel::sizeLimitAlertRequest(4 * gib - 1);
  EXPECT_EQ(alert.messageText, "Volume File Size Limit");
  // rfind with position 0 matches only at the start, so this checks the prefix. Together with the
  // search for the ending it leaves the wording of the size between them open.
  EXPECT_EQ(alert.informativeText.rfind("This archive is being created on a volume that does not support files "
                                        "larger than ", 0),
            0u);
  EXPECT_NE(alert.informativeText.find(". Archives on this volume will be constrained to that size."),
            std::string::npos);
}

}  // namespace
}  // namespace kavrell
