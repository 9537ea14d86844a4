/*
 * Drives the delegate with recording fakes and with queues that the tests drain by hand, so
 * launch, waiting and quit can be checked as ordered lists of calls. Hooks, connections and
 * service write into one shared list, which shows their order relative to each other. Background
 * blocks, main-queue blocks and timers wait in the fixture until runBackground, drainMain or fire
 * runs them, so no test sleeps. The install queue stays the real one, and preferences live in a
 * temporary folder.
 */
#include "desktop/app/model/ClientDelegate.h"
#include "desktop/app/model/ClientMenuCommands.h"

#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "desktop/app/model/ClientPreferences.h"
#include "desktop/browser/model/ShowcaseRoot.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "foundation/testing/TestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/PreferencesStore.h"
#include "platform/ReferenceDate.h"

namespace kavrell {
namespace {

using Calls = std::vector<std::string>;
constexpr const char* kDomain = ClientPreferences::kClientDomain;

// The names become part of the recorded calls, as in "connect scheduler". The last return serves a
// value outside the enumerators.
const char* nameOf(ClientConnection which) {
  switch (which) {
    case ClientConnection::Switchboard: return "switchboard";
    case ClientConnection::Scheduler: return "scheduler";
    case ClientConnection::Monitor: return "monitor";
  }
  return "?";
}

// Records what the delegate asks for and keeps its two observer blocks, so that a test can play
// the other side by calling them. It holds the list by reference, so the list must outlive it.
class FakeConnections : public ClientConnections {
 public:
  explicit FakeConnections(Calls& calls) : calls_(calls) {}
  void observeHoldDateChanges(std::function<void(const PlistValue&)> block) override {
    calls_.push_back("observe hold");
    holdBlock = std::move(block);
  }
  std::optional<double> queryHoldTime() override { return holdTime; }
  // Records nothing, unlike the hold observer, so the expected launch lists have no entry for it.
  void observeConnectionLoss(std::function<void(const std::string&)> block) override { lossBlock = std::move(block); }
  void stopObservingConnectionLoss() override { calls_.push_back("stop observing"); }
  void connect(ClientConnection which) override { calls_.push_back(std::string("connect ") + nameOf(which)); }
  // A service answers unless the test put it in silent; the set is read at each ping, so it may
  // change after the delegate is made.
  bool ping(ClientConnection which) override { return !silent.count(which); }
  void removeAllObservers() override { calls_.push_back("remove observers"); }
  void disconnect(ClientConnection which) override { calls_.push_back(std::string("disconnect ") + nameOf(which)); }

  std::function<void(const PlistValue&)> holdBlock;
  std::function<void(const std::string&)> lossBlock;
  std::optional<double> holdTime;
  std::set<ClientConnection> silent;

 private:
  Calls& calls_;
};

// Shares the list with FakeConnections, which lets a test see that the service is published before
// the connections are made.
class FakeService : public ClientServiceVending {
 public:
  explicit FakeService(Calls& calls) : calls_(calls) {}
  void make() override { calls_.push_back("make service"); }
  void publish() override { calls_.push_back("publish service"); }
  void shutdown() override { calls_.push_back("shutdown service"); }

