/*
 * Drives KLSwitchboardConnection against a fake user switchboard and a fake system one, which the
 * tests stop, restart, silence or cut off. SwitchboardMachine ties both boards to one link and the
 * connection under test, and a second connection over its own link plays another program. The
 * tests act through the connection, then compare three views: the IDs its subscriber holds, the
 * session the link has on a board, and what the observer blocks recorded. Counters are read right
 * after a post, so these tests rely on delivery being finished when postNotification returns.
 */
#include "ipc/KLSwitchboardConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/TestSupport.h"
#include "ipc/testing/FakeSwitchboardLink.h"

namespace kavrell {
namespace {

using testing::FakeSwitchboard;
using testing::FakeSwitchboardLink;
using testing::MarkedEndpoint;

// The number must match the end of kUserService: make takes the user and the service name
// separately and the tests pass both.
constexpr uint32_t kUser = 501;
const std::string kUserService = "com.kavrell.switchboard.501";

// A null session gives an empty list, so an expected empty list also passes when there is no link
// at all.
std::vector<std::string> observerIDs(const std::shared_ptr<FakeSwitchboard::Session>& session) {
  std::vector<std::string> ids;
  if (!session) return ids;
  for (const auto& [id, observed] : session->observers) ids.push_back(id);
  return ids;
}

// One process of user 501 on a machine with a per-user and a system switchboard.
struct SwitchboardMachine {
  std::shared_ptr<FakeSwitchboard> userBoard = std::make_shared<FakeSwitchboard>(kUserService);
  std::shared_ptr<FakeSwitchboard> systemBoard = std::make_shared<FakeSwitchboard>("com.kavrell.switchboard");
  std::shared_ptr<FakeSwitchboardLink> link = std::make_shared<FakeSwitchboardLink>(
      std::vector<std::shared_ptr<FakeSwitchboard>>{userBoard, systemBoard});
  // Members are initialized in the order declared, so the boards must stay above the link and the
  // link above the connection.
  std::shared_ptr<KLSwitchboardConnection> connection = KLSwitchboardConnection::make(link, kUser, kUserService);

