// Removing the hoist from the client: through a root engine first (the removal chosen by
// the running hoist's build), else with the administrator's authorization, answering
// whether the hoist is gone.
#include "desktop/app/model/HoistRemoval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/testing/TestSupport.h"
#include "ipc/InstallService.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/testing/RecordingUnitRunner.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;

// One scenario. build and the three flags after it steer the fakes; parameter, authorized and gone
// are what the removal must show for them.
struct RemovalCase {
  const char* name;
  uint32_t build;
  bool engineFails;
  bool engineRemoves;
  bool setupRemoves;
  const char* parameter;  // the removal the engine is handed
  bool authorized;        // the setup's removal ran
  bool gone;
};

class HoistRemovalTest : public ::testing::TestWithParam<RemovalCase> {
 protected:
  HoistRemovalTest() {
    ::mkdir(folder_.at("root").c_str(), 0755);
    ::mkdir(folder_.at("runtime").c_str(), 0700);
    // These defaults outlive the fixture, so the old ones are kept here and the destructor puts
    // them back for later tests.
    saved_ = ServiceWaitLimits::defaults();
    ServiceWaitLimits::setDefaults({0, 0});
    program_ = std::filesystem::path(engineCopyPath()).parent_path() / "kavrell-hoist";
    std::filesystem::create_directories(program_.parent_path());
    testing::writeFile(program_, "#!/bin/sh\n");
    ::chmod(program_.c_str(), 0755);
    // The service manager knows the hoist's units until a removal takes them away.
    manager_.runner->run({"enable", "--now", kService}, std::nullopt);
  }

  // Takes away both traces the constructor laid, the units and the program. The fake engine and
  // the fake setup share it, so either one can be the remover.
  void removeHoist() {
    manager_.runner->run({"disable", "--now", kService}, std::nullopt);
    std::filesystem::remove(program_);
  }

  static constexpr const char* kService = "com.kavrell.hoist.service";
  ~HoistRemovalTest() override { ServiceWaitLimits::setDefaults(saved_); }

  // Declared before the two environment members, whose initializers call folder_.at(); they are
  // also undone before the folder goes.
  TemporaryFolder folder_;
  ScopedEnvironment localRoot_{"KAVRELL_LOCAL_ROOT", folder_.at("root")};
  ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", folder_.at("runtime")};
  testing::ScopedRecordingRunner manager_;
  testing::SharedCaptureLogr log_;
  ServiceWaitLimits saved_;
  std::filesystem::path program_;
};

TEST_P(HoistRemovalTest, TheAnswerSaysWhetherTheHoistIsGone) {
  const RemovalCase& c = GetParam();
  std::vector<PlistDictionary> engineRuns;
  std::vector<std::vector<std::string>> setupRuns;
  ComponentEnvironment environment;
  environment.runPrivilegedInstall = [&](const PlistDictionary& parameters,
                                         const std::vector<std::string>& flags) -> std::optional<KLException> {
    EXPECT_EQ(flags, (std::vector<std::string>{"privileged", "nologging"}));
    engineRuns.push_back(parameters);
    // Failure is returned, not thrown, and comes before engineRemoves is looked at.
    if (c.engineFails) return KLException(KLException::IPC, "cannot reach service");
    if (c.engineRemoves) removeHoist();
    // No error is answered even when the hoist stays, as in OldHoistLeftByEngine, so that case
    // passes only if the removal checks the hoist itself and not just the engine's answer.
    return std::nullopt;
  };
  environment.runAdminSetup = [&](const std::vector<std::string>& arguments) {
    setupRuns.push_back(arguments);
    if (c.setupRemoves) removeHoist();
    return c.setupRemoves;
  };
  auto hoist = std::make_shared<ClientHoist>(folder_.path(), environment, 501);
  hoist->setRunningBuildQuery([&] { return c.build; });
  // Without this check a true answer from remove() could come from a hoist that was never seen.
  ASSERT_TRUE(hoist->installed());

  EXPECT_EQ(hoist->remove(), c.gone);

  // The engine is asked exactly once in each case, failing or not; the setup runs only after it
  // has not done the job.
  ASSERT_EQ(engineRuns.size(), 1u);
  EXPECT_TRUE(engineRuns[0].count(c.parameter));
  EXPECT_EQ(setupRuns.size(), c.authorized ? 1u : 0u);
  if (c.authorized) {
    EXPECT_EQ(setupRuns[0], (std::vector<std::string>{"--remove", "--users", "501"}));
  }
  std::string text = log_.logger()->text();
  // Two different log texts: "using helper" marks the engine's failure, the Warning marks the
  // final outcome. EngineFailsSetupRemoves expects the first without the second, NothingRemoves
  // expects both.
  EXPECT_EQ(text.find("Could not remove com.kavrell.hoist service using helper") != std::string::npos, c.engineFails);
  EXPECT_EQ(text.find("Warning Could not remove com.kavrell.hoist service [") != std::string::npos, !c.gone);
}

// Builds 132096 and 132097 are neighbours that need different removals: the older is handed
// "removejob", the newer "uninstalls".
INSTANTIATE_TEST_SUITE_P(
    Cases, HoistRemovalTest,
    ::testing::Values(RemovalCase{"NewHoistRemovedByEngine", 132097, false, true, false, "uninstalls", false, true},
                      RemovalCase{"OldHoistLeftByEngine", 132096, false, false, true, "removejob", true, true},
                      RemovalCase{"EngineFailsSetupRemoves", 132097, true, false, true, "uninstalls", true, true},
                      RemovalCase{"NothingRemoves", 132097, true, false, false, "uninstalls", true, false}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrell
