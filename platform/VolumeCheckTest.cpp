/*
 * Tests command-line choice and process handling separately: a table of cases compares the
 * invocations, and small shell scripts take the place of real checkers for the runs. The fixture
 * starts a script, its callbacks record chunks and the exit under a mutex on the reading thread,
 * and the test thread waits for the end before comparing. No script opens the mount point it is
 * given, so no volume is checked.
 */
#include "platform/VolumeCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Invocation = VolumeCheck::Invocation;
using Mode = VolumeCheck::Mode;

TEST(VolumeCheck, OnlyFileSystemsWithAnOnlineCheckerGetACommandLine) {
  const VolumeCheckPrograms programs{"/usr/bin/pkexec", "/usr/bin/btrfs", "/usr/sbin/xfs_scrub"};
  struct Case {
    const char* name;
    std::string fsType;
    Mode mode;
    bool asRoot;
    VolumeCheckPrograms programs;
    std::optional<Invocation> expected;
  };
  // The space and the "-r" inside the path show that the mount point stays one argument and is
  // neither split nor mistaken for the verify flag.
  const std::string mount = "/media/-r data";
  const std::vector<Case> cases = {
      {"btrfs verify as root", "btrfs", Mode::Verify, true, programs,
       Invocation{"/usr/bin/btrfs", {"scrub", "start", "-B", "-r", mount}}},
      {"btrfs repair as root", "btrfs", Mode::Repair, true, programs,
       Invocation{"/usr/bin/btrfs", {"scrub", "start", "-B", mount}}},
      {"btrfs verify as a user", "btrfs", Mode::Verify, false, programs,
       Invocation{"/usr/bin/pkexec", {"/usr/bin/btrfs", "scrub", "start", "-B", "-r", mount}}},
      {"xfs verify as root", "xfs", Mode::Verify, true, programs, Invocation{"/usr/sbin/xfs_scrub", {"-n", mount}}},
      {"xfs repair as a user", "xfs", Mode::Repair, false, programs,
       Invocation{"/usr/bin/pkexec", {"/usr/sbin/xfs_scrub", mount}}},
      // A mounted file system is never given to fsck.
      {"ext4", "ext4", Mode::Repair, true, programs, std::nullopt},
      {"network volume", "nfs4", Mode::Verify, true, programs, std::nullopt},
      {"btrfs without its program", "btrfs", Mode::Verify, true, {"/usr/bin/pkexec", "", ""}, std::nullopt},
      {"a user without pkexec", "xfs", Mode::Verify, false, {"", "/usr/bin/btrfs", "/usr/sbin/xfs_scrub"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing asRoot and the programs explicitly keeps the result independent of who runs the test
    // and what is installed.
    EXPECT_EQ(VolumeCheck::invocationFor(c.fsType, mount, c.mode, c.asRoot, c.programs), c.expected);
    // This answer depends on the type alone: "btrfs without its program" has no invocation, yet
    // btrfs still counts as checkable.
    EXPECT_EQ(VolumeCheck::checksFileSystem(c.fsType), c.fsType == "btrfs" || c.fsType == "xfs");
  }
}

// Runs a stand-in checker and keeps what it reported, in order.
class VolumeCheckRun : public ::testing::Test {
 protected:
  struct Event {
    std::string text;
    bool standardError = false;
    bool operator==(const Event&) const = default;
  };

  std::string standIn(const std::string& body) {
    const std::string path = folder_.path() + "/checker";
    testing::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void start(const std::string& program, std::function<void(const std::string&)> onOutput = nullptr) {
    // The mount point reaches the script as $1. If the constructor throws, check_ keeps its former
    // value.
    check_ = std::make_unique<VolumeCheck>(
        Invocation{program, {"/mnt/volume"}},
        [this, onOutput](const std::string& chunk, bool error) {
          {
            std::lock_guard lock(mutex_);
            events_.push_back({chunk, error});
          }
          // Called after the event is stored and the mutex released, so a handler that lets the
          // script go on does so with its chunk already recorded.
          if (onOutput) onOutput(chunk);
        },
        [this](ChildExit exit) {
          std::lock_guard lock(mutex_);
          exit_ = exit;
          ended_.notify_all();
        });
  }

  ChildExit waitForEnd() {
    std::unique_lock lock(mutex_);
    // The predicate also covers an end reported before the wait began, when the notification has
    // already passed.
    EXPECT_TRUE(ended_.wait_for(lock, std::chrono::seconds(60), [this] { return exit_.has_value(); }));
    // After a timeout the first field is true, so a comparison with {false, status} fails as well.
    return exit_.value_or(ChildExit{true, 0});
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  testing::TemporaryFolder folder_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Event> events_;
  std::optional<ChildExit> exit_;
  // Declared last so that it is destroyed first: its destructor waits for the reading thread,
  // whose callbacks still use the mutex, events and exit above.
  std::unique_ptr<VolumeCheck> check_;
};

TEST_F(VolumeCheckRun, TheExitStatusIsReportedAfterAllOutput) {
  for (int status : {0, 1}) {
    SCOPED_TRACE(status);
    events_.clear();
    // Without this reset the second round's wait would return at once with the first round's
    // status.
    exit_.reset();
    start(standIn("echo \"checked $1\"\nexit " + std::to_string(status) + "\n"));
    EXPECT_EQ(waitForEnd(), (ChildExit{false, status}));
    EXPECT_EQ(events(), (std::vector<Event>{{"checked /mnt/volume\n", false}}));
  }
}

// Each line is written only once the one before has been reported, so the order of the
// reports is the order of the writes whatever the scheduling.
TEST_F(VolumeCheckRun, StandardErrorComesBetweenOutputLinesInTheOrderWritten) {
  const std::string gate = folder_.path() + "/gate";
  const std::string program = standIn("wait_for() { while [ ! -e \"" + gate + "$1\" ]; do sleep 0.01; done; }\n" +
                                      "echo one\nwait_for 1\necho bad >&2\nwait_for 2\necho two\n" +
                                      "wait_for 3\necho worse >&2\nexit 3\n");
  int reported = 0;
  // Report n creates the file gate n: "one" opens gate1, which lets the script write "bad", and so
  // on. The fourth report creates gate4, which nothing waits for.
  start(program, [&](const std::string&) { testing::writeFile(gate + std::to_string(++reported), ""); });
  EXPECT_EQ(waitForEnd(), (ChildExit{false, 3}));
  EXPECT_EQ(events(), (std::vector<Event>{{"one\n", false}, {"bad\n", true}, {"two\n", false}, {"worse\n", true}}));
}

TEST_F(VolumeCheckRun, CancelEndsTheCheckerAndItsChildren) {
  // The background sleep inherits the output pipes, so ending the shell alone would leave them
  // open for 600 seconds and the 60-second wait would fail. "never" would show that the shell
  // outlived its child.
  const std::string program = standIn("echo started\nsleep 600 &\nwait\necho never\n");
  std::promise<void> started;
  // A promise can be set only once, so this relies on the script's output arriving as a single
  // chunk.
  start(program, [&](const std::string&) { started.set_value(); });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  check_->cancel();
  const ChildExit exit = waitForEnd();
  EXPECT_FALSE(exit.succeeded());
  EXPECT_EQ(events(), (std::vector<Event>{{"started\n", false}}));
}

TEST_F(VolumeCheckRun, AMissingProgramRaisesInsteadOfStarting) {
  EXPECT_THROW(start(folder_.path() + "/no-such-checker"), std::exception);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace kavrell