 private:
  Calls& calls_;
};

// Answers from the script; while the "Installation in progress…" alert is up it runs the
// test's action (firing timers), and an abort during that run ends it as aborted.
class WaitingPresenter : public testing::ScriptedAlertPresenter {
 public:
  long runModal(AlertRequest& request) override {
    // Other alerts, and this one when no action is set, go straight to the script.
    if (request.messageText != "Installation in progress…" || !whileWaiting)
      return ScriptedAlertPresenter::runModal(request);
    // Reset before the action runs, so an abort left over from an earlier alert does not count for
    // this one.
    aborted = false;
    whileWaiting();
    // The script is asked even after an abort, so that the alert is recorded among those shown;
    // its answer is then replaced by the abort response.
    const long response = ScriptedAlertPresenter::runModal(request);
    return aborted ? kAlertAbortResponse : response;
  }
  void abortModal() override {
    aborted = true;
    ScriptedAlertPresenter::abortModal();
  }
  std::function<void()> whileWaiting;
  bool aborted = false;
};

class ClientDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAlertPresenter(presenter);
    // The hold date is process-wide, so a value left by an earlier test would otherwise leak into
    // this one.
    ClientDelegate::setScheduleHoldDate(std::nullopt);
    hooks.createIconWorkspace = [this] { calls.push_back("icon workspace"); };
    hooks.refreshIconCache = [this] { calls.push_back("icon cache"); };
    // Reads the fixture's members when it is called, so a test may change installs or
    // installFailure after the delegate exists.
    hooks.installComponents = [this] {
      calls.push_back("install");
      if (installFailure) throw *installFailure;
      return installs;
    };
    hooks.uninstallComponents = [this] { calls.push_back("uninstall"); };
    hooks.upgradeIfNeeded = [this] { calls.push_back("Upgrade"); };
    hooks.openHelpPage = [this](const std::string& page) {
      calls.push_back("help " + page);
      // Zero is the success status; the delegate logs any other.
      return 0;
    };
    hooks.willChangeUseAdminPrivileges = [this] { calls.push_back("will change privileges"); };
    hooks.didChangeUseAdminPrivileges = [this] { calls.push_back("did change privileges"); };
    hooks.terminateApplication = [this] { calls.push_back("terminate application"); };
    // The three schedulers only store their blocks. Nothing runs until the test says so, which
    // makes the state between two steps visible.
    scheduling.background = [this](DispatchBlock block) { background.push_back(std::move(block)); };
    scheduling.onMain = [this](DispatchBlock block) { mainBlocks.push_back(std::move(block)); };
    scheduling.afterOnMain = [this](std::chrono::seconds delay, DispatchBlock block) {
      timers.push_back({delay, std::move(block)});
    };
  }
  void TearDown() override { setAlertPresenter(nullptr); }

  std::shared_ptr<ClientDelegate> makeDelegate() {
    // The hooks are copied here, so a test must set its own before this call. The shared_ptr is
    // needed because the delegate calls shared_from_this.
    return std::make_shared<ClientDelegate>(preferences, hooks, connections, service, scheduling);
  }
  // The default of -1 tells an unset level from a stored one.
  int64_t level() { return preferences->integerForKey(ClientPreferences::kUpgradeLevel, kDomain, -1); }
  // An empty value removes the key; reading it back then gives an empty value again.
  void set(const char* key, const PlistValue& value) { preferences->setValue(value, key, kDomain); }
  PlistValue get(const char* key) { return preferences->valueForKey(key, kDomain); }

  // Runs the launch sequence (and any restart of it) to its end.
  void runBackground() {
    // The block is taken off the queue before it runs because it may add another: choosing
    // Authorize queues a second launch sequence, which this loop also runs.
    while (!background.empty()) {
      auto block = std::move(background.front());
      background.pop_front();
      block();
    }
  }
  void drainMain() {
    while (!mainBlocks.empty()) {
      auto block = std::move(mainBlocks.front());
      mainBlocks.pop_front();
      block();
    }
  }
  // Fires the delayed blocks of that delay.
  void fire(std::chrono::seconds delay) {
    // The list is moved out first, so a fired block can add timers without disturbing the loop,
    // and those new ones wait for a later call. Timers with another delay are put back.
    auto pending = std::move(timers);
    timers.clear();
    for (auto& [when, block] : pending) {
      if (when == delay) block();
      else timers.push_back({when, std::move(block)});
    }
  }
  size_t timersOf(std::chrono::seconds delay) const {
    size_t n = 0;
    // Each comparison adds 0 or 1.
    for (const auto& timer : timers) n += timer.first == delay;
    return n;
  }
  std::vector<std::string> alertMessages() const {
    std::vector<std::string> messages;
    for (const auto& alert : presenter->shown()) messages.push_back(alert.messageText);
    return messages;
  }