  // Another program of the user on the same switchboards.
  std::shared_ptr<KLSwitchboardConnection> otherProgram() {
    // A link of its own gives the other program a separate session, so its registrations don't
    // show up in link->session().
    auto other = std::make_shared<FakeSwitchboardLink>(std::vector<std::shared_ptr<FakeSwitchboard>>{userBoard, systemBoard});
    return KLSwitchboardConnection::make(other, kUser, kUserService);
  }
};

class SwitchboardConnectionTest : public ::testing::Test, public SwitchboardMachine {};

// The effective user wins unless it is 0: 502 working for 501 gives 502, while 0 working for 501
// gives 501. With both 0 the name ends in 0.
TEST(SwitchboardServiceName, UsesTheWorkingUserOnlyWhenRunningAsRoot) {
  struct Case {
    uid_t effective, working;
    const char* expected;
  } cases[] = {
      {501, 501, "com.kavrell.switchboard.501"},
      {0, 501, "com.kavrell.switchboard.501"},
      {0, 0, "com.kavrell.switchboard.0"},
      {502, 501, "com.kavrell.switchboard.502"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KLSwitchboardConnection::userSwitchboardServiceName(c.effective, c.working), c.expected)
        << c.effective << "/" << c.working;
  }
}

// While both boards are stopped, the observers and the endpoint are kept by the connection alone.
// The ping after the start makes the link, and that link must bring the user, both observers and
// the publication without a further call.
TEST_F(SwitchboardConnectionTest, ObserversAndPublicationsMadeWithoutSwitchboardReachTheNextOne) {
  userBoard->stop();
  systemBoard->stop();
  int heard = 0;
  connection->addObserver(std::string("Command.script"), "ScriptDone", std::string("Command"),
                          [&](const auto&, const auto&) { ++heard; });
  connection->addObserver(std::string("log.rotation.begin"), "LogRotate", [&](const auto&, const auto&) { ++heard; });
  connection->publishEndpoint(std::make_shared<MarkedEndpoint>("mine"), "helper.capture.77");
  EXPECT_FALSE(connection->connected());
  EXPECT_FALSE(connection->ping());

  userBoard->start();
  // An ASSERT, because the session is dereferenced below and would be null without a link.
  ASSERT_TRUE(connection->ping());
  auto session = link->session();
  EXPECT_EQ(session->user, kUser);
  EXPECT_EQ(observerIDs(session), (std::vector<std::string>{"Command.script", "log.rotation.begin"}));
  EXPECT_EQ(session->observers["Command.script"].second, std::optional<std::string>("Command"));
  EXPECT_EQ(session->observers["log.rotation.begin"].second, std::nullopt);
  auto found = std::dynamic_pointer_cast<MarkedEndpoint>(otherProgram()->endpointForName("helper.capture.77"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->mark, "mine");

  // The name and source fit Command.script alone; the other observer waits for LogRotate, so the
  // count is 1 and not 2.
  otherProgram()->postNotification("ScriptDone", std::string("Command"), {});
  EXPECT_EQ(heard, 1);
}

// A plain TEST rather than the fixture, since each row needs a fresh machine: boards, links and
// registrations of one row must not reach the next.
TEST(SwitchboardConnectionRestart, StartNoticesMoveAndRegisterAgain) {
  struct Case {
    const char* name;
    std::function<void(SwitchboardMachine&)> before;  // the state when the notice comes
    std::string notice;
    std::string expectedService;
    bool expectNewLink;
  };
  const Case cases[] = {
      {"both run: the user's switchboard is used",
       [](SwitchboardMachine& t) { EXPECT_TRUE(t.connection->ping()); }, "com.kavrell.switchboard", kUserService, false},
      {"on the system one when the user's starts: move",
       [](SwitchboardMachine& t) {
         // With the user's board down, the ping has to settle on the system one. Starting the
         // user's board again does not move the connection by itself; the notice does.
         t.userBoard->stop();
         EXPECT_TRUE(t.connection->ping());
         EXPECT_EQ(t.link->serviceName(), "com.kavrell.switchboard");
         t.userBoard->start();
       },
       kUserService, kUserService, true},
      {"on the user's one when the system one restarts: stay",
       [](SwitchboardMachine& t) {
         EXPECT_TRUE(t.connection->ping());
         t.systemBoard->restart();
       },
       "com.kavrell.switchboard", kUserService, false},
      {"the user's one restarted, link lost: connect anew",
       [](SwitchboardMachine& t) {
         EXPECT_TRUE(t.connection->ping());
         t.userBoard->restart();
         EXPECT_FALSE(t.connection->connected());
       },
       kUserService, kUserService, true},
      {"the user's one restarted, stale link still current: the ping fails, connect anew",
       [](SwitchboardMachine& t) {
         EXPECT_TRUE(t.connection->ping());
         // Unlike restart, this leaves the connection believing in its old link, so the notice
         // handler can find out only by trying it.
         t.userBoard->restartUnnoticed();
         EXPECT_TRUE(t.connection->connected());
       },
       kUserService, kUserService, true},
      {"another service's notice: nothing happens",
       [](SwitchboardMachine& t) {
         EXPECT_TRUE(t.connection->ping());
         // The link is stale here as in the row before, where the notice led to a new link. An
         // unchanged link count therefore shows that the foreign name was not acted on.
         t.userBoard->restartUnnoticed();
       },
       "com.kavrell.tool.501", kUserService, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchboardMachine t;
    // Keeps the rows with a stale link short, should the failing ping have to wait for its limit.
    t.connection->setCallLimit(std::chrono::milliseconds(50));
    // Registered before the row's state is set up, so that a new link has something to send again.
    t.connection->addObserver(std::string("Repository.resolution"), "Resolved", [](const auto&, const auto&) {});
    c.before(t);
    // Counted after the setup, so links made there don't pass for the one the notice should cause.
    int linksBefore = t.link->linksMade();
    t.connection->switchboardDidStart(c.notice);
    EXPECT_EQ(t.link->serviceName(), c.expectedService);
    EXPECT_EQ(t.link->linksMade() > linksBefore, c.expectNewLink);
    if (c.expectNewLink) {
      EXPECT_EQ(t.link->session()->user, kUser);
      EXPECT_EQ(observerIDs(t.link->session()), std::vector<std::string>{"Repository.resolution"});
      // The rows that expect a new link all end on the user's service, so this demands that the
      // system board holds no session: after a move the old link must be gone, not merely unused.
      EXPECT_TRUE(t.systemBoard->sessions().empty() || c.expectedService == "com.kavrell.switchboard");
    }
  }
}

// The capture is in place before the notice, because the warning is written while
// switchboardDidStart looks for a board and finds none.
TEST_F(SwitchboardConnectionTest, NoSwitchboardAfterANoticeIsLogged) {
  testing::SharedCaptureLogr capture;
  userBoard->stop();
  systemBoard->stop();
  connection->switchboardDidStart(kUserService);
  EXPECT_FALSE(connection->connected());
  EXPECT_NE(capture.logger()->flushed().size(), 0u);
  EXPECT_NE(capture.logger()->text().find("Warning cannot connect with switchboard"), std::string::npos);
}

TEST_F(SwitchboardConnectionTest, ObserverRegistrationAndRemoval) {
  std::vector<std::string> calls;
  // Takes what by value into the block, as the parameter is gone by the time a notification
  // arrives; calls is shared by reference and outlives the posts.
  auto record = [&calls](std::string what) {
    return [&calls, what](const std::optional<std::string>&, const PlistDictionary&) { calls.push_back(what); };
  };
  // Two registrations under one ID: the second replaces the first, here and there.
  connection->addObserver(std::string("Command.script"), "N", record("first"));
  connection->addObserver(std::string("Command.script"), "N", record("second"));
  connection->addObserver(std::string("log.rotation.begin"), "N", record("begin"));
  connection->addObserver(std::string("log.rotation.finish"), "N", record("finish"));
  std::string anonymous1 = connection->addObserver(std::nullopt, "N", record("anonymous"));
  std::string anonymous2 = connection->addObserver(std::nullopt, "Other", record("other"));
  EXPECT_TRUE(anonymous1.starts_with(".anon."));
  // Skips the six characters of ".anon." to compare the numbers: if the first ID is ".anon.4", the
  // second must be ".anon.5".
  EXPECT_EQ(std::stoul(anonymous2.substr(6)), std::stoul(anonymous1.substr(6)) + 1);

  otherProgram()->postNotification("N", std::nullopt, {});
  // Sorted because the order among observers is not under test. "first" was replaced and "other"
  // listens to another name, which leaves four calls.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"anonymous", "begin", "finish", "second"}));

  connection->removeObserversWithPrefix("log.rotation");
  auto ids = connection->subscriber().registeredObserverIDs();
  // Five IDs were registered, as the two Command.script calls share one. Dropping the two
  // log.rotation IDs leaves Command.script and both anonymous ones.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(observerIDs(link->session()), ids);
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](auto& id) { return id.starts_with("log.rotation"); }), 0);

