/*
 * Drives recall and restore from the first call to the command they would start, with each panel,
 * question and launch replaced by a hook that records into the fixture. A test scripts its answers
 * first, calls the object, drains the main queue, and then compares the alerts shown, the
 * questions asked and the settings replayed from the captured launch. Nothing is executed: a
 * launch is kept with its completion, which the test calls itself when it wants the command to
 * end. The table tests call SetUp again for each case, which renews the presenters and the folder
 * but not the recorded lists, so those are cleared by hand where a case could leave something
 * behind.
 */
#include "desktop/app/model/RepositoryRecallRestore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>
#include <thread>

#include "catalog/layer/NumberedLayerPicker.h"
#include "commands/ArchiveCommandSettings.h"
#include "desktop/app/model/RecallAlerts.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The settings a command would hear, in order, as text.
class RecordingRecallSettings : public RecallCommandSettings {
 public:
  // Each setter adds one line to the same list, so a comparison checks the order and also that no
  // other setter was called: an unexpected password would show up as an extra line.
  void setRepositoryRef(RepositoryReference::Ref) override { calls.push_back("archive"); }
  void setPassword(std::optional<std::string>) override { calls.push_back("password"); }
  void setAlternateKeyFilePath(std::optional<std::string>) override { calls.push_back("keyfile"); }
  void setLockBreaker(bool) override { calls.push_back("lockbreaker"); }
  // The numbers are written as the picker holds them. The window hooks answer 2 and 4, counted
  // from 0, and the tests expect "layers 3-5", so the shift by one has to happen before the picker
  // arrives here. A picker of another type gives "layers ?", which matches no expected list.
  void setLayerPicker(std::shared_ptr<LayerPicker> picker) override {
    auto numbered = std::dynamic_pointer_cast<NumberedLayerPicker>(picker);
    calls.push_back(numbered ? "layers " + std::to_string(numbered->startLayer()) + "-" +
                                   std::to_string(numbered->endLayer())
                             : "layers ?");
  }
  // Only the leaf name is kept, so items from different folders with the same name would read
  // alike here.
  void addNodeIdentifiedBy(const std::shared_ptr<const FullyQualifiedIdentifier>& identifier) override {
    calls.push_back("item " + identifier->nameOfLeafIdentifier());
  }
  // A volume handed over here gives a "volume" line and not an "item" line, which is how the
  // volume restore test tells the target from the captured item.
  void setRestoreVolume(std::shared_ptr<WBVolumeInfo> volume) override {
    calls.push_back("volume " + (volume ? volume->path() : std::string("none")));
  }
  void setIncludeDeleted(bool on) override { calls.push_back(on ? "deleted on" : "deleted off"); }
  void setOwnershipEdict(int32_t edict) override { calls.push_back("ownership " + std::to_string(edict)); }
  void setRecallPath(const std::string& path) override { calls.push_back("recall to " + path); }

  Strings calls;
};

// The display name differs from the name on purpose, so that an expected text shows which of the
// two an alert uses: the ownership warning says "Stick", the read-only error says "Frozen
// (shown)".
RecallVolumeFacts volumeFacts(const std::string& path, const std::string& name, bool ownership, bool writable = true) {
  RecallVolumeFacts facts;
  facts.path = path;
  facts.name = name;
  facts.displayName = name + " (shown)";
  facts.usesOwnership = ownership;
  facts.writable = writable;
  return facts;
}

// The "!" marks the display name in the same way: the restore errors name “letter!”, while the
// duplicate names error says "notes". The owner folder and online volume stay unset, which a
// recall does not mind but a restore reports as an error.
RecallSubject subject(const std::string& name, bool container = false, bool ownership = false) {
  RecallSubject item;
  item.identifier = FullyQualifiedIdentifier::make(PlistValue(name));
  item.name = name;
  item.displayName = name + "!";
  item.container = container;
  item.volumeUsedOwnership = ownership;
  return item;
}

// The scripted presenter, also noting each checkbox's state as its alert began (the
// script overwrites it with the answer).
class BoxRecordingPresenter : public testing::ScriptedAlertPresenter {
 public:
  // Both ways of showing an alert note the box, so that the states stay in step with the list of
  // shown alerts.
  long runModal(AlertRequest& request) override {
    startStates.push_back(request.suppressionChecked);
    return ScriptedAlertPresenter::runModal(request);
  }
  void beginSheet(AlertWindow window, AlertRequest request, std::function<void(long)> handler) override {
    // The state has to be read before the request is moved into the base call.
    startStates.push_back(request.suppressionChecked);
    ScriptedAlertPresenter::beginSheet(window, std::move(request), std::move(handler));
  }
  // One entry per alert in the order they began; shownAlertsWithBoxes pairs them with the shown
  // alerts by index.
  std::vector<bool> startStates;
};

