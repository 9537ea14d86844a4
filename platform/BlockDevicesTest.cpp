#include "platform/BlockDevices.h"

#include <gtest/gtest.h>

#include "platform/testing/StandInBlockDevices.h"

namespace kavrell {
namespace {

TEST(BlockDevicesTest, VolumeUUIDsCompareWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"0b4f9c1e-77aa-4c1d-9d0e-52f1a0c3e6b7", "0B4F9C1E-77AA-4C1D-9D0E-52F1A0C3E6B7", true},
      {"0B4F-77AA", "0b4f-77aa", true},
      {"0B4F-77AA", "0b4f-77ab", false},
      {"0B4F-77AA", "0b4f-77aa0", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(sameVolumeUUID(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(BlockDevicesTest, AVolumeIsFoundByUUIDBeforeAnyNameAndElseByItsFirstName) {
  std::vector<BlockDevice> devices = {
      {"sdb1", "/dev/sdb1", "sdb", "1111-aaaa", "Backups"},
      {"sdc1", "/dev/sdc1", "sdc", "2222-bbbb", "Backups"},
      {"sdd1", "/dev/sdd1", "sdd", "", "Other"},
  };
  auto found = [&](std::optional<std::string> uuid, std::optional<std::string> name) {
    const BlockDevice* device = deviceForVolume(devices, uuid, name);
    return device ? device->name : std::string("none");
  };
  EXPECT_EQ(found("2222-BBBB", "Backups"), "sdc1");  // the UUID wins over an earlier name
  EXPECT_EQ(found("9999-FFFF", "Backups"), "sdb1");  // no UUID matches: the first name
  EXPECT_EQ(found(std::nullopt, "Other"), "sdd1");
  EXPECT_EQ(found("", "Nothing"), "none");  // an empty UUID matches no device without one
  EXPECT_EQ(found(std::nullopt, std::nullopt), "none");
}

TEST(BlockDevicesTest, TheTableTellsOnlyRealChanges) {
  BlockDeviceTable table;
  BlockDevice device{"sdb1", "/dev/sdb1", "sdb", "1111-aaaa", "Backups"};
  EXPECT_TRUE(table.apply(device, true));
  EXPECT_FALSE(table.apply(device, true));
  device.label = "Renamed";
  EXPECT_TRUE(table.apply(device, true));
  EXPECT_EQ(table.device("sdb1")->label, "Renamed");
  EXPECT_TRUE(table.apply(device, false));
  EXPECT_FALSE(table.apply(device, false));
  EXPECT_FALSE(table.device("sdb1"));
}

TEST(BlockDevicesTest, TheStandInTellsItsWatcherEachChangeOnce) {
  testing::StandInBlockDevices source;
  std::vector<std::string> heard;
  std::string failure;
  ASSERT_TRUE(source.watch([&](const BlockDevice& d, bool appeared) { heard.push_back((appeared ? "+" : "-") + d.name); },
                           failure));
  source.add({"sdb1", "/dev/sdb1", "sdb", "1111", "A"});
  source.add({"sdb1", "/dev/sdb1", "sdb", "1111", "A"});
  source.remove("sdb1");
  source.remove("sdb1");
  source.stopWatching();
  source.add({"sdc1", "/dev/sdc1", "sdc", "2222", "B"});
  EXPECT_EQ(heard, (std::vector<std::string>{"+sdb1", "-sdb1"}));
  EXPECT_EQ(source.devices().size(), 1u);
}

TEST(BlockDevicesTest, TheSystemSourceListsAndStopsCleanly) {
  auto source = BlockDeviceSource::system();
  for (const BlockDevice& device : source->devices()) {
    EXPECT_FALSE(device.name.empty());
    EXPECT_FALSE(device.wholeDisk.empty());
  }
  std::string failure;
  if (!source->watch([](const BlockDevice&, bool) {}, failure)) GTEST_SKIP() << failure;
  source->stopWatching();
  source->stopWatching();  // twice is harmless
}

}  // namespace
}  // namespace kavrell
