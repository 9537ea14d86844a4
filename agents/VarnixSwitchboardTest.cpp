/*
 * Tests the start notice file, the exits of a switchboard that cannot serve, and the way signals
 * end a serving one. A serving switchboard runs until a signal, so the signal test forks and
 * starts this same test binary again, filtered to the disabled test, which becomes the switchboard
 * process. Parent and child share only a temporary folder: the child's marking listener and
 * client, its notice and its log leave files there, and the parent reads them along with the exit
 * status.
 */
#include "agents/VarnixSwitchboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "agents/SwitchboardStartNotice.h"
#include "agents/UserSwitchboard.h"
#include "agents/VarnixOperator.h"
#include "agents/testing/RecordingSwitchboardClient.h"
#include "foundation/Logr.h"
#include "foundation/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

constexpr const char* kService = "com.kavrell.switchboard.501";

TEST(SwitchboardStartNoticeTest, RenamesANewNoticeOverTheOldOne) {
  TemporaryFolder folder("switchboard-notice");
  const std::string notice = folder.at(std::string(kService) + ".started");
  ASSERT_EQ(SwitchboardStartNotice::post(folder.path(), kService), 0);
  struct stat first {};
  ASSERT_EQ(::stat(notice.c_str(), &first), 0);
  ASSERT_EQ(SwitchboardStartNotice::post(folder.path(), kService), 0);
  struct stat second {};
  ASSERT_EQ(::stat(notice.c_str(), &second), 0);
  // A notice rewritten in place would keep its inode. A file created while the old one still
  // exists must have another number, so the difference shows a replacement.
  EXPECT_NE(first.st_ino, second.st_ino);
  // Nothing but the notice is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  // The folder is not created on demand: the error number comes back as the result.
  EXPECT_EQ(SwitchboardStartNotice::post(folder.at("missing"), kService), ENOENT);
}

TEST(VarnixSwitchboardTest, EndsWithItsStatusAndMessageWhenItCannotServe) {
  struct Case {
    std::vector<std::string> arguments;
    SwitchboardIdentity identity;
    int status;
    std::string message;
  };
  // The first two cases end with status 2 over their arguments. The third passes none, so it gets
  // as far as listening and ends with kCannotListenStatus, 1.
  const Case cases[] = {
      {{"--users"}, {501, 501, 501}, 2, "empty --users list"},
      {{"--users", "501"}, {501, 501, 501}, 2, "system switchboard must run as root"},
      {{}, {501, 501, 501}, 1, "cannot listen on com.kavrell.switchboard.501: inter-process connections are not available"},
  };
  for (const Case& c : cases) {
    testing::SharedCaptureLogr log;
    ::testing::internal::CaptureStderr();
    // The null factory keeps every case from serving, which would block the test until a signal.
    const int status = VarnixSwitchboard::run(c.arguments, {c.identity, nullptr});
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.message;
    // Compares all of stderr, so a second line or a repeated message fails too.
    EXPECT_EQ(printed, "kavrell-switchboard: " + c.message + "\n");
    EXPECT_NE(log.logger()->text().find("Failure " + c.message), std::string::npos) << log.logger()->text();
    // Registries are shared by the whole process, so one left behind would leak into the next
    // case.
    EXPECT_TRUE(UserSwitchboard::allSwitchboards().empty());
  }
}

// A client connection that leaves a file behind when the switchboard closes it.
class MarkingClient : public testing::RecordingSwitchboardClient {
 public:
  explicit MarkingClient(std::string marker) : RecordingSwitchboardClient(501), marker_(std::move(marker)) {}
  // Replaces the counting of the base class: a count would die with the child process, while a
  // file can be read by the parent.
  void close() override { testing::writeFile(marker_, "closed"); }

 private:
  std::string marker_;
};

// A listener that lets one client in at once and leaves a file behind when shut down.
class MarkingListener : public SwitchboardListening {
 public:
  // The client is attached while the factory runs, so it is already connected when the first
  // signal arrives.
  explicit MarkingListener(std::string folder) : folder_(std::move(folder)) {
    client_ = VarnixOperator::serverObjectForConnection(std::make_shared<MarkingClient>(folder_ + "/client-closed"));
  }
  std::string folder() const override { return folder_; }
  // Leaves the client alone, so client-closed has to come from another step of the stop.
  void shutdown() override { testing::writeFile(folder_ + "/listener-shut-down", "yes"); }

