#include "desktop/shell/model/ProgressManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/model/CorrectionProgressManager.h"
#include "desktop/shell/model/EncryptProgressManager.h"
#include "desktop/shell/model/FileProgressManager.h"
#include "desktop/shell/model/IndexProgressManager.h"
#include "desktop/shell/model/ProgressSheetLayouts.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "foundation/CommandNames.h"
#include "ipc/CommandInNewThread.h"
#include "ipc/CommandOnXPCConnection.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/SocketEndpoint.h"
#include "ipc/testing/ServeMainQueue.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInCommand.h"
#include "platform/Dispatch.h"
#include "platform/UnixSocket.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::ScriptedAlertPresenter;
using testing::StandInCommand;

// The engine end of the link is never read, as a stopped engine's: every call waits for
// the connection's call limit and then raises, as the engine connection does.
class StoppedEngineConnection : public CommandTaskConnection {
 public:
  // The engine's end is kept in engine_ so that the socket stays open: were it closed, the link
  // would fail at once and the call limit would never be reached.
  StoppedEngineConnection() {
    auto [engine, client] = UnixSocket::pair();
    engine_ = std::move(engine);
    ConnectionLimits limits = ConnectionLimits::defaults();
    // A short limit, since each question that gets through costs the test this full wait.
    limits.call = std::chrono::milliseconds(50);
    link_ = MessageConnection::make(std::move(client), "stopped engine", limits);
    link_->allowClasses(commandMessagingProtocol().classes());
    link_->start();
  }
  ~StoppedEngineConnection() override { link_->close(); }
  std::shared_ptr<CommandMessaging> command() const override { return std::make_shared<CommandMessagingProxy>(link_); }
  // Counts the questions that reach the connection; those that askConnection refuses beforehand
  // don't show here.
  int asked = 0;
  void performOnCommand(const CommandBlock& block) override {
    ++asked;
    CommandMessagingProxy proxy(link_);
    block(proxy);
    // Even if the block returns, this synchronous call finds no answer, runs into the limit and
    // raises, which is what askConnection turns into an unanswered question.
    link_->callSync(0, *commandMessagingProtocol().method("barrierWithCompletion"), {});
  }

 private:
  OwnedDescriptor engine_;
  std::shared_ptr<MessageConnection> link_;
};

// A command served from a socket as an engine serves its own (in a runtime folder of the
// test's own), which a test can kill: every link to it closes and its name is gone, as
// when its process is killed.
class KillableEngine : private kavrell::testing::ServiceFolders {
 public:
  // Construction order matters here: the base with the test's folders comes first, then command,
  // which is declared above address_ and vendor_, and the vendor last, because it exports the
  // command and serves at the address.
  KillableEngine()
      : address_(ServiceAddress::user("engine.progress-test", ::geteuid())),
        vendor_(std::make_unique<Vendor>(address_, exportCommandMessaging(command))) {}
  std::shared_ptr<CommandOnXPCConnection> connect() {
    return CommandOnXPCConnection::make("capture", std::make_shared<SocketEndpoint>(address_), "helper.capture.7",
                                        [this](const std::string&) -> std::shared_ptr<SocketEndpoint> {
                                          // After the kill a new endpoint is refused, so an
                                          // attempt to reach the command again fails as it would
                                          // with a dead process.
                                          if (killed_) return nullptr;
                                          return std::make_shared<SocketEndpoint>(address_);
                                        });
  }
  void kill() {
    // The flag goes up before any link closes, so whoever reacts to a closed link already finds
    // the engine gone. The service is shut down before closeAll, which closes the links recorded
    // up to then.
    killed_ = true;
    vendor_->shutdown();
    vendor_->closeAll();
  }

  std::shared_ptr<StandInCommand> command = std::make_shared<StandInCommand>("helper.capture.7");

