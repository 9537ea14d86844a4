/*
 * Drives VarnixOperator directly and judges it by what the recording connections were forwarded. A
 * test serves registries for some users, attaches clients to them, lets these subscribe, publish
 * or post, and then reads the listeners' recordings without waiting, so forwarding has to be
 * finished when the posting call returns. The registries and SourceInterning::shared() outlive a
 * single client. Table tests that serve afresh for each case therefore shut the registries down at
 * its end, and interning counts show whether subscriptions gave their sources back.
 */
#include "agents/VarnixOperator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "agents/SourceInterning.h"
#include "agents/testing/SwitchboardFixture.h"
#include "foundation/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::AttachedClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class VarnixOperatorTest : public testing::SwitchboardFixture {};

TEST_F(VarnixOperatorTest, AcceptsOnlyPeersWhoseUserHasARegistry) {
  struct Case {
    std::vector<uint32_t> served;
    uid_t peer;
    bool accepted;
  };
  // The peer's own user decides, with no fallback: root is refused where only 501 is served, and
  // accepted once user 0 has a registry of its own.
  const Case cases[] = {
      {{501}, 501, true},     {{501}, 0, false},     {{501}, 502, false},
      {{501, 502, 0}, 0, true}, {{501, 502, 0}, 502, true}, {{501, 502, 0}, 503, false},
  };
  for (const Case& c : cases) {
    for (uint32_t user : c.served) UserSwitchboard::createSwitchboardForUser(user);
    auto connection = std::make_shared<testing::RecordingSwitchboardClient>(c.peer);
    auto accepted = VarnixOperator::serverObjectForConnection(connection);
    EXPECT_EQ(accepted != nullptr, c.accepted) << "peer " << c.peer;
    if (accepted) {
      EXPECT_EQ(accepted->switchboard()->userID(), c.peer);
      // A new operator joins at the end of the registry's list, so the list runs from the earliest
      // client to the latest.
      EXPECT_EQ(accepted->switchboard()->operators().back(), accepted);
    }
    // The next case creates its own registries, user 501's among them, so this case's must be gone
    // first.
    UserSwitchboard::shutdownSwitchboards();
  }
}

TEST_F(VarnixOperatorTest, AnswersItsVersionBuildAndBarrier) {
  serve({501});
  AttachedClient client = connect(501);
  std::string version;
  uint32_t build = 0;
  bool barrier = false;
  // The replies write to locals by reference and are checked without waiting, so each must run
  // before its call returns.
  client->queryComponentVersionWithReply([&](std::string text) { version = std::move(text); });
  client->queryBuildNumberWithReply([&](uint32_t number) { build = number; });
  client->barrierWithCompletion([&] { barrier = true; });
  EXPECT_EQ(version, "Switchboard-3.0.7.7");
  EXPECT_EQ(build, 198407u);
  EXPECT_TRUE(barrier);
}

TEST_F(VarnixOperatorTest, EarliestPublisherWinsUntilItsConnectionEndsUnannounced) {
  serve({501});
  AttachedClient watcher = connect(501);
  // Listens for redactions only, so that the empty recording further down proves that unplugging
  // announced none.
  watcher->addProxyObserver("w.redacted", "SwitchboardEndpointRedacted", "Switchboard");
  AttachedClient first = connect(501);
  AttachedClient second = connect(501);
  auto firstEndpoint = endpoint();
  auto secondEndpoint = endpoint();
  // Both entries for "X" are kept side by side, each in its own operator. The first client
  // attached and published before the second, so lookups answer its endpoint.
  first->publishEndpoint(firstEndpoint, "X");
  second->publishEndpoint(secondEndpoint, "X");
  EXPECT_EQ(lookup(watcher, "X"), firstEndpoint);

  first->unplug();
  // The second client's entry was only hidden behind the first, so it is found now without being
  // published again.
  EXPECT_EQ(lookup(watcher, "X"), secondEndpoint);
  EXPECT_THAT(watcher.connection->forwarded(), IsEmpty());
  EXPECT_EQ(first.connection->closeCount(), 1);
  first->unplug();  // the second time does nothing
  EXPECT_EQ(first.connection->closeCount(), 1);
  // The operator object lives on through the test's reference, but has let go of both its registry
  // and its connection.
  EXPECT_EQ(first->switchboard(), nullptr);
  EXPECT_EQ(first->subscriber(), nullptr);
}

