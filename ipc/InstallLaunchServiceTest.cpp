// Units written for services, loaded and unloaded through a recording stand-in for the
// service manager; members of shared services; units torn by a kill never seen.
#include "ipc/InstallLaunchService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "foundation/KLException.h"
#include "foundation/Process.h"
#include "ipc/InstallKLHoist.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/SystemFolders.h"
#include "ipc/SystemdExecLine.h"
#include "ipc/ServiceSockets.h"
#include "ipc/testing/RecordingUnitRunner.h"
#include "ipc/testing/StandInService.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Calls = std::vector<std::string>;

std::string readText(const std::string& path) {
  std::string text;
  SystemFolders::readFile(path, text);
  return text;
}

// Each test gets its own system root in a temporary folder, small shell scripts in place of the
// shipped programs, and a recorder instead of systemctl. Tests therefore check the files written
// under root_ and the list of manager calls.
class InstallLaunchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp() also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "system units are written as root";
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(ship_.c_str(), 0755);
    for (const char* name : {"kavrell-switchboard", "kavrell-hoist", "kavrell"}) {
      // Each script contains its own name, so the programs differ in content and a mixed-up copy
      // would show in a comparison.
      testing::writeFile(ship_ + "/" + name, std::string("#!/bin/sh\n# ") + name + "\n");
      ::chmod((ship_ + "/" + name).c_str(), 0755);
    }
  }
  // The running services the installer asks for their versions (only where needed: the
  // tests that fork want no listening threads).
  void serveServices() {
    // The addresses are resolved under KAVRELL_LOCAL_ROOT, which the fixture has already pointed
    // at root_ when a test calls this.
    switchboardService_ = std::make_unique<testing::StandInService>(ServiceAddress::system("com.kavrell.switchboard"),
                                                                    "Switchboard-3.0.7.7");
    hoistService_ = std::make_unique<testing::StandInService>(ServiceAddress::system(InstallKLHoist::kServiceIdentifier),
                                                              InstallKLHoist::kInstallVersion);
  }
  std::string units() const { return root_ + "/etc/systemd/system"; }
  std::string libexec() const { return root_ + "/opt/kavrell/libexec"; }

  // Returns a new object on each call. The member set is cached per object, so a second call has
  // to read the members from the unit on disk, as a separate process would.
  std::shared_ptr<InstallCommunalDaemonService> switchboard(uid_t member) {
    auto service = std::make_shared<InstallCommunalDaemonService>("com.kavrell.switchboard");
    service->setComponent(std::make_shared<InstallExecutable>(ship_, "kavrell-switchboard", libexec()));
    service->setMachServiceName("com.kavrell.switchboard");
    service->setProgramArgsPreamble({"--users"});
    // The dictionary form covers the branch in which any dictionary counts as set, although the
    // value inside it is false.
    service->setInstallProperties({{"KeepAlive", PlistValue(PlistDictionary{{"SuccessfulExit", PlistValue(false)}})},
                                   {"RunAtLoad", PlistValue(true)}});
    service->setMemberUID(member);
    return service;
  }

  // The order of these members matters: the paths are built from folder_ and the environment from
  // root_. Destruction runs in reverse, so services and recorder go before the environment is
  // restored and the folder is deleted.
  testing::TemporaryFolder folder_;
  std::string root_ = folder_.at("root");
  std::string ship_ = folder_.at("ship");
  testing::ScopedEnvironment localRoot_{"KAVRELL_LOCAL_ROOT", root_};
  testing::ScopedRecordingRunner manager_;
  std::unique_ptr<testing::StandInService> switchboardService_;
  std::unique_ptr<testing::StandInService> hoistService_;
};

