// Commands in engine processes, on real sockets: the built switchboard and engine
// programs run as a user (nobody when the tests run as root). Connecting a process to
// its switchboard is process-wide, so the scenarios run in a fresh process of that user
// (this binary started again with one scenario selected) and report through their exit.
#include "ipc/CommandInHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "ipc/CommandFollower.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandListenerServiceVendor.h"
#include "ipc/CommandMessaging.h"
#include "ipc/HelperProcessEntry.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/SocketEndpoint.h"
#include "platform/ChildProcess.h"
#include "ipc/testing/RecordingListener.h"
#include "ipc/testing/ServeMainQueue.h"
#include "platform/testing/ProcessMark.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::ProcessMark;
using kavrell::testing::waitUntil;

constexpr uid_t kNobody = 65534;
constexpr const char* kEngineProgramVariable = "KAVRELL_TEST_ENGINE_PROGRAM";

KLException failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return KLException("none", "none");
}

TEST(CommandInPrivilegedHelperTest, OnlyCommandsThatNeedPrivilegesTakeTheRoadWithoutAHoist) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool needsPrivileges;
    bool privilegedRoad;
  };
  // The preference is on by default, so a command that needs privileges always asks
  // for the hoist; the others never do, whatever the flags say.
  const Case cases[] = {
      {"capture, no flags", {}, true, true},
      {"capture, privileged", {"privileged", "x"}, true, true},
      {"verify, privileged", {"privileged", "privileged"}, false, false},
      {"verify, no flags", {}, false, false},
  };
  kavrell::testing::TemporaryFolder data("privileged");
  kavrell::testing::ScopedEnvironment dataHome("XDG_DATA_HOME", data.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KLException failure = failureOf([&] {
      CommandInPrivilegedHelper::connectionWithCommandName("capture", c.flags, c.needsPrivileges);
    });
    const bool privilegedRoad = failure.name() == KLException::Process &&
                                failure.reason() == "Failed to start privileged helper";
    EXPECT_EQ(privilegedRoad, c.privilegedRoad) << failure.description();
  }
}

TEST(CommandOnXPCConnectionTest, RetriesPauseLongerEachTimeUpToTwoSeconds) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 100}, {1, 200}, {2, 400}, {3, 800}, {4, 1600}, {5, 2000}, {60, 2000}};
  for (auto [attempt, milliseconds] : cases)
    EXPECT_EQ(CommandOnXPCConnection::retryPause(attempt).count(), milliseconds) << attempt;
}

TEST(CommandOnXPCConnectionTest, ToleranceSetsTheAttemptsAndAGoneEngineIsNotAskedAgain) {
  int lookups = 0;
  auto gone = CommandOnXPCConnection::make("verify", nullptr, "helper.verify.1", [&lookups](const std::string&) {
    ++lookups;
    return std::shared_ptr<SocketEndpoint>();
  });
  // Named by its identifier without asking; nothing is reached before a message.
  EXPECT_EQ(gone->connectionName(), "helper.verify.1");
  EXPECT_EQ(gone->processIdentifier(), "helper.verify.1");
  EXPECT_TRUE(gone->isRemote());
  EXPECT_EQ(lookups, 0);

  const std::pair<double, int64_t> attempts[] = {{1, 120},  {0.5, 70}, {0, 20}, {-1, 20}, {2, 120},
                                                 {std::numeric_limits<double>::infinity(), INT64_MAX}};
  for (auto [tolerance, expected] : attempts) {
    gone->setTolerance(tolerance);
    EXPECT_EQ(gone->retryAttempts(), expected) << tolerance;
  }

  // Even with no limit on the attempts, a name nobody publishes ends the message at once.
  int blocks = 0;
  KLException failure = failureOf([&] { gone->performOnCommand([&blocks](CommandMessaging&) { ++blocks; }); });
  EXPECT_EQ(failure.reason(), "could not send message to helper process");
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(lookups, 1);
}

// ---- the scenarios, in a process of the user (skipped unless started for one) ----

class EngineScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* program = std::getenv(kEngineProgramVariable);
    if (!program) GTEST_SKIP() << "run by EnginePrograms in a process of its own";
    program_ = program;
    ASSERT_TRUE(installSwitchboardWhenAnswering());
  }
  std::shared_ptr<CommandInHelper> start(const std::string& commandName) {
    return CommandInHelper::make(commandName, {}, ::getuid(), WBFileInfo::infoForPath(program_));
  }
  static std::string processIdentifierOf(CommandTaskConnection& connection) {
    std::string identifier;
    connection.performOnCommand([&identifier](CommandMessaging& command) {
      command.queryProcessIdentifierWithReply([&identifier](std::string answer) { identifier = std::move(answer); });
    });
    return identifier;
  }
  std::string program_;
};