 private:
  class Vendor : public KLConnectionServiceSingleton {
   public:
    Vendor(const ServiceAddress& address, ExportedObject server)
        : KLConnectionServiceSingleton(address, 0600, PeerAdmission::user(::geteuid()), std::move(server)) {}
    void closeAll() {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& link : links_) link->close();
    }

   protected:
    bool shouldAcceptNewConnection(const std::shared_ptr<MessageConnection>& connection) override {
      std::lock_guard<std::mutex> guard(mutex_);
      // Each incoming link is recorded before the base class decides on it, so closeAll can reach
      // it. The mutex is there because links may be accepted on another thread than the one that
      // kills the engine.
      links_.push_back(connection);
      return KLConnectionServiceSingleton::shouldAcceptNewConnection(connection);
    }

   private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<MessageConnection>> links_;
  };

  ServiceAddress address_;
  std::atomic<bool> killed_{false};
  std::unique_ptr<Vendor> vendor_;
};

class ProgressManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAlertPresenter(alerts);
    // Only these three names have a readable form; for any other the lookup answers with none.
    CommandNames::setHumanReadableNameLookup([](const std::string& name) -> std::optional<std::string> {
      if (name == "verify") return "Verify";
      if (name == "reindex") return "Reindex";
      if (name == "capture") return "Capture";
      return std::nullopt;
    });
  }
  void TearDown() override {
    setAlertPresenter(nullptr);
    CommandNames::setHumanReadableNameLookup(nullptr);
    // The two queries are cleared for every test, though few set them, because their lambdas can
    // refer to locals of a finished test.
    CorrectionProgressManager::setConfigurationIndexQuery(nullptr);
    EncryptProgressManager::setEncryptVerbQuery(nullptr);
    for (auto& manager : managers) manager->disconnect();
  }

  // A manager of the layout on a stand-in command, begun as the launcher begins it; its
  // ends go to ended.
  template <class M = ExclusiveProgressManager>
  std::shared_ptr<M> begun(const std::string& layout = "SimpleProgress") {
    // The layout has to produce an M; with any other manager the cast gives null and the next
    // calls would use it.
    auto manager = std::dynamic_pointer_cast<M>(makeProgressManagerForLayout(layout));
    ExclusiveProgressManager::Hooks hooks;
    hooks.closeRepository = [this] { ++closes; };
    hooks.sheetDidEnd = [this](long action) { ended.push_back(action); };
    // A missing log line is recorded as an empty string, so a call without a line still leaves an
    // entry.
    hooks.openLog = [this](const std::optional<LogLine>& line) { openedLogAt.push_back(line && *line ? (*line)->description() : ""); };
    manager->setHooks(hooks);
    manager->connectToCommand(CommandInNewThread::make(command));
    // Running goes through beginProgress, so the name and title have been asked for and the sheet
    // is up before the command reports anything.
    manager->runCommand();
    managers.push_back(manager);
    return manager;
  }
  static void update(ProgressManager& manager, const PlistDictionary& values) {
    manager.commandProgressDidUpdate(values);
  }
  // The drain is needed because commandDidStopWithException only queues finishEnd, and the sheet's
  // end and its alert follow from that.
  static void stop(ProgressManager& manager, std::optional<KLException> failure) {
    manager.commandDidStopWithException(failure);
    drainMainQueue();
  }

  std::shared_ptr<ScriptedAlertPresenter> alerts = std::make_shared<ScriptedAlertPresenter>();
  std::shared_ptr<StandInCommand> command = std::make_shared<StandInCommand>();
  std::vector<std::shared_ptr<ProgressManager>> managers;
  // End actions in the order they came. In these tests 1 follows a success or an acknowledged
  // alert, 2 a Close, 3 a Reindex, 4 a Repair and 5 an Open Log.
  std::vector<long> ended;
  std::vector<std::string> openedLogAt;
  int closes = 0;
};

