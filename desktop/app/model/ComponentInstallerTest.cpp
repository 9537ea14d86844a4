// The client's installation run: the update loop over scripted components, the
// privileged rest through a stand-in for the hoist's install command (and a hoist that
// never answers), and the component table built from the programs shipped beside a
// client in a test folder.
#include "desktop/app/model/ComponentInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/app/model/ClientPreferences.h"
#include "desktop/app/model/HoistRemoval.h"
#include "desktop/app/model/SchedulerComponent.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "foundation/WBUserPreferences.h"
#include "platform/PreferencesStore.h"
#include "foundation/testing/TestSupport.h"
#include "ipc/InstallLaunchService.h"
#include "ipc/InstallService.h"
#include "ipc/testing/RecordingUnitRunner.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;

// A component whose state and outcome the test sets; an item, so it can be sent to
// the engine.
class ScriptedComponent : public InstallItem {
 public:
  // The base is built from name before the body moves it into the display name, which is what the
  // log records and the sent plist entries are checked against.
  ScriptedComponent(std::string name, const std::string& folder) : InstallItem(folder, name, folder + "/installed") {
    setDisplayName(std::move(name));
  }
  bool current = false;
  bool needsRoot = false;
  bool succeeds = true;
  // Makes the check throw before current is looked at, so a test can have a component whose state
  // is unknown rather than outdated.
  bool raisesOnCheck = false;
  int updates = 0;

  bool installed() override { return false; }
  bool verifyInstallation() override {
    if (raisesOnCheck) throw KLException("IO", "cannot look");
    return current;
  }
  bool privilegedInstall() override { return needsRoot; }
  // Counts the call before handing it to the real InstallItem::update(), so an update that fails
  // is counted as well.
  bool update() override {
    ++updates;
    return InstallItem::update();
  }

 protected:
  bool performInstall() override { return succeeds; }
};

// Replaces only the component table, which a test fills by hand; the update loop, the engine call
// and the uninstall stay those of the real ComponentInstaller.
class ScriptedInstaller : public ComponentInstaller {
 public:
  using ComponentInstaller::ComponentInstaller;
  std::vector<InstallComponentRef> table;
  std::vector<InstallComponentRef> componentInstallers() override { return table; }
};

// One call of the runPrivilegedInstall hook, kept whole so that a test can check what was sent and
// with which flags.
struct PrivilegedRun {
  PlistDictionary parameters;
  std::vector<std::string> flags;
};

