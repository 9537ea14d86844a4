// The scheduler's power management against a stand-in login manager on a private bus:
// the idle lock follows the judgement, refusals are logged once per series, sleep and
// wake become messages 1 and 3, and no login manager means no instance.
#include "scheduler/PDPowerManagement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/testing/TestSupport.h"
#include "ipc/testing/ServeMainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/StandInLoginManager.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::StandInLoginManager;

constexpr auto kLimit = 20s;  // hang limit only

// Each test gets its own bus, but the login manager is started by the test itself, so that one
// test can run without it. Members are destroyed in reverse order: the manager goes before the bus
// it talks to, and the bus before the folder it was given.
class PDPowerManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing (" << PrivateBus::kDaemon << ")";
    bus_ = std::make_unique<PrivateBus>(folder_);
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon gave no address";
  }
  void startLoginManager() {
    manager_ = std::make_unique<StandInLoginManager>(bus_->address());
    ASSERT_TRUE(manager_->ready());
  }
  std::shared_ptr<PDPowerManagement> makePower() {
    return PDPowerManagement::make(bus_->address(), IdleSleepInhibitor::loginManagerCall(bus_->address()));
  }
  // Locks are taken and let go over the bus, so the count is polled until it matches; false means
  // it never did within the limit.
  bool locksBecome(const std::string& what, const std::string& mode, size_t count) {
    return testing::waitUntil([&] { return manager_->heldLocks(what, mode) == count; }, kLimit);
  }
  // Asking rfind to search from position 0 matches the start of the call only, not text further
  // in.
  size_t callsStarting(const std::string& start) {
    size_t count = 0;
    for (const auto& call : manager_->calls()) count += call.rfind(start, 0) == 0;
    return count;
  }

  testing::SharedCaptureLogr log_;
  testing::TemporaryFolder folder_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<StandInLoginManager> manager_;
};

TEST_F(PDPowerManagementTest, IdleLockIsHeldExactlyWhileSleepIsRefused) {
  startLoginManager();
  auto power = makePower();
  ASSERT_NE(power, nullptr);
  EXPECT_TRUE(power->permitSleep());
  EXPECT_EQ(manager_->heldLocks("idle", "block"), 0u);
  struct Step {
    const char* change;
    bool held;
  };
  // Two separate switches feed the lock, and it is held while either one stands against sleep.
  // After "forbid" and "refuse", "allow" lifts only the refusal, so the lock stays until "permit".
  // That makes two holds, steps 1 to 2 and 4 to 6, hence the two inhibit calls expected below.
  const Step steps[] = {
      {"refuse", true}, {"refuse", true}, {"allow", false}, {"forbid", true},
      {"refuse", true}, {"allow", true},  {"permit", false}, {"allow", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    const std::string change = step.change;
    if (change == "refuse" || change == "allow") power->setRefusesSleep(change == "refuse");
    if (change == "forbid" || change == "permit") power->setPermitSleep(change == "permit");
    // The object's own answer must be right at once, while the manager's count may lag behind it.
    EXPECT_EQ(power->holdsIdleSleep(), step.held);
    EXPECT_TRUE(locksBecome("idle", "block", step.held ? 1 : 0)) << manager_->heldLocks("idle", "block");
  }
  EXPECT_EQ(callsStarting("inhibit idle block for Kavrell"), 2u);  // one request per hold, none per judgement
  EXPECT_EQ(manager_->heldLocks("sleep", "delay"), 1u);             // the sleep registration is untouched
}

TEST_F(PDPowerManagementTest, EachSeriesOfRefusalsIsLoggedOnceAndCountedAtTheNextPermission) {
  startLoginManager();
  auto power = makePower();
  ASSERT_NE(power, nullptr);
  // This holds two series of refusals, of three and of one. The permissions before the first
  // series and right after another permission close no series, so four lines are expected: record,
  // count 3, record, count 1.
  for (bool refuses : {false, true, true, true, false, false, true, false}) power->setRefusesSleep(refuses);
  const std::string text = log_.logger()->text();
  std::vector<std::string> series;  // each record's line identifier, then its count's
  size_t counts = 0;
  for (const auto& line : log_.logger()->written()) {
    // Counting every line with this word also catches a count that matches neither expected text,
    // such as one for an empty series.
    counts += line.find("consecutive") != std::string::npos;
    if (line.find("Minutia Prevent idle sleep while running actions [") != std::string::npos ||
        line.find("#debug# 3 consecutive requests [") != std::string::npos ||
        line.find("#debug# 1 consecutive requests [") != std::string::npos) {
      series.push_back(line.substr(line.rfind('[')));
    }
  }
  ASSERT_EQ(series.size(), 4u) << text;
  EXPECT_EQ(counts, 2u) << text;
  // Entries 0 and 2 are the records. Dropping the last character turns "[7]" into "[7", and with
  // the dot added "[7.1]" matches while "[71]" does not.
  for (size_t record : {0, 2}) {
    const std::string parent = series[record].substr(0, series[record].size() - 1);
    EXPECT_EQ(series[record + 1].rfind(parent + ".", 0), 0u) << "the count is logged under its record: " << text;
  }
}

TEST_F(PDPowerManagementTest, SleepAndWakeArePostedAsMessagesOneThenThree) {
  startLoginManager();
  auto power = makePower();
  ASSERT_NE(power, nullptr);
  power->setRefusesSleep(true);  // a sleep the user asks for goes ahead all the same
  std::vector<int64_t> messages;
  // Only notifications posted for this power object are heard. The closure writes to a local
  // vector, so the observer is removed before the test returns.
  auto observer = NotificationCenter::defaultCenter().addObserver(
      PDPowerManagement::kNotification, static_cast<const void*>(power.get()), [&](const Notification& note) {
        messages.push_back(note.userInfo.at(PDPowerManagement::kMessageKey).intValue());
      });

  manager_->prepareForSleep(true);
  // The test serves the main queue itself, since the notification arrives through it.
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return !messages.empty(); }, kLimit));
  EXPECT_EQ(messages, std::vector<int64_t>{PDPowerManagement::kMessageWillSleep});
  EXPECT_TRUE(locksBecome("sleep", "delay", 0));  // let go once passed on

  manager_->prepareForSleep(false);
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return messages.size() == 2; }, kLimit));
  // Plain numbers pin the values of the messages, which a comparison with the constants alone
  // would not.
  EXPECT_EQ(messages, (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(locksBecome("sleep", "delay", 1));  // ready for the next sleep
  // The idle lock from the earlier refusal outlives the whole sleep and wake.
  EXPECT_EQ(manager_->heldLocks("idle", "block"), 1u);
  NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(PDPowerManagementTest, WithoutALoginManagerThereIsNoInstanceAndTheSystemLogSaysWhy) {
  std::vector<std::string> lines;
  SystemLog::setSink([&](SystemLog::Type, const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(makePower(), nullptr);
  // The sink refers to the local vector, so it is taken away before an assertion can leave the
  // test.
  SystemLog::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Login manager registration for sleep and wake failed: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace kavrell
