// Following a command of another process to its end: a command served over a real
// socket (in this process) reports to the follower's listener service, and the
// follower ends with the status the tool would give. The built driver program is run
// for its argument and not-found cases.
#include "ipc/CommandFollower.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/CommandStatusMonitor.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/ListenerXPCConnection.h"
#include "ipc/SocketSwitchboardLink.h"
#include "ipc/SwitchboardConnectionNotifications.h"
#include "ipc/testing/ServeMainQueue.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInCommand.h"
#include "ipc/testing/UserProgramFixture.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCommandID = "helper.capture.5151";

// A command whose listeners of published services are real listener connections on its
// own monitor, which the test drives as the command's run would.
class FollowedCommand : public testing::StandInCommand {
 public:
  explicit FollowedCommand(std::string identifier = kCommandID)
      : StandInCommand(identifier), identifier_(std::move(identifier)) {
    CommandStatusMonitor::Options options;
    options.broadcastTimer = false;
    monitor_ = CommandStatusMonitor::make(options);
  }
  void addListenerToPublishedService(const std::string& serviceName) override {
    monitor_->addListenerConnection(
        ListenerXPCConnection::publishedFactory()(serviceName, nullptr, identifier_, {{"name", PlistValue("capture")}}));
  }
  const std::shared_ptr<CommandStatusMonitor>& monitor() const { return monitor_; }

  // The run: a start, two reports, the end.
  void runToEnd(const std::optional<KLException>& end) {
    monitor_->commandStarting();
    monitor_->setStatusWithDescription("Scanning");
    monitor_->broadcastUpdateTime();
    monitor_->setPermanentValue("files", PlistValue(int64_t(12)));
    monitor_->broadcastUpdateTime();
    monitor_->commandStoppedWithException(end);
  }

 private:
  std::string identifier_;
  std::shared_ptr<CommandStatusMonitor> monitor_;
};

// Serves the command at an anonymous endpoint and keeps the links it accepted, so a
// test can cut them as a dying engine would.
class ServedCommand {
 public:
  explicit ServedCommand(std::shared_ptr<FollowedCommand> command) : command_(std::move(command)) {
    ExportedObject inner = exportCommandMessaging(command_);
    ExportedObject keeping{inner.protocol, [this, inner](Message& call, const MessageReply& reply) {
                             {
                               std::lock_guard<std::mutex> guard(mutex_);
                               if (call.origin) links_.push_back(call.origin);
                             }
                             inner.handle(call, reply);
                           }};
    vendor_ = std::make_unique<KLConnectionServiceSingleton>(KLConnectionVendor::anonymousAddress(), 0600,
                                                             PeerAdmission::user(::geteuid()), keeping);
  }
  ~ServedCommand() {
    vendor_.reset();
    cutLinks();
  }
  EndpointLookup lookup() const {
    auto endpoint = vendor_->endpoint();
    return [endpoint](const std::string& name) { return name == kCommandID ? endpoint : nullptr; };
  }
  void cutLinks() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& link : links_) link->close();
  }

 private:
  std::shared_ptr<FollowedCommand> command_;
  std::unique_ptr<KLConnectionServiceSingleton> vendor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<MessageConnection>> links_;
};

class CommandFollowerTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  CommandFollowerTest() {
    savedLimits_ = ListenerXPCConnection::Limits::defaults();
    ListenerXPCConnection::Limits::setDefaults({3000ms, 50ms});
  }
  ~CommandFollowerTest() override { ListenerXPCConnection::Limits::setDefaults(savedLimits_); }

  CommandFollower follower(const ServedCommand& served, std::vector<std::string>& lines) {
    CommandFollower::Options options;
    options.lookup = served.lookup();
    options.serviceName = "follow.test";
    options.lostGrace = 300ms;
    return CommandFollower(kCommandID, [&lines](const std::string& line) { lines.push_back(line); }, options);
  }

  ListenerXPCConnection::Limits savedLimits_;
};

TEST_F(CommandFollowerTest, FollowsTheCommandToItsEndWithTheToolsStatus) {
  struct Case {
    std::optional<KLException> end;
    int status;
    std::string lastLine;
  };
  const Case cases[] = {
      {std::nullopt, 0, "stopped"},
      {KLException("Cancel", "stopped by the user").setSoft(true), 0,
       "stopped with exception Cancel: stopped by the user"},
      {KLException("Capture", "3 items were left out").setSoft(true), 4,
       "stopped with exception Capture: 3 items were left out"},
      {KLException("IO", "disk full"), 2, "stopped with exception IO: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastLine);
    auto command = std::make_shared<FollowedCommand>();
    ServedCommand served(command);
    std::thread run([&] {
      if (testing::waitUntil([&] { return command->monitor()->hasListeners(); }, 10s)) command->runToEnd(c.end);
    });
    std::vector<std::string> lines;
    const int status = follower(served, lines).run();
    run.join();
    EXPECT_EQ(status, c.status);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "started");
    EXPECT_EQ(lines.back(), c.lastLine);
    bool sawTask = false;
    bool sawFiles = false;
    for (const auto& line : lines) {
      sawTask = sawTask || line.find("task=Scanning") != std::string::npos;
      sawFiles = sawFiles || line.find("files=12") != std::string::npos;
    }
    EXPECT_TRUE(sawTask && sawFiles);
    // The command's side lets the follower go once the end was confirmed.
    EXPECT_TRUE(testing::serveMainQueueUntil([&] { return !command->monitor()->hasListeners(); }, 10s));
  }
}

TEST_F(CommandFollowerTest, ACommandThatAlreadyEndedIsCaughtUp) {
  auto command = std::make_shared<FollowedCommand>();
  command->runToEnd(KLException("IO", "disk full"));
  ServedCommand served(command);
  std::vector<std::string> lines;
  EXPECT_EQ(follower(served, lines).run(), 2);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "started");
  EXPECT_EQ(lines.back(), "stopped with exception IO: disk full");
}

