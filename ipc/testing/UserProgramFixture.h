// A fixture for tests that start the built programs (a per-user switchboard, a child
// process of the test binary) as the test's user: nobody when the test runs as root, so
// that a root test still meets a per-user service. Its folders (under /tmp, passable by
// every user) stand in for the local root, the user's runtime folder and XDG_DATA_HOME
// while the test runs; every program still running at the end is killed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

class UserProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavrell-programs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    ::chmod(base_.c_str(), 0755);
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    user_ = ::geteuid() == 0 ? nobody->pw_uid : ::geteuid();
    const std::string root = base_ + "/root";
    runtime_ = ::geteuid() == 0 ? root + "/run/user/" + std::to_string(user_) : base_ + "/runtime";
    data_ = base_ + "/data";
    std::filesystem::create_directories(runtime_);
    std::filesystem::create_directories(data_);
    for (const auto& folder : {root, root + "/run", root + "/run/user"}) ::chmod(folder.c_str(), 0755);
    ::chmod(runtime_.c_str(), 0700);
    ASSERT_EQ(::chown(runtime_.c_str(), user_, user_), 0);
    ASSERT_EQ(::chown(data_.c_str(), user_, user_), 0);
    localRoot_.emplace("KAVRELL_LOCAL_ROOT", root);
    runtimeDir_.emplace("XDG_RUNTIME_DIR", runtime_);
    dataHome_.emplace("XDG_DATA_HOME", data_);
  }
  void TearDown() override {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(base_);
  }

  // Runs the program as the test's user, its standard output (and error) into output.
  pid_t start(const std::vector<std::string>& arguments, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(119);
      if (user_ != ::geteuid() && (::fchown(fd, user_, user_) != 0 || ::setgroups(0, nullptr) != 0 ||
                                   ::setgid(user_) != 0 || ::setuid(user_) != 0)) {
        ::_exit(120);
      }
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    children_.push_back(child);
    return child;
  }
  // The exit status, or -1 when it did not end in time.
  int exitStatus(pid_t child, std::chrono::milliseconds limit) {
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit)) return -1;
    std::erase(children_, child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The per-user switchboard service of the test's user, and the socket it serves.
  std::string switchboardService() const { return "com.kavrell.switchboard." + std::to_string(user_); }
  std::string switchboardSocket() const { return runtime_ + "/kavrell/" + switchboardService(); }

  std::string base_, runtime_, data_;
  uid_t user_ = 0;
  std::vector<pid_t> children_;
  std::optional<ScopedEnvironment> localRoot_, runtimeDir_, dataHome_;
};

}  // namespace kavrell::testing