  // Declared before preferences, whose initializer takes its two roots from this folder. Members
  // are built in order of declaration.
  testing::TemporaryFolder folder;
  std::shared_ptr<WBUserPreferences> preferences = std::make_shared<WBUserPreferences>(
      std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("user"), folder.at("local")}));
  std::shared_ptr<WaitingPresenter> presenter = std::make_shared<WaitingPresenter>();
  // Declared before the two fakes, which keep a reference to it.
  Calls calls;
  std::shared_ptr<FakeConnections> connections = std::make_shared<FakeConnections>(calls);
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>(calls);
  ClientLaunchHooks hooks;
  ClientLaunchScheduling scheduling;
  std::deque<DispatchBlock> background;
  std::deque<DispatchBlock> mainBlocks;
  std::vector<std::pair<std::chrono::seconds, DispatchBlock>> timers;
  bool installs = true;
  std::optional<KLException> installFailure;
};

TEST_F(ClientDelegateTest, LaunchRunsItsStepsInOrderAndCompletesTwoSecondsLater) {
  set(ClientPreferences::kUpgradeLevel, 4);
  auto delegate = makeDelegate();
  delegate->applicationDidFinishLaunching();
  runBackground();
  drainMain();
  // The page opens on the main queue, after the sequence went on.
  EXPECT_EQ(calls, (Calls{"icon workspace", "icon cache", "install", "Upgrade", "make service", "publish service",
                          "observe hold", "connect scheduler", "connect monitor", "help new.html"}));
  EXPECT_EQ(timersOf(ClientDelegate::kServiceCheckDelay), 1u);
  // The sequence has ended, but the completion block is still waiting in timers.
  EXPECT_FALSE(delegate->installComplete());
  fire(ClientDelegate::kInstallCompleteDelay);
  EXPECT_TRUE(delegate->installComplete());
  // With the installation complete the call answers false and shows no alert; the caller would run
  // the command itself.
  EXPECT_FALSE(delegate->waitForInstallationWithBlock([] {}));
}

// One launch: the stored preferences, the scripted answers and what must come out. An empty
// PlistValue as input means that the key is absent, and as expected value that it must be absent
// afterwards.
struct LaunchCase {
  const char* name;
  PlistValue privileges, hidePrompt, upgradeLevel, whatsNewShown;
  bool installs;
  std::vector<std::pair<std::string, bool>> answers;  // button title, check box ticked
  // Expected.
  std::vector<std::string> alerts;
  Calls steps;  // upgrade steps, help page, privilege announcements, in order
  int64_t upgradeLevelAfter;
  PlistValue hidePromptAfter;
  bool privilegesAfter;
  int installRuns;
};

