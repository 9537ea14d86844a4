// Revealing files: the file manager of the bus gets the items as file URIs; without one
// the folder of the first item goes to the opener as one argument.
#include "platform/FileManagerReveal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <stdexcept>

#include "platform/testing/PrivateBus.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::PrivateBus;
using testing::TemporaryFolder;

// A file manager on the private bus that records the items of each ShowItems call.
class StandInFileManager {
 public:
  explicit StandInFileManager(const std::string& address)
      : service_(address, FileManagerReveal::kService, [this](sd_bus* bus) {
          return sd_bus_add_object_vtable(bus, nullptr, FileManagerReveal::kObjectPath, FileManagerReveal::kInterface,
                                          kVtable, this);
        }) {}
  bool ready() const { return service_.ready(); }
  std::vector<std::string> shown() {
    std::lock_guard guard(mutex_);
    return shown_;
  }

 private:
  static int showItems(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* manager = static_cast<StandInFileManager*>(self);
    sd_bus_message_enter_container(message, 'a', "s");
    const char* uri = nullptr;
    std::lock_guard guard(manager->mutex_);
    while (sd_bus_message_read(message, "s", &uri) > 0) manager->shown_.emplace_back(uri);
    return sd_bus_reply_method_return(message, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("ShowItems", "ass", "", showItems, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  std::mutex mutex_;
  std::vector<std::string> shown_;
  testing::StandInBusService service_;  // last: stops serving before the rest goes
};

// An opener that writes its arguments, one a line, into a file.
std::string standInOpener(const TemporaryFolder& folder) {
  const std::string path = folder.at("opener");
  testing::writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + folder.at("opened") +
                               ".new\"\nmv \"" + folder.at("opened") + ".new\" \"" + folder.at("opened") + "\"\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(FileManagerRevealNames, URIsAreEncodedAndFoldersAreTheParents) {
  const struct {
    std::string path, uri, folder;
  } cases[] = {
      {"/home/u/Keys/A.plist", "file:///home/u/Keys/A.plist", "/home/u/Keys"},
      {"/k/My Key #1?.plist", "file:///k/My%20Key%20%231%3F.plist", "/k"},
      {"/k/caf\xC3\xA9%", "file:///k/caf%C3%A9%25", "/k"},
      {"/top", "file:///top", "/"},
      {"/a/b/", "file:///a/b/", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileManagerReveal::fileURI(c.path), c.uri) << c.path;
    EXPECT_EQ(FileManagerReveal::parentFolder(c.path), c.folder) << c.path;
  }
  EXPECT_THROW(FileManagerReveal().revealItems({}), std::invalid_argument);
  EXPECT_THROW(FileManagerReveal().revealItems({""}), std::invalid_argument);
}

TEST(FileManagerRevealFallback, WithoutAFileManagerTheFolderOpens) {
  TemporaryFolder folder;
  FileManagerReveal reveal({"unix:path=" + folder.at("no-bus-here"), standInOpener(folder)});
  // A name that reads like an option reaches the opener as a path.
  ASSERT_TRUE(reveal.revealItems({folder.at("-key file.plist"), "/elsewhere/b"}));
  ASSERT_TRUE(testing::waitUntil([&] { return ::access(folder.at("opened").c_str(), F_OK) == 0; },
                                 std::chrono::seconds(20)));
  EXPECT_EQ(testing::readFile(folder.at("opened")), folder.path() + "\n");

  FileManagerReveal noOpener({"unix:path=" + folder.at("no-bus-here"), folder.at("missing-opener")});
  EXPECT_FALSE(noOpener.revealItems({folder.at("a")}));
}

TEST(FileManagerRevealBus, TheFileManagerGetsEveryItem) {
  TemporaryFolder folder;
  if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing (" << PrivateBus::kDaemon << ")";
  PrivateBus bus(folder);
  ASSERT_FALSE(bus.address().empty());
  StandInFileManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  FileManagerReveal reveal({bus.address(), standInOpener(folder)});
  ASSERT_TRUE(reveal.revealItems({"/k/A key.plist", "/k/b"}));
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file:///k/A%20key.plist", "file:///k/b"}));
  EXPECT_NE(::access(folder.at("opened").c_str(), F_OK), 0) << "the folder opened although the file manager answered";
}

}  // namespace
}  // namespace kavrell