TEST_F(VarnixOperatorTest, PublishAndRedactAnnounceOnlyWhatThisClientChanged) {
  enum Step { PublishA, PublishB, RedactA, RedactB, PublishNoneA };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool foundAfter;  // whether "X" is still found
    std::vector<std::string> announced;
  };
  // In the last case A and B both publish "X" and A redacts: the watcher hears two publications
  // and one redaction, yet "X" is still found because B's entry remains.
  const Case cases[] = {
      {"another client's redaction changes nothing", {PublishB, RedactA}, true, {"published"}},
      {"own redaction removes and announces", {PublishA, RedactA}, false, {"published", "redacted"}},
      {"publishing nothing redacts a held entry", {PublishA, PublishNoneA}, false, {"published", "redacted"}},
      {"publishing nothing when none is held is silent", {PublishNoneA}, false, {}},
      {"redacting twice announces once", {PublishA, RedactA, RedactA}, false, {"published", "redacted"}},
      {"republishing replaces and announces again", {PublishA, PublishA}, true, {"published", "published"}},
      {"redaction leaves the other publisher found", {PublishA, PublishB, RedactA}, true,
       {"published", "published", "redacted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({501});
    AttachedClient watcher = connect(501);
    // The observer IDs double as the words in the announced lists, so the recorded IDs can be
    // compared with them directly, order included.
    watcher->addProxyObserver("published", "SwitchboardEndpointPublished", "Switchboard");
    watcher->addProxyObserver("redacted", "SwitchboardEndpointRedacted", "Switchboard");
    AttachedClient a = connect(501);
    AttachedClient b = connect(501);
    for (Step step : c.steps) {
      switch (step) {
        case PublishA: a->publishEndpoint(endpoint(), "X"); break;
        case PublishB: b->publishEndpoint(endpoint(), "X"); break;
        case RedactA: a->redactEndpointForIdentifier("X"); break;
        case RedactB: b->redactEndpointForIdentifier("X"); break;
        // A null endpoint takes the path of a redaction, which announces only if this client holds
        // an entry.
        case PublishNoneA: a->publishEndpoint(nullptr, "X"); break;
      }
    }
    EXPECT_EQ(lookup(watcher, "X") != nullptr, c.foundAfter);
    EXPECT_EQ(watcher.connection->observerIDs(), c.announced);
    for (const auto& notification : watcher.connection->forwarded()) {
      EXPECT_EQ(notification.source, "Switchboard");
      EXPECT_EQ(notification.userInfo, (PlistDictionary{{"id", PlistValue("X")}}));
    }
    UserSwitchboard::shutdownSwitchboards();
  }
}

TEST_F(VarnixOperatorTest, SubscriptionsMatchTheirSource) {
  serve({501});
  AttachedClient listener = connect(501);
  AttachedClient poster = connect(501);
  listener->addProxyObserver("one", "RepositoryAccessDidChange", "helper.capture.11");
  listener->addProxyObserver("any", "RepositoryAccessDidChange", std::nullopt);
  listener->addProxyObserver("other.name", "RepositoryWaiting", "helper.capture.11");

  // The first post matches "one" and "any". The second has another source and the third has none,
  // so both match "any" alone, which makes four deliveries. "other.name" hears nothing, since its
  // source fits but its name does not.
  poster->postNotificationName("RepositoryAccessDidChange", "helper.capture.11", {{"k", PlistValue("1")}});
  poster->postNotificationName("RepositoryAccessDidChange", "helper.capture.12", {{"k", PlistValue("2")}});
  poster->postNotificationName("RepositoryAccessDidChange", std::nullopt, {{"k", PlistValue("3")}});

  const auto forwarded = listener.connection->forwarded();
  // Stops the test on a wrong count, because the loop below indexes the recording by position.
  ASSERT_EQ(forwarded.size(), 4u);
  // Within the first post "one" comes before "any": the order of subscribing, not the alphabetical
  // order of the operator's map.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"one", "helper.capture.11"}, {"any", "helper.capture.11"}, {"any", "helper.capture.12"}, {"any", std::nullopt}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(forwarded[i].observerID, expected[i].first) << i;
    EXPECT_EQ(forwarded[i].source, expected[i].second) << i;
    EXPECT_EQ(forwarded[i].name, "RepositoryAccessDidChange");
  }
  EXPECT_EQ(forwarded[0].userInfo, (PlistDictionary{{"k", PlistValue("1")}}));
}

