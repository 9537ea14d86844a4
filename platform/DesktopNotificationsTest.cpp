// Notices through a stand-in notification service on a private bus.
#include "platform/DesktopNotifications.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/testing/PrivateBus.h"
#include "platform/testing/StandInNotificationService.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::StandInNotificationService;
// An upper bound rather than a delay: a wait ends as soon as its count is reached, so the full
// time passes only when a report never comes.
constexpr auto kHangLimit = std::chrono::seconds(20);

// What the notifications object reported, as lines ("delivered 1", "action 1 default",
// "closed 1", "refused: ...").
class Reports {
 public:
  // Called from callbacks on the queue while the test's own thread waits or reads, so the lines
  // are only touched under the lock.
  void add(std::string line) {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Counts all lines since the start, not new ones, so a test waits for 1, then 2, then 3. The
  // condition is tested before sleeping, so a line added before the call is not missed. False
  // means the limit ran out first.
  bool waitForCount(size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kHangLimit, [&] { return lines_.size() >= count; });
  }
  // Answers a copy, so the caller can compare it without the lock while callbacks go on adding.
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  // The callback holds a bare pointer to this object, which must therefore outlive every answer
  // still to come. Id 3 is recorded as "delivered 3"; id 0 with the error "x" as "refused: x".
  DesktopNotifications::Delivered delivered() {
    return [this](uint32_t id, const std::string& error) {
      add(id != 0 ? "delivered " + std::to_string(id) : "refused: " + error);
    };
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, so no test reaches the bus_ that is still
    // null.
    if (!testing::PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    bus_ = std::make_unique<testing::PrivateBus>(folder_);
    ASSERT_FALSE(bus_->address().empty());
  }
  // The callbacks write to the fixture's reports_, in the same list as the delivery answers, so
  // one comparison checks both content and order.
  std::unique_ptr<DesktopNotifications> notifications(const std::string& address) {
    DesktopNotifications::Settings settings;
    settings.address = address;
    settings.queue = queue_;
    settings.actionInvoked = [this](uint32_t id, const std::string& action) {
      reports_.add("action " + std::to_string(id) + " " + action);
    };
    settings.closed = [this](uint32_t id) { reports_.add("closed " + std::to_string(id)); };
    return std::make_unique<DesktopNotifications>(settings);
  }
  static DesktopNotice notice(const std::string& summary) {
    DesktopNotice notice;
    notice.appName = "Kavrell Monitor";
    notice.summary = summary;
    notice.body = "Daily capture";
    notice.actions = {{kNotificationDefaultAction, "Show in Log"}};
    notice.hints = {{"sound-name", "message-new-instant"}};
    return notice;
  }

  // Declared before bus_, which is given this folder: members go in reverse order, so the bus is
  // gone before its folder.
  testing::TemporaryFolder folder_{"notifications"};
  std::unique_ptr<testing::PrivateBus> bus_;
  // Serial, so callbacks run one after another and the order of the recorded lines can be compared
  // exactly.
  DispatchQueue queue_ = DispatchQueue::serial("NotificationsTest");
  Reports reports_;
};

TEST_F(DesktopNotificationsTest, ANoticeArrivesWhole_ItsClickIsHeard_AndItCanBeClosed) {
  StandInNotificationService service(bus_->address());
  ASSERT_TRUE(service.ready());
  auto notifications = this->notifications(bus_->address());
  notifications->notify(notice("Capture incomplete"), reports_.delivered());
  // The click and the close below need this wait: both are honoured only for a notice already
  // delivered, and notify() returns before that.
  ASSERT_TRUE(reports_.waitForCount(1));
  ASSERT_EQ(reports_.lines()[0], "delivered 1");
  const auto shown = service.notices().at(0);
  EXPECT_EQ(shown.appName, "Kavrell Monitor");
  EXPECT_EQ(shown.summary, "Capture incomplete");
  EXPECT_EQ(shown.body, "Daily capture");
  // The pair of key and label travels as two neighbouring entries of one flat list.
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Show in Log"}));
  EXPECT_EQ(shown.hints, (std::map<std::string, std::string>{{"sound-name", "message-new-instant"}}));
  // The notice leaves expireTimeout at its default, which has to reach the service unchanged.
  EXPECT_EQ(shown.expireTimeout, -1);
  EXPECT_EQ(shown.senderUid, ::geteuid());

  service.invokeAction(1, "default");
  ASSERT_TRUE(reports_.waitForCount(2));
  notifications->close(1);
  // close() returns at once, so the service's record is looked at only after the closing has been
  // reported back.
  ASSERT_TRUE(reports_.waitForCount(3));
  EXPECT_EQ(reports_.lines(), (std::vector<std::string>{"delivered 1", "action 1 default", "closed 1"}));
  EXPECT_TRUE(service.notices().at(0).closed);
}

// Only the owner of the service's name speaks for it, and only of this object's notices.
TEST_F(DesktopNotificationsTest, ForgedSignalsAndOtherProgramsNoticesAreNotReported) {
  StandInNotificationService service(bus_->address());
  ASSERT_TRUE(service.ready());
  auto notifications = this->notifications(bus_->address());
  notifications->notify(notice("Capture started"), reports_.delivered());
  ASSERT_TRUE(reports_.waitForCount(1));

  // A second client of the same bus that does not own the service's name. Its signal matches the
  // real one in path, interface, member and id, so only the sender tells them apart.
  sd_bus* forger = nullptr;
  sd_bus_new(&forger);
  sd_bus_set_address(forger, bus_->address().c_str());
  // Makes sd_bus_start() introduce the connection to the bus daemon; without it the daemon would
  // not accept messages from this connection.
  sd_bus_set_bus_client(forger, 1);
  ASSERT_GE(sd_bus_start(forger), 0);
  EXPECT_GE(sd_bus_emit_signal(forger, kNotificationsPath, kNotificationsInterface, "ActionInvoked", "us", uint32_t(1),
                               "default"),
            0);
  // Emitting may only queue the signal, so it is written out here, before the service sends its
  // own.
  sd_bus_flush(forger);
  sd_bus_flush_close_unref(forger);
  service.invokeAction(7, "default");  // a notice of another program
  service.dismiss(7);
  // The key differs from the forged "default" on purpose: had the forgery passed, "action 1
  // default" would stand in the list.
  service.invokeAction(1, "open");  // the one that counts, heard after the others
  ASSERT_TRUE(reports_.waitForCount(2));
  // An empty task on the serial queue returns only after callbacks queued earlier have run, so an
  // unwanted report among them would show in the comparison.
  queue_.sync([] {});
  EXPECT_EQ(reports_.lines(), (std::vector<std::string>{"delivered 1", "action 1 open"}));
}

TEST_F(DesktopNotificationsTest, WithoutAServiceEachNoticeIsAnsweredWithTheReason) {
  struct Case {
    const char* name;
    bool service;
    bool refuse;
    bool bus;
  };
  // The three cases fail at different points: the bus has no owner of the name, the service
  // answers with a refusal, or the address leads to a socket path where no bus listens.
  for (const Case& c : {Case{"no service", false, false, true}, Case{"refused", true, true, true},
                        Case{"no bus", false, false, false}}) {
    SCOPED_TRACE(c.name);
    // Fresh for each case so the count starts at zero, and declared before the notifications
    // object so that it outlives it.
    Reports reports;
    std::unique_ptr<StandInNotificationService> service;
    if (c.service) service = std::make_unique<StandInNotificationService>(bus_->address());
    if (service) service->refuse = c.refuse;
    DesktopNotifications::Settings settings;
    settings.address = c.bus ? bus_->address() : "unix:path=" + folder_.at("no-bus");
    settings.queue = queue_;
    DesktopNotifications notifications(settings);
    notifications.notify(notice("one"), reports.delivered());
    // The second notice shows that one failure does not swallow the next request: each gets an
    // answer of its own.
    notifications.notify(notice("two"), reports.delivered());
    ASSERT_TRUE(reports.waitForCount(2));
    for (const std::string& line : reports.lines()) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(line.rfind("refused: ", 0), 0u) << line;
      // The prefix alone is not enough; some text of the reason must follow it.
      EXPECT_GT(line.size(), std::string("refused: ").size());
    }
  }
}

}  // namespace
}  // namespace kavrell
