// KilledChild: the harness of the random kill tests. A test starts this program afresh
// on one of its disabled child tests (exec, so that no thread of the parent is copied),
// hears single-byte reports from it through a pipe whose descriptor it names in an
// environment variable, and kills it with SIGKILL after a random delay chosen around
// the length of one full run of the child's work. A killed child runs no destructor: its
// temporary folders live in a scratch folder of its own, removed once it is gone.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavrell::testing {

struct KilledChild {
  pid_t pid = -1;
  int report = -1;
  std::string scratch;  // the child's TMPDIR and round-trip folder

  // Starts `program` (the name the child sees) on the test `filter`, with the variables
  // set and the report descriptor in `reportVariable`. Standard output goes to /dev/null.
  static KilledChild start(const char* program, const std::string& filter,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const char* reportVariable) {
    KilledChild child;
    std::string pattern = "/tmp/kavrell-killed-child-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return child;
    }
    child.scratch = pattern;
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      child.removeScratch();
      return child;
    }
    child.pid = ::fork();
    if (child.pid < 0) {
      ADD_FAILURE() << "fork failed";
      ::close(fds[0]);
      ::close(fds[1]);
      child.removeScratch();
      return child;
    }
    if (child.pid == 0) {
      ::close(fds[0]);
      ::setenv("TMPDIR", child.scratch.c_str(), 1);
      ::setenv("KAVRELL_ROUND_TRIP_DIR", (child.scratch + "/round-trips").c_str(), 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::setenv(reportVariable, std::to_string(fds[1]).c_str(), 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
      const std::string filterOption = "--gtest_filter=" + filter;
      ::execl("/proc/self/exe", program, filterOption.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    child.report = fds[0];
    return child;
  }

  // Waits until the child tells `what`; false when it ends or the time runs out first.
  // What the child told already is always looked at, however short the time.
  bool waitFor(char what, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd poll{report, POLLIN, 0};
      if (::poll(&poll, 1, int(left)) > 0) {
        char told = 0;
        if (::read(report, &told, 1) != 1) return false;
        if (told == what) return true;
      } else if (left == 0) {
        return false;
      }
    }
  }

  // Waits for the child's end; its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (report >= 0) ::close(report);
    report = -1;
    removeScratch();
    return status;
  }

  // Kills the child after a delay: every other time between 0 and 1.5 runs of `cycle`,
  // spread evenly on a logarithmic scale so that short and long delays are both tried;
  // otherwise evenly between 0.5 and 2.5 runs, around the end of the work and its
  // commit. Answers whether the child had told `done` before it died.
  bool killAfterRandomDelay(std::chrono::microseconds cycle, std::mt19937_64& random, char done) {
    const double length = double(cycle.count());
    double delay = 0;
    if (random() % 2 == 0) {
      delay = std::exp(std::uniform_real_distribution<double>(0, std::log(1.5 * length + 2))(random));
    } else {
      delay = std::uniform_real_distribution<double>(0.5 * length, 2.5 * length)(random);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(delay)));
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool told = waitFor(done, std::chrono::milliseconds(1));
    ::close(report);
    report = -1;
    removeScratch();
    return told;
  }

  void removeScratch() {
    if (scratch.empty()) return;
    std::error_code ignored;  // what a grandchild still holds open goes with the next reboot
    std::filesystem::remove_all(scratch, ignored);
    scratch.clear();
  }
};

}  // namespace kavrell::testing
