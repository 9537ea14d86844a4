// Listeners in other processes, on real sockets: a command's monitor reaches a listener
// service by name, a dead or stopped listener never holds the command, the service
// notices commands whose link is gone, and only its user and root get in.
#include "ipc/ListenerXPCConnection.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandListenerServiceVendor.h"
#include "ipc/CommandStatusMonitor.h"
#include "ipc/ListenerConnectionMessaging.h"
#include "ipc/testing/RecordingListener.h"
#include "ipc/testing/ServeMainQueue.h"
#include "ipc/testing/ServiceFolders.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::serveMainQueueUntil;

constexpr const char* kCommandID = "helper.capture.4242";

// A listener of the child process: every hook appends a line to a file.
class LoggingListener : public CommandListener {
 public:
  explicit LoggingListener(std::string log) : log_(std::move(log)) {}
  uint32_t roles() const override { return kRoleListener | kRoleProgressDisplay; }
  void commandWillStart() override { append("prepare"); }
  void commandDidStart() override {
    append("started");
    CommandListener::commandDidStart();
  }
  void commandProgressDidUpdate(const PlistDictionary& update) override {
    for (const auto& [key, value] : update) append("update " + key + "=" + value.description());
    CommandListener::commandProgressDidUpdate(update);
  }
  void commandDidStopWithException(const std::optional<KLException>& exception) override {
    append("stopped " + (exception ? exception->name() + ":" + exception->reason() : std::string("none")));
    CommandListener::commandDidStopWithException(exception);
  }
  void append(const std::string& line) const {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }

 private:
  std::string log_;
};

// The child: serves a listener for kCommandID under the name it is given until the
// command ends (or a minute passes).
TEST(ListenerChild, DISABLED_ServeListener) {
  const char* name = std::getenv("KAVRELL_LISTENER_NAME");
  const char* log = std::getenv("KAVRELL_LISTENER_LOG");
  if (!name || !log) GTEST_SKIP();
  auto service = CommandListenerService::make();
  auto listener = std::make_shared<LoggingListener>(log);
  service->addListener(listener, kCommandID);
  CommandListenerServiceVendor vendor(service, name);
  listener->append("ready");
  const bool ended = serveMainQueueUntil([&] { return listener->hasStopped(); }, 60s);
  ::_exit(ended ? 0 : 3);
}

class ListenerXPCConnectionTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  ListenerXPCConnectionTest() : log_(folder_.at("listener.log")) {
    savedLimits_ = ConnectionLimits::defaults();
    ConnectionLimits limits;
    limits.connect = 3s;
    limits.call = 3s;
    limits.frame = 3s;
    ConnectionLimits::setDefaults(limits);
    savedXPCLimits_ = ListenerXPCConnection::Limits::defaults();
    ListenerXPCConnection::Limits::setDefaults({1500ms, 50ms});
  }
  ~ListenerXPCConnectionTest() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::kill(child_, SIGCONT);
      ::waitpid(child_, nullptr, 0);
    }
    ConnectionLimits::setDefaults(savedLimits_);
    ListenerXPCConnection::Limits::setDefaults(savedXPCLimits_);
  }

  // Starts the child serving "listener.test" and waits until it listens. As another
  // user (the test runs as root), it serves in that user's folder under the local root,
  // where a root engine looks for the services of the user it works for.
  void startListenerProcess(std::optional<uid_t> asUser = std::nullopt) {
    std::string runtime = runtime_;
    if (asUser) {
      ::chmod(folder_.path().c_str(), 0755);
      runtime = root_ + "/run/user/" + std::to_string(*asUser);
      std::filesystem::create_directories(runtime);
      for (const auto& folder : {root_, root_ + "/run", root_ + "/run/user"}) ::chmod(folder.c_str(), 0755);
      ::chmod(runtime.c_str(), 0700);
      ASSERT_EQ(::chown(runtime.c_str(), *asUser, *asUser), 0);
      log_ = runtime + "/listener.log";
    }
    const std::string nameVariable = "KAVRELL_LISTENER_NAME=listener.test";
    const std::string logVariable = "KAVRELL_LISTENER_LOG=" + log_;
    const std::string runtimeVariable = "XDG_RUNTIME_DIR=" + runtime;
    const std::string rootVariable = "KAVRELL_LOCAL_ROOT=" + root_;
    const std::string homeVariable = "XDG_DATA_HOME=" + (asUser ? runtime + "/home" : folder_.at("home"));
    const char* environment[] = {nameVariable.c_str(),    logVariable.c_str(),  runtimeVariable.c_str(),
                                 rootVariable.c_str(),    homeVariable.c_str(), nullptr};
    child_ = ::fork();
    if (child_ == 0) {
      if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) ::_exit(120);
      ::execle("/proc/self/exe", "ipc_tests", "--gtest_filter=ListenerChild.DISABLED_ServeListener",
               "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr), environment);
      ::_exit(93);
    }
    ASSERT_GT(child_, 0);
    ASSERT_TRUE(testing::waitUntil([&] { return logText().find("ready\n") != std::string::npos; }, 30s));
  }
  std::string logText() const { return ::access(log_.c_str(), F_OK) == 0 ? testing::readFile(log_) : std::string(); }
  int childStatus(std::chrono::milliseconds limit) {
    int status = 0;
    if (!testing::waitUntil([&] { return ::waitpid(child_, &status, WNOHANG) == child_; }, limit)) return -1;
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static std::shared_ptr<CommandStatusMonitor> manualMonitor() {
    CommandStatusMonitor::Options options;
    options.broadcastTimer = false;
    return CommandStatusMonitor::make(options);
  }

  std::string log_;
  pid_t child_ = -1;
  ConnectionLimits savedLimits_;
  ListenerXPCConnection::Limits savedXPCLimits_;
};

