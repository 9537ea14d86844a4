// The built kavrell-client as a child of the test, run as the test's user (nobody under
// root) on the offscreen platform beside that user's switchboard, with administrator
// privileges off: usage errors, one client per user with later invocations handing
// their paths over, a stranger's connection to its socket, and quitting on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ipc/testing/UserProgramFixture.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::waitUntil;

class ClientProgramTest : public kavrell::testing::UserProgramFixture {
 protected:
  void SetUp() override {
    UserProgramFixture::SetUp();
    home_ = base_ + "/home";
    config_ = base_ + "/config";
    const std::string preferences = data_ + "/kavrell/Library/Preferences";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(preferences);
    kavrell::testing::writeFile(preferences + "/com.kavrell.client.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<plist version=\"1.0\"><dict>"
                                "<key>KLUseAdminPrivileges</key><false/>"
                                "<key>KLHideNoAdminPrompt</key><true/>"
                                "</dict></plist>\n");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_)) {
      const std::string path = entry.path().string();
      if (!path.starts_with(home_) && !path.starts_with(config_) && !path.starts_with(data_)) continue;
      ASSERT_EQ(::lchown(path.c_str(), user_, user_), 0) << path;
    }
    home.emplace("HOME", home_);
    configHome.emplace("XDG_CONFIG_HOME", config_);
    platform.emplace("QT_QPA_PLATFORM", "offscreen");
  }

  void startSwitchboard() {
    start({KAVRELL_SWITCHBOARD_PATH});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(switchboardSocket()); }, 30s));
  }
  std::string channelSocket() const { return runtime_ + "/kavrell/com.kavrell.client.open"; }
  pid_t startClient(const std::vector<std::string>& arguments, const std::string& output) {
    std::vector<std::string> command{KAVRELL_CLIENT_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return start(command, output);
  }
  // The channel socket's identity (inode and change time, as an inode number may be
  // reused); empty when there is none.
  std::string channelInode() const {
    struct stat st{};
    if (::lstat(channelSocket().c_str(), &st) != 0) return {};
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  // Starts a client and waits until it listens for later invocations (on a socket of
  // its own, not one a killed client left behind).
  pid_t startRunningClient() {
    const std::string left = channelInode();
    const pid_t client = startClient({}, base_ + "/client.out");
    EXPECT_TRUE(waitUntil([&] { return !channelInode().empty() && channelInode() != left; }, 60s))
        << kavrell::testing::readFile(base_ + "/client.out");
    return client;
  }
  bool stillRunning(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == 0;
  }

  std::string home_, config_;
  std::optional<kavrell::testing::ScopedEnvironment> home, configHome, platform;
};

TEST_F(ClientProgramTest, UnknownOptionsGiveTheUsageAndStatusTwo) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--bogus"}, {"--action"}, {"--action", "x"}, {"--item", "/a"}}) {
    const pid_t client = startClient(arguments, base_ + "/usage.out");
    EXPECT_EQ(exitStatus(client, 30s), 2) << arguments[0];
    EXPECT_NE(kavrell::testing::readFile(base_ + "/usage.out").find("usage: "), std::string::npos) << arguments[0];
  }
}

TEST_F(ClientProgramTest, ASecondInvocationHandsItsPathOverAndSigtermQuits) {
  startSwitchboard();
  const pid_t client = startRunningClient();
  ASSERT_TRUE(stillRunning(client));

  const pid_t second = startClient({"--search", "text", base_ + "/some.varnia"}, base_ + "/second.out");
  EXPECT_EQ(exitStatus(second, 60s), 0) << kavrell::testing::readFile(base_ + "/second.out");
  EXPECT_TRUE(stillRunning(client));

  ASSERT_EQ(::kill(client, SIGTERM), 0);
  EXPECT_EQ(exitStatus(client, 60s), 0) << kavrell::testing::readFile(base_ + "/client.out");
  // The channel went with the client: the next invocation becomes the client.
  const pid_t next = startRunningClient();
  ASSERT_EQ(::kill(next, SIGINT), 0);
  EXPECT_EQ(exitStatus(next, 60s), 0) << kavrell::testing::readFile(base_ + "/client.out");
}

TEST_F(ClientProgramTest, AnotherUsersConnectionToTheSocketIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The client runs as nobody; the test, as root, is another user that may reach the socket.
  startSwitchboard();
  const pid_t client = startRunningClient();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = channelSocket();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  // The socket's file appears when it is bound, a moment before the client listens on it.
  int fd = -1;
  ASSERT_TRUE(waitUntil(
      [&] {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        if (fd >= 0) ::close(fd);
        fd = -1;
        return false;
      },
      30s))
      << std::strerror(errno);
  const unsigned char request[] = {0, 0, 0, 1, 'x'};
  (void)::send(fd, request, sizeof request, MSG_NOSIGNAL);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char answer = 0;
  EXPECT_LE(::recv(fd, &answer, 1, 0), 0);  // closed without an acknowledgement
  ::close(fd);

  EXPECT_TRUE(stillRunning(client));
  ASSERT_EQ(::kill(client, SIGTERM), 0);
  EXPECT_EQ(exitStatus(client, 60s), 0);
}

// The units of the user's service manager that the installation wrote, by name.
std::map<std::string, std::string> unitFiles(const std::string& folder) {
  std::map<std::string, std::string> units;
  if (!std::filesystem::is_directory(folder)) return units;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    units[entry.path().filename().string()] = kavrell::testing::readFile(entry.path().string());
  return units;
}

// A unit as the installer writes it: its description, its service or socket section,
// and a whole last line.
bool wholeUnit(const std::string& text) {
  const bool section = text.find("\n[Service]\n") != std::string::npos || text.find("\n[Socket]\n") != std::string::npos;
  return text.starts_with("[Unit]\nDescription=") && section && text.ends_with("\n");
}

TEST_F(ClientProgramTest, AKillDuringInstallationLeavesEachUnitWholeAndTheNextLaunchCompletes) {
  startSwitchboard();
  const std::string units = config_ + "/systemd/user";
  const pid_t first = startClient({}, base_ + "/first.out");
  // Killed as soon as the installation has begun writing units (or once it is done).
  waitUntil([&] { return !unitFiles(units).empty(); }, 60s, 1ms);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(exitStatus(first, 30s), 128 + SIGKILL);
  for (const auto& [name, text] : unitFiles(units)) {
    if (name.starts_with(".")) continue;  // a temporary file is never a unit
    EXPECT_TRUE(wholeUnit(text)) << name << ":\n" << text;
  }

  // The next launch takes the channel over from the killed client and quits cleanly.
  const pid_t next = startRunningClient();
  EXPECT_TRUE(stillRunning(next));
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_EQ(exitStatus(next, 120s), 0) << kavrell::testing::readFile(base_ + "/client.out");
  for (const auto& [name, text] : unitFiles(units)) {
    if (name.starts_with(".")) continue;
    EXPECT_TRUE(wholeUnit(text)) << name << ":\n" << text;
  }
}

}  // namespace
}  // namespace kavrell
