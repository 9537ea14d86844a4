// The user's own agents as kavrell-setup --scheduler puts them in place: the per-user
// switchboard and the scheduler units, run from kavrell's folder, through a recording
// stand-in for the user's service manager and stand-ins answering for the services.
#include "ipc/SetupComponents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "foundation/Process.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/InstallLaunchService.h"
#include "ipc/KLConnection.h"
#include "ipc/ServiceSockets.h"
#include "ipc/SystemFolders.h"
#include "ipc/testing/RecordingUnitRunner.h"
#include "ipc/testing/StandInService.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Calls = std::vector<std::string>;

// Serves as both the user and the group id of the second run.
constexpr uid_t kNobody = 65534;

// Root never writes a user's units (its writes stay in the system folders): as root, the
// scenario runs again in this binary as nobody and reports through its exit.
bool ranAsNobody() {
  // False tells the test to run its body here. The child started below has a nonzero effective
  // uid, so it returns at this point and starts no further child.
  if (::geteuid() != 0) return false;
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the program's path is later built from this length.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find this test program";
    // Still true after the failure, so that the body does not go on to run as root.
    return true;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ChildLaunch launch;
  launch.program = std::string(self, size_t(length));
  // The filter names just the running test, so the child repeats this scenario and no other.
  launch.arguments = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  launch.environment = ChildProcess::standardEnvironment(kNobody);
  launch.identity = ChildIdentity{kNobody, kNobody};
  launch.standardOutput = ChildOutput::pipe();
  launch.standardError = ChildOutput::pipe();
  ChildProcess child(launch);
  // The output is collected before the wait: a child blocked on a full pipe would never exit.
  const ChildOutputText output = child.collectOutput(std::chrono::minutes(5));
  // A failed expectation in the child gives a nonzero exit, which fails the test here too. The
  // child's output is printed only then.
  EXPECT_EQ(child.wait(), (ChildExit{false, 0})) << output.standardOutput << output.standardError;
  return true;
}

// A user's running agent: answers the component messages for this process's user.
struct UserStandIn {
  UserStandIn(const std::string& name, std::string version)
      : component(std::make_shared<testing::StandInComponent>(std::move(version), kComponentBuildNumber)),
        vendor(ServiceAddress::user(name, ::geteuid()), 0600, PeerAdmission::user(::geteuid()),
               exportComponentServing(component)) {}

  // Must stay declared ahead of vendor, whose initializer exports it.
  std::shared_ptr<testing::StandInComponent> component;
  KLConnectionServiceSingleton vendor;
};

// Points the user's configuration and runtime folders at a temporary folder and records the
// service manager's commands, so a test can compare unit files and calls as plain text. A test
// calls serveAgents() first, since the installer asks the running agents for their versions, and
// then applies lists from components().
class UserAgentSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain return from SetUp would not keep the test body from running, so the result is kept
    // and each test checks it first.
    ranElsewhere_ = ranAsNobody();
    ::mkdir(runtime_.c_str(), 0700);
    // These defaults belong to the whole process. They are saved before being set to zero and put
    // back in TearDown, or later tests in this binary would run with the zeros.
    savedLimits_ = ServiceWaitLimits::defaults();
    ServiceWaitLimits::setDefaults({0, 0});
  }
  void TearDown() override { ServiceWaitLimits::setDefaults(savedLimits_); }

  std::string user() const { return std::to_string(Process::userID()); }
  std::string switchboardName() const { return "com.kavrell.switchboard." + user(); }
  std::string units() const { return folder_.at("config/systemd/user"); }
  // The result of the read is not checked; a missing unit shows as a text that does not match.
  std::string unitText(const std::string& name) const {
    std::string text;
    SystemFolders::readFile(units() + "/" + name, text);
    return text;
  }
  // The running agents the installer asks for their versions; the scheduler is reached
  // at a socket of its own in place of its published name.
  void serveAgents() {
    switchboard_ = std::make_unique<UserStandIn>(switchboardName(), kSwitchboardComponentVersion);
    scheduler_ = std::make_unique<UserStandIn>("scheduler.stand-in", kSchedulerComponentVersion);
  }
  // Makes new objects at each call and reads the installed unit again, so a list built after an
  // install can differ in length from the one before it.
  std::vector<InstallComponentRef> components(bool background) {
    auto list = userAgentComponents(InstalledLayout(ship_, folder_.at("no-prefix")), background);
    for (const auto& component : list) {
      auto service = std::dynamic_pointer_cast<InstallLaunchService>(component);
      // Matches the chosen and the outgoing scheduler alike, since both forms share this
      // identifier.
      if (service && service->serviceIdentifier() == "com.kavrell.scheduler") {
        service->setServiceConnection(std::make_shared<KLServiceConnection>(
            "scheduler.stand-in", std::optional<uid_t>(Process::userID()), componentServingProtocol()));
      }
    }
    return list;
  }
  // Goes on after a failure, so one run names each component that does not verify.
  bool allVerify(bool background) {
    bool all = true;
    for (const auto& component : components(background)) {
      if (!component->verifyInstallation()) {
        ADD_FAILURE() << component->displayName() << " does not verify";
        all = false;
      }
    }
    return all;
  }

  bool ranElsewhere_ = false;
  // Has to come before the members below: their initializers take their paths from it, and members
  // are set up in order of declaration.
  testing::TemporaryFolder folder_;
  std::string ship_ = folder_.at("opt/kavrell/bin");
  std::string runtime_ = folder_.at("runtime");
  testing::ScopedEnvironment config_{"XDG_CONFIG_HOME", folder_.at("config")};
  testing::ScopedEnvironment runtimeDir_{"XDG_RUNTIME_DIR", runtime_};
  testing::ScopedRecordingRunner manager_;
  ServiceWaitLimits savedLimits_;
  std::unique_ptr<UserStandIn> switchboard_;
  std::unique_ptr<UserStandIn> scheduler_;
};