// What the user would see of one alert, in a form that compares field by field. The answer given
// is not part of it: checkedAtStart is the box as first presented.
struct ShownAlert {
  std::string message;
  std::string text;
  Strings buttons;
  bool checkbox = false;
  bool checkedAtStart = false;
  bool operator==(const ShownAlert&) const = default;
};

// Lets a failed comparison print the alerts in readable form; the box is mentioned only when the
// alert has one.
std::ostream& operator<<(std::ostream& out, const ShownAlert& alert) {
  out << "{" << alert.message << " | " << alert.text << " |";
  for (const auto& button : alert.buttons) out << " [" << button << "]";
  return out << (alert.checkbox ? (alert.checkedAtStart ? " ticked" : " unticked") : "") << "}";
}

// Taken from the code under test, so a change of this wording needs no change here, unlike the
// other alert texts, which are spelled out.
const char* const kOwnershipText = RecallAlerts::kRecallOwnershipText;

// The flag is the state in which the box must start: unticked for a recall, ticked for a restore.
ShownAlert ownershipAlert(const std::string& volume, bool ticked) {
  return {"Volume \"" + volume + "\" ignores ownership", kOwnershipText, {"Cancel", "Continue"}, true, ticked};
}
const ShownAlert kRecallingDeleted{"Recalling deleted items",
                                   "Each folder, volume, and container (application, package, and so on) being "
                                   "recalled will include every deleted item in the archive.",
                                   {"Cancel", "Recall"}};
const ShownAlert kRestoringDeleted{"Restoring deleted items",
                                   "Each folder, volume, and container (application, package, and so on) being "
                                   "restored will include every deleted item in the archive.",
                                   {"Cancel", "Restore"}};
const char* const kErased = "Existing items will be permanently erased. You cannot undo this action.";
// Expected when a whole volume is restored; the next one is for single items that already exist at
// their original place. They share the second text, so only the message tells them apart.
const ShownAlert kRestoringVolume{"Restoring will replace the entire contents of the volume.", kErased,
                                  {"Cancel", "Restore"}};
const ShownAlert kRestoringExisting{"Restoring will replace existing items with the selected items in the archive.",
                                    kErased, {"Cancel", "Restore"}};

