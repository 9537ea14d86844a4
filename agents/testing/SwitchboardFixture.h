// Registries for a set of users and clients attached to them, torn down after each test.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "agents/UserSwitchboard.h"
#include "agents/VarnixOperator.h"
#include "agents/testing/RecordingSwitchboardClient.h"

namespace kavrell::testing {

struct AttachedClient {
  std::shared_ptr<RecordingSwitchboardClient> connection;
  std::shared_ptr<VarnixOperator> switchboardOperator;

  VarnixOperator* operator->() const { return switchboardOperator.get(); }
};

class SwitchboardFixture : public ::testing::Test {
 protected:
  void TearDown() override { UserSwitchboard::shutdownSwitchboards(); }

  static void serve(std::initializer_list<uint32_t> users) {
    for (uint32_t user : users) UserSwitchboard::createSwitchboardForUser(user);
  }
  // A client of peer accepted as the transport would; fails the test when refused.
  static AttachedClient connect(uid_t peer, pid_t process = 0) {
    auto connection = std::make_shared<RecordingSwitchboardClient>(peer, process);
    auto switchboardOperator = VarnixOperator::serverObjectForConnection(connection);
    EXPECT_NE(switchboardOperator, nullptr) << "peer " << peer << " refused";
    return {connection, switchboardOperator};
  }
  static std::shared_ptr<ComponentEndpoint> lookup(const AttachedClient& client, const std::string& identifier) {
    std::shared_ptr<ComponentEndpoint> found;
    client->queryEndpointForIdentifier(identifier, [&](std::shared_ptr<ComponentEndpoint> endpoint) {
      found = std::move(endpoint);
    });
    return found;
  }
  static std::shared_ptr<ComponentEndpoint> endpoint() { return std::make_shared<MarkerEndpoint>(); }
};

}  // namespace kavrell::testing
