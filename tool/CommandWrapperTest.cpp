#include "tool/CommandWrapper.h"

#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/EngineCommands.h"
#include "status/CommandStatusMonitoring.h"
#include "commands/testing/TestCommand.h"
#include "commands/Command.h"
#include "foundation/KLException.h"
#include "ipc/CommandInSameThread.h"
#include "platform/Dispatch.h"
#include "foundation/WBPath.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "processing/LeftOutItems.h"

namespace kavrell {
namespace {

using testing::TestCommand;

const ToolVerbProfile kVerifyProfile{"verify", "<archive>", "CommandWrapper", std::string("verify")};

// Runs the "verify" command of the table, which these tests make a TestCommand.
class CommandWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrappers run threads; a death test must start its child afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    registerEngineCommands();
    // After the engine's commands: the test command takes the place of the real one.
    registration_.emplace();
    wrapper_ = std::make_unique<CommandWrapper>(kVerifyProfile);
    wrapper_->prepare();
    command_ = wrapper_->commandAs<TestCommand>();
    ASSERT_NE(command_, nullptr);
  }

  CommandWrapper& wrapper() { return *wrapper_; }

  std::optional<TestCommand::Registration> registration_;
  std::unique_ptr<CommandWrapper> wrapper_;
  std::shared_ptr<TestCommand> command_;
};

TEST_F(CommandWrapperTest, MonitorNeedsACharacterDeviceOnStandardOutput) {
  kavrell::testing::SharedCaptureLogr log;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  wrapper().setMonitorDescriptorForTesting(fds[1]);
  wrapper().monitorOption();
  EXPECT_FALSE(wrapper().listener()->outputStatusToConsole());
  EXPECT_FALSE(wrapper().quiet());
  EXPECT_NE(log.logger()->text().find("stdout is not a special character device; --monitor option ignored"),
            std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);

  // A character device switches printing on and makes the command quiet.
  const int device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(device, 0);
  wrapper().setMonitorDescriptorForTesting(device);
  wrapper().monitorOption();
  EXPECT_TRUE(wrapper().listener()->outputStatusToConsole());
  EXPECT_TRUE(wrapper().quiet());
  ::close(device);

  // --unquiet afterwards lets the activity monitor attach again; printing stays on.
  wrapper().unquietOption();
  EXPECT_FALSE(wrapper().quiet());
  EXPECT_TRUE(wrapper().listener()->outputStatusToConsole());
}

TEST_F(CommandWrapperTest, AsyncIsIgnoredForACommandInThisProcess) {
  kavrell::testing::SharedCaptureLogr log;
  wrapper().asyncOption();
  EXPECT_FALSE(wrapper().async());
  EXPECT_NE(log.logger()->text().find("--async option ignored; command is running in this process"),
            std::string::npos);

  wrapper().listener()->setOutputStatusToConsole(true);
  wrapper().asyncOption();
  EXPECT_FALSE(wrapper().async());
  EXPECT_NE(log.logger()->text().find("--monitor option disabled --async option"), std::string::npos);
}

TEST_F(CommandWrapperTest, OptionsReachTheCommandAndBadOnesEndTheRun) {
  kavrell::testing::TemporaryFolder folder;
  const std::string script = folder.path() + "/script.sh";
  kavrell::testing::writeFile(script, "#!/bin/sh\n");
  wrapper().prologOption(script);
  ASSERT_NE(command_->prologScriptPath(), nullptr);
  EXPECT_EQ(command_->prologScriptPath()->path(), WBPath::realPath(script)->path());
  wrapper().needsUIOption();
  EXPECT_TRUE(command_->scriptsNeedUI());
  wrapper().titleOption("Nightly");
  EXPECT_EQ(wrapper().customTitle(), "Nightly");

  EXPECT_EXIT(wrapper().titleOption("Again"), ::testing::ExitedWithCode(1),
              "Invalid argument '--title': Only one title can be designated(.|\n)*Syntax: verify <archive>");
  EXPECT_EXIT(wrapper().epilogOption(folder.path() + "/missing.sh"), ::testing::ExitedWithCode(1),
              "Invalid argument '--epilog': .*/missing.sh not found");
  EXPECT_EXIT(wrapper().prologOption(folder.path()), ::testing::ExitedWithCode(1),
              "Invalid argument '--prolog': .* is not a file");
}

