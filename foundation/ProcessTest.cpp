/*
 * Checks what the process reports about itself and how it changes identity. Most tests query the
 * running test program directly and compare with the system's own calls or with worked values. The
 * identity switch cannot run there, since it would alter the process for the other tests, so that
 * test starts a copy of the program and judges it by its exit. Inside the copy, two threads take
 * turns to show that a switch to root stays with the thread that made it.
 */
#include "foundation/Process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"

namespace kavrell {
namespace {

// Below five processors the queue gets one extra slot, so 4 gives 5, and 5 also gives 5.
TEST(ProcessTest, ConcurrencyFollowsProcessorCount) {
  int count = Process::cpuCount();
  ASSERT_GE(count, 1);
  EXPECT_EQ(Process::optimalConcurrentQueueSize(), count < 5 ? count + 1 : count);
}

TEST(ProcessTest, UpTimeAdvances) {
  double first = Process::upTimeInterval();
  EXPECT_GT(first, 0);
  usleep(2000);
  EXPECT_GT(Process::upTimeInterval(), first);
}

TEST(ProcessTest, ReleaseVersionsArePacked) {
  // Each part becomes one field: 153 is 0x99, and the fourth number of that release is ignored.
  // The 300 is capped at 0xFF so that it cannot spill into the major number. Text without a
  // leading number packs to 0.
  const std::pair<const char*, uint32_t> cases[] = {{"6.1.0-18-amd64", 0x060100},
                                                     {"5.15.153.1-microsoft-standard-WSL2", 0x050F99},
                                                     {"4.19", 0x041300},
                                                     {"10", 0x0A0000},
                                                     {"6.300.2", 0x06FF02},
                                                     {"", 0},
                                                     {"linux", 0}};
  for (auto& [release, packed] : cases) EXPECT_EQ(Process::packedVersionOfRelease(release), packed) << release;
  uint32_t version = Process::osVersion();
  EXPECT_GT(version, 0u);
  // The range includes its first version and excludes its last, so the current version lies in the
  // first range and just below the second.
  EXPECT_TRUE(Process::isOrLaterThanOSVersion(version, version + 1));
  EXPECT_FALSE(Process::isOrLaterThanOSVersion(version + 1, version + 2));
  EXPECT_EQ(Process::readableOSVersion().rfind("Linux ", 0), 0u);
}

TEST(ProcessTest, WorkingIdentityIsTheEffectiveOneAtFirstUse) {
  // This holds because the process keeps its effective user and group; the test that changes them
  // does so in a child.
  EXPECT_EQ(Process::userID(), geteuid());
  EXPECT_EQ(Process::groupID(), getegid());
  EXPECT_TRUE(Process::isRunningAsUser());
  EXPECT_EQ(Process::isRunningAsRoot(), geteuid() == 0);
  // Running as the working user already (or as a root working user): nothing changes.
  EXPECT_TRUE(Process::runAsUser());
  EXPECT_EQ(geteuid(), Process::userID());
  // runAsRoot switches to the real user, so it cannot succeed when that user is not root.
  if (getuid() != 0) {
    EXPECT_FALSE(Process::runAsRoot());
  }
  EXPECT_EQ(geteuid(), Process::userID());
}

// Sorted so that two group lists can be compared whatever their order. A failed call returns -1,
// which is raised to 0 and gives an empty list.
std::vector<gid_t> sortedGroupsOfThread() {
  std::vector<gid_t> groups(size_t(std::max(getgroups(0, nullptr), 0)));
  groups.resize(size_t(std::max(getgroups(int(groups.size()), groups.data()), 0)));
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::vector<gid_t> sorted(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  return groups;
}

// A root process acting for nobody: every thread gets nobody's user, group and
// supplementary groups; a thread that switches to root and back changes itself alone.
// The working identity is fixed at first use, so the checks run in a fresh copy of this
// program (the same test, told by a variable that it is the copy).
TEST(ProcessTest, ActingForAUserTakesItsGroupsAndThreadsSwitchAlone) {
  constexpr uid_t kNobody = 65534;
  // Without the variable this is the parent, which only launches the copy and reports its result.
  // The copy skips this block and runs the checks below.
  if (!std::getenv("KAVRELL_PROCESS_TEST_COPY")) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ChildLaunch launch;
    // This link leads to the running program itself, whatever path it was started by.
    launch.program = "/proc/self/exe";
    // The filter must repeat this test's name exactly; after a rename it would match nothing and
    // the copy would check nothing.
    launch.arguments = {"--gtest_filter=ProcessTest.ActingForAUserTakesItsGroupsAndThreadsSwitchAlone"};
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      // Splitting at the first equals sign keeps values that contain one: "A=b=c" gives the name
      // "A" and the value "b=c".
      const size_t equals = text.find('=');
      if (equals != std::string::npos) launch.environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    launch.environment["KAVRELL_PROCESS_TEST_COPY"] = "1";
    // The leak checker of an instrumented build cannot inspect a process that gave up
    // root; the copy checks identities only.
    std::string& sanitizer = launch.environment["ASAN_OPTIONS"];
    // Options are separated by colons, so existing ones are kept and an empty value gets no
    // leading colon.
    sanitizer += std::string(sanitizer.empty() ? "" : ":") + "detect_leaks=0";
    launch.standardOutput = ChildOutput::pipe();
    launch.standardError = ChildOutput::pipe();
    ChildProcess copy(launch);
    // The output is read before the wait, because a child blocks when it writes to a full pipe
    // that nobody empties.
    const ChildOutputText text = copy.collectOutput();
    EXPECT_TRUE(copy.wait().succeeded()) << text.standardOutput << text.standardError;
    return;
  }
  const struct passwd* nobody = getpwuid(kNobody);
  ASSERT_NE(nobody, nullptr);
  const gid_t group = nobody->pw_gid;
  const std::vector<gid_t> groups = sorted(Process::groupsOfUser(kNobody, group));

  // This must come before the first call of userID or groupID, which fixes the working identity;
  // asked earlier, they would record root for good.
  ASSERT_TRUE(Process::actForUser(kNobody));
  EXPECT_EQ(geteuid(), kNobody);
  EXPECT_EQ(getuid(), 0u) << "root stays the real user, to switch back";
  EXPECT_EQ(getegid(), group);
  EXPECT_EQ(sortedGroupsOfThread(), groups);
  EXPECT_EQ(Process::userID(), kNobody);
  EXPECT_EQ(Process::groupID(), group);

  // Two signals hold the command thread as root while the main thread looks at its own identity:
  // rootTaken opens that window and checked closes it.
  std::promise<void> rootTaken, checked;
  std::future<void> check = checked.get_future();
  std::thread command([&] {
    // These are EXPECT checks on purpose: an ASSERT would leave the lambda before set_value, and
    // the main thread would wait forever.
    EXPECT_TRUE(Process::runAsRoot());
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    rootTaken.set_value();
    check.wait();
    EXPECT_TRUE(Process::runAsUser());
    EXPECT_EQ(geteuid(), kNobody);
    EXPECT_EQ(getegid(), group);
    EXPECT_EQ(sortedGroupsOfThread(), groups);
  });
  rootTaken.get_future().wait();
  // The other threads still act for the user.
  EXPECT_EQ(geteuid(), kNobody);
  EXPECT_EQ(getegid(), group);
  EXPECT_EQ(sortedGroupsOfThread(), groups);
  // This must precede the join, since the command thread waits for it before it can finish.
  checked.set_value();
  command.join();
}

TEST(ProcessTest, NoIdleSleepActivityIsTracked) {
  EXPECT_FALSE(Process::isSIPEnabled());
  Process::assertSingleNoIdleSleepWithDescription("backup");
  // The second call replaces the reason and does not nest, so one rescind is enough to end the
  // activity.
  Process::assertSingleNoIdleSleepWithDescription("verify");
  EXPECT_TRUE(Process::powerManagerAssertionInEffect());
  Process::rescindSinglePowerManagerAssertion();
  EXPECT_FALSE(Process::powerManagerAssertionInEffect());
}

TEST(ProcessTest, MemoryBudgetRule) {
  constexpr uint64_t GiB = uint64_t(1) << 30;
  EXPECT_EQ(memoryBudgetInMegabytes(100, 32 * GiB), 256);
  EXPECT_EQ(memoryBudgetInMegabytes(20000, 32 * GiB), 8192);
  EXPECT_EQ(memoryBudgetInMegabytes(4096, 32 * GiB), 4096);
  // INT64_MAX stands for a preference that is not set, and then the physical size is used without
  // clamping: 32 GiB gives 32768, above the upper bound, and 100 MiB gives 100, below the lower
  // one.
  EXPECT_EQ(memoryBudgetInMegabytes(INT64_MAX, 32 * GiB), 32768);
  EXPECT_EQ(memoryBudgetInMegabytes(INT64_MAX, 100 * 1024 * 1024), 100);
  int64_t budget = PhysicalMemorySizeInMegabytes();
  EXPECT_GT(budget, 0);
  // The second call answers from the stored budget, so the two must agree.
  EXPECT_EQ(PhysicalMemorySizeInMegabytes(), budget);
  EXPECT_EQ(AddressableMemorySizeInMegabytes(), std::clamp<int64_t>(budget, 256, 8192));
}

}  // namespace
}  // namespace kavrell
