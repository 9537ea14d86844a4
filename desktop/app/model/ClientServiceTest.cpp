/*
 * Checks the service through a connection to its own endpoint: finding listeners, the end of
 * serving, and which users are admitted. Queries are sent from a second thread while the test's
 * own thread drains the main queue, because the service looks listeners up on the main thread and
 * would wait forever if that thread were blocked. Each test has its own listener service, apart
 * from the process's shared one.
 */
#include "desktop/app/model/ClientService.h"

#include <gtest/gtest.h>

#include <future>

#include "ipc/KLConnection.h"
#include "ipc/testing/ServiceFolders.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

class ClientServiceTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  // Ends the shared ownership between service and server that make() sets up. After a test's own
  // shutdown() this call finds no server and does nothing.
  void TearDown() override { service->shutdown(); }

  // Runs the call on another thread while this (the main) thread serves the main queue.
  template <typename Result>
  Result whileServingMain(std::function<Result()> call) {
    // std::launch::async forces a real thread. A deferred call would never report ready, and the
    // loop below would not end.
    auto future = std::async(std::launch::async, std::move(call));
    while (future.wait_for(1ms) != std::future_status::ready) drainMainQueue();
    // get() also rethrows here whatever the call threw on its thread.
    return future.get();
  }

  std::shared_ptr<CommandListenerService> listeners = CommandListenerService::make();
  std::shared_ptr<ClientService> service = std::make_shared<ClientService>(listeners);
};

TEST_F(ClientServiceTest, CommandsReachTheirListenersThroughTheService) {
  service->make();
  service->publish();  // no switchboard here: kept for when one answers
  EXPECT_EQ(listeners->switchboardName(), std::optional<std::string>("com.kavrell.client"));
  auto listener = std::make_shared<CommandListener>();
  listeners->addListener(listener, "helper.capture.7");
  KLEndpointConnection connection(service->endpoint(), clientingProtocol());
  EXPECT_TRUE(connection.ping());

  struct Answer {
    bool listener;
    uint32_t roles;
  };
  auto ask = [&](const std::string& identifier) {
    return whileServingMain<Answer>([&, identifier] {
      std::promise<Answer> answer;
      const bool reached = connection.performSynchronousBlock([&](const RemoteProxy& remote) {
        ClientingProxy(remote).queryListenerForCommandIdentifier(
            identifier, {{"name", "capture"}},
            [&](std::shared_ptr<CommandListener> found, uint32_t roles) { answer.set_value({found != nullptr, roles}); });
      });
      EXPECT_TRUE(reached);
      return answer.get_future().get();
    });
  };
  const Answer known = ask("helper.capture.7");
  EXPECT_TRUE(known.listener);
  EXPECT_EQ(known.roles, listener->roles());
  // Differs from the registered identifier in its last digit only, so a lookup that matched by
  // prefix would be noticed.
  const Answer unknown = ask("helper.capture.8");
  EXPECT_FALSE(unknown.listener);
  EXPECT_EQ(unknown.roles, 0u);
}

TEST_F(ClientServiceTest, ShutdownStopsServing) {
  service->make();
  // Fetched before shutdown(), since endpoint() gives null afterwards and there would be nothing
  // to connect to.
  const auto endpoint = service->endpoint();
  service->shutdown();
  EXPECT_EQ(service->endpoint(), nullptr);
  KLEndpointConnection connection(endpoint, clientingProtocol());
  EXPECT_FALSE(connection.syncReturningError(nullptr, 2s));
}

TEST_F(ClientServiceTest, AdmitsThisUserAndRootOnly) {
  const PeerAdmission admission = ClientService::admission();
  EXPECT_TRUE(admission.admits(::geteuid()));
  EXPECT_TRUE(admission.admits(0));
  // The stranger must not be the user running the test: normally 65534 is tried, but 65533 when
  // the test itself runs as 65534.
  EXPECT_FALSE(admission.admits(::geteuid() == 65534 ? 65533 : 65534));
}

}  // namespace
}  // namespace kavrell
