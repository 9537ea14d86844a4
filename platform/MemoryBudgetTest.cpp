/*
 * Checks limit parsing and the walk through a group's ancestors against small trees of limit files
 * in a temporary folder, and the final budget against the machine the test runs on.
 */
#include "platform/MemoryBudget.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

namespace fs = std::filesystem;

class MemoryBudgetTest : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& text) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    writeFile(path, text);
  }

  TemporaryFolder folder_{"memorybudget"};
  // Initialized from folder_, so it must stay declared after it.
  const fs::path root_ = folder_.path();
};

TEST_F(MemoryBudgetTest, ParsesLimitFiles) {
  EXPECT_EQ(MemoryBudget::parseLimit("1073741824\n"), 1073741824u);
  EXPECT_EQ(MemoryBudget::parseLimit("max\n"), std::nullopt);
  EXPECT_EQ(MemoryBudget::parseLimit(""), std::nullopt);
  EXPECT_EQ(MemoryBudget::parseLimit("12x"), std::nullopt);
  EXPECT_EQ(MemoryBudget::parseLimit("-5"), std::nullopt);
}

TEST_F(MemoryBudgetTest, UnifiedHierarchyTakesSmallestLimitOfGroupAndAncestors) {
  write("a/memory.max", "4294967296\n");
  write("a/b/memory.max", "max\n");
  write("a/b/memory.high", "3221225472\n");
  // The group's own memory.high of 3 GiB beats the parent's memory.max of 4 GiB, and "max" adds
  // nothing.
  EXPECT_EQ(MemoryBudget::cgroupLimitBytes("0::/a/b\n", root_), 3221225472u);
  write("a/memory.high", "1073741824\n");
  // Now the parent's memory.high of 1 GiB is the smallest, though the group itself has not
  // changed.
  EXPECT_EQ(MemoryBudget::cgroupLimitBytes("0::/a/b\n", root_), 1073741824u);
  EXPECT_EQ(MemoryBudget::cgroupLimitBytes("0::/elsewhere\n", root_), std::nullopt);
}

TEST_F(MemoryBudgetTest, LegacyHierarchyReadsMemoryController) {
  write("memory/job/memory.limit_in_bytes", "536870912\n");
  // A huge value at the top of the hierarchy must lose to the group's 512 MiB.
  write("memory/memory.limit_in_bytes", "9223372036854771712\n");
  const char* cgroup = "9:name=systemd:/\n4:cpu,memory:/job\n1:cpu:/\n0::/\n";
  EXPECT_EQ(MemoryBudget::cgroupLimitBytes(cgroup, root_), 536870912u);
  EXPECT_EQ(MemoryBudget::cgroupLimitBytes("4:cpu:/job\n", root_), std::nullopt);
  // Neither line has the two colons that mark off a path, so both are passed over.
  EXPECT_EQ(MemoryBudget::cgroupLimitBytes("garbage\n4:memory\n", root_), std::nullopt);
}

TEST_F(MemoryBudgetTest, BudgetNeverExceedsInstalledMemory) {
  uint64_t installed = MemoryBudget::installedMemoryBytes();
  ASSERT_GT(installed, 0u);
  uint64_t budget = MemoryBudget::physicalMemoryBytes();
  EXPECT_GT(budget, 0u);
  EXPECT_LE(budget, installed);
}

}  // namespace
}  // namespace kavrell
