/*
 * Checks what becomes of clients and lookups when a registry is replaced, emptied or shut down
 * with all the others, using connections that count how often they are closed.
 */
#include "agents/UserSwitchboard.h"

#include <gtest/gtest.h>

#include "agents/testing/SwitchboardFixture.h"

namespace kavrell {
namespace {

using testing::AttachedClient;

class UserSwitchboardTest : public testing::SwitchboardFixture {};

TEST_F(UserSwitchboardTest, RecreatingAUsersRegistryUnplugsItsClients) {
  serve({501, 502});
  AttachedClient old = connect(501);
  AttachedClient neighbour = connect(502);
  old->publishEndpoint(endpoint(), "X");

  auto fresh = UserSwitchboard::createSwitchboardForUser(501);
  EXPECT_EQ(UserSwitchboard::switchboardForUser(501), fresh);
  EXPECT_EQ(old.connection->closeCount(), 1);
  EXPECT_EQ(old->switchboard(), nullptr);
  // Endpoints are found through attached operators, and the new registry has none, so "X" is not
  // carried over.
  EXPECT_EQ(fresh->endpointForIdentifier("X"), nullptr);
  EXPECT_EQ(neighbour.connection->closeCount(), 0);
}

TEST_F(UserSwitchboardTest, AnEmptiedRegistryStaysAndAnswersNothing) {
  serve({501});
  AttachedClient client = connect(501);
  client->publishEndpoint(endpoint(), "X");
  // Unplugging detaches the operator but leaves the map alone, so user 501 keeps the same
  // registry.
  client->unplug();
  auto registry = UserSwitchboard::switchboardForUser(501);
  ASSERT_NE(registry, nullptr);
  EXPECT_TRUE(registry->operators().empty());
  EXPECT_EQ(registry->endpointForIdentifier("X"), nullptr);
  // And takes clients again.
  AttachedClient next = connect(501);
  EXPECT_EQ(registry->operators().size(), 1u);
}

TEST_F(UserSwitchboardTest, ShutdownUnplugsEveryClientAndEmptiesTheMap) {
  serve({501, 502, 0});
  std::vector<AttachedClient> clients = {connect(501), connect(501), connect(502), connect(0)};
  // The root client moves from registry 0 to registry 502, so it must be closed once through 502
  // and not again through 0.
  clients[3]->setUser(502);
  UserSwitchboard::shutdownSwitchboards();
  for (const auto& client : clients) {
    EXPECT_EQ(client.connection->closeCount(), 1);
    EXPECT_EQ(client->switchboard(), nullptr);
  }
  EXPECT_TRUE(UserSwitchboard::allSwitchboards().empty());
  // With the map empty, no registry is found for user 501, so the connection gets no operator.
  auto late = std::make_shared<testing::RecordingSwitchboardClient>(501);
  EXPECT_EQ(VarnixOperator::serverObjectForConnection(late), nullptr);
}

}  // namespace
}  // namespace kavrell
