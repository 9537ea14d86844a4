/*
 * Puts questions to a served monitor over its real socket and checks the answers and what they
 * change in the fixture's objects. The fixture makes the service and connects a client to its
 * endpoint; its helpers then speak from a second thread while the test's own thread drains the
 * main queue. That split is needed because some answers are produced on the main queue: a blocking
 * call from the test's thread would wait for work that only this thread can run. ask() carries the
 * reply back through a promise, so a test compares plain values.
 */
#include "monitor/model/MonitorService.h"

#include <gtest/gtest.h>

#include <future>

#include "ipc/KLConnection.h"
#include "ipc/ListenerXPCConnection.h"
#include "monitor/model/testing/MonitorDelegateFixture.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

class MonitorServiceTest : public ::testing::Test, protected testing::MonitorDelegateFixture {
 protected:
  void SetUp() override {
    // make() comes first because the service has no endpoint to connect to before it.
    service->make();
    client = std::make_shared<KLEndpointConnection>(service->endpoint(), monitoringProtocol());
  }
  // The listener shares ownership of the service, so without this call the service would outlive
  // its test.
  void TearDown() override { service->shutdown(); }

  // Runs the call on another thread while this (the main) thread serves the main queue.
  template <typename Result>
  Result whileServingMain(std::function<Result()> call) {
    // The async policy forces a real thread. Under the default policy the call could be deferred;
    // wait_for() would then never report ready and the loop below would spin forever.
    auto future = std::async(std::launch::async, std::move(call));
    while (future.wait_for(1ms) != std::future_status::ready) drainMainQueue();
    // An exception thrown by the call is rethrown here, on the test's thread, where the test
    // framework can report it.
    return future.get();
  }
  // One question to the monitor, answered over the socket.
  template <typename Answer>
  Answer ask(std::function<void(MonitoringProxy&, std::function<void(Answer)>)> question) {
    // Capturing by reference is sound because whileServingMain() does not return before the call
    // has ended.
    return whileServingMain<Answer>([&] {
      // The reply travels as a std::function, which must be copyable, while a promise can only be
      // moved; hence the shared_ptr. A second reply to the same question would make set_value()
      // throw.
      auto answer = std::make_shared<std::promise<Answer>>();
      const bool reached = client->performSynchronousBlock([&](const RemoteProxy& remote) {
        MonitoringProxy proxy(remote);
        question(proxy, [answer](Answer value) { answer->set_value(std::move(value)); });
      });
      EXPECT_TRUE(reached);
      return answer->get_future().get();
    });
  }
  // For messages that have no reply. The bool only gives the helper a result to carry and is
  // dropped.
  void send(std::function<void(MonitoringProxy&)> message) {
    whileServingMain<bool>([&] {
      return client->performSynchronousBlock([&](const RemoteProxy& remote) {
        MonitoringProxy proxy(remote);
        message(proxy);
      });
    });
  }

  // Base classes are initialised before members, so the fixture's application already exists here.
  std::shared_ptr<MonitorService> service = std::make_shared<MonitorService>(application);
  std::shared_ptr<KLConnection> client;
};

TEST_F(MonitorServiceTest, AnswersItsVersionAndWhichCommandsItShows) {
  EXPECT_EQ(ask<std::string>([](MonitoringProxy& p, auto reply) { p.queryComponentVersionWithReply(reply); }),
            "Monitor-3.0.7.7");
  EXPECT_EQ(ask<uint32_t>([](MonitoringProxy& p, auto reply) { p.queryBuildNumberWithReply(reply); }), 198407u);
  for (const char* name : {"capture", "deleteslice", "repair", "auditstack"}) {
    EXPECT_TRUE(ask<bool>([&](MonitoringProxy& p, auto reply) { p.queryCanMonitorCommandName(name, reply); })) << name;
  }
  // The empty name stands for a command that gives no name; it is refused like the others.
  for (const char* name : {"dump", "create", "install", "encrypt", "migrate", ""}) {
    EXPECT_FALSE(ask<bool>([&](MonitoringProxy& p, auto reply) { p.queryCanMonitorCommandName(name, reply); })) << name;
  }
  // The two loops only sample names, so the size shows when the list itself grows or shrinks.
  EXPECT_EQ(MonitorApplicationDelegate::monitorableCommandNames().size(), 14u);
}