// A password answer reaches only the process that published the command endpoint its
// source names: every connection of that process, no other subscriber of the user, and
// nobody when no one published it. A root engine working for the user counts as well.
TEST_F(VarnixOperatorTest, AKeychainAnswerReachesOnlyThePublishingProcess) {
  serve({501, 0});
  // These two connections belong to process 100, but only the first will publish. Whatever the
  // second receives, it receives on account of its process.
  AttachedClient engine = connect(501, 100);
  AttachedClient engineSecond = connect(501, 100);
  AttachedClient bystander = connect(501, 200);
  AttachedClient rootEngine = connect(0, 300);
  // Moves the root client before it publishes, so its endpoint lands in 501's registry, where a
  // post by 501's monitor looks for the publisher.
  rootEngine->setUser(501);
  AttachedClient monitor = connect(501, 400);
  engine->publishEndpoint(endpoint(), "helper.capture.100");
  rootEngine->publishEndpoint(endpoint(), "helper.capture.300");
  // All five clients, the posting monitor included, subscribe alike. Differences in what they
  // receive therefore come from the routing to a process and not from the subscriptions.
  for (const AttachedClient* client : {&engine, &engineSecond, &bystander, &rootEngine, &monitor}) {
    (*client)->addProxyObserver("any", "KeychainPasswordResponse", std::nullopt);
    (*client)->addProxyObserver("mine", "KeychainPasswordResponse", "helper.capture.100");
  }

  // The answer for 100 goes to both connections of process 100. Nobody published 555, and an
  // answer without a source names no publisher, so these two go nowhere, even though the "any"
  // subscriptions would match. The answer for 300 goes to the root engine.
  monitor->postNotificationName("KeychainPasswordResponse", "helper.capture.100", {{"Account", PlistValue("pw")}});
  monitor->postNotificationName("KeychainPasswordResponse", "helper.capture.555", {{"Account", PlistValue("no")}});
  monitor->postNotificationName("KeychainPasswordResponse", std::nullopt, {{"Account", PlistValue("no")}});
  monitor->postNotificationName("KeychainPasswordResponse", "helper.capture.300", {{"Account", PlistValue("root")}});

  EXPECT_THAT(engine.connection->observerIDs(), ElementsAre("any", "mine"));
  EXPECT_THAT(engineSecond.connection->observerIDs(), ElementsAre("any", "mine"));
  // Its "mine" subscription asks for source 100, so the answer for 300 matches "any" alone.
  EXPECT_THAT(rootEngine.connection->observerIDs(), ElementsAre("any"));
  EXPECT_THAT(bystander.connection->forwarded(), IsEmpty());
  EXPECT_THAT(monitor.connection->forwarded(), IsEmpty());
  EXPECT_EQ(engine.connection->forwarded()[0].userInfo, (PlistDictionary{{"Account", PlistValue("pw")}}));
  EXPECT_EQ(rootEngine.connection->forwarded()[0].userInfo, (PlistDictionary{{"Account", PlistValue("root")}}));

  // Once the engine's connection has gone, its identifier names nobody.
  engine->unplug();
  // Drops the two earlier deliveries so that the check below judges the late answer alone. This
  // connection is still attached and subscribed, but the publisher that tied its process to the
  // identifier is gone.
  engineSecond.connection->clear();
  monitor->postNotificationName("KeychainPasswordResponse", "helper.capture.100", {{"Account", PlistValue("late")}});
  EXPECT_THAT(engineSecond.connection->forwarded(), IsEmpty());
}

TEST_F(VarnixOperatorTest, SubscriptionsAreReplacedAndRemovedByObserverID) {
  serve({501});
  AttachedClient client = connect(501);
  client->addProxyObserver("a.one", "N", "S");
  // From here "a.one" listens for "M" only. Posting "N" then reaches "a.two" and posting "M"
  // reaches "a.one", hence the expected order.
  client->addProxyObserver("a.one", "M", "S");  // replaces the first
  client->addProxyObserver("a.two", "N", std::nullopt);
  client->postNotificationName("N", "S", {});
  client->postNotificationName("M", "S", {});
  EXPECT_THAT(client.connection->observerIDs(), ElementsAre("a.two", "a.one"));
  // One hold on "S" is left, that of the present "a.one"; "a.two" names no source. A replaced
  // subscription that kept its hold would make this two.
  EXPECT_EQ(SourceInterning::shared().count("S"), 1u);

  client.connection->clear();
  client->removeObserver("a.one");
  // An ID that was never subscribed is passed over and leaves the other subscriptions alone.
  client->removeObserver("unknown");
  client->postNotificationName("M", "S", {});
  client->postNotificationName("N", "S", {});
  EXPECT_THAT(client.connection->observerIDs(), ElementsAre("a.two"));
  // Removing the last subscription with this source releases it, and posting with "S" leaves no
  // hold behind.
  EXPECT_EQ(SourceInterning::shared().count("S"), 0u);

  client.connection->clear();
  client->removeAllObservers();
  client->postNotificationName("N", "S", {});
  EXPECT_THAT(client.connection->forwarded(), IsEmpty());
}