  connection->removeObserver("Command.script");
  EXPECT_EQ(observerIDs(link->session()).size(), 2u);
  connection->removeAllObservers();
  EXPECT_TRUE(connection->subscriber().registeredObserverIDs().empty());
  EXPECT_TRUE(observerIDs(link->session()).empty());
}

TEST_F(SwitchboardConnectionTest, DeliveryMatchesSourcesAndIgnoresUnknownObservers) {
  std::vector<std::string> heard;
  connection->addObserver(std::string("Keychain.one"), "KeychainPasswordResponse", std::string("helper.capture.1"),
                          [&](const auto& source, const auto&) { heard.push_back("one:" + source.value_or("-")); });
  // Has no source, so it hears both posts below, while the first observer hears just the post from
  // helper.capture.1: three entries in all.
  connection->addObserver(std::string("Keychain.any"), "KeychainPasswordResponse",
                          [&](const auto& source, const auto&) { heard.push_back("any:" + source.value_or("-")); });
  auto poster = otherProgram();
  poster->postNotification("KeychainPasswordResponse", std::string("helper.capture.1"), {});
  poster->postNotification("KeychainPasswordResponse", std::string("helper.capture.2"), {});
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"any:helper.capture.1", "any:helper.capture.2", "one:helper.capture.1"}));

  heard.clear();
  // Stands for a delivery that arrives after its observer was removed; an unknown ID must be
  // passed over without running a block.
  connection->subscriber().forwardToObserver("removed.meanwhile", "KeychainPasswordResponse", std::nullopt, {});
  EXPECT_TRUE(heard.empty());
}

// The block removes itself and adds another observer while it runs. Were it called under a lock
// that those calls also take, it would hang, and its captures must outlast its own removal. The
// second post then finds no observer for N.
TEST_F(SwitchboardConnectionTest, ABlockMayRemoveObserversWhileDelivered) {
  int calls = 0;
  connection->addObserver(std::string("once"), "N", [&](const auto&, const auto&) {
    ++calls;
    connection->removeObserver("once");
    connection->addObserver(std::string("later"), "M", [](const auto&, const auto&) {});
  });
  auto poster = otherProgram();
  poster->postNotification("N", std::nullopt, {});
  poster->postNotification("N", std::nullopt, {});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(observerIDs(link->session()), std::vector<std::string>{"later"});
}