// Gives each test its own folders and preferences and an environment whose hooks record into the
// fixture instead of acting on the system. A test sets setupSucceeds_ or installFailure_ to script
// the answers, runs an installer, then reads setupRuns_, runs_, sleeps_ and the captured log.
class ComponentInstallerTest : public ::testing::Test {
 protected:
  ComponentInstallerTest() {
    ::mkdir(folder_.at("data").c_str(), 0700);
    ::mkdir(folder_.at("config").c_str(), 0700);
    ::mkdir(folder_.at("root").c_str(), 0755);
    ::mkdir(folder_.at("runtime").c_str(), 0700);
    ::mkdir(folder_.at("prefs").c_str(), 0700);
    ::mkdir(folder_.at("local").c_str(), 0700);
    auto store = std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder_.at("prefs"), folder_.at("local")});
    preferences_ = std::make_shared<WBUserPreferences>(store, DispatchQueue::serial("test.prefs"));
    // Nothing is ever put in the system's folders.
    preferences_->setValue(PlistValue(folder_.at("tools")), ClientPreferences::kInstallToolDir,
                           ClientPreferences::kClientDomain);
    preferences_->setValue(PlistValue(folder_.at("man")), ClientPreferences::kInstallManPageDir,
                           ClientPreferences::kClientDomain);
    // The limits are shared by the whole process, so the old ones are kept here and put back by
    // the destructor; otherwise the zeros would reach later tests.
    savedLimits_ = ServiceWaitLimits::defaults();
    ServiceWaitLimits::setDefaults({0, 0});
  }
  ~ComponentInstallerTest() override { ServiceWaitLimits::setDefaults(savedLimits_); }

  // The hooks capture this, so an installer built from the result must not be used after the
  // fixture is gone. Each call returns a new environment, but all of them write to the same
  // records.
  ComponentEnvironment environment() {
    ComponentEnvironment environment;
    environment.preferences = preferences_;
    // A program exists for the installer only if its file is in the test's bin folder, so
    // shipPrograms() decides which rows the table can hold: without bin/kavrell-monitor the answer
    // is empty.
    environment.locateResource = [this](std::string_view name) -> std::optional<std::string> {
      std::string path = folder_.at("bin/" + std::string(name));
      struct stat info;
      if (::stat(path.c_str(), &info) != 0) return std::nullopt;
      return path;
    };
    environment.runAdminSetup = [this](const std::vector<std::string>& arguments) {
      // The lock lets the hooks be called from different threads without harming the shared
      // records.
      std::lock_guard lock(mutex_);
      setupRuns_.push_back(arguments);
      return setupSucceeds_;
    };
    environment.runPrivilegedInstall = [this](const PlistDictionary& parameters,
                                              const std::vector<std::string>& flags) -> std::optional<KLException> {
      std::lock_guard lock(mutex_);
      runs_.push_back({parameters, flags});
      // The failure is returned, not thrown, and stays set, so each retry meets the same one; an
      // empty result means success.
      if (installFailure_) return *installFailure_;
      return std::nullopt;
    };
    // Pauses are noted but not waited for, which keeps the retry test fast and lets it check the
    // exact lengths.
    environment.sleep = [this](double seconds) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(seconds);
    };
    return environment;
  }

  std::shared_ptr<ScriptedComponent> component(const std::string& name) {
    return std::make_shared<ScriptedComponent>(name, folder_.path());
  }

  void setPrivileges(bool on) {
    preferences_->setBool(on, ClientPreferences::kUseAdminPrivileges, ClientPreferences::kClientDomain);
  }

  // Can be called again to add programs: mkdir then fails on the existing folder, its result is
  // not used, and the earlier files stay.
  void shipPrograms(const std::vector<std::string>& names) {
    ::mkdir(folder_.at("bin").c_str(), 0755);
    for (const auto& name : names) {
      testing::writeFile(folder_.at("bin/" + name), "#!/bin/sh\n");
      ::chmod(folder_.at("bin/" + name).c_str(), 0755);
    }
  }

  // The written records whose text holds the fragment, in order.
  std::vector<std::string> records(const std::string& fragment) {
    std::vector<std::string> found;
    for (const auto& line : log_.logger()->flushed())
      if (line.find(fragment) != std::string::npos) found.push_back(line);
    return found;
  }

  // Must stay the first member. The environment settings below take their paths from it when they
  // are initialized, and since members are destroyed in reverse order, those settings are undone
  // before the folder goes.
  TemporaryFolder folder_;
  ScopedEnvironment data_{"XDG_DATA_HOME", folder_.at("data")};
  ScopedEnvironment config_{"XDG_CONFIG_HOME", folder_.at("config")};
  ScopedEnvironment localRoot_{"KAVRELL_LOCAL_ROOT", folder_.at("root")};
  ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", folder_.at("runtime")};
  testing::ScopedRecordingRunner manager_;
  testing::SharedCaptureLogr log_;
  std::shared_ptr<WBUserPreferences> preferences_;
  ServiceWaitLimits savedLimits_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> setupRuns_;
  bool setupSucceeds_ = true;
  std::vector<PrivilegedRun> runs_;
  // Empty means that the privileged install succeeds.
  std::optional<KLException> installFailure_;
  std::vector<double> sleeps_;
};

// Outdated is updated by the loop itself and Current is passed over. At Rooted the loop stops, so
// Later goes to the engine too although it needs no root of its own.
TEST_F(ComponentInstallerTest, OutdatedComponentsUpdateUntilOneNeedsRootThenTheRestGoToTheEngineTogether) {
  setPrivileges(true);
  ScriptedInstaller installer(environment());
  auto outdated = component("Outdated"), current = component("Current"), rooted = component("Rooted"),
       later = component("Later");
  current->current = true;
  rooted->needsRoot = true;
  installer.table = {outdated, current, rooted, later};

  EXPECT_TRUE(installer.installComponents());

  EXPECT_EQ(outdated->updates, 1);
  EXPECT_EQ(current->updates, 0);
  EXPECT_EQ(rooted->updates, 0);
  EXPECT_EQ(later->updates, 0);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].flags, std::vector<std::string>{"privileged"});
  // Rooted and Later, two of the four rows, in a single call.
  EXPECT_EQ(runs_[0].parameters.at("installs").array()->size(), 2u);
  EXPECT_TRUE(runs_[0].parameters.at("fix3").boolValue());
  EXPECT_TRUE(runs_[0].parameters.count("install_log"));
  EXPECT_EQ(records("Installing components").size(), 1u);
  EXPECT_EQ(records("3.0.7(7)").size(), 1u);
  EXPECT_TRUE(records("couldn't connect").empty());
}

