// Sleep and wake messages from a stand-in login manager on a private bus: the delay
// lock is let go only for the sleep it was asked for, and taken again after the wake.
#include "platform/SystemPower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/testing/PrivateBus.h"
#include "platform/testing/StandInLoginManager.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::StandInLoginManager;

// Hang limit only: every wait ends as soon as its condition holds.
constexpr auto kLimit = 20s;

class SystemPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing (" << PrivateBus::kDaemon << ")";
    bus_ = std::make_unique<PrivateBus>(folder_);
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon gave no address";
  }

  std::unique_ptr<SystemPower> registerPower(std::string& failure) {
    auto handler = [this](SystemPower::Message message, uint64_t ticket) {
      std::lock_guard guard(mutex_);
      heard_.emplace_back(message, ticket);
    };
    return SystemPower::make(DispatchQueue::serial("power.test"), handler, failure, bus_->address());
  }
  std::vector<std::pair<SystemPower::Message, uint64_t>> heard() {
    std::lock_guard guard(mutex_);
    return heard_;
  }
  bool heardCount(size_t count) {
    return testing::waitUntil([&] { return heard().size() >= count; }, kLimit);
  }
  bool delayLocksBecome(StandInLoginManager& manager, size_t count) {
    return testing::waitUntil([&] { return manager.heldLocks("sleep", "delay") == count; }, kLimit);
  }

  testing::TemporaryFolder folder_;
  std::unique_ptr<PrivateBus> bus_;
  std::mutex mutex_;
  std::vector<std::pair<SystemPower::Message, uint64_t>> heard_;
};

TEST_F(SystemPowerTest, SleepWaitsForItsAllowanceAndTheLockComesBackAfterTheWake) {
  StandInLoginManager manager(bus_->address());
  ASSERT_TRUE(manager.ready());
  std::string failure;
  auto power = registerPower(failure);
  ASSERT_NE(power, nullptr) << failure;
  EXPECT_EQ(manager.heldLocks("sleep", "delay"), 1u);
  EXPECT_EQ(manager.calls(), std::vector<std::string>{"inhibit sleep delay for Kavrell: " +
                                                      std::string(SystemPower::kDelayWhy) + " by " +
                                                      std::to_string(geteuid())});

  manager.prepareForSleep(true);
  ASSERT_TRUE(heardCount(1));
  EXPECT_EQ(heard()[0].first, SystemPower::Message::WillSleep);
  EXPECT_EQ(manager.heldLocks("sleep", "delay"), 1u);  // held until allowed
  power->allowSleep(heard()[0].second + 1);            // not this sleep's ticket
  EXPECT_TRUE(power->holdsSleepDelay());
  power->allowSleep(heard()[0].second);
  EXPECT_TRUE(delayLocksBecome(manager, 0));

  manager.prepareForSleep(false);
  ASSERT_TRUE(heardCount(2));
  EXPECT_EQ(heard()[1], std::make_pair(SystemPower::Message::HasPoweredOn, uint64_t(0)));
  EXPECT_TRUE(delayLocksBecome(manager, 1));
  EXPECT_TRUE(power->holdsSleepDelay());

  power.reset();
  EXPECT_TRUE(delayLocksBecome(manager, 0));
}

// The login manager stops waiting at its own limit; when the allowance of that sleep
// comes only after the wake, the lock taken for the next sleep must stay.
TEST_F(SystemPowerTest, AWakeDropsThePendingSleep) {
  StandInLoginManager manager(bus_->address());
  ASSERT_TRUE(manager.ready());
  std::string failure;
  auto power = registerPower(failure);
  ASSERT_NE(power, nullptr) << failure;
  manager.prepareForSleep(true);
  ASSERT_TRUE(heardCount(1));
  manager.prepareForSleep(false);
  ASSERT_TRUE(heardCount(2));
  power->allowSleep(heard()[0].second);
  EXPECT_TRUE(power->holdsSleepDelay());
  EXPECT_EQ(manager.heldLocks("sleep", "delay"), 1u);

  manager.prepareForSleep(true);
  ASSERT_TRUE(heardCount(3));
  EXPECT_NE(heard()[2].second, heard()[0].second);
  power->allowSleep(heard()[2].second);
  EXPECT_TRUE(delayLocksBecome(manager, 0));
}

TEST_F(SystemPowerTest, NoRegistrationWithoutALoginManagerOrWhenItRefuses) {
  std::string failure;
  EXPECT_EQ(registerPower(failure), nullptr);  // nobody owns the name on this bus
  EXPECT_NE(failure.find("org.freedesktop.login1"), std::string::npos) << failure;

  StandInLoginManager manager(bus_->address());
  ASSERT_TRUE(manager.ready());
  manager.refuse = true;
  failure.clear();
  EXPECT_EQ(registerPower(failure), nullptr);
  EXPECT_NE(failure.find("Permission denied"), std::string::npos) << failure;

  failure.clear();
  EXPECT_EQ(SystemPower::make(DispatchQueue::serial("power.test"), {}, failure, "unix:path=" + folder_.at("none")),
            nullptr);
  EXPECT_NE(failure.find("no message bus"), std::string::npos) << failure;
}

}  // namespace
}  // namespace kavrell
