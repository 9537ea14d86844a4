/*
 * Checks how a device number leads to a whole disk, how the tool's output and exit status become a
 * verdict, and how both steps work together on a real path. FakeBlockTree builds folders and links
 * under a temporary root that takes the place of /sys, and a shell script takes the place of the
 * tool. The fixture joins them by entering the real device number of its temporary folder into the
 * fake tree, so a lookup that starts at a real path ends at the invented disk sdz.
 */
#include "platform/DiskHealth.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using kavrell::testing::TemporaryFolder;
using kavrell::testing::readFile;
using kavrell::testing::writeFile;

// A block-device tree like the kernel's: the disk folders, the device-number links
// that lead to them and the block class's links.
class FakeBlockTree {
 public:
  // Both link folders must exist before addDevice runs, because create_symlink does not make
  // missing parents.
  explicit FakeBlockTree(const std::string& root) : root_(root) {
    fs::create_directories(root_ + "/dev/block");
    fs::create_directories(root_ + "/class/block");
  }
  // A disk folder ("pci0/block/sda") or a partition inside one ("pci0/block/sda/sda1").
  void addDevice(const std::string& number, const std::string& folder, bool partition) {
    const std::string path = root_ + "/devices/" + folder;
    fs::create_directories(path);
    if (partition) writeFile(path + "/partition", "1\n");
    // The relative target is resolved from the link's own folder, so dev/block/8:1 goes up two
    // levels to the root and then down into devices/. A number or folder name can be added once
    // per tree: create_symlink throws when the link exists.
    fs::create_symlink("../../devices/" + folder, root_ + "/dev/block/" + number);
    fs::create_symlink("../../devices/" + folder, root_ + "/class/block/" + fs::path(folder).filename().string());
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Gives "8:1" for makedev(8, 1), the form in which the links under dev/block are named.
std::string numberOf(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

TEST(DiskHealthTest, FindsTheWholeDiskOfADevice) {
  TemporaryFolder folder("disk");
  FakeBlockTree tree(folder.at("sys"));
  tree.addDevice("8:0", "pci0/ata1/block/sda", false);
  tree.addDevice("8:1", "pci0/ata1/block/sda/sda1", true);
  tree.addDevice("259:0", "pci0/nvme/nvme0/block/nvme0n1", false);
  tree.addDevice("259:2", "pci0/nvme/nvme0/block/nvme0n1/nvme0n1p2", true);
  tree.addDevice("254:0", "virtual/block/dm-0", false);
  tree.addDevice("9:0", "virtual/block/md0", false);
  // A link that leads to a folder the block class does not list.
  fs::create_directories(tree.root() + "/devices/elsewhere/thing");
  // The link 1:1 resolves to a real folder, but class/block has no entry called "thing", so the
  // lookup must give no disk.
  fs::create_symlink("../../devices/elsewhere/thing", tree.root() + "/dev/block/1:1");
  auto health = DiskHealth::withStandInsForTesting("/nonexistent", tree.root());

  // 8:1 must climb from sda1 to sda, while dm-0 and md0 are their own disks. 7:7 and 0:42 have no
  // link in the tree at all.
  struct Case {
    dev_t device;
    std::optional<std::string> disk;
  } cases[] = {
      {makedev(8, 1), "sda"},       {makedev(8, 0), "sda"},   {makedev(259, 2), "nvme0n1"},
      {makedev(254, 0), "dm-0"},    {makedev(9, 0), "md0"},   {makedev(7, 7), std::nullopt},
      {makedev(1, 1), std::nullopt}, {makedev(0, 42), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(numberOf(c.device));
    EXPECT_EQ(health.wholeDiskOfDevice(c.device), c.disk);
  }
}

TEST(DiskHealthTest, VerdictOfTheToolsOutputAndExitStatus) {
  const std::string passed = R"({"device":{"name":"/dev/sda"},"smart_status":{"passed":true}})";
  const std::string failed = R"({"device":{"name":"/dev/sda"},"smart_status":{"passed":false}})";
  // The failing bit is 8, so 0x40 leaves the verdict to the JSON, while 8 | 2 = 10 contains it and
  // decides alone. The row with -1 has that bit set too in two's complement, yet expects Verified:
  // a negative status must not be read as a set of bits.
  struct Case {
    std::string output;
    int exitStatus;
    DiskHealthState state;
  } cases[] = {
      {passed, 0, DiskHealthState::Verified},
      {passed, 0x40, DiskHealthState::Verified},  // only an error log entry: still healthy
      {failed, 0, DiskHealthState::Failing},
      {failed, 8, DiskHealthState::Failing},
      {passed, 8, DiskHealthState::Failing},  // the exit status says failing: never passed
      {"not json at all", 8, DiskHealthState::Failing},
      {"", 8 | 2, DiskHealthState::Failing},
      {R"({"smartctl":{"exit_status":2}})", 2, DiskHealthState::Unknown},
      {R"({"smart_status":{"passed":"yes"}})", 0, DiskHealthState::Unknown},
      {R"({"smart_status":true})", 0, DiskHealthState::Unknown},
      {R"([{"smart_status":{"passed":true}}])", 0, DiskHealthState::Unknown},
      {"not json at all", 0, DiskHealthState::Unknown},
      {"", 0, DiskHealthState::Unknown},
      {passed, -1, DiskHealthState::Verified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " / " + std::to_string(c.exitStatus));
    auto report = DiskHealth::reportFromToolOutput(c.output, c.exitStatus);
    EXPECT_EQ(report.state, c.state);
    EXPECT_FALSE(report.text.empty());
  }
  EXPECT_EQ(DiskHealth::reportFromToolOutput(passed, 0).smartStatus(), "Verified");
  EXPECT_EQ(DiskHealth::reportFromToolOutput(failed, 0).smartStatus(), "Failing");
  EXPECT_EQ(DiskHealth::reportFromToolOutput("", 0).smartStatus(), "Unknown");
}

// A folder on a disk of a fake tree, and a stand-in tool that records its arguments.
class DiskHealthToolTest : public ::testing::Test {
 protected:
  // The number comes from stat on the real folder, because healthOfDiskHolding starts from that
  // path and has to meet the same number in the fake tree.
  void SetUp() override {
    struct stat info {};
    ASSERT_EQ(::stat(folder_.path().c_str(), &info), 0);
    tree_.addDevice(numberOf(info.st_dev), "pci0/block/sdz/sdz3", true);
    // Adding sdz3 created the sdz folder as its parent but linked only the partition, so the disk
    // gets its class link here.
    fs::create_symlink("../../devices/pci0/block/sdz", tree_.root() + "/class/block/sdz");
  }

  void writeTool(const std::string& output, int exitStatus) {
    // The quotes around END stop the shell from expanding anything in the output, so JSON reaches
    // the reader unchanged.
    writeFile(tool_, "#!/bin/sh\necho \"$@\" > " + folder_.at("arguments") + "\ncat <<'END'\n" + output +
                         "\nEND\nexit " + std::to_string(exitStatus) + "\n");
    ::chmod(tool_.c_str(), 0755);
  }
  DiskHealthReport check() const {
    return DiskHealth::withStandInsForTesting(tool_, tree_.root()).healthOfDiskHolding(folder_.path());
  }

  // Declaration order matters: tree_ and tool_ are built from folder_, which must therefore come
  // first.
  TemporaryFolder folder_{"diskhealth"};
  FakeBlockTree tree_{folder_.at("sys")};
  std::string tool_ = folder_.at("smartctl");
};

TEST_F(DiskHealthToolTest, RunsTheToolOnTheWholeDisk) {
  writeTool(R"({"smart_status":{"passed":true}})", 0);
  auto report = check();
  EXPECT_EQ(report.state, DiskHealthState::Verified);
  EXPECT_EQ(report.device, "/dev/sdz");
  // The folder's number belongs to sdz3, so this also shows that the tool is given the disk and
  // not the partition.
  EXPECT_EQ(readFile(folder_.at("arguments")), "--json=c -H /dev/sdz\n");

  writeTool(R"({"smart_status":{"passed":false}})", 8);
  EXPECT_EQ(check().state, DiskHealthState::Failing);
  // 8 | 32 = 40 still contains the failing bit, which outweighs "passed": true.
  writeTool(R"({"smart_status":{"passed":true}})", 8 | 32);
  EXPECT_EQ(check().state, DiskHealthState::Failing);
}

// The first check runs before a script has been written, which is the case of the missing tool.
TEST_F(DiskHealthToolTest, NoAnswerIsUnknownNeverAFailure) {
  // A tool that is missing, cannot run, dies or gives no status.
  EXPECT_EQ(check().state, DiskHealthState::Unknown);
  // The script would print a passing verdict, so Unknown shows that without the execute bit its
  // output is not used.
  writeFile(tool_, "#!/bin/sh\necho '{\"smart_status\":{\"passed\":true}}'\n");
  ::chmod(tool_.c_str(), 0644);
  EXPECT_EQ(check().state, DiskHealthState::Unknown);
  // The script kills itself, so it ends by a signal and leaves no exit status of its own.
  writeFile(tool_, "#!/bin/sh\nkill -9 $$\n");
  ::chmod(tool_.c_str(), 0755);
  EXPECT_EQ(check().state, DiskHealthState::Unknown);
  // Status 2 lacks the failing bit and the JSON has no smart_status. The disk was found before the
  // tool ran, so its name is still reported.
  writeTool(R"({"smartctl":{"messages":[{"string":"Permission denied"}]}})", 2);
  auto report = check();
  EXPECT_EQ(report.state, DiskHealthState::Unknown);
  EXPECT_EQ(report.device, "/dev/sdz");

  // A path on no disk of the tree, and one that does not exist.
  writeTool(R"({"smart_status":{"passed":false}})", 8);
  // The script now reports a failing disk, so Unknown can only come from the failed disk lookup.
  // The folder no-tree is never created.
  auto elsewhere = DiskHealth::withStandInsForTesting(tool_, folder_.at("no-tree"));
  EXPECT_EQ(elsewhere.healthOfDiskHolding(folder_.path()).state, DiskHealthState::Unknown);
  EXPECT_EQ(DiskHealth::withStandInsForTesting(tool_, tree_.root()).healthOfDiskHolding(folder_.at("gone")).state,
            DiskHealthState::Unknown);
}

}  // namespace
}  // namespace kavrell
