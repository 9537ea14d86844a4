// The built kavrell-client in real windows on a private X server, as a user starts it,
// against archives the built kavrell made: opened by path, by a later invocation and
// from the quick-start window's recent archives, each shown with its items; damaged
// preferences are read as defaults, and a damaged layer index ends in an alert while
// the client lives; a later invocation without a path brings the quick-start window,
// and closing the last window ends the client. The client runs as the test's user (nobody under
// root) beside that user's switchboard, with administrator privileges off. xdotool
// types into its windows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/PrivateXServer.h"
#include "ipc/testing/UserProgramFixture.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::readFile;
using kavrell::testing::waitUntil;
using kavrell::testing::writeFile;

constexpr const char* kQuickStartTitle = "Welcome to Kavrell";
constexpr const char* kPreferences =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>KLUseAdminPrivileges</key><false/>"
    "<key>KLHideNoAdminPrompt</key><true/>"
    "</dict></plist>\n";

class ClientWindowProgramTest : public kavrell::testing::UserProgramFixture {
 protected:
  static void SetUpTestSuite() {
    server_ = new kavrell::testing::PrivateXServer;
    display_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(display_.empty()) << "no Xvfb";
    UserProgramFixture::SetUp();
    home_ = base_ + "/home";
    std::filesystem::create_directories(home_ + "/Documents");
    std::filesystem::create_directories(userPreferences());
    writeFile(userPreferences() + "/com.kavrell.client.plist", kPreferences);
    giveToUser(base_ + "/home");
    giveToUser(data_);
    home.emplace("HOME", home_);
    displayName.emplace("DISPLAY", display_);
    platform.emplace("QT_QPA_PLATFORM", "xcb");
    start({KAVRELL_SWITCHBOARD_PATH});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(switchboardSocket()); }, 30s));
  }

  std::string userPreferences() const { return data_ + "/kavrell/Library/Preferences"; }
  std::string logFile() const { return data_ + "/kavrell/Library/Logs/Kavrell/Kavrell.log"; }
  std::string log() const { return readFile(logFile()); }
  void giveToUser(const std::string& folder) {
    ASSERT_EQ(::lchown(folder.c_str(), user_, user_), 0) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      ASSERT_EQ(::lchown(entry.path().c_str(), user_, user_), 0) << entry.path();
  }

  // An archive of a small folder, made and captured by the built kavrell as the user.
  std::string makeArchive(const std::string& name) {
    const std::string source = home_ + "/Documents/" + name;
    std::filesystem::create_directories(source + "/folder");
    writeFile(source + "/a.txt", "alpha");
    writeFile(source + "/folder/b.txt", "beta");
    giveToUser(home_);
    const std::string archive = home_ + "/" + name + ".varnia";
    EXPECT_EQ(runKavrell({"create", archive}), 0);
    EXPECT_EQ(runKavrell({"capture", archive, source}), 0);
    return archive;
  }
  int runKavrell(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KAVRELL_PROGRAM_PATH);
    return exitStatus(start(arguments, base_ + "/kavrell.out"), 120s);
  }

  pid_t startClient(const std::vector<std::string>& arguments, const std::string& output) {
    std::vector<std::string> command{KAVRELL_CLIENT_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return start(command, output);
  }
  bool stillRunning(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == 0;
  }
  // The log line the archive window writes once its item pane shows the archive.
  bool windowShowsItems(const std::string& archive) {
    const std::string title = std::filesystem::path(archive).filename().string();
    return waitUntil(
        [&] {
          const std::string text = log();
          const size_t found = text.find(title + " shows ");
          return found != std::string::npos && text.compare(found + title.size() + 7, 2, "0 ") != 0;
        },
        60s);
  }
  // xdotool against the private display; its exit status.
  static int xdotool(const std::string& arguments) {
    return std::system(("DISPLAY=" + display_ + " xdotool " + arguments + " >/dev/null 2>&1").c_str());
  }
  static bool windowShown(const std::string& title) {
    return waitUntil([&] { return xdotool("search --onlyvisible --name '" + title + "'") == 0; }, 60s);
  }
  // Keys typed into the window of that title once it has the focus.
  static int typeInto(const std::string& title, const std::string& keys) {
    return xdotool("search --sync --onlyvisible --name '" + title + "' windowfocus --sync key --delay 100 " + keys);
  }
  int quit(pid_t client) {
    ::kill(client, SIGTERM);
    return exitStatus(client, 60s);
  }

  static inline kavrell::testing::PrivateXServer* server_ = nullptr;
  static inline std::string display_;
  std::string home_;
  std::optional<kavrell::testing::ScopedEnvironment> home, displayName, platform;
};

TEST_F(ClientWindowProgramTest, OpensAnArchiveNamedOnItsCommandLine) {
  const std::string archive = makeArchive("byPath");
  const pid_t client = startClient({archive}, base_ + "/client.out");
  EXPECT_TRUE(windowShowsItems(archive)) << log() << readFile(base_ + "/client.out");
  EXPECT_TRUE(stillRunning(client));
  EXPECT_EQ(quit(client), 0) << readFile(base_ + "/client.out");
}