TEST_F(VarnixOperatorTest, NotificationsStayWithThePostersUserAndRootReachesAll) {
  struct Case {
    uid_t poster;
    std::vector<uid_t> reached;
  };
  // Posts by 501 and 502 stay in their own registries, while a post by root reaches all three.
  const Case cases[] = {{501, {501}}, {502, {502}}, {0, {501, 502, 0}}};
  serve({501, 502, 0});
  // The listeners stay attached through all cases, so their recordings are cleared after each
  // check.
  std::map<uid_t, AttachedClient> listeners;
  for (uid_t user : {501u, 502u, 0u}) {
    listeners[user] = connect(user);
    listeners[user]->addProxyObserver("access", "RepositoryAccessDidChange", std::nullopt);
    listeners[user]->addProxyObserver("published", "SwitchboardEndpointPublished", "Switchboard");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poster);
    AttachedClient poster = connect(c.poster);
    poster->postNotificationName("RepositoryAccessDidChange", "helper.capture.7", {{"path", PlistValue("x")}});
    for (auto& [user, listener] : listeners) {
      const bool reached = std::find(c.reached.begin(), c.reached.end(), user) != c.reached.end();
      EXPECT_EQ(listener.connection->observerIDs(), reached ? std::vector<std::string>{"access"}
                                                            : std::vector<std::string>{})
          << "listener " << user;
      listener.connection->clear();
    }
    // A publication is announced where it can be looked up: in the publisher's registry.
    poster->publishEndpoint(endpoint(), "helper.capture.7");
    for (auto& [user, listener] : listeners) {
      // Unlike a post, a publication by root is announced in root's registry alone, so 501 and 502
      // hear nothing of it.
      EXPECT_EQ(listener.connection->forwarded().size(), user == c.poster ? 1u : 0u) << "listener " << user;
      EXPECT_EQ(lookup(listener, "helper.capture.7") != nullptr, user == c.poster) << "listener " << user;
      listener.connection->clear();
    }
    // Takes the endpoint away before the next case. If 501's were still there in the case of 502,
    // listener 501 would find it and the lookup check would fail.
    poster->unplug();
  }
}