TEST_F(ListenerXPCConnectionTest, AListenerInAnotherProcessFollowsTheCommandToItsEnd) {
  startListenerProcess();
  auto monitor = manualMonitor();
  auto connection = ListenerXPCConnection::make("listener.test", kCommandID, {{"name", PlistValue("capture")}});
  ASSERT_TRUE(connection->connect());
  monitor->addListenerConnection(connection);
  EXPECT_EQ(monitor->listenerRoles(), 3u);  // the roles the service answered

  monitor->commandStarting();
  monitor->setStatusWithDescription("Scanning");
  monitor->broadcastUpdateTime();
  monitor->setPermanentValue("files", PlistValue(int64_t(7)));
  monitor->broadcastUpdateTime();
  monitor->commandStoppedWithException(KLException("Cancel", "stopped by the user"));
  ASSERT_TRUE(serveMainQueueUntil([&] { return !monitor->hasListeners(); }, 10s));
  EXPECT_EQ(childStatus(10s), 0);

  const std::string text = logText();
  const size_t prepare = text.find("prepare\n");
  const size_t started = text.find("started\n");
  const size_t scanning = text.find("update task=");
  const size_t files = text.find("update files=7");
  const size_t stopped = text.find("stopped Cancel:stopped by the user\n");
  ASSERT_NE(stopped, std::string::npos) << text;
  // Reports sent while one is on its way arrive merged: only their order against the
  // start and the end is fixed.
  EXPECT_LT(prepare, started) << text;
  EXPECT_LT(started, scanning) << text;
  EXPECT_LT(started, files) << text;
  EXPECT_LT(scanning, stopped) << text;
  EXPECT_LT(files, stopped) << text;
}

// A service that is not there: the connection is dead before any report, and the
// monitor drops it at its next report, or at the end when nothing was reported.
TEST_F(ListenerXPCConnectionTest, AServiceThatIsNotThereMakesTheConnectionDeadBeforeAnyReport) {
  for (bool reportFirst : {true, false}) {
    SCOPED_TRACE(reportFirst);
    auto monitor = manualMonitor();
    auto connection = ListenerXPCConnection::make("listener.nobody-serves", kCommandID, {});
    EXPECT_FALSE(connection->connect());
    EXPECT_FALSE(connection->valid());
    monitor->addListenerConnection(connection);
    if (reportFirst) {
      monitor->setStatusWithDescription("Scanning");
      monitor->broadcastUpdateTime();
    } else {
      monitor->commandStoppedWithException(std::nullopt);
    }
    EXPECT_FALSE(monitor->hasListeners());
  }
}

// A killed listener is noticed and dropped; a stopped one makes nobody wait beyond the
// limits: the reports go on at once and the end completes after the end limit.
TEST_F(ListenerXPCConnectionTest, ADeadOrStoppedListenerNeverHoldsTheCommand) {
  struct Case {
    int signal;
    int bigReports;  // enough to fill the socket: the write limit ends the link
  };
  for (const Case& c : {Case{SIGKILL, 40}, Case{SIGSTOP, 40}, Case{SIGSTOP, 0}}) {
    const int signal = c.signal;
    SCOPED_TRACE(::testing::Message() << signal << " " << c.bigReports);
    ::unlink(log_.c_str());
    startListenerProcess();
    auto monitor = manualMonitor();
    auto connection = ListenerXPCConnection::make("listener.test", kCommandID, {});
    ASSERT_TRUE(connection->connect());
    monitor->addListenerConnection(connection);
    monitor->commandStarting();
    monitor->setStatusWithDescription("Scanning");
    monitor->broadcastUpdateTime();
    ASSERT_TRUE(testing::waitUntil([&] { return logText().find("update task=") != std::string::npos; }, 10s));

    ::kill(child_, signal);
    // Reports big enough to fill the socket: a delivery that waited on the listener
    // would hold each cycle up to the write limit (3 s).
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < c.bigReports; ++i) {
      monitor->setPermanentValue("big", PlistValue(std::string(64 * 1024, char('a' + i % 26))));
      monitor->broadcastUpdateTime();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    if (signal == SIGKILL) {
      EXPECT_TRUE(testing::waitUntil([&] { return !connection->valid(); }, 10s));
      monitor->setPermanentValue("files", PlistValue(int64_t(1)));
      monitor->broadcastUpdateTime();
      EXPECT_FALSE(monitor->hasListeners());  // the dead one is dropped; the command goes on
    }
    // A stopped listener never confirms the end: it completes after the end limit.
    monitor->commandStoppedWithException(std::nullopt);
    EXPECT_TRUE(serveMainQueueUntil([&] { return !monitor->hasListeners(); }, 10s));
    ::kill(child_, SIGKILL);
    ::kill(child_, SIGCONT);
    EXPECT_NE(childStatus(10s), -1);
  }
}

