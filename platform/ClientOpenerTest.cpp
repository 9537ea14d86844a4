// Opening documents in the client: the arguments a request becomes, and the start of a
// stand-in client found through the layout, detached and with the session's environment.
#include "platform/ClientOpener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/PlistValue.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Arguments = std::vector<std::string>;

std::string workingFolder() { return std::filesystem::current_path().string(); }

TEST(ClientOpenerArgumentsTest, RequestsBecomeTheClientsOptionsWithAbsolutePaths) {
  // At the root this is left empty, so here + "/two" gives "/two" and not "//two", matching how
  // the opener joins.
  const std::string here = workingFolder() == "/" ? "" : workingFolder();
  // Initialisers follow the field order of Request: paths, search text, action, items, line. The
  // expected lists show the output order, which differs: options come first and the paths last.
  // The search text "--x y" must come through untouched, since only paths and items are made
  // absolute.
  const struct {
    ClientOpener::Request request;
    Arguments expected;
  } cases[] = {
      {{}, {}},
      {{{"/a.varnia", "-rel.varnia"}}, {"/a.varnia", here + "/-rel.varnia"}},
      {{{"/a.varnia"}, std::string("--x y")}, {"--search", "--x y", "/a.varnia"}},
      {{{"/a.varnia"}, std::nullopt, 1, {"/i/one", "two"}},
       {"--action", "1", "--item", "/i/one", "--item", here + "/two", "/a.varnia"}},
      {{{"/a.varnia"}, std::nullopt, 4, {}}, {"--action", "4", "/a.varnia"}},
      {{{"/l/x.log"}, std::nullopt, std::nullopt, {}, std::string("3.1.4")}, {"--line", "3.1.4", "/l/x.log"}},
      {{{"/a.varnia"}, std::string("s"), -2, {"/i"}, std::string("1")},
       {"--search", "s", "--action", "-2", "--item", "/i", "--line", "1", "/a.varnia"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientOpener::arguments(c.request), c.expected);

  // The first request has an item but no action, the second an empty path.
  for (const ClientOpener::Request& bad : {ClientOpener::Request{{"/a"}, std::nullopt, std::nullopt, {"/i"}},
                                           ClientOpener::Request{{""}}}) {
    EXPECT_THROW(ClientOpener::arguments(bad), PlistError);
  }
}

class ClientOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(own_);
    // The script writes each argument on its own line, then the probe variable and the fifth field
    // of its stat entry, the process group. It writes to a ".part" name and renames it, so a
    // record that exists is complete. The exec keeps the process id, so the pid that open()
    // answered still names the sleeping process.
    testing::writeFile(own_ + "/kavrell-client",
                       "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; echo \"session=$KAVRELL_SESSION_PROBE\"; "
                       "echo \"group=$(cut -d' ' -f5 /proc/$$/stat)\"; } > '" +
                           record_ + ".part'\nmv '" + record_ + ".part' '" + record_ + "'\nexec sleep 30\n");
    ::chmod((own_ + "/kavrell-client").c_str(), 0755);
  }
  std::string waitForRecord() {
    EXPECT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(record_); }, std::chrono::seconds(20)));
    return testing::readFile(record_);
  }

  // Declared before the two paths below, whose initialisers call it.
  testing::TemporaryFolder folder_;
  std::string own_ = folder_.at("build/programs");
  std::string record_ = folder_.at("record");
  // Set before the client starts, because open() passes on the environment as it is at that
  // moment.
  testing::ScopedEnvironment session_{"KAVRELL_SESSION_PROBE", std::string("desktop-1")};
};

TEST_F(ClientOpenerTest, StartsTheLayoutsClientDetachedWithTheSessionsEnvironment) {
  const ClientOpener opener(InstalledLayout(own_, folder_.at("prefix")));
  EXPECT_EQ(opener.clientPath(), own_ + "/kavrell-client");
  ClientOpener::Request request;
  // The space shows that the path arrives as one argument: split in two, it would fill two lines
  // of the record.
  request.paths = {"/srv/a b.varnia"};
  request.searchText = "report";
  const pid_t pid = opener.open(request);
  // A group equal to the pid means that the client leads a process group of its own.
  EXPECT_EQ(waitForRecord(),
            "--search\nreport\n/srv/a b.varnia\nsession=desktop-1\ngroup=" + std::to_string(pid) + "\n");
  // Still running after the opener is gone; ended here by the test.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST_F(ClientOpenerTest, AMissingClientFailsToLaunch) {
  // No client is written to either folder. The layout still answers a path in the first one, so
  // the error comes from open() and not from the constructor.
  const ClientOpener opener(InstalledLayout(folder_.at("elsewhere"), folder_.at("prefix")));
  EXPECT_EQ(opener.clientPath(), folder_.at("elsewhere") + "/kavrell-client");
  try {
    opener.open({{"/a.varnia"}});
    ADD_FAILURE() << "started a missing client";
  } catch (const PlistError& e) {
    EXPECT_EQ(e.name(), "Process");
    EXPECT_EQ(e.reason(), "failed to launch");
  }
}

}  // namespace
}  // namespace kavrell