TEST_F(ClientDelegateTest, LaunchEdgeCases) {
  const std::string prompt = "Kavrell Authorization";
  // The upgrade hook only records its call, so each level comes out as it went in, or as -1 when
  // it was absent. An unset privileges key ends as true because the registered value applies.
  const LaunchCase cases[] = {
      {"first launch installing", {}, {}, {}, {}, true, {}, {}, {"Upgrade", "help new.html"}, -1, {}, true, 1},
      {"first launch installing nothing", {}, {}, {}, {}, false, {}, {}, {"Upgrade"}, -1, {}, true, 1},
      {"page already shown", {}, {}, 4, 3, true, {}, {}, {"Upgrade"}, 4, {}, true, 1},
      {"page shown by an older client", {}, {}, 4, 2, true, {}, {}, {"Upgrade", "help new.html"}, 4, {}, true, 1},
      {"privileges on remove the suppression", true, true, 4, 3, true, {}, {}, {"Upgrade"}, 4, {}, true, 1},
      {"privileges off: continue",
       false, {}, 4, 3, true, {{"Continue", false}}, {prompt}, {"Upgrade"}, 4, {}, false, 1},
      {"privileges off: continue, box ticked",
       false, {}, 4, 3, true, {{"Continue", true}}, {prompt}, {"Upgrade"}, 4, true, false, 1},
      {"privileges off, suppressed: no prompt", false, true, 4, 3, true, {}, {}, {"Upgrade"}, 4, true, false, 1},
      // The first run ends at the prompt, before its upgrade step: only the second upgrades.
      {"authorize starts over",
       false, {}, 1, 3, true, {{"Authorize…", false}}, {prompt},
       {"will change privileges", "did change privileges", "Upgrade"}, 1, {}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unregisters the old presenter before the fixture replaces it, since each case needs an empty
    // list of shown alerts.
    TearDown();
    calls.clear();
    timers.clear();
    presenter = std::make_shared<WaitingPresenter>();
    setAlertPresenter(presenter);
    // The preferences are shared by all cases, so what one case stored is removed before the next
    // sets its own.
    for (auto key : {ClientPreferences::kUseAdminPrivileges, ClientPreferences::kHideNoAdminPrompt,
                     ClientPreferences::kUpgradeLevel, ClientPreferences::kWhatsNewShown})
      set(key, {});
    set(ClientPreferences::kUseAdminPrivileges, c.privileges);
    set(ClientPreferences::kHideNoAdminPrompt, c.hidePrompt);
    set(ClientPreferences::kUpgradeLevel, c.upgradeLevel);
    set(ClientPreferences::kWhatsNewShown, c.whatsNewShown);
    // Decides whether the install hook reports that it installed something, on which the help page
    // depends.
    installs = c.installs;
    for (const auto& [title, ticked] : c.answers) presenter->answerWithButton(title, ticked);

    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    runBackground();
    drainMain();

    EXPECT_EQ(alertMessages(), c.alerts);
    EXPECT_TRUE(presenter->unmatchedTitles().empty());
    Calls steps;
    int installRuns = 0;
    // Cuts the full list down to the steps the table names and counts installations apart. In the
    // authorize case there are two, one before the prompt and one in the restarted run.
    for (const auto& call : calls) {
      installRuns += call == "install";
      if (call.find("Upgrade") != std::string::npos || call.rfind("help", 0) == 0 ||
          call.find("privileges") != std::string::npos)
        steps.push_back(call);
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(installRuns, c.installRuns);
    EXPECT_EQ(level(), c.upgradeLevelAfter);
    EXPECT_EQ(get(ClientPreferences::kHideNoAdminPrompt), c.hidePromptAfter);
    EXPECT_EQ(delegate->useAdminPrivileges(), c.privilegesAfter);
    // Holds for each case, including those where no page was opened.
    EXPECT_EQ(get(ClientPreferences::kWhatsNewShown), PlistValue(3));
    // Only the last run completes the installation, and only it checks the services.
    EXPECT_EQ(timersOf(ClientDelegate::kInstallCompleteDelay), 1u);
    EXPECT_EQ(timersOf(ClientDelegate::kServiceCheckDelay), 1u);
  }
}

// Four launches share one set of preferences. The first prompts and ticks the box, the second is
// suppressed, the third has privileges on and erases the suppression, the fourth prompts again:
// the count of alerts goes 1, 1, 1, 2.
TEST_F(ClientDelegateTest, SuppressedPromptReturnsOnlyAfterPrivilegesWereOnAgain) {
  set(ClientPreferences::kUpgradeLevel, 4);
  set(ClientPreferences::kUseAdminPrivileges, false);
  presenter->answerWithButton("Continue", true);
  // Each launch gets a new delegate, as after a restart of the application; only the preferences
  // carry over.
  auto launch = [this] {
    makeDelegate()->applicationDidFinishLaunching();
    runBackground();
  };
  launch();
  launch();
  EXPECT_EQ(presenter->shown().size(), 1u);
  set(ClientPreferences::kUseAdminPrivileges, true);
  launch();
  set(ClientPreferences::kUseAdminPrivileges, false);
  launch();
  EXPECT_EQ(presenter->shown().size(), 2u);
}

// The exception is thrown on the install queue, raised again in the launch sequence and caught
// there, so the steps behind the installation do not run.
TEST_F(ClientDelegateTest, FailedInstallationSkipsTheRestButStillCompletes) {
  testing::SharedCaptureLogr log;
  installFailure = KLException("IPC", "No connection to the hoist");
  auto delegate = makeDelegate();
  delegate->applicationDidFinishLaunching();
  runBackground();
  EXPECT_EQ(calls, (Calls{"icon workspace", "icon cache", "install"}));
  // No service check is due, since the connections it would ping were never made.
  EXPECT_EQ(timersOf(ClientDelegate::kServiceCheckDelay), 0u);
  // The completion timer is set on the failure path too, so commands are not held back forever.
  fire(ClientDelegate::kInstallCompleteDelay);
  EXPECT_TRUE(delegate->installComplete());
  const std::string text = log.logger()->flushed().empty() ? "" : log.logger()->text();
  EXPECT_NE(text.find("Problem encountered while installing or upgrading components"), std::string::npos) << text;
  // The log must carry the exception's own reason as well as the general message.
  EXPECT_NE(text.find("No connection to the hoist"), std::string::npos) << text;
}

// The alert lists services in the delegate's own order. The second case names the monitor first,
// yet the message begins with the scheduler; with none silent, no alert appears.
TEST_F(ClientDelegateTest, ServiceCheckNamesTheSilentServices) {
  struct Case {
    std::set<ClientConnection> silent;
    std::vector<std::string> alerts;
  } cases[] = {
      {{}, {}},
      {{ClientConnection::Monitor, ClientConnection::Scheduler},
       {"Some services (Scheduler, Activity Monitor) are not responding."}},
      {{ClientConnection::Switchboard, ClientConnection::Scheduler, ClientConnection::Monitor},
       {"Some services (Switchboard, Scheduler, Activity Monitor) are not responding."}},
  };
  set(ClientPreferences::kUpgradeLevel, 4);
  for (const auto& c : cases) {
    // A new presenter per case, so the messages compared below come from this launch alone.
    presenter = std::make_shared<WaitingPresenter>();
    setAlertPresenter(presenter);
    connections->silent = c.silent;
    makeDelegate()->applicationDidFinishLaunching();
    runBackground();
    // Runs only the thirty-second blocks; the completion timers stay queued and play no part here.
    fire(ClientDelegate::kServiceCheckDelay);
    EXPECT_EQ(alertMessages(), c.alerts);
    for (const auto& alert : presenter->shown())
      EXPECT_EQ(alert.informativeText,
                "Quit and relaunch the Kavrell app. If that doesn't resolve it, try restarting the system.");
  }
}

// The installation completes while the alert is up. The completion block queues the command and
// aborts the alert, and the command runs once the main queue is drained.
TEST_F(ClientDelegateTest, WaitingCommandRunsWhenInstallationCompletes) {
  auto delegate = makeDelegate();
  delegate->applicationDidFinishLaunching();
  runBackground();
  bool ran = false;
  // Stands in for the timer that would fire inside the modal loop.
  presenter->whileWaiting = [this] { fire(ClientDelegate::kInstallCompleteDelay); };
  EXPECT_TRUE(delegate->waitForInstallationWithBlock([&] { ran = true; }));
  EXPECT_FALSE(ran);  // it runs on the main queue, after the alert closed
  drainMain();
  EXPECT_TRUE(ran);
  // One abort, from the completion, is what closed the alert.
  EXPECT_EQ(presenter->abortCount(), 1);
  EXPECT_EQ(alertMessages(), std::vector<std::string>{"Installation in progress…"});
  const AlertRequest alert = presenter->shown().front();
  EXPECT_EQ(alert.informativeText,
            "Components are still being installed, updated, or verified. Your command will start as soon as that "
            "has finished.");
  // With a single button, the first-button response can only mean that the user cancelled.
  ASSERT_EQ(alert.buttons.size(), 1u);
  EXPECT_EQ(alert.buttons[0].title, "Cancel");
  EXPECT_TRUE(delegate->installComplete());
}

// Cancelling drops the command for good: the completion that follows finds nobody waiting, so it
// queues no block and aborts no alert, but still marks the installation complete.
TEST_F(ClientDelegateTest, CancelledCommandIsDropped) {
  auto delegate = makeDelegate();
  delegate->applicationDidFinishLaunching();
  runBackground();
  bool ran = false;
  presenter->answerWithButton("Cancel");
  EXPECT_TRUE(delegate->waitForInstallationWithBlock([&] { ran = true; }));
  fire(ClientDelegate::kInstallCompleteDelay);
  drainMain();
  EXPECT_FALSE(ran);
  EXPECT_EQ(presenter->abortCount(), 0);
  EXPECT_TRUE(delegate->installComplete());
}

TEST_F(ClientDelegateTest, HoldDateFollowsTheScheduler) {
  // Seconds after the reference date, as the scheduler would answer the query made during launch.
  connections->holdTime = 1000;
  makeDelegate()->applicationDidFinishLaunching();
  runBackground();
  EXPECT_EQ(ClientDelegate::scheduleHoldDate(), dateFromReferenceInterval(1000));
  // Plays a change announced later, which replaces the queried date.
  connections->holdBlock(PlistValue(*dateFromReferenceInterval(5000)));
  EXPECT_EQ(ClientDelegate::scheduleHoldDate(), dateFromReferenceInterval(5000));
  // An empty value is neither a date nor a number, so it ends the hold.
  connections->holdBlock(PlistValue());
  EXPECT_EQ(ClientDelegate::scheduleHoldDate(), std::nullopt);

  connections->holdTime = 0;
  makeDelegate()->applicationDidFinishLaunching();
  // Set before the background work runs, so the empty date at the end shows that an answer of 0
  // clears an existing hold.
  ClientDelegate::setScheduleHoldDate(dateFromReferenceInterval(7));
  runBackground();
  EXPECT_EQ(ClientDelegate::scheduleHoldDate(), std::nullopt);
}

TEST_F(ClientDelegateTest, LostSwitchboardPublishesTheServiceAgain) {
  auto delegate = makeDelegate();
  delegate->applicationDidFinishLaunching();
  runBackground();
  drainMain();
  // Launch publishes the service once itself; that entry is removed so only the new publication
  // counts.
  calls.clear();
  // The first identifier lacks the switchboard prefix and is ignored. The second has it, with a
  // suffix, and leads to the one publication expected.
  connections->lossBlock("com.kavrell.scheduler");
  connections->lossBlock("com.kavrell.switchboard.501");
  drainMain();
  EXPECT_EQ(calls, Calls{"publish service"});
}

// Compares the whole teardown as one list, with and without uninstalling. The uninstall step
// belongs after the observers are gone and before the service shuts down.
TEST_F(ClientDelegateTest, QuitTearsDownInOrderOnce) {
  for (bool uninstall : {false, true}) {
    SCOPED_TRACE(uninstall);
    calls.clear();
    auto delegate = makeDelegate();
    // Puts the notification into the same list, which shows that it is posted before anything is
    // closed.
    auto announced = NotificationCenter::defaultCenter().addObserver(
        kApplicationWillTerminateNotification, {}, [this](const auto&) { calls.push_back("will terminate"); });
    if (uninstall) delegate->terminateAndUninstall();
    else delegate->terminate();
    // The quit path has already run inside terminate, so this second call must add nothing to the
    // list.
    delegate->applicationWillTerminate();
    NotificationCenter::defaultCenter().removeObserver(announced);
    Calls expected{"will terminate", "stop observing", "remove observers"};
    if (uninstall) expected.push_back("uninstall");
    for (const char* call : {"shutdown service", "disconnect monitor", "disconnect scheduler",
                             "disconnect switchboard", "terminate application"})
      expected.push_back(call);
    EXPECT_EQ(calls, expected);
    // No installation starts after quit.
    EXPECT_FALSE(delegate->runOnInstallQueue([] { ADD_FAILURE() << "ran after quit"; }));
  }
}

TEST_F(ClientDelegateTest, QuitWritesOutChangedPreferences) {
  set(ClientPreferences::kUpgradeLevel, 3);
  makeDelegate()->applicationWillTerminate();
  // A second store over the same folders: the value can reach it only if quit wrote it out.
  WBUserPreferences fresh(std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("user"), folder.at("local")}));
  EXPECT_EQ(fresh.valueForKey(ClientPreferences::kUpgradeLevel, kDomain), PlistValue(3));
}