 private:
  std::string folder_;
  std::shared_ptr<VarnixOperator> client_;
};

// Run by SignalsEndTheSwitchboard in a fresh process: the per-user switchboard of user
// 501 serving in the folder KAVRELL_CHILD_TREE until a signal ends it.
TEST(VarnixSwitchboardTest, DISABLED_ServeInFreshProcess) {
  const char* tree = std::getenv("KAVRELL_CHILD_TREE");
  // Without the folder this was not started by startServing, and serving would hang a run that
  // includes disabled tests.
  if (!tree) GTEST_SKIP();
  VarnixSwitchboard::Environment environment;
  environment.identity = {501, 501, 501};
  environment.listen = [tree](const std::string& service) {
    testing::writeFile(std::string(tree) + "/service", service);
    return std::make_unique<MarkingListener>(tree);
  };
  // Short enough for a test, and the lower bound that the parent measures against.
  environment.startNoticeDelay = std::chrono::milliseconds(300);
  const int status = VarnixSwitchboard::run({}, environment);
  // _exit runs no static destructors or exit handlers, so the log is closed by hand first.
  Logr::closeSharedLogger();
  ::_exit(status);
}

// The exec after the fork gives the child fresh globals and threads. Only the parent returns from
// here; a failed exec ends the child with 93, a status no case expects.
pid_t startServing(const TemporaryFolder& tree) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("KAVRELL_CHILD_TREE", tree.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", tree.at("home").c_str(), 1);
    ::execl("/proc/self/exe", "agents_tests", "--gtest_filter=VarnixSwitchboardTest.DISABLED_ServeInFreshProcess",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(93);
  }
  return child;
}

// The child's exit status, or -1 when it did not end within the limit (it is killed then).
int statusWithin(pid_t child, std::chrono::milliseconds limit) {
  int status = 0;
  // With WNOHANG, waitpid answers 0 while the child runs and its pid once it has ended, which also
  // reaps it.
  const bool ended = testing::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  // Death by a signal stays distinct from an exit: an unhandled SIGTERM (15) gives 143, not the
  // expected 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(VarnixSwitchboardTest, SignalsEndTheSwitchboard) {
  struct Case {
    std::vector<int> signals;
    int status;
    std::string stopRecord;
  };
  // Status 0 is left out of the stop record, so there the bracket follows the version directly. An
  // unignored SIGHUP would kill the child and give 129.
  const Case cases[] = {
      {{SIGTERM}, 2, "stopping Switchboard-3.0.7.7, exiting with status 2"},
      {{SIGINT}, 0, "stopping Switchboard-3.0.7.7 ["},
      {{SIGHUP, SIGINT}, 0, "stopping Switchboard-3.0.7.7 ["},  // SIGHUP is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TemporaryFolder tree("switchboard-agent");
    const auto launched = std::chrono::steady_clock::now();
    const pid_t child = startServing(tree);
    const std::string notice = tree.at(std::string(kService) + ".started");
    // The notice tells that the child is up; a signal sent earlier could hit it before it watches
    // for signals.
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(notice); }, std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - launched, std::chrono::milliseconds(300));
    EXPECT_EQ(testing::readFile(tree.at("service")), kService);
    for (int signal : c.signals) {
      ::kill(child, signal);
      // Lets SIGHUP take effect on its own before SIGINT follows.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Waiting for the end comes before the file checks, since the child writes its markers and
    // last log records while stopping.
    EXPECT_EQ(statusWithin(child, std::chrono::seconds(20)), c.status);
    EXPECT_TRUE(std::filesystem::exists(tree.at("listener-shut-down")));
    EXPECT_TRUE(std::filesystem::exists(tree.at("client-closed")));
    const std::string log = testing::readFile(tree.at("home/kavrell/Library/Logs/Kavrell/Kavrell.log"));
    EXPECT_NE(log.find("started Switchboard-3.0.7.7"), std::string::npos) << log;
    EXPECT_NE(log.find(c.stopRecord), std::string::npos) << log;
    EXPECT_NE(log.find("port: com.kavrell.switchboard.501"), std::string::npos) << log;
    EXPECT_NE(log.find("users: 501"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kavrell