TEST_F(UserAgentSetupTest, TheAgentSchedulerAndTheSwitchboardRunFromKavrellsFolderInTheGraphicalSession) {
  if (ranElsewhere_) return;
  serveAgents();
  ASSERT_TRUE(applyUserComponents(components(false), false));

  EXPECT_EQ(unitText(switchboardName() + ".service"),
            "[Unit]\nDescription=Switchboard\n\n[Service]\nExecStart=" + ship_ +
                "/kavrell-switchboard\nRestart=on-failure\n\n[Install]\nWantedBy=graphical-session.target\n");
  EXPECT_EQ(unitText(switchboardName() + ".socket"),
            "[Unit]\nDescription=Switchboard socket\n\n[Socket]\nListenStream=" + runtime_ + "/kavrell/" +
                switchboardName() + "\nSocketMode=0600\nDirectoryMode=0700\n\n[Install]\nWantedBy=sockets.target\n");
  EXPECT_EQ(unitText("com.kavrell.scheduler.service"),
            "[Unit]\nDescription=Agent Scheduler\n\n[Service]\nExecStart=" + ship_ +
                "/kavrell-scheduler\nRestart=on-failure\n\n[Install]\nWantedBy=graphical-session.target\n");
  // The scheduler's builder sets no Mach service name, so no socket unit is expected, and the
  // enable command below names only the service.
  EXPECT_FALSE(SystemFolders::exists(units() + "/com.kavrell.scheduler.socket"));

  const std::string as = "--user=" + user() + " ";
  // The calls follow the list, switchboard first. Each install asks for the load state, reloads
  // the manager so that it sees the new units, and then enables them; the socket is named ahead of
  // the service it hands over to.
  const Calls expected{as + "show -p LoadState " + switchboardName() + ".service",
                       as + "daemon-reload",
                       as + "enable --now " + switchboardName() + ".socket " + switchboardName() + ".service",
                       as + "show -p LoadState com.kavrell.scheduler.service",
                       as + "daemon-reload",
                       as + "enable --now com.kavrell.scheduler.service"};
  EXPECT_EQ(manager_.runner->calls(), expected);
  EXPECT_EQ(switchboard_->component->installs, 1);
  EXPECT_EQ(scheduler_->component->installs, 1);
  EXPECT_TRUE(allVerify(false));

  // Installed and answering: a second run changes nothing.
  manager_.runner->clear();
  // The list is built anew, so the empty record comes from the state on disk and the agents'
  // answers, not from flags left in the first objects.
  ASSERT_TRUE(applyUserComponents(components(false), false));
  EXPECT_EQ(manager_.runner->calls(), Calls{});
}

TEST_F(UserAgentSetupTest, TheBackgroundSchedulerKeepsTheUsersManagerRunningAndReplacesTheAgent) {
  if (ranElsewhere_) return;
  serveAgents();
  ASSERT_TRUE(applyUserComponents(components(false), false));
  manager_.runner->clear();

  // The agent's unit is there: it is unloaded before the background form is loaded.
  auto background = components(true);
  // Switchboard, outgoing agent, background scheduler: the unit on disk still names
  // graphical-session.target, which adds the middle one.
  ASSERT_EQ(background.size(), 3u);
  EXPECT_TRUE(background[1]->uninstallOnly());
  EXPECT_EQ(background[1]->displayName(), "Agent Scheduler");
  ASSERT_TRUE(applyUserComponents(background, false));
  EXPECT_NE(unitText("com.kavrell.scheduler.service").find("Description=Background Scheduler\n"), std::string::npos);
  EXPECT_NE(unitText("com.kavrell.scheduler.service").find("\nWantedBy=default.target\n"), std::string::npos);
  const std::string as = "--user=" + user() + " ";
  // The switchboard, in place and answering, is asked nothing.
  const Calls expected{as + "show -p LoadState com.kavrell.scheduler.service",
                       as + "disable --now com.kavrell.scheduler.service",
                       as + "show -p LoadState com.kavrell.scheduler.service",
                       "enable-linger " + user(),
                       as + "daemon-reload",
                       as + "enable --now com.kavrell.scheduler.service"};
  // The first two calls remove the agent and the other four install the background form. Lingering
  // is asked for before the reload and the enable, so a refusal comes before the new scheduler is
  // started.
  EXPECT_EQ(manager_.runner->calls(), expected);
  // The unit now names default.target, so the agent form is no longer found and the list is back
  // to two.
  EXPECT_EQ(components(true).size(), 2u);
  EXPECT_TRUE(allVerify(true));
}

