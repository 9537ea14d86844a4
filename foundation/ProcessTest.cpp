#include "foundation/Process.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kavrell {
namespace {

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
  EXPECT_TRUE(Process::isOrLaterThanOSVersion(version, version + 1));
  EXPECT_FALSE(Process::isOrLaterThanOSVersion(version + 1, version + 2));
  EXPECT_EQ(Process::readableOSVersion().rfind("Linux ", 0), 0u);
}

TEST(ProcessTest, WorkingIdentityIsTheEffectiveOneAtFirstUse) {
  EXPECT_EQ(Process::userID(), geteuid());
  EXPECT_EQ(Process::groupID(), getegid());
  EXPECT_TRUE(Process::isRunningAsUser());
  EXPECT_EQ(Process::isRunningAsRoot(), geteuid() == 0);
  // Running as the working user already (or as a root working user): nothing changes.
  EXPECT_TRUE(Process::runAsUser());
  EXPECT_EQ(geteuid(), Process::userID());
  if (getuid() != 0) {
    EXPECT_FALSE(Process::runAsRoot());
  }
  EXPECT_EQ(geteuid(), Process::userID());
}

TEST(ProcessTest, NoIdleSleepActivityIsTracked) {
  EXPECT_FALSE(Process::isSIPEnabled());
  Process::assertSingleNoIdleSleepWithDescription("backup");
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
  EXPECT_EQ(memoryBudgetInMegabytes(INT64_MAX, 32 * GiB), 32768);
  EXPECT_EQ(memoryBudgetInMegabytes(INT64_MAX, 100 * 1024 * 1024), 100);
  int64_t budget = PhysicalMemorySizeInMegabytes();
  EXPECT_GT(budget, 0);
  EXPECT_EQ(PhysicalMemorySizeInMegabytes(), budget);
  EXPECT_EQ(AddressableMemorySizeInMegabytes(), std::clamp<int64_t>(budget, 256, 8192));
}

}  // namespace
}  // namespace kavrell