// One watch is kept as two observers, one for publishing and one for redaction, with IDs built
// from the observer ID and the watched name. Removing the watch must therefore take away both.
TEST_F(SwitchboardConnectionTest, WatchingAPublishedName) {
  auto publisher = otherProgram();
  auto endpoint = std::make_shared<MarkedEndpoint>("engine");
  publisher->publishEndpoint(endpoint, "helper.capture.9");
  int published = 0, redacted = 0;
  connection->addObserver("Follower", "helper.capture.9", [&] { ++published; }, [&] { ++redacted; });
  EXPECT_EQ(published, 1) << "already published: called at once";
  EXPECT_EQ(observerIDs(link->session()),
            (std::vector<std::string>{"Follower->helper.capture.9.didPublish", "Follower->helper.capture.9.wasRedacted"}));

  publisher->publishEndpoint(std::make_shared<MarkedEndpoint>("other"), "helper.capture.10");
  EXPECT_EQ(published, 1) << "another name";
  publisher->redactEndpoint("helper.capture.9");
  EXPECT_EQ(redacted, 1);
  publisher->publishEndpoint(endpoint, "helper.capture.9");
  EXPECT_EQ(published, 2);

  connection->removePublishedObserver("Follower", "helper.capture.9");
  EXPECT_TRUE(observerIDs(link->session()).empty());
  publisher->redactEndpoint("helper.capture.9");
  EXPECT_EQ(redacted, 1);
}

TEST_F(SwitchboardConnectionTest, PublicationsLookUpsAndRedaction) {
  auto second = otherProgram();
  connection->publishEndpoint(std::make_shared<MarkedEndpoint>("first"), "X");
  // Both programs hold X at the same time. The earlier publication answers look-ups, and the later
  // one takes over once the first is redacted.
  second->publishEndpoint(std::make_shared<MarkedEndpoint>("second"), "X");
  auto mark = [](const std::shared_ptr<ComponentEndpoint>& e) {
    auto marked = std::dynamic_pointer_cast<MarkedEndpoint>(e);
    return marked ? marked->mark : std::string("none");
  };
  EXPECT_EQ(mark(second->endpointForName("X")), "first");
  // An unknown name gives a null endpoint, not an exception; raising is kept for a switchboard
  // that fails to answer.
  EXPECT_EQ(mark(connection->endpointForName("unknown")), "none");

  // Redacting what this process never published sends nothing.
  size_t postsBefore = userBoard->posts().size();
  connection->redactEndpoint("Y");
  EXPECT_EQ(userBoard->posts().size(), postsBefore);
  // A null endpoint redacts.
  connection->publishEndpoint(nullptr, "X");
  EXPECT_EQ(userBoard->posts().back(), "SwitchboardEndpointRedacted");
  EXPECT_EQ(mark(connection->endpointForName("X")), "second");

  // After a restart what is still published comes back, what was redacted does not.
  connection->publishEndpoint(std::make_shared<MarkedEndpoint>("zed"), "Z");
  userBoard->restart();
  ASSERT_TRUE(connection->ping());
  // Each connection has to be linked again, since each sends only its own publications. The first
  // connection pings first, so had its redacted X come back, "first" would answer below instead of
  // "second".
  ASSERT_TRUE(second->ping());
  EXPECT_EQ(mark(connection->endpointForName("Z")), "zed");
  EXPECT_EQ(mark(connection->endpointForName("X")), "second");
}

TEST_F(SwitchboardConnectionTest, ALostOrSilentSwitchboardFailsCallsWithoutHanging) {
  connection->setCallLimit(std::chrono::milliseconds(30));
  ASSERT_TRUE(connection->ping());
  link->loseLink();
  EXPECT_FALSE(connection->connected());

  // Both boards must be down, or the look-up would simply connect again after the lost link.
  userBoard->stop();
  systemBoard->stop();
  try {
    connection->endpointForName("X");
    FAIL() << "no switchboard answered";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::IPC);
    EXPECT_EQ(e.reason(), "switchboard not reachable");
  }
  EXPECT_THROW(connection->barrier(), KLException);

  // A switchboard that takes messages and never answers: the wait ends at the limit and
  // the link is torn down, so the late answer reaches nobody.
  userBoard->start();
  ASSERT_TRUE(connection->ping());
  userBoard->setAnswering(false);
  std::optional<KLException> error;
  EXPECT_FALSE(connection->ping(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->reason(), "switchboard did not answer the barrier in time");
  EXPECT_FALSE(connection->connected());
  userBoard->setAnswering(true);
  // Lets the late barrier answer out after its link was torn down. The next ping must succeed on a
  // new link, undisturbed by that answer.
  userBoard->releaseWithheld();
  EXPECT_TRUE(connection->ping());
}