TEST_F(ClientDelegateTest, QuitRemovesThePreviewFoldersOfThisProcess) {
  std::string preview = ShowcaseRoot::make(folder.path())->path();
  // The folder is still there after the expression that made it has ended, so its removal below is
  // the work of quit.
  ASSERT_TRUE(std::filesystem::is_directory(preview));
  makeDelegate()->applicationWillTerminate();
  EXPECT_FALSE(std::filesystem::exists(preview));
}

// One recorded call of flagSpecialOpen. The defaulted comparison lets whole lists be compared at
// once.
struct Flag {
  std::string path;
  int code;
  PlistValue parameters;
  bool operator==(const Flag&) const = default;
};

TEST_F(ClientDelegateTest, OpenEventsFlagArchivesAndExposeLogLines) {
  std::vector<Flag> flags;
  std::vector<std::string> opened;
  int logWindows = 0;
  hooks.flagSpecialOpen = [&](const std::string& path, int code, const PlistValue& parameters) {
    flags.push_back({path, code, parameters});
  };
  // Takes one path only, so the table can show an archive that is taken and one that is flagged
  // but passed on.
  hooks.performSpecialInstructions = [](const std::string& path) { return path == "/a/open.varnia"; };
  hooks.openDocument = [&](const std::string& path) { opened.push_back(path); };
  hooks.openLogWindow = [&] { ++logWindows; };
  std::vector<std::string> exposed;
  auto observer = NotificationCenter::defaultCenter().addObserver(
      "LogViewExposeLine", {}, [&](const Notification& note) { exposed.push_back(note.userInfo.at("line").stringValue()); });
  auto delegate = makeDelegate();

  using P = ClientDelegate::OpenParameters;
  struct Case {
    const char* name;
    std::string path;
    // Given by position: search text, action code, items, line text.
    P parameters;
    // Whether openFile takes the event; if not, the path must reach openDocument.
    bool taken;
    std::vector<Flag> flags;
    std::vector<std::string> exposed;
  } cases[] = {
      {"archive with search text", "/a/x.varnia", P{"needle", {}, {}, {}}, false, {{"/a/x.varnia", 2, "needle"}}, {}},
      {"reindex", "/a/x.varnia", P{{}, 4, {}, {}}, false, {{"/a/x.varnia", 4, {}}}, {}},
      {"repair", "/a/open.varnia", P{{}, 3, {}, {}}, true, {{"/a/open.varnia", 5, {}}}, {}},
      {"reveal items", "/a/x.varnia", P{{}, 1, {"/i/1", "/i/2"}, {}}, false,
       {{"/a/x.varnia", 1, PlistArray{"/i/1", "/i/2"}}}, {}},
      {"unknown action", "/a/open.varnia", P{{}, 9, {}, {}}, true, {}, {}},
      {"log line", "/l/Kavrell.log", P{{}, {}, {}, "12.3.4"}, true, {}, {"12.3.4"}},
      {"log text that is no line", "/l/Kavrell.log", P{{}, {}, {}, "no line"}, true, {}, {}},
      {"log without text", "/l/Kavrell.log", P{}, true, {}, {}},
      {"other file", "/d/x.txt", P{}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flags.clear();
    exposed.clear();
    opened.clear();
    // handleOpen covers both halves, the attempt by openFile and the handing on of a refused path.
    // An unknown action code raises no flag, yet the archive can still be taken.
    delegate->handleOpen(c.path, c.parameters);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(exposed, c.exposed);
    EXPECT_EQ(opened, c.taken ? std::vector<std::string>{} : std::vector<std::string>{c.path});
  }
  // All three log cases open the window, though only the one with a valid line exposes anything.
  EXPECT_EQ(logWindows, 3);
  NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(ClientDelegateTest, MenuValidation) {
  bool monitorConnected = false;
  bool hasStatus = true;
  hooks.canControlMonitorWindows = [&] { return monitorConnected; };
  hooks.statusWindowHasStatus = [&] { return hasStatus; };
  // Allows a single schedule tag, so 1801 is refused here even though its command has a working
  // handler.
  hooks.validateScheduleItem = [](int tag) { return tag == 1802; };
  auto delegate = makeDelegate();
  // Until the client says which commands work, nothing is enabled.
  EXPECT_FALSE(delegate->validateMenuItem("terminate", 0));
  auto commands = std::make_shared<ClientMenuCommands>();
  for (const char* command : {"orderMonitorWindowFront", "orderStatusWindowFront", "terminate"})
    commands->add(command, [](int) {});
  // Holding works for the fixed spans only: "Hold Until…" has no dialog here.
  commands->add("holdSchedules", [](int) {}, [](int tag) { return tag != 1800; });
  // A command registered without a handler must stay disabled like one that was never added.
  commands->add("unfinished", nullptr);
  delegate->setMenuCommands(commands);
  // Each row sets the two predicates and gives the expected answer. Tag 1611 follows the
  // connection alone, while tag 1620 needs connection and status. Tag 1800 is refused by the
  // command's own rule.
  struct Case {
    const char* command;
    int tag;
    bool connected, status, enabled;
  } cases[] = {{"orderMonitorWindowFront", 1611, false, true, false},
               {"orderMonitorWindowFront", 1611, true, false, true},
               {"orderStatusWindowFront", 1620, true, false, false},
               {"orderStatusWindowFront", 1620, true, true, true},
               {"orderStatusWindowFront", 1620, false, true, false},
               {"holdSchedules", 1802, false, false, true},
               {"holdSchedules", 1801, true, true, false},
               {"holdSchedules", 1800, false, false, false},
               {"terminate", 0, false, false, true},
               {"openPreferences", 0, true, true, false},
               {"unfinished", 0, true, true, false}};
  for (const auto& c : cases) {
    // The hooks capture these variables by reference, so one delegate serves all rows.
    monitorConnected = c.connected;
    hasStatus = c.status;
    EXPECT_EQ(delegate->validateMenuItem(c.command, c.tag), c.enabled) << c.command << " " << c.tag;
  }
}

TEST_F(ClientDelegateTest, UntitledFileFollowsTheQuickStartPreference) {
  int quickStarts = 0;
  hooks.openQuickStartWindow = [&] { ++quickStarts; };
  auto delegate = makeDelegate();
  // Nothing is stored yet, so the registered value decides.
  EXPECT_TRUE(delegate->applicationShouldOpenUntitledFile());
  set(ClientPreferences::kAutoShowQuickStart, false);
  EXPECT_FALSE(delegate->applicationShouldOpenUntitledFile());
  // Opening does not ask the preference again: it shows the window and answers true even though
  // the preference is now off.
  EXPECT_TRUE(delegate->applicationOpenUntitledFile());
  EXPECT_EQ(quickStarts, 1);
}

}  // namespace
}  // namespace kavrell