// The hooks made here point back at the fixture, so an object from make() must not be used after
// its test. The tests hold it in a local variable, which goes before TearDown.
class RepositoryRecallRestoreTest : public ::testing::Test {
 protected:
  // Also called by the table tests at the start of each case, so it must work when a folder and
  // presenters from an earlier case are still in place.
  void SetUp() override {
    alerts_ = std::make_shared<BoxRecordingPresenter>();
    panels_ = std::make_shared<testing::ScriptedPanelPresenter>();
    setAlertPresenter(alerts_);
    setPanelPresenter(panels_);
    // The temporary directory is resolved first because the recall resolves links in its
    // destination: with a link left in this path, the expected and actual folders would differ.
    // The process id and test name keep parallel runs apart, and give the same path when SetUp
    // runs again in one test.
    folder_ = fs::canonical(fs::temp_directory_path()) /
              ("recall-restore-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files from an earlier case would count as existing items and raise questions the next case
    // does not expect.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The volume's path is the folder itself, so by default a recall into the folder lands on the
    // top of a volume. It keeps ownership, so no ownership warning comes unless a test changes
    // that.
    destinationVolume_ = volumeFacts(folder_.string(), "Stick", true);
  }
  void TearDown() override {
    // The presenters are set through free functions and not owned by the fixture alone, so they
    // are taken out before the next test.
    setAlertPresenter(nullptr);
    setPanelPresenter(nullptr);
    fs::remove_all(folder_);
  }

  // The hooks read the fixture's members when they are called, not when the object is made. A test
  // can therefore change the destination volume or the scripted decisions between two requests on
  // one object.
  std::unique_ptr<RepositoryRecallRestore> make() {
    RepositoryRecallRestore::Hooks hooks;
    hooks.window = [] { return AlertWindow(&kWindow); };
    // Counted from 0 as the hook demands; the command hears 3 to 5.
    hooks.firstLayer = [] { return int64_t(2); };
    hooks.lastLayer = [] { return int64_t(4); };
    hooks.showsDeletedItems = [this] { return showDeleted_; };
    // Keeps the launch and its completion side by side, at the same index. The completion may be
    // empty, which is itself checked for a recall that opens nothing afterwards.
    hooks.launch = [this](const RecallLaunch& launch, RepositoryRecallRestore::LaunchCompletion completion) {
      launches_.push_back(launch);
      completions_.push_back(std::move(completion));
    };
    hooks.volumeOfPath = [this](const std::string&) { return std::optional<RecallVolumeFacts>(destinationVolume_); };
    hooks.askDecision = [this](const RecallSubject& item, const RecallDecisionQuestion& question,
                               std::function<void(long, bool)> handler) {
      questions_.push_back(question);
      asked_.push_back(item.name);
      // The handler is dropped here, so the request can go no further, just as when a user never
      // answers.
      if (decisions_.empty()) return;  // left open
      auto [answer, all] = decisions_.front();
      decisions_.erase(decisions_.begin());
      // The answer arrives before the ask has returned, so the code under test has to cope with
      // being called back from inside its own question.
      handler(answer, all);
    };
    // Unlike the replace question, this one keeps its answer function, so that a test can look at
    // the state before answering and then call it.
    hooks.askRecallVolume = [this](const RecallSubject& volume, const RecallVolumeFacts& destination,
                                   std::function<void(bool)> answer) {
      asked_.push_back("recall-or-restore " + volume.name + " onto " + destination.name);
      recallVolumeAnswer_ = std::move(answer);
    };
    // Answers at once with whatever chosenVolume_ holds; empty means the user cancelled the
    // chooser.
    hooks.chooseVolume = [this](const std::string& message, const std::string& button,
                                std::function<void(std::optional<RecallVolumeFacts>)> chosen) {
      asked_.push_back(message + " / " + button);
      chosen(chosenVolume_);
    };
    hooks.open = [this](const std::string& path) {
      // Opening may run on another thread while the test looks at the list.
      std::lock_guard lock(openMutex_);
      opened_.push_back(path);
      // Failure is chosen by the last part of the path, so naming "b" fails that file and still
      // lets its folder open.
      return !failOpen_.count(fs::path(path).filename().string());
    };
    return std::make_unique<RepositoryRecallRestore>(hooks);
  }

  // The content does not matter; the file only has to exist to make an item of that name a
  // conflict.
  void touch(const std::string& name) { std::ofstream(folder_ / name) << "old"; }

  std::vector<ShownAlert> shownAlerts() const {
    std::vector<ShownAlert> shown;
    for (const AlertRequest& alert : alerts_->shown()) {
      // The last field stays false here, so a test that cares how the box started must use
      // shownAlertsWithBoxes.
      ShownAlert item{alert.messageText, alert.informativeText, {}, alert.showsSuppressionButton};
      for (const auto& button : alert.buttons) item.buttons.push_back(button.title);
      shown.push_back(item);
    }
    return shown;
  }
  // The alerts with the checkbox's state as the alert began.
  std::vector<ShownAlert> shownAlertsWithBoxes() const {
    // An alert without a checkbox is always reported as not ticked, whatever its request says, so
    // expected alerts need no value for it.
    auto shown = shownAlerts();
    for (size_t i = 0; i < shown.size() && i < alerts_->startStates.size(); ++i)
      shown[i].checkedAtStart = shown[i].checkbox && alerts_->startStates[i];
    return shown;
  }
  // The settings the only launch gave its command.
  Strings onlyLaunchSettings() const {
    // A fatal assertion cannot be used in a function that returns a value, so the count is only
    // expected, and the empty case returns before front() is reached.
    EXPECT_EQ(launches_.size(), 1u);
    if (launches_.empty()) return {};
    RecordingRecallSettings settings;
    // A launch carries its settings as something to apply to a command; applying it to the
    // recorder yields them as text.
    launches_.front().apply(settings);
    return settings.calls;
  }

  // Only the address is used, as a window handle that a test can recognise again.
  static inline int kWindow = 0;
  std::shared_ptr<BoxRecordingPresenter> alerts_;
  std::shared_ptr<testing::ScriptedPanelPresenter> panels_;
  fs::path folder_;
  RecallVolumeFacts destinationVolume_;
  std::optional<RecallVolumeFacts> chosenVolume_;
  bool showDeleted_ = false;
  std::vector<RecallLaunch> launches_;
  std::vector<RepositoryRecallRestore::LaunchCompletion> completions_;
  std::vector<RecallDecisionQuestion> questions_;
  // Pairs of answer and "apply to all", taken from the front, one per question. When none is left
  // the next question stays open.
  std::vector<std::pair<long, bool>> decisions_;
  Strings asked_;
  std::function<void(bool)> recallVolumeAnswer_;
  std::mutex openMutex_;
  Strings opened_;
  std::set<std::string> failOpen_;
};

// ---- Recall: the checks and the series of warnings ----

TEST_F(RepositoryRecallRestoreTest, RecallWarningsAndTheSettingsTheyLeadTo) {
  // In the answers a trailing "+" ticks the alert's checkbox before the button is pressed; in the
  // settings "recall to *" stands for the case's folder.
  struct Case {
    const char* name;
    std::vector<RecallSubject> items;
    bool destinationKeepsOwnership;
    bool showDeleted;
    Strings answers;  // button titles, in order
    std::vector<ShownAlert> alerts;
    Strings settings;  // empty: nothing started
  };
  const std::string to = "recall to ";  // + folder
  // The ownership warning needs both an item that captured ownership and a destination that
  // ignores it; the deleted items warning needs both a container and deleted items shown. In "both
  // warnings passed", "Continue" without a tick gives "ownership 2" and "Recall" lets the command
  // start; "Continue+" would have given "ownership 1". When no ownership warning was shown, there
  // is no ownership line at all.
  const Case cases[] = {
      {"plain files", {subject("a"), subject("b")}, true, true, {}, {},
       {"layers 3-5", "deleted on", "recall to *", "item a", "item b"}},
      {"ownership kept by the destination", {subject("a", false, true)}, true, false, {}, {},
       {"layers 3-5", "deleted off", "recall to *", "item a"}},
      {"ownership lost, box ticked", {subject("a", false, true), subject("b")}, false, false, {"Continue+"},
       {ownershipAlert("Stick", false)},
       {"layers 3-5", "ownership 1", "deleted off", "recall to *", "item a", "item b"}},
      {"ownership lost, box left", {subject("a", false, true)}, false, false, {"Continue"},
       {ownershipAlert("Stick", false)}, {"layers 3-5", "ownership 2", "deleted off", "recall to *", "item a"}},
      {"ownership lost, cancelled", {subject("a", false, true)}, false, false, {"Cancel"},
       {ownershipAlert("Stick", false)}, {}},
      {"no ownership to lose", {subject("a")}, false, false, {}, {},
       {"layers 3-5", "deleted off", "recall to *", "item a"}},
      {"container with deleted items shown", {subject("dir", true)}, true, true, {"Recall"}, {kRecallingDeleted},
       {"layers 3-5", "deleted on", "recall to *", "item dir"}},
      {"container with deleted items hidden", {subject("dir", true)}, true, false, {}, {},
       {"layers 3-5", "deleted off", "recall to *", "item dir"}},
      {"both warnings, second cancelled", {subject("dir", true, true)}, false, true, {"Continue", "Cancel"},
       {ownershipAlert("Stick", false), kRecallingDeleted}, {}},
      {"both warnings passed", {subject("dir", true, true)}, false, true, {"Continue", "Recall"},
       {ownershipAlert("Stick", false), kRecallingDeleted},
       {"layers 3-5", "ownership 2", "deleted on", "recall to *", "item dir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the case's own values because it resets the destination volume, and gives a new
    // presenter so that no unused answer carries over.
    SetUp();
    destinationVolume_.usesOwnership = c.destinationKeepsOwnership;
    showDeleted_ = c.showDeleted;
    for (const auto& answer : c.answers) {
      // "Continue+" becomes the button "Continue" with the box ticked; "Cancel" is passed on as it
      // is.
      const bool tick = answer.back() == '+';
      alerts_->answerWithButton(tick ? answer.substr(0, answer.size() - 1) : answer, tick);
    }
    auto recall = make();
    recall->recallPreflightItems(c.items, folder_.string(), false);
    drainMainQueue();
    EXPECT_EQ(shownAlertsWithBoxes(), c.alerts);
    Strings expected = c.settings;
    for (auto& line : expected)
      if (line == "recall to *") line = to + folder_.string();
    if (expected.empty()) {
      EXPECT_TRUE(launches_.empty());
    } else {
      EXPECT_EQ(onlyLaunchSettings(), expected);
      EXPECT_EQ(launches_.front().commandName, "recall");
      EXPECT_TRUE(launches_.front().monitorAutoconnect);
      EXPECT_FALSE(launches_.front().restoreVolume);
    }
    EXPECT_TRUE(alerts_->unmatchedTitles().empty());
    // SetUp leaves this list alone, and onlyLaunchSettings would count the earlier case's launch
    // too.
    launches_.clear();
  }
}

// The two identifiers differ, since the second is built on another one, yet the request is
// refused: what counts is the name each would get in the destination. The unrelated item "a" is
// not recalled either.
TEST_F(RepositoryRecallRestoreTest, DuplicateNamesEndTheRecallWithNothingStarted) {
  // Items of the same name from different folders of the archive.
  RecallSubject first = subject("notes");
  RecallSubject second = subject("notes");
  second.identifier = FullyQualifiedIdentifier::make(PlistValue("notes"), FullyQualifiedIdentifier::make(PlistValue("x")));
  auto recall = make();
  recall->recallPreflightItems({subject("a"), first, second}, folder_.string(), false);
  drainMainQueue();
  const std::vector<ShownAlert> expected = {
      {"Duplicate item names",
       "Two or more selected items are named \"notes\". Multiple items with the same name cannot be recalled to the "
       "same location.",
       {"OK"}}};
  EXPECT_EQ(shownAlerts(), expected);
  // One sheet, on the window the hook supplied.
  EXPECT_EQ(alerts_->sheetWindows(), std::vector<AlertWindow>{&kWindow});
  EXPECT_TRUE(launches_.empty());
}

// ---- Recall: the replace questions ----

TEST_F(RepositoryRecallRestoreTest, ReplaceDecisionsWithApplyToAllAndStop) {
  struct Case {
    const char* name;
    std::vector<std::pair<long, bool>> answers;
    Strings asked;
    std::vector<std::pair<bool, bool>> flags;  // allowingAll, multipleItems per question
    Strings recalled;                          // none: nothing started
  };
  const long replace = RecallDecisionQuestion::kReplace;
  const long skip = RecallDecisionQuestion::kDontReplace;
  const long stop = RecallDecisionQuestion::kStop;
  // Of the four items "new" has no file in the folder, so it is never asked about and is recalled
  // unless the whole request stops. "All" is offered while another conflict follows, hence false
  // for "c". With replace, skip, replace the result is a, new, c, in the order of the request; a
  // stop at "b" drops even "a", which was already accepted.
  const Case cases[] = {
      {"one by one", {{replace, false}, {skip, false}, {replace, false}}, {"a", "b", "c"},
       {{true, true}, {true, true}, {false, true}}, {"item a", "item new", "item c"}},
      {"replace all", {{replace, true}}, {"a"}, {{true, true}}, {"item a", "item new", "item b", "item c"}},
      {"skip all after one", {{replace, false}, {skip, true}}, {"a", "b"}, {{true, true}, {true, true}},
       {"item a", "item new"}},
      {"stop in the middle", {{replace, false}, {stop, false}}, {"a", "b"}, {{true, true}, {true, true}}, {}},
      // "All" on the last conflict, where it is not offered, decides only that one.
      {"all on the last", {{skip, false}, {skip, false}, {replace, true}}, {"a", "b", "c"},
       {{true, true}, {true, true}, {false, true}}, {"item new", "item c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The files have to be made after SetUp, which empties the folder.
    for (const char* name : {"a", "b", "c"}) touch(name);
    decisions_ = c.answers;
    auto recall = make();
    recall->recallPreflightItems({subject("a"), subject("new"), subject("b"), subject("c")}, folder_.string(), false);
    // An answered question can queue the next one, so the queue is drained repeatedly; ten rounds
    // leave ample room for three questions.
    for (int i = 0; i < 10; ++i) drainMainQueue();
    EXPECT_EQ(asked_, c.asked);
    std::vector<std::pair<bool, bool>> flags;
    for (const auto& q : questions_) flags.emplace_back(q.allowingAll, q.multipleItems);
    EXPECT_EQ(flags, c.flags);
    if (c.recalled.empty()) {
      EXPECT_TRUE(launches_.empty());
    } else {
      Strings items;
      // The other settings are left to the warnings test; here only the chosen items matter.
      for (const auto& line : onlyLaunchSettings())
        if (line.rfind("item ", 0) == 0) items.push_back(line);
      EXPECT_EQ(items, c.recalled);
    }
    asked_.clear();
    questions_.clear();
    launches_.clear();
  }
}

TEST_F(RepositoryRecallRestoreTest, SkippingTheOnlyItemStartsNothingAndTheQuestionWaitsForItsAnswer) {
  touch("a");
  auto recall = make();
  recall->recallPreflightItems({subject("a")}, folder_.string(), false);
  drainMainQueue();
  EXPECT_EQ(asked_, Strings{"a"});
  EXPECT_TRUE(launches_.empty());  // the question is still open

  asked_.clear();
  // With its only item skipped the recall has nothing left to bring, and it must end without a
  // command instead of starting an empty one.
  decisions_ = {{RecallDecisionQuestion::kDontReplace, false}};
  recall->recallPreflightItems({subject("a")}, folder_.string(), false);
  drainMainQueue();
  EXPECT_EQ(asked_, Strings{"a"});
  EXPECT_TRUE(launches_.empty());
}

// ---- Recall: folder, volume question, opening afterwards ----

TEST_F(RepositoryRecallRestoreTest, RecallAsksForAFolderAndResolvesIt) {
  fs::create_directories(folder_ / "real");
  fs::create_directory_symlink(folder_ / "real", folder_ / "link");
  // The user picks the link, but the command must be given the folder it points to.
  panels_->answerWithPaths({(folder_ / "link").string()});
  auto recall = make();
  recall->recallItems({subject("a")}, false);
  drainMainQueue();
  // Stops the test here if no panel came up, since front() on an empty list is undefined.
  ASSERT_EQ(panels_->shown().size(), 1u);
  const PanelRequest& panel = panels_->shown().front();
  EXPECT_EQ(panel.prompt, "Recall");
  EXPECT_TRUE(panel.canChooseDirectories);
  EXPECT_FALSE(panel.canChooseFiles);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_.front().recallPath, (folder_ / "real").string());

  // A cancelled panel ends the request quietly; clearing the list first makes sure the launch
  // above is not counted.
  launches_.clear();
  panels_->answerCancel();
  recall->recallItems({subject("a")}, false);
  drainMainQueue();
  EXPECT_TRUE(launches_.empty());
}

TEST_F(RepositoryRecallRestoreTest, OneWholeVolumeOntoTheTopOfAVolumeAsksFirst) {
  // It captured no ownership, and deleted items are hidden, so the only warning that can come is
  // the restore's own.
  RecallSubject volume = subject("Data", true, false);
  volume.volume = true;
  struct Case {
    bool answered;
    bool recall;
    const char* command;
  };
  // The question left open, answered with recall, and answered with restore.
  for (const Case c : {Case{false, false, nullptr}, Case{true, true, "recall"}, Case{true, false, "restore"}}) {
    SetUp();
    alerts_->answerWithButton("Restore");  // the restore's warning, when it comes
    auto recall = make();
    recall->recallItemsToPath({volume}, folder_.string(), false);
    drainMainQueue();
    EXPECT_EQ(asked_, Strings{"recall-or-restore Data onto Stick"});
    EXPECT_TRUE(launches_.empty());  // nothing before the answer
    // The stored function belongs to this round's object, so it is called while that object still
    // exists.
    if (c.answered) recallVolumeAnswer_(c.recall);
    drainMainQueue();
    if (!c.command) {
      EXPECT_TRUE(launches_.empty());
    } else {
      ASSERT_EQ(launches_.size(), 1u);
      EXPECT_EQ(launches_.front().commandName, c.command);
      if (!c.recall) {
        EXPECT_EQ(shownAlerts(), std::vector<ShownAlert>{kRestoringVolume});
      }
    }
    asked_.clear();
    launches_.clear();
  }
  // Below the top of the volume, or a volume captured in part: a plain recall.
  destinationVolume_.path = "/elsewhere";
  auto recall = make();
  recall->recallItemsToPath({volume}, folder_.string(), false);
  RecallSubject partial = volume;
  partial.transparent = true;
  // Back to the top of the volume, so that only the partial capture keeps the question from being
  // asked.
  destinationVolume_.path = folder_.string();
  recall->recallItemsToPath({partial}, folder_.string(), false);
  drainMainQueue();
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(launches_.size(), 2u);
}

TEST_F(RepositoryRecallRestoreTest, OpeningAfterwardsReportsWhatFailedOnce) {
  auto recall = make();
  failOpen_ = {"b"};
  recall->recallPreflightItems({subject("a"), subject("b")}, folder_.string(), true);
  drainMainQueue();
  ASSERT_EQ(completions_.size(), 1u);
  ASSERT_TRUE(completions_.front());
  // Plays the successful end of the command, which is what sets off the opening.
  completions_.front()(std::nullopt);
  // The opening does not finish within the call, and its alert needs the main queue, so the test
  // polls: at most 2000 rounds of 5 ms, about ten seconds, ending as soon as the alert appears.
  for (int i = 0; i < 2000 && alerts_->shown().empty(); ++i) {
    drainMainQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // "b" fails, so the folder is opened after both files, to let the user find it there.
  const Strings expectedOpened = {(folder_ / "a").string(), (folder_ / "b").string(), folder_.string()};
  {
    std::lock_guard lock(openMutex_);
    EXPECT_EQ(opened_, expectedOpened);
  }
  const std::vector<ShownAlert> expected = {
      {"Some items were not opened",
       "There were problems opening some of the items. Review the log for the details.",
       {"OK"}}};
  EXPECT_EQ(shownAlerts(), expected);
  // A recall without the open flag reports nothing back.
  completions_.clear();
  recall->recallPreflightItems({subject("a")}, folder_.string(), false);
  // Read without draining: with no warning and no conflict to wait for, the launch has happened by
  // the time the call returns.
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_FALSE(completions_.front());
}

// ---- Restore ----

TEST_F(RepositoryRecallRestoreTest, RestoreErrorsEndTheRequestWithNothingStarted) {
  // A volume item with no online volume, so there is nothing to restore it onto.
  RecallSubject unmounted = subject("Backup", true);
  unmounted.volume = true;
  // Its volume is online but it has no owner folder, so the original place is unknown.
  RecallSubject orphan = subject("letter");
  orphan.onlineVolume = volumeFacts("/", "Root", true);
  // Both the folder and the volume are known, but the volume is not writable.
  RecallSubject locked = subject("memo");
  locked.ownerFolder = folder_.string();
  locked.onlineVolume = volumeFacts("/", "Frozen", true, false);
  // Passes the checks by itself and is listed first, so an error must be found beyond the first
  // item.
  RecallSubject fine = subject("fine");
  fine.ownerFolder = folder_.string();
  fine.onlineVolume = volumeFacts("/", "Root", true);
  struct Case {
    RecallSubject item;
    ShownAlert alert;
  };
  const Case cases[] = {
      {unmounted,
       {"Volume cannot be restored",
        "The volume “Backup!” cannot be found. Mount the volume or use the Recall Volume To… command to restore the "
        "captured volume to a different volume.",
        {"OK"}}},
      {orphan,
       {"Item cannot be restored",
        "The volume or folder that originally contained “letter!” cannot be found. Use the Recall command to extract "
        "items to an arbitrary location.",
        {"OK"}}},
      {locked, {"Read-Only Volume", "Volume “Frozen (shown)” cannot be written to.", {"OK"}}},
  };
  for (const Case& c : cases) {
    SetUp();
    auto recall = make();
    // An error in any item ends the whole request, before its warnings.
    recall->restoreItems({fine, c.item});
    drainMainQueue();
    EXPECT_EQ(shownAlerts(), std::vector<ShownAlert>{c.alert});
    EXPECT_TRUE(launches_.empty());
  }
}

TEST_F(RepositoryRecallRestoreTest, RestoreWarningsAndTheSettingsTheyLeadTo) {
  // The owner folder is the test's folder, so whether an item already exists depends on a file of
  // its name there; only "old" has one.
  auto item = [this](const std::string& name, bool container, bool ownership, const RecallVolumeFacts& volume) {
    RecallSubject node = subject(name, container, ownership);
    node.ownerFolder = folder_.string();
    node.onlineVolume = volume;
    return node;
  };
  const RecallVolumeFacts fat = volumeFacts("/media/fat", "FAT", false);
  const RecallVolumeFacts other = volumeFacts("/media/other", "Other", false);
  const RecallVolumeFacts keeps = volumeFacts("/", "Root", true);
  struct Case {
    const char* name;
    std::vector<RecallSubject> nodes;
    bool showDeleted;
    Strings answers;
    std::vector<ShownAlert> alerts;
    Strings settings;
  };
  // Items "a" and "b" share the volume FAT and bring one warning, "c" brings a second for Other.
  // The ticks differ, and the later answer decides: ticked then unticked gives "ownership 2".
  // "fresh" captured ownership too, but its volume keeps it, so nothing is asked. For a container
  // that exists, the deleted items warning comes before the replace warning.
  const Case cases[] = {
      {"new item, nothing asked", {item("fresh", false, true, keeps)}, true, {}, {},
       {"layers 3-5", "deleted on", "item fresh"}},
      {"existing item", {item("old", false, false, keeps)}, false, {"Restore"}, {kRestoringExisting},
       {"layers 3-5", "deleted off", "item old"}},
      {"existing item, cancelled", {item("old", false, false, keeps)}, false, {"Cancel"}, {kRestoringExisting}, {}},
      {"one warning per volume, box starts ticked",
       {item("a", false, true, fat), item("b", false, true, fat), item("c", false, true, other)}, false,
       {"Continue+", "Continue"}, {ownershipAlert("FAT", true), ownershipAlert("Other", true)},
       {"layers 3-5", "ownership 2", "deleted off", "item a", "item b", "item c"}},
      {"box kept ticked", {item("a", false, true, fat)}, false, {"Continue+"}, {ownershipAlert("FAT", true)},
       {"layers 3-5", "ownership 1", "deleted off", "item a"}},
      {"no ownership captured: no warning", {item("a", false, false, fat)}, false, {}, {},
       {"layers 3-5", "deleted off", "item a"}},
      {"container with deleted items, then the existing item", {item("old", true, false, keeps)}, true,
       {"Restore", "Restore"}, {kRestoringDeleted, kRestoringExisting}, {"layers 3-5", "deleted on", "item old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The table was built before this SetUp, but the folder has the same path again, so the owner
    // folders in it still hold.
    touch("old");
    showDeleted_ = c.showDeleted;
    for (const auto& answer : c.answers) {
      const bool tick = answer.back() == '+';
      alerts_->answerWithButton(tick ? answer.substr(0, answer.size() - 1) : answer, tick);
    }
    auto recall = make();
    recall->restoreItems(c.nodes);
    drainMainQueue();
    EXPECT_EQ(shownAlertsWithBoxes(), c.alerts);
    if (c.settings.empty()) {
      EXPECT_TRUE(launches_.empty());
    } else {
      EXPECT_EQ(onlyLaunchSettings(), c.settings);
      EXPECT_EQ(launches_.front().commandName, "restore");
      EXPECT_TRUE(launches_.front().monitorAutoconnect);
      EXPECT_FALSE(launches_.front().recallPath);
    }
    EXPECT_TRUE(alerts_->unmatchedTitles().empty());
    launches_.clear();
  }
}

TEST_F(RepositoryRecallRestoreTest, VolumeRestoreGivesTheChosenVolumeAsVolumeNeverAsItem) {
  RecallSubject volume = subject("Data", true, true);
  volume.volume = true;
  volume.displayName = "Data Disk";
  // Real facts, so the path is that of the volume holding the folder and not the folder itself;
  // the expected settings therefore use the chosen volume's path.
  chosenVolume_ = RecallVolumeFacts::ofPath(folder_.string());
  ASSERT_TRUE(chosenVolume_);
  // The captured volume used ownership, so on a test machine whose volume ignores it an extra
  // warning would appear without this.
  chosenVolume_->usesOwnership = true;
  alerts_->answerWithButton("Restore");
  auto recall = make();
  recall->restoreVolume(volume);
  drainMainQueue();
  EXPECT_EQ(asked_, Strings{"Restore the contents of volume “Data Disk” to volume: / Restore"});
  EXPECT_EQ(shownAlerts(), std::vector<ShownAlert>{kRestoringVolume});
  // The target is set before the item is added, and the item is the captured volume.
  const Strings expected = {"layers 3-5", "deleted off", "volume " + chosenVolume_->path, "item Data"};
  EXPECT_EQ(onlyLaunchSettings(), expected);

  // No volume chosen; a volume captured only in part: nothing at all.
  launches_.clear();
  asked_.clear();
  chosenVolume_.reset();
  recall->restoreVolume(volume);
  volume.transparent = true;
  recall->restoreVolume(volume);
  drainMainQueue();
  // One question for the two calls: the first reaches the chooser and gets no volume, the second
  // returns before asking, since a partly captured volume cannot be restored this way.
  EXPECT_EQ(asked_, Strings{"Restore the contents of volume “Data Disk” to volume: / Restore"});
  EXPECT_TRUE(launches_.empty());
}

TEST_F(RepositoryRecallRestoreTest, ACommandThatCannotStartIsReported) {
  // With no launch hook at all, the start has to end in an alert for the user and not in a call
  // through an empty function. The null configure and completion arguments must be accepted as
  // well.
  auto recall = std::make_unique<RepositoryRecallRestore>(RepositoryRecallRestore::Hooks{});
  recall->launchRecall({FullyQualifiedIdentifier::make(PlistValue("a"))}, folder_.string(), nullptr, nullptr);
  ASSERT_EQ(shownAlerts().size(), 1u);
  EXPECT_EQ(shownAlerts().front().message, "The command could not be started");
}

}  // namespace
}  // namespace kavrell