TEST_F(UserAgentSetupTest, TheAgentLingersNothingAndALingerRefusedFailsTheBackgroundInstall) {
  if (ranElsewhere_) return;
  serveAgents();
  // Set before the agent's install as well: that install has to succeed although lingering would
  // be refused, which shows that it does not depend on it.
  manager_.runner->lingerStatus = 1;
  ASSERT_TRUE(applyUserComponents(components(false), false));
  for (const auto& call : manager_.runner->calls()) EXPECT_EQ(call.find("linger"), std::string::npos) << call;

  EXPECT_FALSE(applyUserComponents(components(true), false));
  const Calls calls = manager_.runner->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "enable-linger " + user()), calls.end());
  // The record was not cleared between the two installs. The single enable is the agent's from the
  // first one; the background install stopped at the refusal and added none.
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "--user=" + user() + " enable --now com.kavrell.scheduler.service"),
            1);
}

TEST_F(UserAgentSetupTest, AFailedSetupRemovesTheUnitsItWroteAndKeepsThoseInPlaceBefore) {
  if (ranElsewhere_) return;
  serveAgents();
  const std::vector<std::string> switchboardUnits{switchboardName() + ".service", switchboardName() + ".socket"};
  // The first pass expects the switchboard's units to be gone after the failure, the second
  // expects them to stay because they were there before the call.
  for (const bool switchboardInPlace : {false, true}) {
    SCOPED_TRACE(switchboardInPlace ? "switchboard in place" : "nothing in place");
    // Without this the second pass would start from what the first one left on disk.
    std::filesystem::remove_all(units());
    // The pass before leaves the status at 1, so it is reset for the preparation below.
    manager_.runner->lingerStatus = 0;
    if (switchboardInPlace) {
      // Only the front of the list, the switchboard, is installed; no scheduler unit exists yet
      // when the tested call begins.
      ASSERT_TRUE(applyUserComponents({components(false).front()}, false));
    }
    // The background scheduler fails: the user's manager may not run without a login.
    manager_.runner->lingerStatus = 1;
    // The list is new, so a switchboard installed above is not counted as installed by this call
    // and is left out of the undoing.
    const InstallComponentRef failed = installUserComponents(components(true));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->displayName(), "Background Scheduler");
    EXPECT_FALSE(SystemFolders::exists(units() + "/com.kavrell.scheduler.service"));
    // Both units have to exist exactly when the switchboard was in place: neither in the first
    // pass, both in the second.
    for (const auto& name : switchboardUnits) EXPECT_EQ(SystemFolders::exists(units() + "/" + name), switchboardInPlace) << name;
  }
  manager_.runner->lingerStatus = 0;
  // With lingering allowed again the same setup goes through; the null answer means that no
  // component failed.
  EXPECT_EQ(installUserComponents(components(true)), nullptr);
  EXPECT_TRUE(allVerify(true));
}

TEST_F(UserAgentSetupTest, RemovalUnloadsBothAndLeavesKavrellsFolderAlone) {
  if (ranElsewhere_) return;
  serveAgents();
  std::filesystem::create_directories(ship_);
  // Gives kavrell's folder a file whose survival can be checked after the removal.
  testing::writeFile(ship_ + "/kavrell-scheduler", "#!/bin/sh\n");
  ASSERT_TRUE(applyUserComponents(components(true), false));
  manager_.runner->clear();

  auto list = components(true);
  // Removes the scheduler before the switchboard, the reverse of the install order, as
  // installUserComponents does when it undoes.
  std::reverse(list.begin(), list.end());
  ASSERT_TRUE(applyUserComponents(list, true));
  const std::string as = "--user=" + user() + " ";
  const Calls calls = manager_.runner->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), as + "disable --now com.kavrell.scheduler.service"), calls.end());
  // Service and socket are disabled in one command, so the socket is not left listening to start
  // the service again.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      as + "disable --now " + switchboardName() + ".service " + switchboardName() + ".socket"),
            calls.end());
  for (const auto& name : {std::string("com.kavrell.scheduler.service"), switchboardName() + ".service",
                           switchboardName() + ".socket"}) {
    EXPECT_FALSE(SystemFolders::exists(units() + "/" + name)) << name;
  }
  EXPECT_TRUE(SystemFolders::exists(ship_ + "/kavrell-scheduler"));
  // Each agent is told of its removal exactly once, besides having its unit disabled.
  EXPECT_EQ(scheduler_->component->uninstalls, 1);
  EXPECT_EQ(switchboard_->component->uninstalls, 1);
}

}  // namespace
}  // namespace kavrell
