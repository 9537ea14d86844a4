// The privileged road as tests meet it, as root: a local root with the verified engine
// copy, the hoist started directly for one member, and the member's switchboard. Tests
// derive from it and skip when not run as root.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/KLConnection.h"
#include "ipc/testing/PrivilegedRoot.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {

class HoistRunFixture : public ::testing::Test {
 public:
  static constexpr uid_t kMember = 65534;

 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    root_ = std::make_unique<PrivilegedRoot>();
    root_->installEngine(ProgramRun::programPath());
  }

  void TearDown() override {
    for (auto* child : {&switchboard_, &hoist_}) {
      if (!*child) continue;
      (*child)->terminate();
      (*child)->wait();
      child->reset();
    }
  }

  // A program started beneath the local root, as root or as user.
  std::unique_ptr<::kavrell::ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                      ChildEnvironment environment, std::optional<uid_t> user) {
    ChildLaunch request;
    request.program = program;
    request.arguments = arguments;
    request.environment = std::move(environment);
    request.environment["PATH"] = ::kavrell::ChildProcess::kStandardPath;
    request.environment["KAVRELL_LOCAL_ROOT"] = root_->path();
    if (user) request.identity = ChildIdentity{*user, *user};
    request.standardError = ChildOutput::toDescriptor(2);
    return std::make_unique<::kavrell::ChildProcess>(request);
  }

  void startHoist() {
    using namespace std::chrono_literals;
    hoist_ = start(KAVRELL_HOIST_PATH, {"--users", std::to_string(kMember)}, {}, std::nullopt);
    // The socket's file appears when it is bound, a moment before it listens: wait for an answer.
    ASSERT_TRUE(waitUntil([&] { return hoistAnswers(0); }, 60s));
  }

  // A connection to the hoist made with the user's identity; whether it answers.
  bool hoistAnswers(uid_t user) {
    KLServiceConnection hoist("com.kavrell.hoist", std::nullopt, hoistingProtocol());
    hoist.setConnectAsUser(user);
    const bool answered = hoist.ping();
    hoist.disconnect();
    return answered;
  }

  // The runtime folder of user beneath the local root, where a root engine working for
  // that user finds its switchboard.
  std::string runtimeOf(uid_t user) const { return root_->path() + "/run/user/" + std::to_string(user); }

  // Makes run work as user, with that user's switchboard running.
  void prepareUser(ProgramRun& run, uid_t user) {
    using namespace std::chrono_literals;
    const std::string runtime = runtimeOf(user);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ASSERT_EQ(::chown(runtime.c_str(), user, user), 0);
    run.setUser(user, user);
    run.setEnvironment("KAVRELL_LOCAL_ROOT", root_->path());
    run.setEnvironment("XDG_RUNTIME_DIR", runtime);
    run.giveFolderToUser();
    switchboard_ = start(KAVRELL_SWITCHBOARD_PATH, {},
                         {{"XDG_RUNTIME_DIR", runtime}, {"XDG_DATA_HOME", run.dataHome()}}, user);
    const std::string socket = runtime + "/kavrell/com.kavrell.switchboard." + std::to_string(user);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket); }, 60s));
  }

  std::unique_ptr<PrivilegedRoot> root_;
  std::unique_ptr<::kavrell::ChildProcess> hoist_;
  std::unique_ptr<::kavrell::ChildProcess> switchboard_;
};

}  // namespace kavrell::testing
