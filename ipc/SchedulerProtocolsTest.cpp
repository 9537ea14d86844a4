// The scheduler's and the monitor's protocols across a socket pair: the proxies reach a
// server's every method, arguments of the wrong class close the link before the server
// sees them, and run summaries cross only in the callers' interface.
#include "ipc/SchedulerProtocolDeclarations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "ipc/ClientProtocolDeclarations.h"
#include "ipc/ComponentConnections.h"
#include "ipc/MonitorProtocolDeclarations.h"
#include "ipc/testing/ConnectionPair.h"
#include "ipc/testing/StandInScheduler.h"
#include "platform/KeyedArchiver.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// What the actions library's run summary looks like on the wire (this library is below it).
class RunSummaryStandIn : public PlistObject {
 public:
  // The registration below uses the same name, and the first test checks it again through
  // messageClassOf, so the three must stay in step.
  std::string className() const override { return kRunSummaryClassName; }
  std::string description() const override { return "run summary"; }
  bool isEqual(const PlistObject& other) const override { return dynamic_cast<const RunSummaryStandIn*>(&other); }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(PlistValue("held"), "hold"); }
};
// Registered before anything builds the callers' interface.
const bool runSummaryRegistered = [] {
  registerArchivedClass(kRunSummaryClassName, {"NSObject"},
                        [](KeyedUnarchiver&) -> PlistObjectRef { return std::make_shared<RunSummaryStandIn>(); });
  // The value only gives the lambda a variable to initialise, which makes the registration run
  // during static initialisation, ahead of the test bodies.
  return true;
}();

using Link = testing::ConnectionPair;

std::shared_ptr<testing::StandInScheduler> cannedScheduler() {
  auto scheduler = std::make_shared<testing::StandInScheduler>(
      PlistArray{PlistValue(PlistDictionary{{"uuid", PlistValue("A1")}, {"title", PlistValue("Nightly")}})});
  // This is an object of a registered class rather than a plain dictionary, which is what makes
  // the reply depend on the interface in use.
  scheduler->runSummaries = {{"A1", PlistValue(PlistObjectRef(std::make_shared<RunSummaryStandIn>()))}};
  scheduler->volatileInfo = {{"A1", PlistValue(PlistDictionary{{"next", PlistValue(12.0)}})}};
  scheduler->nextScheduledAction = {{"title", PlistValue("Nightly")}};
  scheduler->metadataServer = 4242;
  return scheduler;
}