TEST_F(MonitorServiceTest, CommandsAskingForTheMonitorGetOneListenerEach) {
  struct Answer {
    bool listener;
    uint32_t roles;
  };
  // The command's name travels in the info dictionary, apart from the identifier.
  auto askFor = [&](const std::string& identifier, const std::string& name) {
    return ask<Answer>([&](MonitoringProxy& p, std::function<void(Answer)> reply) {
      p.queryListenerForCommandIdentifier(identifier, {{"name", PlistValue(name)}},
                                          [reply](std::shared_ptr<CommandListener> found, uint32_t roles) {
                                            reply({found != nullptr, roles});
                                          });
    });
  };
  // The second pass repeats the same identifier. One connection and one listener after two passes
  // show that the first listener was found again rather than made twice.
  for (int time = 0; time < 2; ++time) {
    const Answer answer = askFor("helper.capture.7", "capture");
    EXPECT_TRUE(answer.listener);
    EXPECT_EQ(answer.roles, 3u);
  }
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(listeners->listeners().size(), 1u);
  const Answer refused = askFor("helper.dump.8", "dump");
  EXPECT_FALSE(refused.listener);
  EXPECT_EQ(refused.roles, 0u);
}

TEST_F(MonitorServiceTest, TheClientReadsStoredPreferencesAndWritesThroughTheProperties) {
  auto read = [&](const std::string& key) {
    return ask<PlistValue>([&](MonitoringProxy& p, auto reply) { p.queryComponentPreferenceForKey(key, reply); });
  };
  auto write = [&](const PlistValue& value, const std::string& key) {
    return ask<bool>([&](MonitoringProxy& p, auto reply) { p.setComponentPreferenceValue(value, key, reply); });
  };
  // A read gives the stored value, not the registered default, which is why the property on the
  // next line can be true while this is none.
  EXPECT_TRUE(read("KLShowMonitorOnStart").isNone());  // registered, never stored
  EXPECT_TRUE(defaults->showMonitorOnStart());
  EXPECT_TRUE(write(PlistValue(true), "KLShowStatusMenu"));
  EXPECT_TRUE(defaults->showStatusItem());
  EXPECT_EQ(read("KLShowStatusMenu"), PlistValue(true));
  // Writing none removes the stored value.
  EXPECT_TRUE(write(PlistValue(), "KLShowStatusMenu"));
  EXPECT_TRUE(read("KLShowStatusMenu").isNone());
  // The same value is written twice: the first write answers true, the second false because
  // nothing changes, and the stored 5 stays.
  EXPECT_TRUE(write(PlistValue(int64_t(5)), "KLSomethingElse"));
  EXPECT_FALSE(write(PlistValue(int64_t(5)), "KLSomethingElse"));
  EXPECT_EQ(read("KLSomethingElse"), PlistValue(int64_t(5)));
}

TEST_F(MonitorServiceTest, NoticeKindsOutsideTheFourAreRefused) {
  std::map<int32_t, bool> enabled;
  application->services().setNotificationType = [&](int32_t kind, bool on) { enabled[kind] = on; };
  // operator[] adds a missing kind as false, so the map has to be compared before the first
  // question is asked.
  application->services().deliversNotificationType = [&](int32_t kind) { return enabled[kind]; };
  // -1 and 4 lie just outside the range 0 to 3, whose two ends are also tried. A refused kind that
  // still reached the setter would leave an entry in the map.
  for (int32_t kind : {-1, 0, 3, 4, 1 << 30}) send([&](MonitoringProxy& p) { p.setUserNotificationForType(kind, true); });
  EXPECT_EQ(enabled, (std::map<int32_t, bool>{{0, true}, {3, true}}));
  for (int32_t kind : {-1, 4, 1 << 30}) {
    EXPECT_FALSE(ask<bool>([&](MonitoringProxy& p, auto reply) { p.queryEnabledUserNotificationForType(kind, reply); }));
  }
  EXPECT_TRUE(ask<bool>([&](MonitoringProxy& p, auto reply) { p.queryEnabledUserNotificationForType(3, reply); }));
}

TEST_F(MonitorServiceTest, HistoryQuestionsAreAnsweredFromTheMainQueue) {
  std::thread::id answeredOn;
  application->services().repositoriesForItems = [&](const PlistArray& items) {
    answeredOn = std::this_thread::get_id();
    return PlistArray{PlistValue(PlistDictionary{{"path", items.front()}})};
  };
  const PlistArray found = ask<PlistArray>([](MonitoringProxy& p, auto reply) {
    p.queryRepositoriesForItems(PlistArray{PlistValue("/home/a/file")}, reply);
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front()["path"], PlistValue("/home/a/file"));
  // The test's thread is the one draining the main queue, so equal ids prove that the handler ran
  // there and not on a connection thread.
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_TRUE(ask<PlistArray>([](MonitoringProxy& p, auto reply) { p.queryRecentlyCapturedRepositoriesWithReply(reply); })
                  .empty());
}

TEST_F(MonitorServiceTest, AdmitsThisUserAndRootOnly) {
  const PeerAdmission admission = MonitorService::admission();
  EXPECT_TRUE(admission.admits(::geteuid()));
  EXPECT_TRUE(admission.admits(0));
  // The id must differ from the one running the test: 65534 normally, 65533 when the test itself
  // runs as 65534.
  EXPECT_FALSE(admission.admits(::geteuid() == 65534 ? 65533 : 65534));
}

}  // namespace
}  // namespace kavrell