TEST_F(SwitchboardConnectionTest, ALostLinkEndsAWaitAtOnce) {
  ASSERT_TRUE(connection->ping());
  connection->setCallLimit(std::chrono::minutes(10));  // only the loss may end this wait
  userBoard->setAnswering(false);
  auto lookup = std::async(std::launch::async, [&] {
    try {
      connection->endpointForName("X");
      return std::string("answered");
    } catch (const KLException& e) {
      return e.reason();
    }
  });
  // Waits until the look-up has reached the board. If the link were lost earlier, the look-up
  // could connect anew and then wait out the ten minutes.
  userBoard->waitForWithheld(1);
  link->loseLink();
  EXPECT_EQ(lookup.get(), "connection to switchboard lost during the look-up");
}

TEST_F(SwitchboardConnectionTest, NotificationUserInfoIsNeverLogged) {
  testing::SharedCaptureLogr capture;
  connection->setCallLimit(std::chrono::milliseconds(30));
  PlistDictionary secret{{"password", "hunter2-secret"}};
  int heard = 0;
  connection->addObserver(std::string("Keychain"), "KeychainPasswordResponse",
                          [&](const auto&, const PlistDictionary& info) { heard += info == secret; });
  connection->postNotification("KeychainPasswordResponse", std::string("helper.capture.1"), secret);
  // From here the calls fail on purpose, first by silence and then with no board, to bring out the
  // log messages of the failure paths.
  userBoard->setAnswering(false);
  connection->ping();
  userBoard->stop();
  systemBoard->stop();
  connection->switchboardDidStart(kUserService);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(capture.logger()->text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

// Registrations, deliveries, restarts and lost links from several threads at once: once
// all is quiet, the switchboard holds exactly the observers the process holds.
TEST_F(SwitchboardConnectionTest, ConcurrentRegistrationsSurviveRestarts) {
  connection->setCallLimit(std::chrono::seconds(20));
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < 3; ++k) {
    workers.emplace_back([&, k] {
      const std::string prefix = "worker" + std::to_string(k) + ".";
      // Seven IDs are reused in turn. The last prefix removal is at i = 299; of the final seven
      // rounds, 313 to 319, rounds 315 and 318 remove their IDs again. Each worker thus ends with
      // the five IDs ending in 1, 2, 4, 5 and 6, which is why the set is not empty at the end.
      for (int i = 0; i < 320; ++i) {
        std::string id = prefix + std::to_string(i % 7);
        connection->addObserver(id, "N", [&](const auto&, const auto&) { ++delivered; });
        if (i % 3 == 0) connection->removeObserver(id);
        if (i % 50 == 49) connection->removeObserversWithPrefix(prefix);
      }
    });
  }
  std::thread poster([&] {
    auto other = otherProgram();
    while (!done) other->postNotification("N", std::nullopt, {});
  });
  std::thread restarter([&] {
    for (int i = 0; i < 200; ++i) {
      // Odd rounds restart the board and announce it; even rounds just cut the link, leaving the
      // next call to connect again.
      if (i % 2) {
        userBoard->restart();
        connection->switchboardDidStart(kUserService);
      } else {
        link->loseLink();
      }
    }
  });
  for (auto& worker : workers) worker.join();
  restarter.join();
  // Set after the workers and the restarter have finished, so posts keep coming during all their
  // changes; the poster would loop forever without it.
  done = true;
  poster.join();

  // Makes sure a link exists to compare with, whatever state the last cut or restart left.
  ASSERT_TRUE(connection->ping());
  EXPECT_EQ(observerIDs(link->session()), connection->subscriber().registeredObserverIDs());
  EXPECT_FALSE(connection->subscriber().registeredObserverIDs().empty());
}

}  // namespace
}  // namespace kavrell