TEST(SchedulerProtocols, TheProxyReachesEveryMethodOfTheScheduler) {
  auto scheduler = cannedScheduler();
  Link link(exportScheduling(scheduler), schedulerInterface());
  SchedulingProxy proxy(RemoteProxy(link.client, schedulerInterface()));
  PlistArray actions;
  PlistDictionary summaries, volatileInfo, next;
  double hold = 0;
  int32_t pid = 0;
  PlistValue preference;
  // Starts empty so that the expected answer, false, can be told from no answer at all.
  std::optional<bool> accepted;
  std::string version;
  proxy.queryActionsInfoWithReply([&](PlistArray a) { actions = a; });
  proxy.queryRunSummariesWithReply([&](PlistDictionary d) { summaries = d; });
  proxy.queryVolatileInfoWithReply([&](PlistDictionary d) { volatileInfo = d; });
  proxy.queryNextScheduledActionInfoWithReply([&](PlistDictionary d) { next = d; });
  proxy.setHoldTime(700.0);
  // Asked after setHoldTime, so reading back 700 instead of the initial 0 shows that the setter
  // arrived first and that its value was kept.
  proxy.queryHoldTimeWithReply([&](double t) { hold = t; });
  proxy.sabotageScheduleTime(90.0);
  proxy.setActionToExecuteAt("A1", 1234.0);
  proxy.setActionSuspended("A1", true);
  proxy.quickCapture({PlistValue("/a"), PlistValue("/b")}, "/x.varnia");
  proxy.launchMetadataService("/opt/kavrell", "helper.capture.7", [&](int32_t p) { pid = p; });
  proxy.queryComponentPreferenceForKey("KLConcurrentActionLimit", [&](PlistValue v) { preference = v; });
  proxy.setComponentPreferenceValue(PlistValue(true), "KLUseSchedulerDaemon", [&](bool b) { accepted = b; });
  proxy.queryComponentVersionWithReply([&](std::string v) { version = v; });
  // The reply block does nothing; that this call arrived is checked through the "listener
  // helper.verify.9" entry of the record.
  proxy.queryListenerForCommandIdentifier("helper.verify.9", {}, [](std::shared_ptr<CommandListener>, uint32_t) {});
  // The reply blocks write to locals of this test, so nothing is compared before the barrier has
  // returned.
  link.barrier();

  // An assertion that ends the test, because the next line indexes the first element; the same
  // goes for the count of "A1" before at().
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].dictionary()->at("uuid").stringValue(), "A1");
  ASSERT_EQ(summaries.count("A1"), 1u);
  EXPECT_EQ(messageClassOf(summaries.at("A1")), kRunSummaryClassName);
  EXPECT_EQ(volatileInfo.count("A1"), 1u);
  EXPECT_EQ(next.at("title").stringValue(), "Nightly");
  EXPECT_EQ(hold, 700.0);
  EXPECT_EQ(pid, 4242);
  EXPECT_TRUE(preference.isNone());
  EXPECT_EQ(accepted, std::optional<bool>(false));
  EXPECT_EQ(version, kSchedulerComponentVersion);
  // Nine of the fifteen calls leave an entry; the five argument-free queries of the scheduler and
  // the version query do not. Times appear with six decimals, so 700.0 reads "700.000000", and the
  // two paths of quickCapture appear as their count, 2.
  const std::vector<std::string> expected{"hold 700.000000",
                                          "sabotage 90.000000",
                                          "execute A1 1234.000000",
                                          "suspend A1 YES",
                                          "quickCapture 2 /x.varnia",
                                          "metadata /opt/kavrell helper.capture.7",
                                          "preference KLConcurrentActionLimit",
                                          "setPreference KLUseSchedulerDaemon " + PlistValue(true).description(),
                                          "listener helper.verify.9"};
  // Comparing whole vectors also checks the order of the calls and that no extra one was recorded.
  EXPECT_EQ(scheduler->calls(), expected);
}

// One scheduler is served twice with the same canned summaries. Only the declaration passed to the
// link and the proxy changes, so it alone accounts for the different outcome.
TEST(SchedulerProtocols, RunSummariesCrossOnlyInTheCallersInterface) {
  auto scheduler = cannedScheduler();
  {
    // The inner scope ends this link before the second one is made to the same scheduler.
    Link link(exportScheduling(scheduler), schedulerInterface());
    std::optional<PlistDictionary> summaries;
    SchedulingProxy(RemoteProxy(link.client, schedulerInterface()))
        .queryRunSummariesWithReply([&](PlistDictionary d) { summaries = d; });
    link.barrier();
    EXPECT_TRUE(summaries.has_value());
  }
  // With the protocol as declared, the reply may carry only standard values, so the run summary
  // inside it is refused.
  Link link(exportScheduling(scheduler), schedulingProtocol());
  std::optional<PlistDictionary> summaries;
  SchedulingProxy(RemoteProxy(link.client, schedulingProtocol()))
      .queryRunSummariesWithReply([&](PlistDictionary d) { summaries = d; });
  // Here the closing itself is the expected result, so the test polls for it, for at most five
  // seconds, instead of using the barrier. The client's end is watched because it is the one that
  // receives the reply.
  EXPECT_TRUE(waitUntil([&] { return link.client->isClosed(); }, 5s));
  EXPECT_FALSE(summaries.has_value());
}