// Each case feeds its updates in order to a new manager that has no connection and was never
// started. The run time therefore begins as an empty text, which the cases without any clock key
// still expect.
TEST_F(ProgressManagerTest, ProgressDictionariesBecomeTheDisplayedValues) {
  struct Case {
    const char* what;
    std::vector<PlistDictionary> updates;
    std::string runTime;
    std::optional<std::string> description;
    bool showing;
    bool working;
  };
  const PlistValue null;
  // The times follow from the seconds: 3725 is 1 hour, 2 minutes and 5 seconds. In the case with a
  // task during the pause, "Indexing" replaces the saved "Copying" and appears with the next
  // "time", while the item line stays on as the pause left it.
  const std::vector<Case> cases = {
      {"a pause counts down with a leading minus", {{{"task", "Copying"}, {"time", 5}}, {{"paws", 90}}},
       "-01:30", "Paused", true, false},
      {"time under a minute", {{{"time", 59}}}, "00:59", std::nullopt, false, true},
      {"an hour or more", {{{"time", 3725}}}, "1:02:05", std::nullopt, false, true},
      {"wait and run together leave it working at zero", {{{"wait", true}, {"run", true}}}, "00:00", std::nullopt,
       false, true},
      {"wait alone", {{{"wait", true}}}, "waiting", std::nullopt, false, false},
      {"a task while paused is shown after the pause",
       {{{"task", "Copying"}, {"time", 3}}, {{"paws", 10}}, {{"task", "Indexing"}}, {{"time", 4}}}, "00:04",
       "Indexing", true, true},
      {"the null item clears the item line even with alt",
       {{{"alt", true}, {"verb", "Capturing"}, {"item", "a.txt"}, {"icon", 7}},
        {{"alt", true}, {"item", null}}}, "", std::nullopt, false, false},
      {"a null alt turns the item line off", {{{"alt", true}}, {{"alt", null}}}, "", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto manager = std::make_shared<ProgressManager>();
    for (const auto& values : c.updates) update(*manager, values);
    EXPECT_EQ(manager->displayRunTime(), c.runTime);
    EXPECT_EQ(manager->primaryDescription(), c.description);
    EXPECT_EQ(manager->showingAlternateDescription(), c.showing);
    EXPECT_EQ(manager->commandIsWorking(), c.working);
  }
}

TEST_F(ProgressManagerTest, TheNullItemDropsVerbNameAndIconAndAnnouncesTheIcon) {
  auto manager = std::make_shared<ProgressManager>();
  int iconChanges = 0;
  auto token = manager->observe(ProgressManager::kAltDescriptionIconKey, [&](const KeyValueChange&) { ++iconChanges; });
  // 64 bytes make 16 pixels of four bytes, hence the side of 4 expected below.
  PlistData rgba(4 * 4 * 4, 0x80);
  update(*manager, {{"alt", true}, {"verb", "Capturing"}, {"item", "a.txt"}, {"icon", rgba}});
  ASSERT_TRUE(manager->altDescriptionIcon().has_value());
  EXPECT_EQ(manager->altDescriptionIcon()->size, 4);
  // "alt" is true in this update as well, so the test also covers that the null item alone drops
  // the three values.
  update(*manager, {{"alt", true}, {"item", PlistValue()}});
  EXPECT_EQ(manager->altDescriptionVerb(), std::nullopt);
  EXPECT_EQ(manager->altDescriptionName(), std::nullopt);
  EXPECT_FALSE(manager->altDescriptionIcon().has_value());
  // One change is for the icon's arrival and one for its removal; reading the icon in between,
  // which decodes it, announces nothing.
  EXPECT_EQ(iconChanges, 2);
}

// One manager takes all the cases in turn, so their order counts: the 12% from one case is still
// part of the text in the next.
TEST_F(ProgressManagerTest, FileSheetCountsItemsBytesDuplicatesAndRate) {
  auto manager = begun<FileProgressManager>("FileProgress");
  struct Case {
    PlistDictionary values;
    const char* field;
    std::string text;
  };
  // Units step by 1024, as 2048 bytes read "2 KB" and 1048576 reads "1 MB/min". No items give an
  // empty text rather than "0 items", and a duplicate share of 0 is left out of the byte count.
  const std::vector<Case> cases = {
      {{{"items", 1}}, FileProgressManager::kItemCountField, "1 item"},
      {{{"items", 12345}}, FileProgressManager::kItemCountField, "12,345 items"},
      {{{"items", 0}}, FileProgressManager::kItemCountField, ""},
      {{{"dup", 0}, {"bytes", 2048}}, FileProgressManager::kByteCountField, "2 KB"},
      {{{"dup", 12}, {"bytes", 2048}}, FileProgressManager::kByteCountField, "2 KB, 12% duplicate"},
      // The share found duplicate stays until the next "dup".
      {{{"bytes", 4096}}, FileProgressManager::kByteCountField, "4 KB, 12% duplicate"},
      {{{"rate", 1048576}}, FileProgressManager::kRateField, "1 MB/min"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    update(*manager, c.values);
    EXPECT_EQ(manager->sheet().fields.at(c.field), c.text);
  }
}

TEST_F(ProgressManagerTest, ExclusiveSheetClosesTheArchiveShowsTheCommandAndEndsByAction) {
  auto manager = begun();
  // The archive is closed on the way into the run, before the command has reported its start.
  EXPECT_EQ(closes, 1);
  // A reference, not a copy, so the checks further down see the sheet as later updates leave it.
  const ProgressSheetState& sheet = manager->sheet();
  EXPECT_TRUE(sheet.shown);
  EXPECT_EQ(sheet.title, "Verify");
  EXPECT_TRUE(sheet.bar.indeterminate);
  EXPECT_TRUE(sheet.spinning);
  EXPECT_TRUE(sheet.stopEnabled);
  EXPECT_FALSE(sheet.closeCommandEnabled);  // no monitor answers
  // "max" makes the spinning bar determinate, and as "min" is absent the minimum stays 0, so a
  // value of 4 out of 10 gives the 0.4 below.
  update(*manager, {{"can.cancel", false}, {"max", 10}, {"value", 4}, {"time", 2}});
  EXPECT_FALSE(sheet.stopEnabled);
  EXPECT_DOUBLE_EQ(sheet.bar.fraction(), 0.4);
  EXPECT_EQ(sheet.runTime, "00:02");
  stop(*manager, std::nullopt);
  EXPECT_FALSE(sheet.shown);
  EXPECT_EQ(manager->primaryDescription(), "Verify complete");
  // A success ends the sheet with action 1 and without an alert.
  EXPECT_EQ(ended, std::vector<long>{1});
  EXPECT_TRUE(alerts->shown().empty());
}

TEST_F(ProgressManagerTest, FailureAlertsOfferWhatTheClientCanDoAndCarryOutTheChoice) {
  struct Case {
    const char* what;
    KLException failure;
    const char* layout;
    bool withLog;
    std::vector<std::string> buttons;
    const char* answer;
    std::vector<long> ended;
  };
  // The same error as endAsLostConnection raises, built by hand so that its alert can be checked
  // without a link to lose.
  KLException lost = KLException(KLException::IPC, "lost connection with command").setExplanation("disconnect");
  KLException cancel = KLException(KLException::Cancel, "stopped").setDetail(PlistValue("capture"), ".Command");
  KLException hardReindex = KLException(KLException::Data, "bad index").setFlag(".IndexBad");
  hardReindex.setDetail(PlistValue("reindex"), ".Command");
  // A copy that differs only in being soft, so the change from Repair to Reindex in the cases
  // below comes from that flag alone.
  KLException softReindex = hardReindex;
  softReindex.setSoft(true);
  KLException internal = KLException(KLException::Bug, "oops").setDetail(PlistValue("1.2"), ".LogLine");
  const std::vector<Case> cases = {
      {"a lost engine offers Close", lost, "SimpleProgress", true, {"Close"}, "Close", {2}},
      {"stop gives the cancel alert", cancel, "FileProgress", true, {"OK"}, "OK", {1}},
      {"a hard reindex failure offers Repair", hardReindex, "IndexProgress", true, {"Close", "Repair"}, "Repair", {4}},
      {"a soft one keeps Reindex", softReindex, "IndexProgress", true, {"Close", "Reindex"}, "Reindex", {3}},
      {"Open Log opens the failing line", internal, "SimpleProgress", true, {"Close", "Open Log"}, "Open Log", {5}},
      {"without a log hook Open Log is not offered", internal, "SimpleProgress", false, {"Close"}, "Close", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's lists are shared by all the cases, so what the last one left is cleared first.
    ended.clear();
    openedLogAt.clear();
    auto manager = begun(c.layout);
    // Taking the hook away after the run has begun is early enough, since the buttons are chosen
    // when the alert is put up at the end.
    if (!c.withLog) {
      auto hooks = manager->hooks();
      hooks.openLog = nullptr;
      manager->setHooks(hooks);
    }
    // The answer has to be in place before the stop, because the alert is shown and answered while
    // stop drains the queue.
    alerts->answerWithButton(c.answer);
    // The presenter keeps the alerts of earlier cases, so the check is for exactly one more, not
    // for a total.
    const size_t before = alerts->shown().size();
    stop(*manager, c.failure);
    ASSERT_EQ(alerts->shown().size(), before + 1);
    std::vector<std::string> buttons;
    const AlertRequest shown = alerts->shown().back();
    for (const auto& button : shown.buttons) buttons.push_back(button.title);
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(ended, c.ended);
    EXPECT_FALSE(manager->sheet().shown);
    if (std::string(c.answer) == "Open Log") {
      EXPECT_EQ(openedLogAt, std::vector<std::string>{"1.2"});
    }
  }
  EXPECT_TRUE(alerts->unmatchedTitles().empty());
}

TEST_F(ProgressManagerTest, ALostListenerEndsWithLostConnectionOnlyWhileTheCommandRuns) {
  auto beforeStart = begun();
  // This manager was begun but has not started, so wasRemovedFromService returns without ending
  // it.
  beforeStart->wasRemovedFromService(nullptr);
  drainMainQueue();
  EXPECT_TRUE(alerts->shown().empty());

  auto running = begun();
  // The start is what makes the removal count: from here until the stop, losing the listener means
  // that no report of the end would arrive.
  running->commandDidStart();
  running->wasRemovedFromService(nullptr);
  drainMainQueue();
  ASSERT_EQ(alerts->shown().size(), 1u);
  EXPECT_EQ(alerts->shown()[0].messageText, "Lost connection with process");
  EXPECT_EQ(ended, std::vector<long>{2});
  running->wasRemovedFromService(nullptr);  // after its end: nothing more
  drainMainQueue();
  EXPECT_EQ(alerts->shown().size(), 1u);
}

TEST_F(ProgressManagerTest, AFailedLaunchEndsWithTheCommandsAlertAndReopens) {
  auto manager = std::make_shared<FileProgressManager>();
  std::vector<long> actions;
  ExclusiveProgressManager::Hooks hooks;
  hooks.sheetDidEnd = [&](long action) { actions.push_back(action); };
  manager->setHooks(hooks);
  // The manager has no connection to ask for a name, so the "Capture" in the alert has to come
  // from the name passed here. The alert is expected at once, without draining the queue.
  manager->commandFailedToStart(KLException(KLException::Process, "Failed to start privileged helper"), "capture");
  ASSERT_EQ(alerts->shown().size(), 1u);
  EXPECT_NE(alerts->shown()[0].messageText.find("Capture"), std::string::npos) << alerts->shown()[0].messageText;
  std::vector<std::string> buttons;
  const AlertRequest shown = alerts->shown()[0];
  for (const auto& button : shown.buttons) buttons.push_back(button.title);
  // Nothing happened to the archive: the alert acknowledges and the archive reopens.
  EXPECT_EQ(std::find(buttons.begin(), buttons.end(), "Close"), buttons.end());
  EXPECT_EQ(actions, std::vector<long>{1});
}

TEST_F(ProgressManagerTest, StopAsksToCancelAndCloseHandsTheCommandToTheMonitor) {
  auto manager = begun();
  manager->stopCommand();
  // The button goes off with the request itself, before the command has answered.
  EXPECT_FALSE(manager->sheet().stopEnabled);
  EXPECT_EQ(command->messages().back().name, "cancelFrom");
  EXPECT_EQ(command->messages().back().value, 1);

  auto handed = begun();
  handed->closeDocument();
  drainMainQueue();
  // The single entry belongs to the second manager. The first has only asked its command to cancel
  // and, with no stop reported, has not ended.
  EXPECT_EQ(ended, std::vector<long>{2});
  // Handing the command over is not a failure: the sheet ends with the Close action but holds no
  // exception.
  EXPECT_FALSE(handed->exception().has_value());
  const auto names = command->messageNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "setMonitorAutoconnect"), names.end());
}

TEST_F(ProgressManagerTest, TheCloseFormNeedsAMonitorThatCanShowTheCommand) {
  for (bool canShow : {false, true}) {
    auto manager = std::make_shared<ExclusiveProgressManager>();
    ExclusiveProgressManager::Hooks hooks;
    std::string asked;
    hooks.canMonitorCommand = [&](const std::string& name) {
      asked = name;
      return canShow;
    };
    manager->setHooks(hooks);
    manager->connectToCommand(CommandInNewThread::make(command));
    managers.push_back(manager);
    // The monitor is asked while progress begins, so the command need not run for this check. The
    // name it gets is the command's own "verify", not the readable "Verify".
    manager->beginProgress();
    EXPECT_EQ(asked, "verify");
    EXPECT_EQ(manager->sheet().closeCommandEnabled, canShow);
  }
}

TEST_F(ProgressManagerTest, LiveNamesFollowTheRunningCommand) {
  struct Case {
    const char* layout;
    std::optional<uint64_t> index;
    std::optional<std::string> verb;
    std::string name;
  };
  // An index of 3 gives "Inflate", while 0 and no answer both give "Deflate". The encrypt layout
  // has no such fallback and reads "Unknown" until a verb is known.
  const std::vector<Case> cases = {
      {"CorrectionProgress", 3, std::nullopt, "Inflate"},
      {"CorrectionProgress", 0, std::nullopt, "Deflate"},
      {"CorrectionProgress", std::nullopt, std::nullopt, "Deflate"},
      {"EncryptProgress", std::nullopt, "Decrypt", "Decrypt"},
      {"EncryptProgress", std::nullopt, std::nullopt, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorrectionProgressManager::setConfigurationIndexQuery([&c](CommandTaskConnection&, const auto& reply) {
      // Not calling reply plays a query that returns without an answer, which has to lead to the
      // default name.
      if (c.index) reply(*c.index);
    });
    EncryptProgressManager::setEncryptVerbQuery([&c](CommandTaskConnection&, const auto& reply) {
      if (c.verb) reply(*c.verb);
    });
    auto manager = makeProgressManagerForLayout(c.layout);
    manager->connectToCommand(CommandInNewThread::make(command));
    managers.push_back(manager);
    EXPECT_EQ(manager->humanReadableCommandName(), c.name);
  }
}

TEST_F(ProgressManagerTest, QueriesToAStoppedEngineTakeTheirDefaults) {
  // This query goes through the connection as well, so the correction layout's question is counted
  // in asked like the others.
  CorrectionProgressManager::setConfigurationIndexQuery([](CommandTaskConnection& connection, const auto& reply) {
    connection.performOnCommand([&reply](CommandMessaging& command) {
      command.queryNameWithReply([&reply](std::string) { reply(7); });
    });
  });
  for (const char* layout : {"SimpleProgress", "CorrectionProgress"}) {
    SCOPED_TRACE(layout);
    auto manager = makeProgressManagerForLayout(layout);
    bool monitorAsked = false;
    ExclusiveProgressManager::Hooks hooks;
    // The assignment also returns true, so if the monitor were asked, both the flag and the
    // enabled close command would give it away.
    hooks.canMonitorCommand = [&](const std::string&) { return monitorAsked = true; };
    manager->setHooks(hooks);
    auto stopped = std::make_shared<StoppedEngineConnection>();
    manager->setConnection(stopped);
    manager->beginProgress();
    EXPECT_EQ(manager->sheet().title, ProgressManager::kUnknownTitle);
    EXPECT_FALSE(manager->sheet().closeCommandEnabled);
    EXPECT_FALSE(monitorAsked);  // no name, nothing to ask the monitor about
    // The mark left by the first failure is still up, so this read and the next take their
    // defaults without waiting for another call limit.
    EXPECT_EQ(manager->humanReadableCommandName(), std::string(layout) == "SimpleProgress" ? "Unknown" : "Deflate");
    EXPECT_EQ(manager->actionUUID(), std::nullopt);
    // One call limit spent, not one per question; a report from the command lets the
    // next question through.
    EXPECT_EQ(stopped->asked, 1);
    // The report clears the mark. As the default name was never cached, the next read asks again
    // and the count becomes 2.
    manager->commandProgressDidUpdate({{"time", 1}});
    manager->humanReadableCommandName();
    EXPECT_EQ(stopped->asked, 2);
  }
}

// The engine dies at a random moment of the command (the seed is printed; set
// KAVRELL_KILL_SEED to replay one): the sheet ends at once with "Lost connection with
// process", whose "Close" closes the window.
TEST_F(ProgressManagerTest, AKilledEngineEndsTheSheetWithLostConnectionAndClose) {
  const char* replay = std::getenv("KAVRELL_KILL_SEED");
  const unsigned seed = replay ? unsigned(std::strtoul(replay, nullptr, 10)) : std::random_device()();
  std::printf("KAVRELL_KILL_SEED=%u\n", seed);
  SCOPED_TRACE("KAVRELL_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  KillableEngine engine;
  auto manager = std::make_shared<FileProgressManager>();
  ExclusiveProgressManager::Hooks hooks;
  hooks.sheetDidEnd = [this](long action) { ended.push_back(action); };
  manager->setHooks(hooks);
  // Connecting installs the invalidation handler on the link, and that handler is what notices the
  // kill below.
  manager->connectToCommand(engine.connect());
  manager->runCommand();
  managers.push_back(manager);
  ASSERT_TRUE(manager->sheet().shown);
  const int reports = int(random() % 50);
  // With 0 reports the engine dies before the command starts. The sheet must end all the same,
  // since linkWasLost, unlike wasRemovedFromService, does not require a start.
  if (reports > 0) manager->commandDidStart();
  for (int i = 0; i < reports; ++i) update(*manager, {{"items", i}, {"time", i}});
  alerts->answerWithButton("Close");
  engine.kill();
  // The link's loss is noticed on another thread and then takes turns on the main queue: one to
  // find that the command is out of reach, one to finish the end. So the queue is served until the
  // action arrives, not drained once.
  ASSERT_TRUE(::kavrell::testing::serveMainQueueUntil([&] { return !ended.empty(); }));
  // Exactly one alert shows that the lost link ended the sheet once, not again for each sign of
  // the dead engine.
  ASSERT_EQ(alerts->shown().size(), 1u);
  const AlertRequest alert = alerts->shown()[0];
  EXPECT_EQ(alert.messageText, "Lost connection with process");
  ASSERT_EQ(alert.buttons.size(), 1u);
  EXPECT_EQ(alert.buttons[0].title, "Close");
  EXPECT_EQ(ended, std::vector<long>{2});
  EXPECT_FALSE(manager->sheet().shown);
}

}  // namespace
}  // namespace kavrell