TEST_F(CommandWrapperTest, LogFileAppendsOrWithBangTruncates) {
  kavrell::testing::TemporaryFolder folder;
  const std::string path = folder.path() + "/command.log";
  // The command makes the log file the process's logger: each case runs in a child.
  for (const bool truncate : {false, true}) {
    kavrell::testing::writeFile(path, "earlier lines\n");
    EXPECT_EXIT(
        {
          wrapper().logRedirectOption(truncate ? "!" + path : path);
          struct stat info {};
          const bool kept = ::stat(path.c_str(), &info) == 0 && info.st_size >= 14;
          std::_Exit(kept ? 10 : 20);
        },
        ::testing::ExitedWithCode(truncate ? 20 : 10), "")
        << (truncate ? "with !" : "without !");
  }
  // A file that cannot be opened: the tool's unexpected failure (status 3 above).
  try {
    wrapper().logRedirectOption(folder.path() + "/no/such/folder/command.log");
    ADD_FAILURE() << "opened a file in a missing folder";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot open file");
    EXPECT_TRUE(e.details().count("flags"));
  }
}

// A command's end and the verdict the tool gives for it (status 42: the run returned).
struct VerdictCase {
  const char* name;
  std::function<void(TestCommand&)> body;
  int status;
  const char* stderrPattern;
};

// Runs each case in a child, since failures end the process.
void expectVerdicts(CommandWrapper& wrapper, TestCommand& command, const std::vector<VerdictCase>& cases) {
  for (const VerdictCase& c : cases) {
    command.body = c.body;
    EXPECT_EXIT(
        {
          wrapper.doIt();
          std::_Exit(42);
        },
        ::testing::ExitedWithCode(c.status), c.stderrPattern)
        << c.name;
  }
}

// How a command's end becomes the tool's verdict.
TEST_F(CommandWrapperTest, CommandEndIsJudged) {
  expectVerdicts(wrapper(), *command_, {
      {"success", nullptr, 42, "^$"},
      {"complete flag", [](TestCommand&) { throw KLException(KLException::Info, "all done").setFlag(".Complete"); },
       42, "^$"},
      // Done, but not all of it (nothing captured, problems with some items): said, and
      // told apart from success by the status.
      {"complete and soft",
       [](TestCommand&) { throw KLException(KLException::Info, "nothing to do").setFlag(".Complete").setSoft(true); },
       4, "^\\* verify process incomplete: nothing to do\n$"},
      {"soft", [](TestCommand&) { throw KLException(KLException::IO, "some items skipped").setSoft(true); }, 4,
       "^\\* verify process incomplete: some items skipped\n$"},
      // A cancel the user asked for is no fault of the run.
      {"cancel", [](TestCommand&) { throw KLException(KLException::Cancel, "verify stopped").setSoft(true); }, 42,
       "^\\* verify process incomplete: verify stopped\n$"},
      {"hard", [](TestCommand&) { throw KLException(KLException::IO, "disk gone"); }, 2,
       "^\\* verify process failed: disk gone\n$"},
      // The items left out are named below the message, their names made printable,
      // twenty of them and the count of the rest.
      {"soft with items",
       [](TestCommand&) {
         KLException problems(KLException::Info, "problems encountered");
         problems.setFlag(".Complete").setSoft(true);
         LeftOutItems items;
         items.note("/t/odd\nname\\x", KLException(KLException::IO, "cannot open file").setPOSIXErr(EACCES));
         for (int i = 1; i < 22; ++i) items.note("/t/f" + std::to_string(i), "metadata could not be set");
         items.describeIn(problems);
         throw problems;
       },
       4,
       "^\\* verify process incomplete: problems encountered\n"
       "  /t/odd\\\\x0aname\\\\\\\\x: cannot open file: Permission denied\n"
       "(  /t/f[0-9]+: metadata could not be set\n){19}"
       "  and 2 more; see the log\n$"},
      {"hard with items",
       [](TestCommand&) {
         KLException failure(KLException::Data, "1 item could not be restored");
         LeftOutItems items;
         items.note("/t/damaged", KLException(KLException::Data, "record damaged"));
         items.describeIn(failure);
         throw failure;
       },
       2, "^\\* verify process failed: 1 item could not be restored\n  /t/damaged: record damaged\n$"},
  });
}