TEST_F(InstallLaunchServiceTest, CommunalDaemonUnitsTextAndCalls) {
  serveServices();
  // Ids 1 and 2 must belong to accounts on the test machine, because programArguments() leaves out
  // ids it cannot find in the user database.
  ASSERT_TRUE(switchboard(1)->update());
  ASSERT_TRUE(switchboard(2)->update());
  // No display name was set, so the description shows the program's name. The ids of both members
  // appear although each object knew only its own.
  EXPECT_EQ(readText(units() + "/com.kavrell.switchboard.service"),
            "[Unit]\nDescription=kavrell-switchboard\n\n[Service]\nExecStart=" + libexec() +
                "/kavrell-switchboard --users 1 2\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(readText(units() + "/com.kavrell.switchboard.socket"),
            "[Unit]\nDescription=kavrell-switchboard socket\n\n[Socket]\nListenStream=" + root_ +
                "/run/kavrell/com.kavrell.switchboard\nSocketMode=0666\n\n[Install]\nWantedBy=sockets.target\n");
  struct stat st {};
  ASSERT_EQ(::stat((units() + "/com.kavrell.switchboard.service").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so a stray one would fail the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  // The query comes from the check whether the service is installed, the other two calls from
  // performInstall().
  const Calls install{"show -p LoadState com.kavrell.switchboard.service", "daemon-reload",
                      "enable --now com.kavrell.switchboard.socket com.kavrell.switchboard.service"};
  Calls expected = install;
  // The second member: the unit lacks it, so the running service is unloaded and loaded again.
  expected.push_back("show -p LoadState com.kavrell.switchboard.service");
  expected.push_back("disable --now com.kavrell.switchboard.service com.kavrell.switchboard.socket");
  // Starting at begin() + 1 leaves out the query, which is already in the list ahead of the
  // disable call.
  expected.insert(expected.end(), install.begin() + 1, install.end());
  EXPECT_EQ(manager_.runner->calls(), expected);

  // Removing one of two members rewrites the unit and leaves the service running.
  manager_.runner->clear();
  // Members {1, 2} without 1 leave {2}, so performRemove() takes the path that only rewrites the
  // unit.
  EXPECT_TRUE(switchboard(1)->remove());
  // The newline in the search text proves that the list ends after 2.
  EXPECT_NE(readText(units() + "/com.kavrell.switchboard.service").find("--users 2\n"), std::string::npos);
  // One query and nothing else: no disable and no reload reached the manager.
  EXPECT_EQ(manager_.runner->calls(), Calls{"show -p LoadState com.kavrell.switchboard.service"});
  // The last member: unloaded and deleted.
  EXPECT_TRUE(switchboard(2)->remove());
  // With {2} minus 2 the set is empty, so both units and the program have to be gone.
  EXPECT_FALSE(SystemFolders::exists(units() + "/com.kavrell.switchboard.service"));
  EXPECT_FALSE(SystemFolders::exists(units() + "/com.kavrell.switchboard.socket"));
  EXPECT_FALSE(SystemFolders::exists(libexec() + "/kavrell-switchboard"));
}

TEST_F(InstallLaunchServiceTest, MemberSetReadsOnlyNonZeroNumbers) {
  ::mkdir((root_ + "/etc").c_str(), 0755);
  ::mkdir((root_ + "/etc/systemd").c_str(), 0755);
  ::mkdir(units().c_str(), 0755);
  // Covers each kind of word: the path and "word" parse as 0, "--users" is skipped as an option, 0
  // is root, and the quotes around 7 are removed by parseExecLine().
  testing::writeFile(units() + "/com.kavrell.switchboard.service",
                     "[Service]\nExecStart=/x/kavrell-switchboard --users 501 0 word \"7\"\n");
  // Member 1 is not in the result because plistMemberSet() reports only what the unit holds; the
  // object's own id is added in plistMemberSetRemovingSelf().
  EXPECT_EQ(switchboard(1)->plistMemberSet(), (std::set<uid_t>{501, 7}));
}

TEST_F(InstallLaunchServiceTest, UserDomainsAndRefusedKeys) {
  // An absolute path is needed here, as userConfigFolder() ignores any other value.
  testing::ScopedEnvironment config("XDG_CONFIG_HOME", folder_.at("config"));
  struct Case {
    const char* domain;
    const char* target;
  };
  for (const auto& c : {Case{"gui", "graphical-session.target"}, Case{"user", "default.target"}}) {
    InstallLaunchService agent("com.kavrell.scheduler");
    agent.setDomain(c.domain);
    // The last argument is the folder the program is installed to, and it is this one, not ship_,
    // that ExecStart names.
    agent.setComponent(std::make_shared<InstallExecutable>(ship_, "kavrell", folder_.at("support")));
    agent.setInstallProperties({{"RunAtLoad", PlistValue(true)}});
    EXPECT_EQ(*agent.installPath(), folder_.at("config/systemd/user"));
    // Only "RunAtLoad" is set, so the text must have no Restart line. The text is only generated
    // here; nothing is written.
    EXPECT_EQ(agent.serviceUnitText(), "[Unit]\nDescription=kavrell\n\n[Service]\nExecStart=" +
                                           folder_.at("support") + "/kavrell\n\n[Install]\nWantedBy=" + c.target +
                                           "\n");
  }
  // Keys the units cannot carry fail the install before anything is written or run.
  auto service = switchboard(1);
  // installProperties() returns a copy, so the changed dictionary has to be set again.
  auto properties = service->installProperties();
  properties["StandardErrorPath"] = PlistValue("/var/log/x");
  service->setInstallProperties(properties);
  EXPECT_FALSE(service->install());
  EXPECT_FALSE(SystemFolders::exists(units() + "/com.kavrell.switchboard.service"));
  // A query for the load state is still allowed; the test only rules out that anything was
  // enabled.
  for (const auto& call : manager_.runner->calls()) EXPECT_EQ(call.find("enable"), std::string::npos) << call;
}

// Installs a scheduler agent in domain as user 65534 (root writes no user's units) and
// answers the manager calls made, after the child's working user id, one a line.
struct AgentRun {
  bool installed = false;
  std::string calls;
};
// Works in a child process because giving up root cannot be undone in the test's own process. The
// child's recorder lives in the child's memory, so its calls come back through a pipe as text.
AgentRun installAgentAsNobody(const std::string& domain, const std::string& config, int lingerStatus) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // The group ids go first: once the user id is no longer root's, the process may not change its
    // groups. Exit status 3 marks a failed setup, apart from 1 for a refused install.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    testing::ScopedEnvironment home("XDG_CONFIG_HOME", config);
    ServiceWaitLimits::setDefaults({0, 0});
    auto runner = std::make_shared<testing::RecordingUnitRunner>();
    // Chooses what the recorder answers to enable-linger: 0 is success, 1 a refusal.
    runner->lingerStatus = lingerStatus;
    UnitRunner::setShared(runner);
    // The agent has no component and no program path, so its unit carries no ExecStart and no
    // program has to be copied.
    InstallLaunchService agent("com.kavrell.scheduler");
    agent.setDomain(domain);
    agent.setInstallProperties({{"RunAtLoad", PlistValue(true)}});
    bool installed = agent.install();
    // The first line is the working user's id, which the caller uses to fill in the expected
    // calls.
    std::string text = std::to_string(Process::userID()) + "\n";
    for (const auto& call : runner->calls()) text += call + "\n";
    // The child leaves with _exit, so it does not run the destructors of the fixture it inherited,
    // which would delete the parent's temporary folder.
    if (::write(channel[1], text.data(), text.size()) != ssize_t(text.size())) ::_exit(3);
    ::_exit(installed ? 0 : 1);
  }
  ::close(channel[1]);
  AgentRun run;
  char buffer[4096];
  // Ends when the last write end is closed, which is why the parent closes its own before reading.
  // Reading ahead of waitpid() also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) run.calls.append(buffer, size_t(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only a normal exit with 0 counts as installed; a signal or status 3 reads as not installed.
  run.installed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

TEST_F(InstallLaunchServiceTest, ABackgroundAgentKeepsItsUsersManagerRunning) {
  ::chmod(folder_.path().c_str(), 0755);
  std::string config = folder_.at("config");
  ::mkdir(config.c_str(), 0755);
  // User 65534 creates the unit folder below this one itself, so it must own it.
  ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
  struct Case {
    const char* domain;
    int lingerStatus;
    bool installed;
    std::vector<std::string> calls;  // "U" stands for the user's id
  } cases[] = {
      {"user", 0, true,
       {"enable-linger U", "--user=U daemon-reload",
        "--user=U enable --now com.kavrell.scheduler.service"}},
      // Without lingering the background agent would stop at logout: the install fails.
      {"user", 1, false, {"enable-linger U"}},
      // The login session's agent needs no lingering.
      {"gui", 1, true,
       {"--user=U daemon-reload",
        "--user=U enable --now com.kavrell.scheduler.service"}},
  };
  for (const auto& c : cases) {
    AgentRun run = installAgentAsNobody(c.domain, config, c.lingerStatus);
    EXPECT_EQ(run.installed, c.installed) << c.domain << " " << c.lingerStatus;
    // Everything up to the first newline is the id the child reported.
    std::string user = run.calls.substr(0, run.calls.find('\n'));
    std::string expected = user + "\n";
    // Taken by value, so replacing the placeholder changes a copy and not the table of cases.
    for (std::string call : c.calls) {
      // Replaces each U in turn; the loop ends because the id consists of digits and brings in no
      // new U.
      for (size_t at; (at = call.find('U')) != std::string::npos;) call.replace(at, 1, user);
      expected += call + "\n";
    }
    // Comparing the whole text checks the order of the calls and also that none was made beyond
    // those listed, such as a reload after lingering was refused.
    EXPECT_EQ(run.calls, expected) << c.domain << " " << c.lingerStatus;
  }
}

TEST_F(InstallLaunchServiceTest, ArgumentsAreQuotedAndNewlinesRefused) {
  InstallLaunchService agent("com.kavrell.monitor");
  // The space forces quotes around the word, while % and $ must be doubled because systemd expands
  // both in ExecStart: "100%$" becomes "100%%$$".
  agent.setComponent(std::make_shared<InstallExecutable>(ship_, "kavrell", folder_.at("a b/100%$")));
  EXPECT_NE(agent.serviceUnitText().find("ExecStart=\"" + folder_.at("a b/100%%$$") + "/kavrell\"\n"),
            std::string::npos);
  // Written out as it is, the newline would end ExecStart and turn the rest of the path into a
  // directive of its own.
  agent.setComponent(std::make_shared<InstallExecutable>(ship_, "kavrell", folder_.at("a\nExecStartPre=/bin/x")));
  EXPECT_THROW(agent.serviceUnitText(), KLException);

  // The round trip matters because member ids are read back from the line that formatExecLine()
  // wrote. The empty word and the quote and backslash cases would vanish or split if the two
  // functions disagreed.
  const std::vector<std::string> words{"/p", "", "a b", "100%", "$HOME", "q\"uote", "back\\slash", "--users", "7"};
  EXPECT_EQ(parseExecLine(formatExecLine(words)), words);
}

TEST_F(InstallLaunchServiceTest, HoistBringsTheEngineCopyAndItsDigest) {
  serveServices();
  InstallKLHoist hoist(ship_);
  // The default member is the effective user, which is root here and would be left out of the
  // unit's list.
  hoist.setMemberUID(1);
  ASSERT_TRUE(hoist.update());
  std::string copy = readText(engineCopyPath());
  EXPECT_EQ(copy, readText(ship_ + "/kavrell"));
  std::string digest = readText(engineDigestPath());
  ASSERT_EQ(digest.size(), 65u);
  // The first character that is not a lowercase hex digit stands at index 64, so there are 64
  // digits and one closing character.
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(digest, InstallKLHoist::digestLine(copy));
  EXPECT_EQ(engineCopyPath(), root_ + "/opt/kavrell/libexec/kavrell");
  EXPECT_EQ(engineDigestPath(), root_ + "/var/lib/kavrell/engine.sha256");
  // The hoist sets no install properties, so its unit has neither a Restart line nor an [Install]
  // section.
  EXPECT_EQ(readText(units() + "/com.kavrell.hoist.service"),
            "[Unit]\nDescription=Privilege Elevation\n\n[Service]\nExecStart=" + libexec() +
                "/kavrell-hoist --users 1\n");
  EXPECT_EQ(readText(units() + "/com.kavrell.hoist.socket"),
            "[Unit]\nDescription=Privilege Elevation socket\n\n[Socket]\nListenStream=" + root_ +
                "/run/kavrell/com.kavrell.hoist\nSocketMode=0666\n\n[Install]\nWantedBy=sockets.target\n");
  // Only the socket is named, since the service is to start when a client first connects.
  EXPECT_EQ(manager_.runner->calls().back(), "enable --now com.kavrell.hoist.socket");
  EXPECT_TRUE(hoist.verifyInstallation());

  // A changed copy fails verification; the last member's removal takes everything away.
  testing::writeFile(engineCopyPath(), copy + " ");
  EXPECT_FALSE(InstallKLHoist(ship_).verifyInstallation());
  // Member 1 is the only one, so this takes the full removal. The test runs as root, so
  // performRemove() works directly and does not go through the hoist.
  InstallKLHoist leaving(ship_);
  leaving.setMemberUID(1);
  EXPECT_TRUE(leaving.remove());
  for (const auto& path : {engineCopyPath(), engineDigestPath(), units() + "/com.kavrell.hoist.service",
                           units() + "/com.kavrell.hoist.socket", libexec() + "/kavrell-hoist"}) {
    EXPECT_FALSE(SystemFolders::exists(path)) << path;
  }
}

// The child drops root for good and tries an install; the parent, still root, then looks at what
// is on disk.
TEST_F(InstallLaunchServiceTest, HoistIsNotBlessedByAnotherUser) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root's folders stay root's: the refusal must come before any write is tried.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    InstallKLHoist hoist(ship_);
    ::_exit(hoist.install() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 when install() was refused, so success here means that the hoist was
  // not installed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(SystemFolders::exists(engineCopyPath()));
  EXPECT_TRUE(manager_.runner->calls().empty());
}

TEST_F(InstallLaunchServiceTest, KillDuringAUnitWriteLeavesTheOldOrTheNewUnit) {
  // A child rewrites the unit in a loop, in turn as two versions of different lengths;
  // it is killed at random moments, and the unit left must be one whole version.
  auto textOf = [](InstallLaunchService& service) { return service.serviceUnitText(); };
  // Both objects share one identifier and so write the same unit file; without a Mach service name
  // there is no socket unit beside it.
  InstallLaunchService first("com.kavrell.monitor"), second("com.kavrell.monitor");
  // The system domain puts the unit under root_, where the parent looks for it.
  for (auto* service : {&first, &second}) service->setDomain("system");
  first.setDisplayName("first");
  // The long name makes the two texts differ greatly in size, so a truncated or mixed file cannot
  // equal either, and it gives the kill more time to land inside a write.
  second.setDisplayName("second " + std::string(100000, 'x'));
  // Built before the fork, so parent and child work from the same two texts.
  const std::string texts[] = {textOf(first), textOf(second)};
  const std::string unit = units() + "/com.kavrell.monitor.service";
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Has no end of its own: the child alternates first, second, first and so on until the
      // parent kills it.
      for (unsigned i = 0;; ++i) (i % 2 ? second : first).installServiceConfigurationFiles();
    }
    while (!SystemFolders::exists(unit)) ::usleep(100);
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 5000)(random));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The unit stays in place between rounds, so from the second round on the kill may also come
    // before the child's first write; the text left by the round before is then still whole.
    std::string text = readText(unit);
    EXPECT_TRUE(text == texts[0] || text == texts[1]) << text.substr(0, 80) << " (" << text.size() << " bytes)";
  }
}

}  // namespace
}  // namespace kavrell
