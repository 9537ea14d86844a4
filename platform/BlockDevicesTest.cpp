#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "platform/BlockDevices.h"
#include "platform/testing/StandInBlockDevices.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// The fourth row differs only in length, 9 characters against 10. The last shows that two empty
// UUIDs are equal, which is why deviceForVolume has to rule out empty ones itself.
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
  // Turns the pointer into a name, with "none" for null, so that a mismatch prints readably.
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

// The expectations build on one another: the table goes from empty to one device, to the same
// device relabelled, and back to empty.
TEST(BlockDevicesTest, TheTableTellsOnlyRealChanges) {
  BlockDeviceTable table;
  BlockDevice device{"sdb1", "/dev/sdb1", "sdb", "1111-aaaa", "Backups"};
  EXPECT_TRUE(table.apply(device, true));
  EXPECT_FALSE(table.apply(device, true));
  // The kernel name stays the same, so the entry is replaced and not added beside the old one.
  device.label = "Renamed";
  EXPECT_TRUE(table.apply(device, true));
  EXPECT_EQ(table.device("sdb1")->label, "Renamed");
  EXPECT_TRUE(table.apply(device, false));
  EXPECT_FALSE(table.apply(device, false));
  EXPECT_FALSE(table.device("sdb1"));
}

// The steps share one table, so their order matters: an event is told or kept silent according to
// what the earlier steps left there.
TEST(BlockDevicesTest, DeviceEventsAreToldOnlyForFileSystems) {
  BlockDeviceTable table;
  const BlockDevice disk{"sdb1", "/dev/sdb1", "sdb", "1111", "A"};
  const BlockDevice none;  // the device carries no file system
  struct Step {
    const char* name;
    bool removed;
    BlockDevice described;
    const char* told;  // "+name", "-name" or ""
  } steps[] = {
      {"sdb", false, none, ""},        // a disk without a file system
      {"sdb1", false, disk, "+sdb1"},  // added
      {"sdb1", false, disk, ""},       // a change that changes nothing
      {"sdb1", false, none, "-sdb1"},  // wiped
      {"sdb1", true, none, ""},        // removed after it was told gone
      {"sdb1", false, disk, "+sdb1"}, {"sdb1", true, none, "-sdb1"},
  };
  for (const Step& step : steps) {
    auto change = table.applyEvent(step.name, step.removed, step.described);
    // Folds the optional change into one string: an appearance of sdb1 gives "+sdb1", a departure
    // "-sdb1", no change the empty string.
    std::string told = change ? (change->second ? "+" : "-") + change->first.name : "";
    EXPECT_EQ(told, step.told) << step.name << (step.removed ? " removed" : " changed");
  }
}

// The repeated add and the repeated remove must stay silent, so four calls lead to two callbacks.
TEST(BlockDevicesTest, TheStandInTellsItsWatcherEachChangeOnce) {
  testing::StandInBlockDevices source;
  std::vector<std::string> heard;
  std::string failure;
  ASSERT_TRUE(source.watch(
      [&](const BlockDevice& d, bool appeared) { heard.push_back((appeared ? "+" : "-") + d.name); }, failure));
  source.add({"sdb1", "/dev/sdb1", "sdb", "1111", "A"});
  source.add({"sdb1", "/dev/sdb1", "sdb", "1111", "A"});
  source.remove("sdb1");
  source.remove("sdb1");
  source.stopWatching();
  // Added after the watch ended: it must not be heard, yet devices() must list it. With sdb1
  // removed, that leaves one device.
  source.add({"sdc1", "/dev/sdc1", "sdc", "2222", "B"});
  EXPECT_EQ(heard, (std::vector<std::string>{"+sdb1", "-sdb1"}));
  EXPECT_EQ(source.devices().size(), 1u);
}

// The machine's devices are not known here, so only what holds for any of them is checked; an
// empty list passes too.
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

// The first block device of the machine's sysfs, with its "major:minor".
std::pair<std::string, std::string> someBlockDevice() {
  DIR* folder = ::opendir("/sys/class/block");
  std::pair<std::string, std::string> found;
  // A folder that could not be opened gives a null entry at once, so the loop is skipped and the
  // empty pair is returned.
  while (struct dirent* entry = folder ? ::readdir(folder) : nullptr) {
    std::string name = entry->d_name;
    if (name[0] == '.') continue;
    std::string number = testing::readFile("/sys/class/block/" + name + "/dev");
    // The number becomes part of a file name later, so the line end must go: "8:0\n" turns into
    // "8:0".
    if (!number.empty() && number.back() == '\n') number.pop_back();
    if (!number.empty()) found = {name, number};
    // Stops at the first real entry even when its number could not be read; the pair is then empty
    // and the test skips.
    break;
  }
  if (folder) ::closedir(folder);
  return found;
}

// In a child with a mount namespace and a /run of its own, udev's database says that a
// real device carries a file system: the system source lists it with its identity.
// Answers 0, 77 when this cannot be set up here, or the step that failed.
int databaseChild(const std::string& name, const std::string& number) {
  // The order matters: the child gets its own mount namespace, then its mounts are made private so
  // that nothing spreads back to the parent, and only then is an empty /run laid over the real
  // one.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("kavrell-run", "/run", "tmpfs", 0, "size=1m") != 0)
    return 77;
  ::mkdir("/run/udev", 0755);
  ::mkdir("/run/udev/data", 0755);
  // The database names a block device's file "b" plus its number, such as b8:0, and the E: lines
  // carry its properties.
  testing::writeFile("/run/udev/data/b" + number,
                     "I:1\nE:ID_FS_USAGE=filesystem\nE:ID_FS_UUID=0b4f-77aa\nE:ID_FS_LABEL=Backups\n");
  // The new /run hides the machine's own records, so exactly the one device written above must be
  // found.
  std::vector<BlockDevice> devices = BlockDeviceSource::system()->devices();
  if (devices.size() != 1) return 2;
  BlockDevice expected{name, "/dev/" + name, name, "0b4f-77aa", "Backups"};
  if (devices[0].name != expected.name || devices[0].uuid != expected.uuid || devices[0].label != expected.label ||
      devices[0].wholeDisk != expected.wholeDisk)
    return 3;
  // The same device now has a usage other than "filesystem", so the enumeration must leave it out.
  testing::writeFile("/run/udev/data/b" + number, "I:1\nE:ID_FS_USAGE=raid\n");
  if (!BlockDeviceSource::system()->devices().empty()) return 4;
  return 0;
}

TEST(BlockDevicesTest, TheSystemSourceReadsUdevsDatabase) {
  auto [name, number] = someBlockDevice();
  if (name.empty()) GTEST_SKIP() << "no block device in /sys/class/block";
  // The mounts are made in a child, so the test process keeps its own view of /run. A status of 2,
  // 3 or 4 tells which check failed.
  int status = testing::runInChild([&] { return databaseChild(name, number); });
  if (status == 77) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(status, 0) << "step " << status << " failed";
}

}  // namespace
}  // namespace kavrell
