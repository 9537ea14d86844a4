/*
 * Exercises both ends of the forwarding inside one process: the first claim holds the channel, and
 * a later sender must reach its handler. The fixture's delegate records opened paths through its
 * openDocument hook, so a test can compare what arrived.
 */
#include "desktop/app/model/ClientLaunchInstance.h"

#include <gtest/gtest.h>

#include <future>

#include "foundation/testing/TestSupport.h"
#include "platform/PreferencesStore.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

class ClientLaunchInstanceTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClientDelegate> makeDelegate() {
    ClientLaunchHooks hooks;
    hooks.openDocument = [this](const std::string& path) { opened.push_back(path); };
    auto preferences = std::make_shared<WBUserPreferences>(
        std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("u"), folder.at("l")}));
    return std::make_shared<ClientDelegate>(preferences, hooks, nullptr, nullptr);
  }
  // Another invocation, on its own thread, while this (main) thread serves the main queue.
  int invoke(const std::vector<std::string>& arguments) {
    auto outcome = std::async(std::launch::async, [&] {
      return ClientLaunchInstance::claimOrForward(OpenRequest::fromArguments(arguments, "/w"), channelFolder());
    });
    while (outcome.wait_for(1ms) != std::future_status::ready) drainMainQueue();
    auto result = outcome.get();
    EXPECT_EQ(result.channel, nullptr) << "a second client";
    // The handler's block may be queued after the loop's final drain; without this one its paths
    // could miss the caller's check.
    drainMainQueue();
    return result.exitStatus;
  }
  std::string channelFolder() const { return folder.at("kavrell"); }

  testing::TemporaryFolder folder;
  std::vector<std::string> opened;
};

TEST_F(ClientLaunchInstanceTest, SecondInvocationForwardsItsPathsAndOneClientStays) {
  auto first = ClientLaunchInstance::claimOrForward(OpenRequest::fromArguments({"a.txt"}, "/w"), channelFolder());
  ASSERT_TRUE(first.channel);
  // Held in a local because the handler keeps only a weak pointer; with the delegate gone, the
  // forwarded paths would be dropped.
  auto delegate = makeDelegate();
  first.channel->resume(ClientLaunchInstance::openHandler(delegate));
  EXPECT_EQ(invoke({"b.txt", "sub/c.txt"}), 0);
  // a.txt is absent because the first claim succeeded and its request was never sent; b.txt was
  // resolved against /w, giving /w/b.txt.
  EXPECT_EQ(opened, (std::vector<std::string>{"/w/b.txt", "/w/sub/c.txt"}));
}

TEST_F(ClientLaunchInstanceTest, DamagedRequestIsRefused) {
  testing::SharedCaptureLogr log;
  auto first = ClientLaunchInstance::claimOrForward(OpenRequest{}, channelFolder());
  ASSERT_TRUE(first.channel);
  first.channel->resume(ClientLaunchInstance::openHandler(makeDelegate()));
  // These three bytes do not decode, so the handler answers false before queuing anything, and the
  // send reports failure.
  EXPECT_FALSE(SingleInstanceChannel::send(channelFolder(), ClientLaunchInstance::kChannelName, {'b', 'p', 'l'},
                                           SingleInstanceChannel::Clock::now() + 10s));
  drainMainQueue();
  EXPECT_TRUE(opened.empty());
  log.logger()->flush();
  EXPECT_NE(log.logger()->text().find("Ignored a damaged open request"), std::string::npos);
}

}  // namespace
}  // namespace kavrell