TEST_F(EngineScenario, DISABLED_CommandRunsInAnEngineThatOthersFindByItsPublishedName) {
  auto verify = start("verify");
  const ProcessMark engine = ProcessMark::of(verify->engineProcessIdentifier());
  EXPECT_NE(engine.pid(), ::getpid());
  const std::string identifier = "helper.verify." + std::to_string(engine.pid());
  EXPECT_EQ(verify->connectionName(), identifier);
  EXPECT_TRUE(verify->isRemote());
  // The command knows itself by the identifier; another program finds it by that alone.
  EXPECT_EQ(processIdentifierOf(*verify), identifier);
  auto follower = CommandOnXPCConnection::makeOnPublishedID(identifier);
  EXPECT_EQ(follower->commandName(), "verify");

  // The endpoint lies in the user's runtime folder and belongs to the user as the
  // switchboard saw the publisher.
  auto published = std::dynamic_pointer_cast<SocketEndpoint>(KLSwitchboardConnection::shared()->endpointForName(identifier));
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->address().owner, ::getuid());
  EXPECT_EQ(published->address().path().rfind(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/kavrell/", 0), 0u);

  // Run it: with no archive named it fails, and its reply carries the exception. The
  // engine then withdraws its name and ends on its own, though links to it remain.
  struct Ending {
    std::atomic<bool> replied{false};
    std::atomic<bool> failed{false};
  };
  auto ending = std::make_shared<Ending>();
  verify->performOnCommand([ending](CommandMessaging& command) {
    command.runWithReply([ending](const CommandMessaging::ExceptionData& data) {
      ending->failed = data.has_value();
      ending->replied = true;
    });
  });
  EXPECT_TRUE(waitUntil([&] { return ending->replied.load(); }, 30s));
  EXPECT_TRUE(ending->failed);
  EXPECT_TRUE(waitUntil([&] { return KLSwitchboardConnection::shared()->endpointForName(identifier) == nullptr; }, 30s,
                        100ms));
  EXPECT_TRUE(waitUntil([&] { return engine.ended(); }, 60s, 50ms));
}

TEST_F(EngineScenario, DISABLED_KilledEngineFailsMessagesAtOnceAndTheNextEngineServes) {
  auto first = start("verify");
  const ProcessMark engine = ProcessMark::of(first->engineProcessIdentifier());
  ASSERT_FALSE(processIdentifierOf(*first).empty());
  ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return engine.ended(); }, 60s));

  // Its socket refuses and its name is gone: no attempt is retried, nothing hangs.
  int blocks = 0;
  const auto began = std::chrono::steady_clock::now();
  KLException failure = failureOf([&] {
    first->performOnCommand([&blocks](CommandMessaging& command) {
      ++blocks;
      command.setPerilousMode(true);
    });
  });
  EXPECT_EQ(failure.name(), KLException::IPC);
  EXPECT_EQ(failure.reason(), "could not send message to helper process");
  EXPECT_LE(blocks, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);  // a hang guard, not a speed goal

  auto second = start("verify");
  EXPECT_EQ(processIdentifierOf(*second), *second->connectionName());
  // A quit signal ends an engine whose command never started at its next short check.
  const ProcessMark idle = ProcessMark::of(second->engineProcessIdentifier());
  ASSERT_EQ(::kill(idle.pid(), SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] { return idle.ended(); }, 60s, 50ms));
}

