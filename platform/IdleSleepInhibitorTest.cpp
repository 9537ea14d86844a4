#include "platform/IdleSleepInhibitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavrell {
namespace {

// Stands in for the login manager: hands out the writing end of a pipe per lock, so
// the test sees from the reading end when the lock's descriptor is closed.
struct FakeLoginManager {
  struct Request {
    std::string what, who, why, mode;
  };
  std::vector<Request> requests;
  std::vector<int> readEnds;
  bool refuse = false;

  IdleSleepInhibitor::InhibitCall call() {
    return [this](const std::string& what, const std::string& who, const std::string& why, const std::string& mode,
                  std::string& failure) {
      requests.push_back({what, who, why, mode});
      if (refuse) {
        failure = "Access denied";
        return -1;
      }
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
      readEnds.push_back(fds[0]);
      return fds[1];
    };
  }
  ~FakeLoginManager() {
    for (int fd : readEnds) ::close(fd);
  }
};

// True when every holder of the pipe's writing end has closed it.
bool released(int readEnd) {
  pollfd fd{readEnd, POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLHUP);
}

TEST(IdleSleepInhibitorTest, HoldsAnIdleBlockLockUntilReleased) {
  FakeLoginManager manager;
  {
    IdleSleepInhibitor inhibitor(manager.call());
    EXPECT_FALSE(inhibitor.isHeld());
    ASSERT_TRUE(inhibitor.hold("Capture of Home"));
    EXPECT_TRUE(inhibitor.isHeld());
    ASSERT_EQ(manager.requests.size(), 1u);
    EXPECT_EQ(manager.requests[0].what, "idle");  // never "sleep": a sleep the user asks for goes ahead
    EXPECT_EQ(manager.requests[0].mode, "block");
    EXPECT_EQ(manager.requests[0].who, "Kavrell");
    EXPECT_EQ(manager.requests[0].why, "Capture of Home");
    EXPECT_FALSE(released(manager.readEnds[0]));

    // A second hold takes a new lock and lets the first go.
    ASSERT_TRUE(inhibitor.hold("Verify"));
    EXPECT_TRUE(released(manager.readEnds[0]));
    EXPECT_FALSE(released(manager.readEnds[1]));

    inhibitor.release();
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(released(manager.readEnds[1]));
    inhibitor.release();  // nothing held: nothing happens

    ASSERT_TRUE(inhibitor.hold("Merge"));
  }
  // Destruction releases the lock it still holds.
  EXPECT_TRUE(released(manager.readEnds[2]));
}

TEST(IdleSleepInhibitorTest, RefusalIsReportedNotRaised) {
  FakeLoginManager manager;
  manager.refuse = true;
  IdleSleepInhibitor inhibitor(manager.call());
  EXPECT_FALSE(inhibitor.hold("Capture"));
  EXPECT_FALSE(inhibitor.isHeld());
  EXPECT_EQ(inhibitor.lastFailure(), "Access denied");
  IdleSleepInhibitor none(nullptr);
  EXPECT_FALSE(none.hold("Capture"));
  EXPECT_FALSE(none.lastFailure().empty());
}

TEST(IdleSleepInhibitorTest, WithoutLoginManagerAnswersNotHeld) {
  // On a machine with logind this may take a real lock; either way nothing fails.
  IdleSleepInhibitor inhibitor;
  bool held = inhibitor.hold("test of the idle-sleep hold");
  EXPECT_EQ(inhibitor.isHeld(), held);
  EXPECT_EQ(inhibitor.lastFailure().empty(), held);
  inhibitor.release();
  EXPECT_FALSE(inhibitor.isHeld());
}

}  // namespace
}  // namespace kavrell