TEST_F(ClientWindowProgramTest, OpensAnArchiveALaterInvocationHandsOver) {
  const std::string archive = makeArchive("handedOver");
  const pid_t client = startClient({}, base_ + "/client.out");
  ASSERT_TRUE(windowShown(kQuickStartTitle)) << readFile(base_ + "/client.out");
  EXPECT_EQ(exitStatus(startClient({archive}, base_ + "/second.out"), 60s), 0) << readFile(base_ + "/second.out");
  EXPECT_TRUE(windowShowsItems(archive)) << log();
  EXPECT_TRUE(stillRunning(client));
  EXPECT_EQ(quit(client), 0);
}

TEST_F(ClientWindowProgramTest, OpensARecentArchiveFromTheQuickStartWindow) {
  const std::string archive = makeArchive("recent");
  pid_t client = startClient({archive}, base_ + "/client.out");
  ASSERT_TRUE(windowShowsItems(archive)) << log();
  ASSERT_EQ(quit(client), 0);
  std::filesystem::resize_file(logFile(), 0);

  client = startClient({}, base_ + "/client.out");
  ASSERT_TRUE(windowShown(kQuickStartTitle));
  // The recent archives button comes first: its menu opens and takes its one item.
  EXPECT_EQ(typeInto(kQuickStartTitle, "space"), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(xdotool("key --delay 100 Down Return"), 0);
  EXPECT_TRUE(windowShowsItems(archive)) << log() << readFile(base_ + "/client.out");
  EXPECT_TRUE(stillRunning(client));
  EXPECT_EQ(quit(client), 0);
}

TEST_F(ClientWindowProgramTest, DamagedPreferencesAreReadAsDefaults) {
  // The settings the test needs come from the local library; the user's file is noise.
  const std::string local = base_ + "/root/var/lib/kavrell/Library/Preferences";
  std::filesystem::create_directories(local);
  writeFile(local + "/com.kavrell.client.plist", kPreferences);
  std::string noise(3000, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = char(random());
  writeFile(userPreferences() + "/com.kavrell.client.plist", noise);
  giveToUser(data_);

  const std::string archive = makeArchive("damagedPreferences");
  const pid_t client = startClient({archive}, base_ + "/client.out");
  EXPECT_TRUE(windowShowsItems(archive)) << log() << readFile(base_ + "/client.out");
  EXPECT_NE(log().find("cannot be read; their defaults apply"), std::string::npos) << log();
  EXPECT_TRUE(stillRunning(client));
  EXPECT_EQ(quit(client), 0) << readFile(base_ + "/client.out");
}

TEST_F(ClientWindowProgramTest, ADamagedLayerIndexEndsInAnAlertAndTheClientLives) {
  const std::string archive = makeArchive("damagedIndex");
  const std::string index = archive + "/layer.index";
  std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = std::filesystem::file_size(index);
  std::mt19937 random(11);
  for (int i = 0; i < 16; ++i) {
    file.seekp(std::streamoff(random() % size));
    file.put(char(random()));
  }
  file.close();

  const pid_t client = startClient({archive}, base_ + "/client.out");
  EXPECT_TRUE(waitUntil([&] { return log().find("Unable to open document") != std::string::npos; }, 60s)) << log();
  EXPECT_TRUE(windowShown("^Kavrell$")) << readFile(base_ + "/client.out");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(stillRunning(client)) << readFile(base_ + "/client.out");
  EXPECT_EQ(quit(client), 0) << readFile(base_ + "/client.out");
}

TEST_F(ClientWindowProgramTest, AnInvocationWithoutAPathShowsTheQuickStartWindow) {
  const std::string archive = makeArchive("reopen");
  const pid_t client = startClient({archive}, base_ + "/client.out");
  ASSERT_TRUE(windowShowsItems(archive)) << log();
  ASSERT_NE(xdotool(std::string("search --onlyvisible --name '") + kQuickStartTitle + "'"), 0);
  EXPECT_EQ(exitStatus(startClient({}, base_ + "/second.out"), 60s), 0) << readFile(base_ + "/second.out");
  EXPECT_TRUE(windowShown(kQuickStartTitle));
  EXPECT_EQ(quit(client), 0);
}

TEST_F(ClientWindowProgramTest, ClosingTheLastWindowEndsTheClient) {
  // A failed open leaves the client with alerts alone (its own, and one of a component
  // installation this machine refuses); OK closes each.
  const std::string archive = makeArchive("lastWindow");
  std::filesystem::resize_file(archive + "/layer.index", 7);
  const pid_t client = startClient({archive}, base_ + "/client.out");
  ASSERT_TRUE(waitUntil([&] { return log().find("Unable to open document") != std::string::npos; }, 60s)) << log();
  ASSERT_TRUE(windowShown("^Kavrell$"));
  int status = -1;
  EXPECT_TRUE(waitUntil(
      [&] {
        int raw = 0;
        if (::waitpid(client, &raw, WNOHANG) == client) {
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return true;
        }
        xdotool("search --onlyvisible --name '^Kavrell$' windowfocus --sync key Return");
        return false;
      },
      60s));
  std::erase(children_, client);
  EXPECT_EQ(status, 0) << readFile(base_ + "/client.out") << log();
}

}  // namespace
}  // namespace kavrell