TEST_F(EngineScenario, DISABLED_AnotherProgramFollowsTheEnginesCommandToItsEnd) {
  auto verify = start("verify");
  const std::string identifier = *verify->connectionName();
  verify->performOnCommand([](CommandMessaging& command) { command.run(); });
  // The follower may come after the end: the command catches it up on start and end.
  std::vector<std::string> lines;
  CommandFollower follower(identifier, [&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(follower.run(), 2);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "started");
  EXPECT_EQ(lines.back().rfind("stopped with exception ", 0), 0u) << lines.back();
}

// The command ends before anyone follows it, and the follower comes only after the
// engine has looked at the end: the engine kept the end for it, and the follower reads
// the command's own verdict (a verify without an archive fails), not a lost engine.
TEST_F(EngineScenario, DISABLED_AFollowerThatComesAfterTheEnginesEndCheckReadsTheEnd) {
  const std::string logPath = std::string(std::getenv("XDG_DATA_HOME")) + "/kavrell/Library/Logs/Kavrell/Kavrell.log";
  auto logSince = [&logPath](size_t from) {
    std::ifstream in(logPath, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > from ? text.substr(from) : std::string();
  };
  const size_t logStart = logSince(0).size();
  auto verify = start("verify");
  const std::string identifier = *verify->connectionName();
  verify->performOnCommand([](CommandMessaging& command) { command.run(); });
  // This engine's lines carry its process number.
  const std::string ofEngine = "." + std::to_string(verify->engineProcessIdentifier()) + ".";
  auto endChecked = [&] {
    std::istringstream log(logSince(logStart));
    for (std::string line; std::getline(log, line);) {
      if (line.find(ofEngine) == std::string::npos) continue;
      if (line.find("verify waits for a listener to take its end") != std::string::npos ||
          line.find("verify has no listeners, terminating process") != std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil(endChecked, 60s, 20ms));
  std::vector<std::string> lines;
  CommandFollower follower(identifier, [&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(follower.run(), 2);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("stopped with exception ", 0), 0u) << lines.back();
  EXPECT_EQ(lines.back().find("IPC"), std::string::npos) << lines.back();
}

TEST_F(EngineScenario, DISABLED_ListenerOfThisProcessHearsTheEnginesCommandAndDetaches) {
  auto service = CommandListenerService::sharedService();
  CommandListenerServiceVendor vendor(service, "com.kavrell.tool." + std::to_string(::getpid()));
  auto listener = std::make_shared<kavrell::testing::RecordingListener>();
  auto verify = start("verify");
  verify->connectToListener(listener);
  EXPECT_EQ(verify->listenerIdentifier(), vendor.name());
  verify->performOnCommand([](CommandMessaging& command) { command.run(); });
  EXPECT_TRUE(kavrell::testing::serveMainQueueUntil(
      [&] {
        auto kinds = listener->kinds();
        return !kinds.empty() && kinds.back() == "stopped";
      },
      30s));
  const auto kinds = listener->kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "started"), kinds.end());
  ASSERT_FALSE(listener->events().empty());
  EXPECT_TRUE(listener->events().back().exceptionData.has_value());

  // Detaching tells the command; detaching again sends nothing.
  verify->disconnectFromListener();
  EXPECT_EQ(verify->listenerIdentifier(), std::nullopt);
  bool hasListeners = true;
  verify->performOnCommand([&hasListeners](CommandMessaging& command) {
    command.queryHasListenersWithReply([&hasListeners](bool answer) { hasListeners = answer; });
  });
  EXPECT_FALSE(hasListeners);
  verify->disconnectFromListener();
}

TEST_F(EngineScenario, DISABLED_EngineOutlivesTheConnectionThatStartedIt) {
  auto verify = start("verify");
  const ProcessMark engine = ProcessMark::of(verify->engineProcessIdentifier());
  const std::string identifier = *verify->connectionName();
  verify.reset();
  // Still served and published: another program may take the command over.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(engine.ended());
  auto again = CommandOnXPCConnection::makeOnPublishedID(identifier);
  EXPECT_EQ(processIdentifierOf(*again), identifier);
  ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] { return engine.ended(); }, 60s, 50ms));
}