// A caller that declares other classes than the scheduler does: the scheduler's side
// refuses the call and closes the link; the scheduler itself never sees it.
TEST(SchedulerProtocols, ArgumentsOfTheWrongClassCloseTheLink) {
  using namespace argument_classes;
  // A method as the caller declares it, with arguments that fit that declaration; the mismatch is
  // with the scheduler's interface alone.
  struct Case {
    MethodDeclaration method;
    PlistArray arguments;
  };
  // In order: a number for the identifier, a text for a time, a text for the only number, a text
  // for the list of paths, one argument too few, and a method the interface does not have.
  const std::vector<Case> cases{
      {{"setActionSuspended", {number(), number()}, std::nullopt}, {PlistValue(int64_t(5)), PlistValue(true)}},
      {{"setActionToExecuteAt", {text(), text()}, std::nullopt}, {PlistValue("A1"), PlistValue("tomorrow")}},
      {{"setHoldTime", {text()}, std::nullopt}, {PlistValue("forever")}},
      {{"quickCapture", {text(), text()}, std::nullopt}, {PlistValue("/a"), PlistValue("/x.varnia")}},
      {{"setActionSuspended", {text()}, std::nullopt}, {PlistValue("A1")}},
      {{"unscheduleEverything", {}, std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.name);
    // Each case closes its link, so the next needs a new one, and a new scheduler keeps the
    // records apart.
    auto scheduler = cannedScheduler();
    Link link(exportScheduling(scheduler), schedulerInterface());
    // Sends directly, since the typed methods of SchedulingProxy could not produce these calls.
    link.client->send(0, c.method, c.arguments);
    EXPECT_TRUE(waitUntil([&] { return link.server->isClosed(); }, 5s));
    EXPECT_TRUE(scheduler->calls().empty());
  }
}

// Answers every query before the method returns. Several answers are worked out from the
// arguments, so a test sees that these crossed as well as the reply.
class CannedMonitor : public VarnixMonitoring {
 public:
  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override {
    reply(kMonitorComponentVersion);
  }
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override { reply(kComponentBuildNumber); }
  void didInstallComponent() override {}
  void willUninstallComponent() override {}
  void queryComponentPreferenceForKey(const std::string&, const std::function<void(PlistValue)>& reply) override {
    reply(PlistValue());
  }
  void setComponentPreferenceValue(const PlistValue&, const std::string&, const std::function<void(bool)>& reply) override {
    reply(true);
  }
  void queryListenerForCommandIdentifier(const std::string&, const PlistDictionary&, const ListenerReply& reply) override {
    reply(nullptr, 0);
  }
  // Accepts a single name, so that one test can see both answers.
  void queryCanMonitorCommandName(const std::string& name, const std::function<void(bool)>& reply) override {
    reply(name == "capture");
  }
  // The three window orders and the cache refresh raise the same counter, so a test learns how
  // many arrived, not which.
  void orderMonitorWindowFront() override { ++fronts; }
  void orderMonitorWindowFrontIfVisible() override { ++fronts; }
  void orderStatusWindowFront() override { ++fronts; }
  void queryStatusWindowHasStatus(const std::function<void(bool)>& reply) override { reply(true); }
  void refreshRecentRepositoryCache() override { ++fronts; }
  void queryRecentlyCapturedRepositoriesWithReply(const std::function<void(PlistArray)>& reply) override {
    reply({PlistValue("/x.varnia")});
  }
  void queryRepositoriesForItems(const PlistArray& items, const std::function<void(PlistArray)>& reply) override {
    reply(items);
  }
  void setUserNotificationForType(int32_t kind, bool enabled) override { notifications[kind] = enabled; }
  void queryEnabledUserNotificationForType(int32_t kind, const std::function<void(bool)>& reply) override {
    // The subscript adds a missing kind as false, so a kind that was never set reads as disabled.
    reply(notifications[kind]);
  }

  // Atomic so that a test may read it from another thread than the one raising it. The map below
  // is touched only by the monitor's own methods.
  std::atomic<int> fronts{0};
  std::map<int32_t, bool> notifications;
};

TEST(SchedulerProtocols, TheProxyReachesEveryMethodOfTheMonitor) {
  auto monitor = std::make_shared<CannedMonitor>();
  Link link(exportMonitoring(monitor), monitoringProtocol());
  MonitoringProxy proxy(RemoteProxy(link.client, monitoringProtocol()));
  std::vector<bool> answers;
  PlistArray recent, holding;
  std::string version;
  proxy.queryCanMonitorCommandName("capture", [&](bool b) { answers.push_back(b); });
  proxy.queryCanMonitorCommandName("dump", [&](bool b) { answers.push_back(b); });
  proxy.orderMonitorWindowFront();
  proxy.orderMonitorWindowFrontIfVisible();
  proxy.orderStatusWindowFront();
  proxy.refreshRecentRepositoryCache();
  proxy.queryStatusWindowHasStatus([&](bool b) { answers.push_back(b); });
  // Set before it is queried: a lost or altered kind would make the query answer false. The
  // negative value also checks that the sign survives.
  proxy.setUserNotificationForType(-2, true);
  proxy.queryEnabledUserNotificationForType(-2, [&](bool b) { answers.push_back(b); });
  proxy.queryRecentlyCapturedRepositoriesWithReply([&](PlistArray a) { recent = a; });
  proxy.queryRepositoriesForItems({PlistValue("/home/a")}, [&](PlistArray a) { holding = a; });
  proxy.queryComponentVersionWithReply([&](std::string v) { version = v; });
  link.barrier();
  // Replies land in one vector in call order: "capture" true, "dump" false, the status window
  // true, notification kind -2 true.
  EXPECT_EQ(answers, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(monitor->fronts, 4);
  EXPECT_EQ(recent, PlistArray{PlistValue("/x.varnia")});
  EXPECT_EQ(holding, PlistArray{PlistValue("/home/a")});
  EXPECT_EQ(version, kMonitorComponentVersion);
}

// Uses no link barrier: the promise, fulfilled by the second reply, is what the test waits on.
TEST(SchedulerProtocols, TheClientAnswersItsBarrier) {
  class Client : public VarnixClienting {
   public:
    void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
    void queryListenerForCommandIdentifier(const std::string&, const PlistDictionary&,
                                           const ListenerReply& reply) override {
      // The role value 1 comes back through the promise; a null listener must arrive as null.
      reply(nullptr, 1);
    }
  };
  Link link(exportClienting(std::make_shared<Client>()), clientingProtocol());
  std::promise<uint32_t> roles;
  bool barrier = false;
  ClientingProxy proxy(RemoteProxy(link.client, clientingProtocol()));
  proxy.barrierWithCompletion([&] { barrier = true; });
  proxy.queryListenerForCommandIdentifier("helper.capture.1", {}, [&](std::shared_ptr<CommandListener> listener, uint32_t r) {
    EXPECT_EQ(listener, nullptr);
    roles.set_value(r);
  });
  EXPECT_EQ(roles.get_future().get(), 1u);
  // The flag has no wait of its own. It counts on the reply to the barrier, which was asked first,
  // coming before the listener's.
  EXPECT_TRUE(barrier);
}

// Without a switchboard no published name is found: the shared connections reach no
// peer and run no block.
TEST(SchedulerProtocols, TheSharedConnectionsReachNobodyWithoutASwitchboard) {
  for (const auto& connection : {schedulerConnection(), monitorConnection()}) {
    SCOPED_TRACE(connection->identifier());
    bool ran = false;
    // The answer false and the untouched flag are checked separately: the block must not run, and
    // the caller must be told so.
    EXPECT_FALSE(connection->performSynchronousBlock([&](const RemoteProxy&) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(connection->connected());
  }
  // Repeated calls must give the same connection, not an equal new one.
  EXPECT_EQ(schedulerConnection(), schedulerConnection());
  EXPECT_EQ(schedulerConnection()->identifier(), "com.kavrell.scheduler");
  EXPECT_EQ(monitorConnection()->identifier(), "com.kavrell.monitor");
}

}  // namespace
}  // namespace kavrell
