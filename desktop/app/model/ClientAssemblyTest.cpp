// The program's wiring of the client model: resources and help pages through the
// installed layout, root's setup only for this user, and the hooks the delegate gets.
#include "desktop/app/model/ClientAssembly.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/app/model/DocumentController.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "foundation/FileLogr.h"
#include "foundation/Logr.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Gives each test a new temporary folder with two empty subfolders: "own" stands for the place
// beside the running client, "prefix" for the installed one. layout() makes a new object over the
// same two folders at each call, so tests can add files between calls.
class ClientAssemblyTest : public ::testing::Test {
 protected:
  ClientAssemblyTest() {
    ::mkdir(folder_.at("own").c_str(), 0755);
    ::mkdir(folder_.at("prefix").c_str(), 0755);
  }
  InstalledLayout layout() { return InstalledLayout(folder_.at("own"), folder_.at("prefix")); }

  testing::TemporaryFolder folder_;
};

TEST_F(ClientAssemblyTest, HelpPagesOpenFromTheLayoutOrSayWhyNot) {
  std::vector<std::vector<std::string>> launched;
  ClientAssembly::Launcher launcher = [&](const std::string& program, const std::vector<std::string>& arguments) {
    launched.push_back({program});
    // One row per launch, the program first and its arguments after it, so launched[0][1] is the
    // first argument.
    launched.back().insert(launched.back().end(), arguments.begin(), arguments.end());
    return 0;
  };
  // Comes before the skip below because it needs no xdg-open: the missing page is reported before
  // the opener is looked for.
  EXPECT_EQ(ClientAssembly::openHelpPage(layout(), "new.html", launcher), ClientAssembly::kHelpPageMissing);
  EXPECT_TRUE(launched.empty());

  ::mkdir(folder_.at("own/help").c_str(), 0755);
  testing::writeFile(folder_.at("own/help/new.html"), "<html></html>");
  const int status = ClientAssembly::openHelpPage(layout(), "new.html", launcher);
  // The page exists now and the launcher answers 0, so -1 can only mean that no opener was found.
  if (status == ClientAssembly::kNoOpener) GTEST_SKIP() << "no xdg-open on this system";
  EXPECT_EQ(status, 0);
  ASSERT_EQ(launched.size(), 1u);
  // Only the end of the path is compared, as the folder that holds xdg-open differs between
  // systems.
  EXPECT_TRUE(launched[0][0].ends_with("/xdg-open")) << launched[0][0];
  EXPECT_EQ(launched[0][1], folder_.at("own/help/new.html"));
}

TEST_F(ClientAssemblyTest, ResourcesComeFromTheClientsFolderAndRootsSetupOnlyForThisUser) {
  ComponentEnvironment environment = ClientAssembly::layoutEnvironment(layout());
  EXPECT_EQ(environment.locateResource("kavrell-scheduler"), std::nullopt);
  testing::writeFile(folder_.at("own/kavrell-scheduler"), "#!/bin/sh\n");
  // The same environment now finds the file it missed above, so the lookup happens at each call
  // and a miss is not remembered.
  EXPECT_EQ(environment.locateResource("kavrell-scheduler"), folder_.at("own/kavrell-scheduler"));

  // Neither removal nor another user reaches the authorization.
  const std::string other = std::to_string(::getuid() + 1);
  // The first list names the right user but has an extra argument; the second has the right shape
  // but the wrong id. Both are refused by the comparison alone, so the test runs nothing as root.
  EXPECT_FALSE(environment.runAdminSetup({"--remove", "--users", std::to_string(::getuid())}));
  EXPECT_FALSE(environment.runAdminSetup({"--users", other}));
}

TEST_F(ClientAssemblyTest, TheDelegateGetsTheViewsHooks) {
  int quickStarts = 0;
  int terminations = 0;
  ClientAssembly::Parts parts;
  parts.connections = nullptr;
  // The windows are given in order: quick start, log, terminate. The null log window makes the
  // assembly use its log file fallback.
  ClientAssembly assembly({[&] { ++quickStarts; }, nullptr, [&] { ++terminations; }}, layout(),
                          std::make_shared<WBUserPreferences>(), std::move(parts));
  EXPECT_TRUE(assembly.delegate()->applicationOpenUntitledFile());
  EXPECT_EQ(quickStarts, 1);
  ASSERT_TRUE(assembly.hooks().validateScheduleItem);
  EXPECT_TRUE(assembly.hooks().validateScheduleItem(1611));

  // Quitting ends an alert's modal run before it ends the event loop.
  auto presenter = std::make_shared<testing::ScriptedAlertPresenter>();
  // Installing the presenter after the assembly was built is enough, because the terminate hook
  // asks for the current one when it is called.
  setAlertPresenter(presenter);
  assembly.hooks().terminateApplication();
  setAlertPresenter(nullptr);
  EXPECT_EQ(presenter->abortCount(), 1);
  EXPECT_EQ(terminations, 1);
  // The document controller takes the paths the delegate does not.
  EXPECT_TRUE(assembly.hooks().openDocument);
  EXPECT_TRUE(assembly.hooks().flagSpecialOpen);
  EXPECT_TRUE(assembly.hooks().performSpecialInstructions);
}

TEST_F(ClientAssemblyTest, OpenLogOpensTheSharedLogFileUntilThereIsALogWindow) {
  // The shared logger belongs to the whole process. It is kept here and put back ahead of the skip
  // and the final checks, which may leave the test early.
  auto previous = Logr::shared();
  ::mkdir(folder_.at("logs").c_str(), 0755);
  auto logger = FileLogr::makeInFolder(folder_.at("logs"));
  Logr::setSharedLogger(logger);
  const LogLine line = Logr::log(kLogFailure, "the failing line");
  std::vector<std::vector<std::string>> launched;
  ClientAssembly::Parts parts;
  parts.connections = nullptr;
  parts.launcher = [&](const std::string& program, const std::vector<std::string>& arguments) {
    launched.push_back({program});
    launched.back().insert(launched.back().end(), arguments.begin(), arguments.end());
    return 0;
  };
  {
    // With no log window given, the request ends in openSharedLogFile and so in the recording
    // launcher. The callback must be called inside this block: it holds the delegate weakly and
    // does nothing once the delegate is gone.
    ClientAssembly assembly({}, layout(), std::make_shared<WBUserPreferences>(), std::move(parts));
    // The road the documents' and the progress sheets' "Open Log" take.
    const auto& openLog = DocumentController::shared()->hooks().openLog;
    ASSERT_TRUE(openLog);
    openLog(line);
  }
  Logr::setSharedLogger(previous);
  // Without an opener the launcher is never reached, so an empty record means a skip here, not a
  // failure.
  if (launched.empty()) GTEST_SKIP() << "no xdg-open on this system";
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(launched[0][0].ends_with("/xdg-open")) << launched[0][0];
  EXPECT_EQ(launched[0][1], logger->currentLogFilePath());
}

}  // namespace
}  // namespace kavrell