// An engine that ends just after its command: every message after the run finds it
// gone, but only once the command has ended and replied, as when the tool's check of
// the engine runs into the engine's exit with the reply already on its way.
class EngineEndingAfterItsCommand : public CommandInSameThread {
 public:
  explicit EngineEndingAfterItsCommand(std::shared_ptr<CommandMessaging> command)
      : CommandInSameThread(std::move(command)) {}
  bool isRemote() const override { return true; }
  void performOnCommand(const CommandBlock& block) override {
    if (messages_++ == 0) return CommandInSameThread::performOnCommand(block);
    const auto ran = std::dynamic_pointer_cast<Command>(command());
    // The command reports to this thread's queue while it runs: served meanwhile.
    while (!ran->finished()) {
      drainMainQueue();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw KLException(KLException::IPC, "could not send message to helper process");
  }

 private:
  int messages_ = 0;
};

// A wrapper that waits for the command's reply (as create's does) instead of following it.
class ReplyWaitingWrapper : public CommandWrapper {
 public:
  using CommandWrapper::CommandWrapper;
  bool canMonitorViaStatus() const override { return false; }
};

TEST_F(CommandWrapperTest, TheCommandsEndStandsWhenTheEngineIsFoundGoneAfterItReplied) {
  ReplyWaitingWrapper waiting(kVerifyProfile);
  waiting.prepare();
  auto command = waiting.commandAs<TestCommand>();
  ASSERT_NE(command, nullptr);
  // Long enough that the tool first finds no reply and goes to check the engine.
  command->body = [](TestCommand&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  waiting.setConnection(std::make_shared<EngineEndingAfterItsCommand>(waiting.connection()->command()));
  EXPECT_EXIT(
      {
        waiting.doIt();
        std::_Exit(42);
      },
      ::testing::ExitedWithCode(42), "^$");
}

// An engine whose link to the tool's listener was lost before its command ended: the
// listener hears nothing. The engine keeps the finished command a few checks long (its
// grace) and is gone after that, or once someone took the command's end.
class EngineThatLostTheListener : public CommandInSameThread {
 public:
  explicit EngineThatLostTheListener(std::shared_ptr<CommandMessaging> command)
      : CommandInSameThread(std::move(command)) {}
  bool isRemote() const override { return true; }
  void connectToListener(const std::shared_ptr<CommandListener>&) override {}
  void performOnCommand(const CommandBlock& block) override {
    const auto ran = std::dynamic_pointer_cast<Command>(command());
    if (ran->finished()) {
      bool taken = false;
      ran->queryEndTakenWithReply([&taken](bool answer) { taken = answer; });
      if (taken || ++messagesAfterTheEnd_ > kGraceMessages)
        throw KLException(KLException::IPC, "could not send message to helper process");
    }
    CommandInSameThread::performOnCommand(block);
  }

 private:
  static constexpr int kGraceMessages = 4;
  int messagesAfterTheEnd_ = 0;
};

TEST_F(CommandWrapperTest, ACommandWhoseEndNeverReachedTheListenerEndsTheRunWithItsOwnVerdict) {
  // The tool serves its listener in a runtime folder of its own.
  kavrell::testing::TemporaryFolder runtime("runtime");
  kavrell::testing::ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", runtime.path());
  wrapper().setConnection(std::make_shared<EngineThatLostTheListener>(wrapper().connection()->command()));
  expectVerdicts(wrapper(), *command_,
                 {{"success", nullptr, 42, "^$"},
                  {"failure", [](TestCommand&) { throw KLException(KLException::IO, "disk gone"); }, 2,
                   "^\\* verify process failed: disk gone\n$"}});
}

TEST_F(CommandWrapperTest, QuitSignalCancelsTheCommandAndTheToolWaitsForItsEnd) {
  command_->body = [](TestCommand& command) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      command.cancelCheckpoint();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  EXPECT_EXIT(
      {
        std::thread signaller([this] {
          kavrell::testing::waitUntil([this] { return command_->executeCount.load() > 0; }, std::chrono::milliseconds(10000));
          ::kill(::getpid(), SIGINT);
        });
        wrapper().doIt();
        signaller.join();
        std::_Exit(42);
      },
      ::testing::ExitedWithCode(42), "^\\* verify process incomplete: ");
}

TEST_F(CommandWrapperTest, MonitorKeepsTheStatusLineOnTheTerminalUpToDate) {
  int master = -1;
  int terminal = -1;
  struct winsize size {};
  size.ws_col = 50;
  size.ws_row = 24;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, &size), 0);
  std::FILE* output = ::fdopen(terminal, "w");
  ASSERT_NE(output, nullptr);
  wrapper().setMonitorDescriptorForTesting(terminal);
  wrapper().monitorOption();
  wrapper().listener()->setOutputFile(output);
  command_->body = [](TestCommand& command) {
    command.statusMonitor()->setStatusWithDescription("Checking\tthe archive");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };
  wrapper().doIt();
  EXPECT_EQ(wrapper().listener()->ttyColumns(), 46u);

  std::string printed;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char chunk[4096];
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) printed.append(chunk, size_t(n));
  std::fclose(output);
  ::close(master);

  // The task line, 46 columns wide, then the empty frame that ends it.
  const std::string closing = "|- " + std::string(40, ' ') + " -|";
  const size_t task = printed.find("|- Checkingthe archive ");
  ASSERT_NE(task, std::string::npos) << printed;
  EXPECT_EQ(printed.find("\r", task) - task, 46u) << printed;
  EXPECT_NE(printed.rfind(closing), std::string::npos) << printed;
  EXPECT_GT(printed.rfind(closing), task);
}

}  // namespace
}  // namespace kavrell