TEST_F(VarnixOperatorTest, SetUserMovesOnlyRootClientsToServedUsers) {
  struct Case {
    const char* name;
    uid_t peer;
    uint32_t requested;
    uint32_t registryAfter;
    bool logged;
  };
  // Only root changes registry, and only to a user that is served. Of the requests that change
  // nothing, just the one from 501 to 502 is logged.
  const Case cases[] = {
      {"root moves to a served user", 0, 501, 501, false},
      {"root stays for a user not served", 0, 503, 0, false},
      {"root asking for root is ignored", 0, 0, 0, false},
      {"a user's move to another user is refused and logged", 501, 502, 501, true},
      {"a user's move to root is ignored", 501, 0, 501, false},
      {"the same user is ignored", 502, 502, 502, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps an earlier case's refusal from counting in a later one.
    testing::SharedCaptureLogr log;
    serve({501, 502, 0});
    AttachedClient moving = connect(c.peer);
    // Subscribes and publishes before the move, so that the checks show whether both are carried
    // along.
    moving->addProxyObserver("watch", "RepositoryAccessDidChange", "Repository");
    auto published = endpoint();
    moving->publishEndpoint(published, "helper.capture.9");

    moving->setUser(c.requested);
    ASSERT_NE(moving->switchboard(), nullptr);
    EXPECT_EQ(moving->switchboard()->userID(), c.registryAfter);
    auto stayedIn = UserSwitchboard::switchboardForUser(c.registryAfter);
    EXPECT_EQ(stayedIn->endpointForIdentifier("helper.capture.9"), published);
    // Picks a registry the client must not be in. For the refused move from 501 this is 502, the
    // very one it asked for, so a move made in spite of the refusal would show.
    const uint32_t other = c.registryAfter == 501 ? 502 : 501;
    EXPECT_EQ(UserSwitchboard::switchboardForUser(other)->endpointForIdentifier("helper.capture.9"), nullptr);

    // Its subscriptions moved with it: a post of the new registry's user reaches it.
    if (c.registryAfter != 0) {
      // Skipped for registry 0, since a neighbour there would be root, whose posts reach every
      // registry and would not show where the client is.
      AttachedClient neighbour = connect(c.registryAfter);
      neighbour->postNotificationName("RepositoryAccessDidChange", "Repository", {});
      EXPECT_THAT(moving.connection->observerIDs(), ElementsAre("watch"));
    }
    bool sawIllegal = false;
    for (const auto& line : log.logger()->flushed()) {
      // The numbers in the text are those of the one case that expects a log line.
      if (line.find("-[VarnixOperator setUser:] illegal request to transfer from switchboard 501 to 502; ignored") !=
          std::string::npos) {
        sawIllegal = true;
      }
    }
    EXPECT_EQ(sawIllegal, c.logged);
    UserSwitchboard::shutdownSwitchboards();
  }
}

TEST_F(VarnixOperatorTest, AClientThatWentIsNoLongerForwardedTo) {
  serve({501});
  AttachedClient gone = connect(501);
  AttachedClient poster = connect(501);
  gone->addProxyObserver("gone", "N", "helper.capture.5");
  gone->unplug();
  // Unplugging released the subscription and with it the hold on the source, with no
  // removeObserver call.
  EXPECT_EQ(SourceInterning::shared().count("helper.capture.5"), 0u);
  poster->postNotificationName("N", "helper.capture.5", {});
  EXPECT_THAT(gone.connection->forwarded(), IsEmpty());
  // An unplugged operator answers nothing and takes nothing.
  bool answered = false;
  // The callbacks are dropped altogether. In particular, a lookup is not answered with none, so a
  // caller cannot take silence for "not published".
  gone->barrierWithCompletion([&] { answered = true; });
  gone->queryEndpointForIdentifier("X", [&](auto) { answered = true; });
  gone->addProxyObserver("late", "N", std::nullopt);
  gone->publishEndpoint(endpoint(), "X");
  EXPECT_FALSE(answered);
  EXPECT_EQ(lookup(poster, "X"), nullptr);
  // Has no source, so it would match the "late" subscription if that had been taken.
  poster->postNotificationName("N", std::nullopt, {});
  EXPECT_THAT(gone.connection->forwarded(), IsEmpty());
}

// Clients of several users subscribe, post, publish and leave at once while root posts
// to everyone; nothing may deadlock, crash or reach the wrong user.
TEST_F(VarnixOperatorTest, ConcurrentClientsKeepTheirUsersApart) {
  serve({501, 502, 0});
  AttachedClient listener501 = connect(501);
  listener501->addProxyObserver("all", "N", std::nullopt);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uid_t user : {502u, 502u, 0u}) {
    // Copies user, which changes with each turn of the loop; the other locals are shared by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, user] {
      for (int round = 0; round < 300; ++round) {
        AttachedClient client = connect(user);
        // With only three sources in turn, the threads keep taking and releasing holds on the same
        // interned strings.
        client->addProxyObserver("mine", "N", "S" + std::to_string(round % 3));
        client->publishEndpoint(endpoint(), "E");
        client->postNotificationName("N", "S" + std::to_string(round % 3), {{"from", PlistValue(int64_t(user))}});
        // Moves with its subscription and endpoint in place, so the transfer runs against the two
        // threads that are attaching, posting and leaving in 502.
        if (user == 0) client->setUser(502);
        client->unplug();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The listener belongs to 501, so only root's posts may reach it; one carrying 502 would have
  // crossed between users.
  for (const auto& notification : listener501.connection->forwarded()) {
    EXPECT_EQ(notification.userInfo.at("from"), PlistValue(int64_t(0)));
  }
  // Covers the clients of 502 as well as the root clients that had moved there: each must have
  // left the list on unplugging.
  EXPECT_EQ(UserSwitchboard::switchboardForUser(502)->operators().size(), 0u);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(SourceInterning::shared().count("S" + std::to_string(s)), 0u);
}

}  // namespace
}  // namespace kavrell