TEST_F(ComponentInstallerTest, ASilentHoistIsTriedTenTimesWithGrowingPausesThenTheComponentsAreListed) {
  setPrivileges(true);
  // The IPC kind is what makes the run try again; the test after this one returns another kind and
  // gets a single attempt.
  installFailure_ = KLException(KLException::IPC, "cannot reach service");
  ScriptedInstaller installer(environment());
  auto rooted = component("Rooted"), later = component("Later");
  rooted->needsRoot = true;
  installer.table = {rooted, later};

  EXPECT_FALSE(installer.installComponents());

  std::vector<std::string> attempts = records("couldn't connect to hoist");
  ASSERT_EQ(attempts.size(), 10u);
  // The countdown starts at 9 and ends at 0: record 0 says 9 retries remaining, record 9 says 0.
  for (size_t i = 0; i < attempts.size(); ++i)
    EXPECT_NE(attempts[i].find(", " + std::to_string(9 - i) + " retries remaining"), std::string::npos) << attempts[i];
  // Ten pauses for ten attempts, not nine, each one second longer than the one before; the 65
  // seconds in total are only recorded.
  EXPECT_EQ(sleeps_, (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(runs_.size(), 10u);
  EXPECT_TRUE(records("installer failure").empty());
  // The list comes after the last attempt, naming each component in order.
  std::vector<std::string> all = log_.logger()->flushed();
  auto list = std::find_if(all.begin(), all.end(), [](const auto& l) { return l.find("components:") != l.npos; });
  ASSERT_NE(list, all.end());
  // Searching from the back finds the last such record. base() points one past it, hence the minus
  // one, and both sides are then compared as positions from the start of the log.
  auto lastAttempt = std::find_if(all.rbegin(), all.rend(), [](const auto& l) { return l.find("0 retries") != l.npos; });
  EXPECT_LT(lastAttempt.base() - 1 - all.begin(), list - all.begin());
  // Guards the two reads below: the heading and two more records have to be there.
  ASSERT_GE(all.end() - list, 3);
  EXPECT_NE(list[1].find("Rooted"), std::string::npos);
  EXPECT_NE(list[2].find("Later"), std::string::npos);
  EXPECT_EQ(records("Some components could not be installed or upgraded.").size(), 1u);
}

TEST_F(ComponentInstallerTest, AnEngineFailureIsReportedOnceWithoutRetries) {
  setPrivileges(true);
  // Any answer at all shows that the engine was reached, so a failure of this kind ends the run at
  // once. The record says retries=9 because the countdown still stands at its first value.
  installFailure_ = KLException("IO", "disk full");
  ScriptedInstaller installer(environment());
  auto rooted = component("Rooted");
  rooted->needsRoot = true;
  installer.table = {rooted};

  EXPECT_FALSE(installer.installComponents());

  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_EQ(records("installer failure (retries=9)").size(), 1u);
  EXPECT_EQ(records("components:").size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ComponentInstallerTest, AnEngineThatNeverAnswersEndsThePrivilegedInstall) {
  setPrivileges(true);
  ComponentEnvironment raising = environment();
  // Throws where the fixture's hook returns a failure. The run must catch it, log it and return
  // false, and unlike a returned failure it leads to no list of components.
  raising.runPrivilegedInstall = [](const PlistDictionary&, const std::vector<std::string>&) -> std::optional<KLException> {
    throw KLException(KLException::IPC, "Command never replied or never executed");
  };
  ScriptedInstaller installer(raising);
  auto rooted = component("Rooted");
  rooted->needsRoot = true;
  installer.table = {rooted};

  EXPECT_FALSE(installer.installComponents());
  EXPECT_EQ(records("Command never replied").size(), 1u);
  EXPECT_TRUE(records("components:").empty());
}

TEST_F(ComponentInstallerTest, WithoutPrivilegesARootComponentIsWarnedAboutAndStillTried) {
  // With privileges off the loop does not stop at Rooted: it logs the warning and calls update()
  // itself. As performInstall() is scripted to fail, the run ends with the general failure record
  // and the engine is never called.
  setPrivileges(false);
  ScriptedInstaller installer(environment());
  auto rooted = component("Rooted");
  rooted->needsRoot = true;
  rooted->succeeds = false;
  installer.table = {rooted};

  EXPECT_FALSE(installer.installComponents());

  EXPECT_EQ(rooted->updates, 1);
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(records("Rooted requires administrative privileges to install").size(), 1u);
  EXPECT_EQ(records("Some components could not be installed or upgraded.").size(), 1u);
}

TEST_F(ComponentInstallerTest, AComponentThatCannotBeCheckedIsUpdatedAnyway) {
  ScriptedInstaller installer(environment());
  auto unknown = component("Unknown");
  // verifyInstallation() now throws. The run has to log the problem and go on; an exception that
  // got out of installComponents() would fail the test.
  unknown->raisesOnCheck = true;
  installer.table = {unknown};

  installer.installComponents();

  EXPECT_EQ(records("could not determine status of 'Unknown'").size(), 1u);
  EXPECT_EQ(records("Problem checking components").size(), 1u);
}

TEST_F(ComponentInstallerTest, NothingOutOfDateInstallsNothingAndSaysNothing) {
  ScriptedInstaller installer(environment());
  auto current = component("Current");
  current->current = true;
  installer.table = {current};

  // False covers two outcomes, a failed run and one with nothing to do. The empty log and the null
  // log line are what tell this case apart.
  EXPECT_FALSE(installer.installComponents());
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(records("Installing components").empty());
  EXPECT_TRUE(records("Updating components").empty());
  EXPECT_EQ(installer.installLogLine(), nullptr);
}

TEST_F(ComponentInstallerTest, AHomeVolumeWithoutOwnershipStopsTheRunWithTheAlert) {
  ScriptedInstaller installer(environment());
  auto outdated = component("Outdated");
  installer.table = {outdated};
  int alerts = 0;
  // The check answers false for whatever folder it is given, and the alert hook only counts, so no
  // window is needed. The run must stop before the loop, which leaves Outdated with no update.
  installer.setOwnershipCheck([](const std::string&) { return false; });
  installer.setOwnershipAlert([&] { ++alerts; });

  EXPECT_FALSE(installer.installComponents());
  EXPECT_EQ(alerts, 1);
  EXPECT_EQ(outdated->updates, 0);
  EXPECT_EQ(records("Cannot install components").size(), 1u);
  EXPECT_EQ(records("User's home folder volume ignores ownership. Modify the volume and try again.").size(), 1u);
}

// ---- the table ----

std::vector<std::string> names(const std::vector<InstallComponentRef>& table) {
  std::vector<std::string> found;
  // A trailing "-" marks a row that is in the table only to be removed: "Kickstarter-" is
  // uninstalled, "Kickstarter" is installed.
  for (const auto& component : table) found.push_back(component->displayName() + (component->uninstallOnly() ? "-" : ""));
  return found;
}

TEST_F(ComponentInstallerTest, TheTableFollowsThePrivilegesAndSkipsRowsWhoseProgramIsMissing) {
  // Everything but the monitor's program, so that its row is skipped with a log record while the
  // others stay.
  shipPrograms({"kavrell", "kavrell-switchboard", "kavrell-scheduler", "kavrell-kickstart", "kavrell.1"});
  ComponentInstaller installer(environment());

  setPrivileges(true);
  EXPECT_EQ(names(installer.componentInstallers()),
            (std::vector<std::string>{"Privilege Elevation", "Helper", "Switchboard", "Command Line Tool", "man page",
                                      "Kickstarter-", "Agent Scheduler"}));
  EXPECT_EQ(records("Skipping Monitor: its program kavrell-monitor is missing").size(), 1u);
  // The cast gives null if the last switchboard row is of another type, so it is asserted before
  // the domain is read. The domain follows the privileges: "system" with them, "gui" without.
  auto daemon = std::dynamic_pointer_cast<InstallLaunchService>(installer.switchboardComponentInstallers().back());
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->domain(), "system");

  // The same installer is asked again after the preferences and the shipped files change, so the
  // table has to be built anew on each call. Rows that are switched off are not dropped but turn
  // into removals, so that an earlier install is cleaned up.
  setPrivileges(false);
  preferences_->setBool(false, ClientPreferences::kInstallCommandLineTools, ClientPreferences::kClientDomain);
  shipPrograms({"kavrell-monitor"});
  EXPECT_EQ(names(installer.componentInstallers()),
            (std::vector<std::string>{"Privilege Elevation-", "Helper", "Switchboard", "Command Line Tool-",
                                      "man page-", "Kickstarter-", "Agent Scheduler", "Monitor"}));
  auto agent = std::dynamic_pointer_cast<InstallLaunchService>(installer.switchboardComponentInstallers().back());
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->domain(), "gui");

  // With the daemon preference on, the kickstarter changes from a removal to an install and the
  // background scheduler takes the place of the agent.
  preferences_->setBool(true, ClientPreferences::kUseSchedulerDaemon, ClientPreferences::kClientDomain);
  EXPECT_EQ(names(installer.schedulerInstallers()), (std::vector<std::string>{"Kickstarter", "Background Scheduler"}));
}

TEST_F(ComponentInstallerTest, TheHoistIsNeverUpdatedByTheEngineAndGoesInThroughTheAuthorizedSetup) {
  shipPrograms({"kavrell"});
  setPrivileges(true);
  ComponentInstaller installer(environment());
  auto hoist = installer.hoistInstallComponents().front();
  // The hoist's update is privileged, yet it must not count as work for the engine: the engine is
  // reached through the hoist, so the hoist goes in through the runAdminSetup hook instead.
  EXPECT_TRUE(hoist->privilegedUpdate());
  EXPECT_FALSE(requiresPrivilegedUpdate(*hoist));

  hoist->update();
  ASSERT_EQ(setupRuns_.size(), 1u);
  // The setup is given the id of the user who runs the client, here the one running the test.
  EXPECT_EQ(setupRuns_[0], (std::vector<std::string>{"--users", std::to_string(::getuid())}));
}

TEST_F(ComponentInstallerTest, AFailedHoistInstallTurnsPrivilegesOffAndRunsAgain) {
  shipPrograms({"kavrell"});
  setPrivileges(true);
  setupSucceeds_ = false;
  ComponentInstaller installer(environment());
  auto hoist = installer.hoistInstallComponents().front();

  EXPECT_FALSE(hoist->update());
  // An empty sync returns once the work queued before it is done. The second one covers work that
  // the first batch queued in its turn.
  installer.installQueue().sync([] {});
  installer.installQueue().sync([] {});
  EXPECT_FALSE(installer.useAdminPrivileges());
}

TEST_F(ComponentInstallerTest, TurningPrivilegesOffTurnsTheBackgroundSchedulerOffFirst) {
  setPrivileges(true);
  preferences_->setBool(true, ClientPreferences::kUseSchedulerDaemon, ClientPreferences::kClientDomain);
  ScriptedInstaller installer(environment());
  std::vector<std::string> writes;
  // The hook stands around each preference write and has to call write() itself, or nothing would
  // be stored and the checks on the preferences below would fail.
  installer.setAnnouncedWrite([&](const std::string& key, const std::function<void()>& write) {
    writes.push_back(key);
    write();
  });

  installer.setUseAdminPrivileges(false);
  installer.installQueue().sync([] {});

  // The scheduler goes off before the privileges it depends on, so at no point is the daemon
  // chosen without them.
  EXPECT_EQ(writes, (std::vector<std::string>{ClientPreferences::kUseSchedulerDaemon,
                                              ClientPreferences::kUseAdminPrivileges}));
  EXPECT_FALSE(installer.useDaemonScheduler());
  EXPECT_FALSE(installer.useAdminPrivileges());

  writes.clear();
  // Switching on goes the other way round: the privileges are turned on first, by the same call,
  // and then the scheduler.
  installer.setUseDaemonScheduler(true);
  installer.installQueue().sync([] {});
  EXPECT_EQ(writes, (std::vector<std::string>{ClientPreferences::kUseAdminPrivileges,
                                              ClientPreferences::kUseSchedulerDaemon}));
}

TEST_F(ComponentInstallerTest, UninstallingWithPrivilegesSendsEverythingToTheEngineInReverseOrder) {
  setPrivileges(true);
  ScriptedInstaller installer(environment());
  auto first = component("First"), rooted = component("Rooted");
  rooted->needsRoot = true;
  installer.table = {first, rooted};

  // Unlike an install, no row is handled by the loop first: First needs no root but is sent as
  // well, in one call and without the "privileged" flag.
  installer.uninstallComponents();

  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_TRUE(runs_[0].flags.empty());
  const PlistArray* uninstalls = runs_[0].parameters.at("uninstalls").array();
  ASSERT_TRUE(uninstalls);
  ASSERT_EQ(uninstalls->size(), 2u);
  // Rooted was last in the table and so comes first here.
  EXPECT_EQ((*uninstalls)[0]["display"].stringValue(), "Rooted");
  EXPECT_EQ(records("Uninstalling components").size(), 1u);
}

TEST_F(ComponentInstallerTest, ASchedulerThatDoesNotVerifyIsReportedAndNothingIsSwitched) {
  auto alerts = std::make_shared<testing::ScriptedAlertPresenter>();
  // The presenter is shared by the whole process. It is taken away again before the first ASSERT,
  // which could leave the test early and keep it in place for later tests.
  setAlertPresenter(alerts);
  shipPrograms({"kavrell-scheduler", "kavrell-kickstart"});
  ComponentInstaller installer(environment());

  EXPECT_FALSE(checkSchedulerInstallNeedsDaemon(true, installer));

  setAlertPresenter(nullptr);
  ASSERT_EQ(alerts->shown().size(), 1u);
  EXPECT_EQ(alerts->shown()[0].messageText, "Scheduler not responding");
  EXPECT_EQ(alerts->shown()[0].informativeText, "Try relaunching the Kavrell app or restarting the system.");
  EXPECT_FALSE(installer.useDaemonScheduler());
}

// ---- a kill during an install ----

// The scheduler's unit, running the program at path; system-wide as root (root writes no
// user's units), else the user's.
std::shared_ptr<InstallLaunchService> unitService(const std::string& program) {
  // Each call uses the same label, so the services share their unit files and a later install
  // replaces an earlier one. Only the program path differs, which changes the service text but not
  // the socket text.
  auto service = std::make_shared<InstallLaunchService>("com.kavrell.killtest");
  service->setDisplayName("Kill Test");
  service->setProgramPath(program);
  service->setMachServiceName("com.kavrell.killtest");
  service->setDomain(::geteuid() == 0 ? "system" : "gui");
  service->setInstallProperties({{"RunAtLoad", PlistValue(true)}});
  return service;
}

TEST_F(ComponentInstallerTest, AKillDuringAnInstallLeavesEachUnitOldOrNewAndTheNextRunCompletes) {
  setPrivileges(false);
  // Neither program is created; the test compares the text of the units and nothing else.
  const std::string oldProgram = folder_.at("old/kavrell-killtest"), newProgram = folder_.at("new/kavrell-killtest");
  auto reference = unitService(oldProgram);
  // The expected texts are taken before anything is installed, so they do not depend on what the
  // child writes.
  const std::string oldService = reference->serviceUnitText(), oldSocket = reference->socketUnitText();
  const std::string newService = unitService(newProgram)->serviceUnitText();
  const std::string servicePath = reference->serviceUnitPath(), socketPath = reference->socketUnitPath();

  // The child installs the old and the new unit by turns until it is killed; where the
  // kill lands varies from run to run, what it may leave does not.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ScriptedInstaller installer(environment());
      // The loop has no exit, so the kill is the child's only end. If it returned, it would go on
      // as a second test process and remove the folder it shares with the parent.
      for (unsigned i = 0;; ++i) {
        // Even turns install the new program and odd turns the old one, starting with the new, so
        // after the first turn each install replaces a different unit.
        installer.table = {unitService(i % 2 ? oldProgram : newProgram)};
        installer.installComponents();
      }
    }
    // The waits are 20, 35, 50, 65 and 80 milliseconds, to spread the kills over different points
    // of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child also makes sure that nothing is still writing when the files are read
    // below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));

    std::string service = testing::readFile(servicePath), socket = testing::readFile(socketPath);
    // A kill may land before the first unit is written, so a missing file is accepted; one that
    // exists must be whole, never cut short or mixed.
    if (std::filesystem::exists(servicePath)) {
      EXPECT_TRUE(service == oldService || service == newService) << service;
    }
    if (std::filesystem::exists(socketPath)) {
      EXPECT_EQ(socket, oldSocket);
    }
  }

  // Runs over whatever the last kill left, with no cleaning up in between, and must still end with
  // both units complete.
  ScriptedInstaller installer(environment());
  installer.table = {unitService(newProgram)};
  installer.installComponents();
  EXPECT_EQ(testing::readFile(servicePath), newService);
  EXPECT_EQ(testing::readFile(socketPath), oldSocket);
}

}  // namespace
}  // namespace kavrell
