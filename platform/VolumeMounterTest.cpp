// The volume mounter against a stand-in UDisks2 on a private message bus.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/VolumeMounter.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::PrivateBus;

// A stand-in org.freedesktop.UDisks2 on its own connection and thread: serves the
// Filesystem interface of the devices it is given, records each call with whether it
// forbade asking the user, and refuses when told (as polkit does without asking).
class StandInUDisks {
 public:
  StandInUDisks(const std::string& address, std::set<std::string> devices)
      : devices_(std::move(devices)), service_(address, VolumeMounter::kService, [this](sd_bus* bus) {
          // The null slot ties the table's life to the bus connection. As a fallback table it
          // covers the paths below the prefix, and find decides for a path whether a device is
          // there. service_ is declared last, so it starts only after devices_, mutex_ and calls_
          // are built, and the callbacks can use them from the start.
          return sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/UDisks2/block_devices",
                                            VolumeMounter::kFilesystemInterface, kVtable, &StandInUDisks::find, this);
        }) {}
  bool ready() const { return service_.ready(); }
  // Returns a copy taken under the lock, because the service thread may append while the test
  // thread reads.
  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  // Set by the test thread and read on the service thread, hence atomic.
  std::atomic<bool> refuse{false};

 private:
  // Returning 0 tells sd-bus there is no such object, so the caller gets an error and neither
  // handler runs. Returning 1 accepts the path, and what is stored in *found becomes the self
  // argument of mount and unmount.
  static int find(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error*) {
    auto* udisks = static_cast<StandInUDisks*>(self);
    std::string name = std::string(path).substr(std::string("/org/freedesktop/UDisks2/block_devices/").size());
    if (!udisks->devices_.count(name)) return 0;
    *found = self;
    return 1;
  }
  // "<method> <object name> quiet=<auth.no_user_interaction> ask=<interactive flag>"
  static bool note(sd_bus_message* message, void* self, const char* method) {
    auto* udisks = static_cast<StandInUDisks*>(self);
    // Stays -1 when the options hold no auth.no_user_interaction, so the record tells an absent
    // option from one sent as false (0) or true (1).
    int quiet = -1;
    sd_bus_message_enter_container(message, 'a', "{sv}");
    // Walks the a{sv} options entry by entry until the array has no more. A value must be read or
    // skipped before its entry is left, since sd-bus refuses to leave a container with unread
    // content.
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(message, "s", &key);
      if (std::string(key) == "auth.no_user_interaction") {
        sd_bus_message_read(message, "v", "b", &quiet);
      } else {
        sd_bus_message_skip(message, "v");
      }
      sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    std::string path = sd_bus_message_get_path(message);
    std::lock_guard guard(udisks->mutex_);
    udisks->calls_.push_back(std::string(method) + " " + path.substr(path.rfind('/') + 1) +
                             " quiet=" + std::to_string(quiet) +
                             " ask=" + std::to_string(sd_bus_message_get_allow_interactive_authorization(message)));
    // The call is recorded before the answer is chosen, so a refused call shows up in calls() too.
    return !udisks->refuse;
  }
  static int mount(sd_bus_message* message, void* self, sd_bus_error* error) {
    // sd_bus_error_set fills the error and returns a negative value, which makes sd-bus send that
    // error as the reply.
    if (!note(message, self, "Mount"))
      return sd_bus_error_set(error, "org.freedesktop.UDisks2.Error.NotAuthorized",
                              "Not authorized to perform operation");
    return sd_bus_reply_method_return(message, "s", "/run/media/member/Backups");
  }
  static int unmount(sd_bus_message* message, void* self, sd_bus_error* error) {
    if (!note(message, self, "Unmount"))
      return sd_bus_error_set(error, "org.freedesktop.UDisks2.Error.NotAuthorized",
                              "Not authorized to perform operation");
    return sd_bus_reply_method_return(message, "");
  }
  // sd-bus checks a call's argument types against these signatures before the handler runs, so
  // note can count on an a{sv} argument. The unprivileged flag leaves out sd-bus's own check of
  // the caller's privileges, so refuse alone decides whether a known device is turned down.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Mount", "a{sv}", "s", mount, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Unmount", "a{sv}", "", unmount, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

  std::set<std::string> devices_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  testing::StandInBusService service_;  // last: stops serving before the rest goes
};

class VolumeMounterTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the tests use bus_ without
  // a null check.
  void SetUp() override {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing (" << PrivateBus::kDaemon << ")";
    bus_ = std::make_unique<PrivateBus>(folder_);
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon gave no address";
  }
  testing::TemporaryFolder folder_;
  // Declared after folder_, so it is destroyed first, while the folder it was given still exists.
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(VolumeMounterTest, MountsAndUnmountsWithoutAskingTheUser) {
  StandInUDisks udisks(bus_->address(), {"sdz1", "dm_2d0"});
  ASSERT_TRUE(udisks.ready());
  VolumeMounter mounter(bus_->address());
  VolumeMountResult mounted = mounter.mount("/dev/sdz1");
  EXPECT_TRUE(mounted.succeeded) << mounted.failure;
  EXPECT_EQ(mounted.mountPath, "/run/media/member/Backups");
  VolumeMountResult unmounted = mounter.unmount("dm-0");
  EXPECT_TRUE(unmounted.succeeded) << unmounted.failure;
  EXPECT_EQ(udisks.calls(), (std::vector<std::string>{"Mount sdz1 quiet=1 ask=0", "Unmount dm_2d0 quiet=1 ask=0"}));
}