// A root engine reaches the listener service of the user it works for in that user's
// folder, connecting with the user's id; the service admits its user.
TEST_F(ListenerXPCConnectionTest, ARootCommandReachesTheListenerOfTheUserItWorksFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the listener runs as nobody)";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  startListenerProcess(nobody->pw_uid);
  auto monitor = manualMonitor();
  auto connection = ListenerXPCConnection::make("listener.test", kCommandID, {}, nobody->pw_uid);
  ASSERT_TRUE(connection->connect());
  monitor->addListenerConnection(connection);
  EXPECT_EQ(monitor->listenerRoles(), 3u);
  monitor->commandStarting();
  monitor->setStatusWithDescription("Scanning");
  monitor->broadcastUpdateTime();
  monitor->commandStoppedWithException(std::nullopt);
  ASSERT_TRUE(serveMainQueueUntil([&] { return !monitor->hasListeners(); }, 10s));
  EXPECT_EQ(childStatus(10s), 0);
  const std::string text = logText();
  EXPECT_NE(text.find("update task=Scanning"), std::string::npos) << text;
  EXPECT_NE(text.find("stopped none\n"), std::string::npos) << text;
}

// The service side: a listener whose command's link closed stops counting as active, so
// the next cull asks about it, while one whose command keeps reporting stays.
TEST_F(ListenerXPCConnectionTest, AListenerWhoseCommandLinkClosedIsCulled) {
  auto service = CommandListenerService::make();
  auto gone = std::make_shared<testing::RecordingListener>();
  auto live = std::make_shared<testing::RecordingListener>();
  service->addListener(gone, "command.gone");
  service->addListener(live, "command.live");
  CommandListenerServiceVendor vendor(service, "listener.culling");
  EXPECT_EQ(service->serviceIdentifier(), "listener.culling");

  auto goneLink = ListenerXPCConnection::make("listener.culling", "command.gone", {});
  auto liveLink = ListenerXPCConnection::make("listener.culling", "command.live", {});
  ASSERT_TRUE(goneLink->connect());
  ASSERT_TRUE(liveLink->connect());
  EXPECT_TRUE(service->isActive(*gone));
  goneLink->disconnect();
  EXPECT_TRUE(testing::waitUntil([&] { return !service->isActive(*gone); }, 5s));
  EXPECT_TRUE(service->isActive(*live));
  service->cullTime();
  EXPECT_TRUE(serveMainQueueUntil([&] { return !service->hasListenerForCommandIdentifier("command.gone"); }, 5s));
  EXPECT_TRUE(service->hasListenerForCommandIdentifier("command.live"));
}

// Only the service's user and root get in: a connection with nobody's id is closed at
// accept, even when nobody can reach the socket.
TEST_F(ListenerXPCConnectionTest, AnotherUsersConnectionIsClosedByTheListenerService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (connects as nobody)";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto service = CommandListenerService::make();
  service->addListener(std::make_shared<testing::RecordingListener>(), kCommandID);
  CommandListenerServiceVendor vendor(service, "listener.private");
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((runtime_ + "/kavrell").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(vendor.endpoint()->address().path().c_str(), 0666), 0);

  struct Case {
    std::optional<uid_t> connectAs;
    bool admitted;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{nobody->pw_uid, false}}) {
    SCOPED_TRACE(c.admitted);
    KLServiceConnection caller("listener.private", ::geteuid(), listenerConnectionMessagingProtocol());
    caller.setConnectAsUser(c.connectAs);
    // Connecting with another id happens on the calling thread only: its own thread here.
    bool connected = false;
    std::thread([&] { connected = caller.ping(); }).join();
    EXPECT_EQ(connected, c.admitted);
  }
}

}  // namespace
}  // namespace kavrell
