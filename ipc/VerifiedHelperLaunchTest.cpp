// The hoist's launch of the verified engine copy: what runs, with what environment, and
// how long a silent engine may hold the one-launch lock. Runs as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "foundation/KLException.h"
#include "ipc/EngineCopyVerifier.h"
#include "ipc/HelperCoupling.h"
#include "ipc/HelperLauncher.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/testing/PrivilegedRoot.h"
#include "platform/ChildProcess.h"

namespace kavrell {
namespace {

constexpr uid_t kNobody = 65534;

class VerifiedHelperLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    saved_ = helperLaunchTimings();
    HelperCoupling::setServiceName(std::string("com.kavrell.hoist"));
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    setHelperLaunchTimings(saved_);
    HelperCoupling::setServiceName(std::nullopt);
  }

  // Launches the verified copy for nobody, coupling; answers the launch's failure.
  KLException failedLaunch(const std::string& command = "capture") {
    auto engine = EngineCopyVerifier().openVerified();
    EXPECT_TRUE(engine.has_value());
    std::shared_ptr<ComponentEndpoint> endpoint;
    try {
      LaunchVerifiedHelperProcess(*engine, engineCopyPath(), command, {}, kNobody, nullptr, &endpoint);
    } catch (const KLException& e) {
      return e;
    }
    ADD_FAILURE() << "the launch succeeded";
    return KLException("none", "none");
  }

  static std::set<std::string> responseWords(const KLException& e) {
    std::set<std::string> words;
    if (auto found = e.details().find("Response"); found != e.details().end() && found->second.array())
      for (const auto& word : *found->second.array())
        if (const auto* text = word.string()) words.insert(*text);
    return words;
  }

  testing::PrivilegedRoot root_;
  HelperLaunchTimings saved_;
};

TEST_F(VerifiedHelperLaunch, TheEngineGetsTheBuiltEnvironmentAndNothingOfTheCaller) {
  // The engine copy is env(1): its reply is its environment, word by word.
  root_.installEngine("/usr/bin/env");
  testing::ScopedEnvironment preload("LD_PRELOAD", "/nonexistent/evil.so");
  testing::ScopedEnvironment path("PATH", "/evil/bin");
  testing::ScopedEnvironment dataHome("XDG_DATA_HOME", "/evil/data");
  testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/evil/run");
  const KLException e = failedLaunch();
  std::set<std::string> expected = {"KLHELPER_CMD_TOOL=no", "KLHELPER_EUID=65534",
                                    "KLHELPER_PARENT_XPC_SERVICE_NAME=com.kavrell.hoist",
                                    "KAVRELL_LOCAL_ROOT=" + root_.path()};
  for (const auto& [name, value] : ChildProcess::standardEnvironment(kNobody)) expected.insert(name + "=" + value);
  EXPECT_EQ(responseWords(e), expected) << e.description();
}

TEST_F(VerifiedHelperLaunch, TheCheckedBytesRunWhenThePathIsSwappedAfterTheCheck) {
  root_.installEngine("/usr/bin/env");
  auto engine = EngineCopyVerifier().openVerified();
  ASSERT_TRUE(engine.has_value());
  // Something else takes the copy's place after the check; the start must not run it.
  const std::string swapped = root_.path() + "/opt/kavrell/libexec/swapped";
  std::filesystem::copy_file("/bin/true", swapped);
  std::filesystem::rename(swapped, engineCopyPath());
  try {
    LaunchVerifiedHelperProcess(*engine, engineCopyPath(), "capture", {}, kNobody);
    ADD_FAILURE() << "the launch succeeded";
  } catch (const KLException& e) {
    // env(1) answered (true would have said nothing: "NULL response from helper").
    EXPECT_EQ(e.reason(), "helper did not start") << e.description();
    EXPECT_TRUE(responseWords(e).count("KLHELPER_CMD_TOOL=no")) << e.description();
  }
}

TEST_F(VerifiedHelperLaunch, AnEngineThatNeverAnswersFailsAtTheLimitAndTheNextLaunchGoesOn) {
  // tail(1) reads its input to the end, which never comes: it never answers.
  root_.installEngine("/usr/bin/tail");
  setHelperLaunchTimings({std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
  const KLException silent = failedLaunch();
  EXPECT_EQ(silent.name(), KLException::Process);
  EXPECT_EQ(silent.reason(), "helper did not answer in time");
  // The coupling is idle again: the next launch is not held behind the silent one.
  root_.installEngine("/usr/bin/env");
  const KLException next = failedLaunch();
  EXPECT_EQ(next.reason(), "helper did not start") << next.description();
}

}  // namespace
}  // namespace kavrell