// The scheduler's steering of an engine's command: it names its action, reads back what
// the user sees, and holds the command until the limits let it go.
TEST_F(EngineScenario, DISABLED_HeldCommandWaitsInItsEngineUntilReleased) {
  auto verify = start("verify");
  const std::string uuid = "4E0B1B8A-6C1D-4F7E-9B43-0C2A7D5E3F10";
  struct State {
    std::optional<std::string> uuid;
    std::string description;
    std::atomic<bool> replied{false};
    bool running = false, finished = false, held = false;
  };
  auto state = std::make_shared<State>();
  verify->performOnCommand([&](CommandMessaging& command) {
    command.setActionUUID(uuid);
    command.setCustomDescription(std::string("nightly check"));
    command.queryActionUUIDWithReply([state](std::optional<std::string> answer) { state->uuid = std::move(answer); });
    command.queryDisplayDescriptionWithReply([state](std::string answer) { state->description = std::move(answer); });
    command.holdWithReason("Waiting on scheduler");
    command.runWithReply([state](const CommandMessaging::ExceptionData&) { state->replied = true; });
  });
  EXPECT_EQ(state->uuid, uuid);
  EXPECT_EQ(state->description, "nightly check");
  auto askRunState = [&] {
    verify->performOnCommand([state](CommandMessaging& command) {
      command.queryRunStateWithReply([state](bool running, bool finished, bool held) {
        state->running = running;
        state->finished = finished;
        state->held = held;
      });
    });
    return state->running;
  };
  ASSERT_TRUE(waitUntil(askRunState, 30s, 50ms));
  EXPECT_FALSE(state->finished);
  EXPECT_TRUE(state->held);
  EXPECT_FALSE(state->replied);
  verify->performOnCommand([](CommandMessaging& command) { command.releaseHold(); });
  EXPECT_TRUE(waitUntil([&] { return state->replied.load(); }, 30s));
  askRunState();
  EXPECT_TRUE(state->finished);
  EXPECT_FALSE(state->held);
}

TEST_F(EngineScenario, DISABLED_NameThatNothingPublishedHasNoCommand) {
  KLException failure = failureOf([] { CommandOnXPCConnection::makeOnPublishedID("helper.verify.1"); });
  EXPECT_EQ(failure.name(), KLException::IPC);
  EXPECT_EQ(failure.reason(), "could not obtain command name from remote process");
}

// ---- the built programs, with a per-user switchboard ----

class EnginePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = ::geteuid() == 0 ? kNobody : ::geteuid();
    ::chmod(folder_.path().c_str(), 0755);
    runtime_ = folder_.at("runtime");
    data_ = folder_.at("data");
    for (const auto& path : {runtime_, data_}) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(::chown(path.c_str(), user_, user_), 0);
    }
    // The launcher starts the built program for its user, or for any user when it is root's.
    program_ = KAVRELL_PROGRAM_PATH;
    switchboard_ = launch(KAVRELL_SWITCHBOARD_PATH, {});
    const std::string socket = runtime_ + "/kavrell/com.kavrell.switchboard." + std::to_string(user_);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, 30s));
  }
  void TearDown() override {
    if (switchboard_) switchboard_->terminate();
  }

  // The engines a scenario starts write their log to its standard error, so only its
  // standard output is collected (that pipe closes when the scenario ends).
  std::unique_ptr<ChildProcess> launch(const std::string& program, std::vector<std::string> arguments) {
    ChildLaunch request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.environment = {{"PATH", ChildProcess::kStandardPath},
                           {"HOME", data_},
                           {"XDG_RUNTIME_DIR", runtime_},
                           {"XDG_DATA_HOME", data_},
                           {kEngineProgramVariable, program_}};
    if (::geteuid() == 0) request.identity = ChildIdentity{user_, user_};
    request.standardOutput = ChildOutput::pipe();
    return std::make_unique<ChildProcess>(request);
  }

  kavrell::testing::TemporaryFolder folder_{"engine-programs"};
  uid_t user_ = 0;
  std::string runtime_, data_, program_;
  std::unique_ptr<ChildProcess> switchboard_;
};

TEST_F(EnginePrograms, ScenariosPassAsTheUser) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const char* scenario : {"DISABLED_CommandRunsInAnEngineThatOthersFindByItsPublishedName",
                               "DISABLED_KilledEngineFailsMessagesAtOnceAndTheNextEngineServes",
                               "DISABLED_AnotherProgramFollowsTheEnginesCommandToItsEnd",
                               "DISABLED_AFollowerThatComesAfterTheEnginesEndCheckReadsTheEnd",
                               "DISABLED_ListenerOfThisProcessHearsTheEnginesCommandAndDetaches",
                               "DISABLED_EngineOutlivesTheConnectionThatStartedIt",
                               "DISABLED_HeldCommandWaitsInItsEngineUntilReleased",
                               "DISABLED_NameThatNothingPublishedHasNoCommand"}) {
    SCOPED_TRACE(scenario);
    auto run = launch(self, {std::string("--gtest_filter=EngineScenario.") + scenario, "--gtest_also_run_disabled_tests"});
    auto output = run->collectOutput(120s);
    auto exit = run->wait();
    EXPECT_TRUE(exit.succeeded()) << output.standardOutput;
    EXPECT_NE(output.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << output.standardOutput;
  }
}

}  // namespace
}  // namespace kavrell