// A mount for the desktop lets polkit have the user asked; its refusal still ends it.
TEST_F(VolumeMounterTest, AMountThatMayAskLetsTheDesktopAskTheUser) {
  StandInUDisks udisks(bus_->address(), {"sdz1"});
  ASSERT_TRUE(udisks.ready());
  VolumeMounter mounter(bus_->address());
  VolumeMountResult mounted = mounter.mount("sdz1", VolumeMounter::Asking::MayAskUser);
  EXPECT_TRUE(mounted.succeeded) << mounted.failure;
  EXPECT_EQ(mounted.mountPath, "/run/media/member/Backups");
  udisks.refuse = true;
  VolumeMountResult refused = mounter.mount("sdz1", VolumeMounter::Asking::MayAskUser);
  EXPECT_FALSE(refused.succeeded);
  EXPECT_NE(refused.failure.find("Not authorized"), std::string::npos) << refused.failure;
  // quiet=-1 shows that the option was left out altogether, and ask=1 that the message itself
  // allowed interaction. The second entry is the refused call.
  EXPECT_EQ(udisks.calls(), (std::vector<std::string>{"Mount sdz1 quiet=-1 ask=1", "Mount sdz1 quiet=-1 ask=1"}));
}

TEST_F(VolumeMounterTest, ARefusalOrAMissingDeviceEndsTheRequestWithItsReason) {
  StandInUDisks udisks(bus_->address(), {"sdz1"});
  ASSERT_TRUE(udisks.ready());
  VolumeMounter mounter(bus_->address());
  udisks.refuse = true;
  VolumeMountResult refused = mounter.mount("sdz1");
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(refused.failure, "Mount: Not authorized to perform operation");
  EXPECT_TRUE(refused.mountPath.empty());
  VolumeMountResult missing = mounter.unmount("sdy9");
  EXPECT_FALSE(missing.succeeded);
  EXPECT_EQ(missing.failure.rfind("Unmount: ", 0), 0u) << missing.failure;
}

TEST_F(VolumeMounterTest, NoServiceOrNoBusEndsTheRequestAtOnce) {
  // Nothing owns the name on this bus and nothing can be started for it.
  VolumeMountResult unserved = VolumeMounter(bus_->address()).mount("sdz1");
  EXPECT_FALSE(unserved.succeeded);
  EXPECT_FALSE(unserved.failure.empty());
  // Here the connection itself fails, as no socket exists at that path, yet the reason still
  // starts with the method that was asked for.
  VolumeMountResult noBus = VolumeMounter("unix:path=" + folder_.at("no-bus-here")).mount("sdz1");
  EXPECT_FALSE(noBus.succeeded);
  EXPECT_EQ(noBus.failure.rfind("Mount: ", 0), 0u) << noBus.failure;
}

TEST_F(VolumeMounterTest, TheAnswerComesOnTheGivenQueue) {
  StandInUDisks udisks(bus_->address(), {"sdz1"});
  ASSERT_TRUE(udisks.ready());
  DispatchQueue queue = DispatchQueue::serial("test.mount.answer");
  std::atomic<bool> answered{false};
  std::atomic<bool> onQueue{false};
  // The mounter is a temporary that is gone after this statement, so the request must not depend
  // on it. onQueue is stored before answered: once the wait sees answered, onQueue has its final
  // value, which is true only if the mount succeeded as well.
  VolumeMounter(bus_->address()).mountThen("sdz1", queue, [&](const VolumeMountResult& result) {
    onQueue = queue.isCurrent() && result.succeeded;
    answered = true;
  });
  ASSERT_TRUE(testing::waitUntil([&] { return answered.load(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(onQueue);
}

// Needs no bus, as both functions are static and work on names and paths. "." is byte 0x2e, so
// odd.name becomes odd_2ename.
TEST(VolumeMounterNamesTest, DevicesMapToTheirKernelNamesAndObjects) {
  struct Case {
    const char* device;
    const char* object;
  } cases[] = {
      {"sdb1", "/org/freedesktop/UDisks2/block_devices/sdb1"},
      {"/dev/sdb1", "/org/freedesktop/UDisks2/block_devices/sdb1"},
      {"dm-0", "/org/freedesktop/UDisks2/block_devices/dm_2d0"},
      {"nvme0n1p2", "/org/freedesktop/UDisks2/block_devices/nvme0n1p2"},
      {"odd.name", "/org/freedesktop/UDisks2/block_devices/odd_2ename"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VolumeMounter::objectPathForDevice(VolumeMounter::kernelName(c.device)), c.object) << c.device;
  testing::TemporaryFolder folder;
  // A relative link target counts from the folder that holds the link. From folder/mapped, ../dm-7
  // lies beside the temporary folder, where nothing is expected; from folder/x/mapped the same
  // text leads to folder/dm-7, which writeFile creates.
  ASSERT_EQ(::symlink("../dm-7", folder.at("mapped").c_str()), 0);
  ::mkdir(folder.at("x").c_str(), 0700);
  testing::writeFile(folder.at("dm-7"), "");
  EXPECT_EQ(VolumeMounter::kernelName(folder.at("mapped")), "mapped");  // a link whose target is missing keeps its name
  ASSERT_EQ(::symlink("../dm-7", folder.at("x/mapped").c_str()), 0);
  EXPECT_EQ(VolumeMounter::kernelName(folder.at("x/mapped")), "dm-7");  // links are followed to the device
}

}  // namespace
}  // namespace kavrell
