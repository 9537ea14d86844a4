/*
 * Checks how a launch waits for the endpoint of the helper it started, with sleeping processes in
 * place of engines. A launch calls prepare with an identifier and its child, deliver offers an
 * endpoint for that pair, and endpointForLaunchedHelper takes it or gives up after a limit. The
 * calls act on state shared by the whole test process, so a test that prepares has to end with the
 * coupling taken, timed out or abandoned.
 */
#include "ipc/HelperCoupling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "ipc/SocketEndpoint.h"
#include "platform/ChildProcess.h"

namespace kavrell {
namespace {

// Sleeps for 600 seconds, far longer than a test needs, so the child does not end by itself while
// a test still counts on its process identifier.
std::shared_ptr<ChildProcess> sleeper() {
  ChildLaunch launch;
  launch.program = "/bin/sleep";
  launch.arguments = {"600"};
  return std::make_shared<ChildProcess>(launch);
}

std::shared_ptr<ComponentEndpoint> someEndpoint(const std::string& name) {
  return std::make_shared<SocketEndpoint>(ServiceAddress{"/run/nowhere", name, 0, 0});
}

TEST(HelperCouplingTest, OnlyTheLaunchedUnreapedChildWithTheWaitingIdentifierIsTaken) {
  auto child = sleeper();
  const pid_t pid = child->processIdentifier();
  const std::string identifier = "helper.capture." + std::to_string(pid);
  auto genuine = someEndpoint("genuine");

  EXPECT_FALSE(HelperCoupling::deliver(genuine, identifier, pid)) << "nothing waits yet";
  HelperCoupling::prepare(identifier, child);
  struct Forgery {
    const char* what;
    std::string identifier;
    pid_t process;
    std::shared_ptr<ComponentEndpoint> endpoint;
  };
  const Forgery forgeries[] = {
      {"another process, right identifier", identifier, ::getpid(), someEndpoint("forged")},
      {"no process", identifier, 0, someEndpoint("forged")},
      {"the child, another identifier", "helper.capture.1", pid, someEndpoint("forged")},
      {"the child, no endpoint", identifier, pid, nullptr},
  };
  // The refused offers come before the genuine one, so the success below also shows that a refusal
  // does not use up the waiting launch.
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.what);
    EXPECT_FALSE(HelperCoupling::deliver(f.endpoint, f.identifier, f.process));
  }
  EXPECT_TRUE(HelperCoupling::deliver(genuine, identifier, pid));
  EXPECT_FALSE(HelperCoupling::deliver(someEndpoint("second"), identifier, pid)) << "already delivered";
  // Delivery has already happened, so the 60 seconds are only a bound. Comparing the shared
  // pointers checks for the very object delivered.
  EXPECT_EQ(HelperCoupling::endpointForLaunchedHelper(identifier, std::chrono::seconds(60)), genuine);
  EXPECT_FALSE(HelperCoupling::deliver(genuine, identifier, pid)) << "taken: idle again";
  child->kill();
  child->wait();
}

TEST(HelperCouplingTest, AReapedChildCannotCoupleAnyMore) {
  auto child = sleeper();
  const pid_t pid = child->processIdentifier();
  const std::string identifier = "helper.restore." + std::to_string(pid);
  HelperCoupling::prepare(identifier, child);
  child->kill();
  child->wait();
  // Its number may now be anyone's.
  EXPECT_FALSE(HelperCoupling::deliver(someEndpoint("late"), identifier, pid));
  HelperCoupling::abandon(identifier);
}

TEST(HelperCouplingTest, AnEngineThatNeverCouplesReleasesTheLockForTheNextLaunch) {
  auto first = sleeper();
  const std::string identifier = "helper.capture." + std::to_string(first->processIdentifier());
  HelperCoupling::prepare(identifier, first);
  EXPECT_EQ(HelperCoupling::endpointForLaunchedHelper(identifier, std::chrono::milliseconds(20)), nullptr);
  // The next launch prepares at once, and abandoning it frees the lock again.
  auto second = sleeper();
  const std::string next = "helper.recall." + std::to_string(second->processIdentifier());
  HelperCoupling::prepare(next, second);
  // The process matches its own identifier, but the launch now waiting is the second one, so this
  // offer must fail.
  EXPECT_FALSE(HelperCoupling::deliver(someEndpoint("late"), identifier, first->processIdentifier()));
  HelperCoupling::abandon(next);
  HelperCoupling::prepare(next, second);
  EXPECT_TRUE(HelperCoupling::deliver(someEndpoint("in time"), next, second->processIdentifier()));
  EXPECT_NE(HelperCoupling::endpointForLaunchedHelper(next, std::chrono::seconds(60)), nullptr);
}

}  // namespace
}  // namespace kavrell