TEST_F(CommandFollowerTest, ACommandThatCannotBeFollowedEndsWithFailure) {
  struct Case {
    bool cutAfterAttach;
    std::string lastLine;
  };
  for (const Case& c : {Case{false, "command helper.capture.5151 not found"},
                        Case{true, "command helper.capture.5151 ended without its end notice"}}) {
    SCOPED_TRACE(c.lastLine);
    auto command = std::make_shared<FollowedCommand>();
    auto served = std::make_unique<ServedCommand>(command);
    std::vector<std::string> lines;
    CommandFollower::Options options;
    options.lookup = c.cutAfterAttach ? served->lookup() : EndpointLookup([](const std::string&) { return nullptr; });
    options.serviceName = "follow.test";
    options.lostGrace = 300ms;
    // The engine goes away once the follower is attached, without an end.
    std::thread die([&] {
      if (c.cutAfterAttach && testing::waitUntil([&] { return command->monitor()->hasListeners(); }, 10s)) {
        command->monitor()->commandStarting();
        served->cutLinks();
      }
    });
    const int status =
        CommandFollower(kCommandID, [&lines](const std::string& line) { lines.push_back(line); }, options).run();
    die.join();
    EXPECT_EQ(status, 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
  }
}

#if defined(KAVRELL_FOLLOW_PATH) && defined(KAVRELL_SWITCHBOARD_PATH)
// The engine's side in a process of its own: serves a command, publishes it through the
// switchboard, runs it once a listener came and ends once its listeners let it go.
TEST(FollowerChild, DISABLED_ServeCommand) {
  const char* ready = std::getenv("KAVRELL_COMMAND_READY");
  if (!ready) GTEST_SKIP();
  InstalledSwitchboard switchboard = installSocketSwitchboardConnection();
  const std::string identifier = "helper.capture." + std::to_string(static_cast<unsigned>(::getpid()));
  auto command = std::make_shared<FollowedCommand>(identifier);
  KLConnectionServiceSingleton vendor(KLConnectionVendor::anonymousAddress(), 0600, PeerAdmission::user(::geteuid()),
                                      exportCommandMessaging(command));
  vendor.publishWithName(identifier);
  switchboard.connection->barrier();
  // Written whole under another name first: the test reads the identifier as soon as the name appears.
  testing::writeFile(std::string(ready) + ".part", identifier);
  if (::rename((std::string(ready) + ".part").c_str(), ready) != 0) ::_exit(5);
  if (!testing::serveMainQueueUntil([&] { return command->monitor()->hasListeners(); }, 20s)) ::_exit(3);
  command->runToEnd(KLException("Capture", "3 items were left out").setSoft(true));
  ::_exit(testing::serveMainQueueUntil([&] { return !command->monitor()->hasListeners(); }, 20s) ? 0 : 4);
}

// The built programs: a switchboard, a command published through it, and the driver
// that finds the command by its identifier and follows it (as nobody when run as root).
class FollowThroughSwitchboardTest : public testing::UserProgramFixture {};

TEST_F(FollowThroughSwitchboardTest, TheDriverFindsTheCommandByItsIdentifierAndFollowsItToItsEnd) {
  start({KAVRELL_SWITCHBOARD_PATH});
  const std::string switchboard = switchboardSocket();
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(switchboard); }, 30s));

  const std::string ready = data_ + "/ready";
  testing::ScopedEnvironment readyFile("KAVRELL_COMMAND_READY", ready);
  const pid_t engine = start({"/proc/self/exe", "--gtest_filter=FollowerChild.DISABLED_ServeCommand",
                              "--gtest_also_run_disabled_tests"},
                             data_ + "/engine.out");
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(ready); }, 20s))
      << testing::readFile(data_ + "/engine.out");
  const std::string identifier = testing::readFile(ready);
  EXPECT_EQ(identifier, "helper.capture." + std::to_string(engine));

  const std::string output = data_ + "/follow.out";
  const pid_t follow = start({KAVRELL_FOLLOW_PATH, identifier}, output);
  EXPECT_EQ(exitStatus(follow, 30s), 4);  // the tool's status for items left out
  EXPECT_EQ(exitStatus(engine, 30s), 0);  // the engine was let go by its listener
  const std::string text = testing::readFile(output);
  EXPECT_EQ(text.find("started\n"), 0u) << text;
  EXPECT_NE(text.find("task=Scanning"), std::string::npos) << text;
  EXPECT_NE(text.find("files=12"), std::string::npos) << text;
  EXPECT_NE(text.find("stopped with exception Capture: 3 items were left out\n"), std::string::npos) << text;
}
#endif

#ifdef KAVRELL_FOLLOW_PATH
// The built driver: its usage, and a command that no switchboard knows.
TEST_F(CommandFollowerTest, TheDriverProgramReportsUsageAndMissingCommands) {
  const std::string unsafe = folder_.at("unsafe");
  ASSERT_EQ(::mkdir(unsafe.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(unsafe.c_str(), 0777), 0);
  struct Case {
    std::string environment;
    std::vector<std::string> arguments;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"", {}, 1, "usage: kavrell-follow <command identifier>"},
      {"", {"--help"}, 1, "usage: kavrell-follow <command identifier>"},
      {"", {"helper.capture.1"}, 2, "helper.capture.1"},
      {"XDG_RUNTIME_DIR='" + unsafe + "' ", {"helper.capture.1"}, 2, "kavrell-follow: runtime folder is not safe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::string command = c.environment + std::string(KAVRELL_FOLLOW_PATH);
    for (const auto& argument : c.arguments) command += " '" + argument + "'";
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    const int status = ::pclose(pipe);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status);
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}
#endif

}  // namespace
}  // namespace kavrell
