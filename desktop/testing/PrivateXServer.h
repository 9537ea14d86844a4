// PrivateXServer: an X server of the test's own (Xvfb, which picks a free display and
// names it through -displayfd; no TCP) for tests that show real windows, in process or
// in the programs they start. It goes when the test process does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kavrell::testing {

class PrivateXServer {
 public:
  // Xvfb writes its display number and a newline to this descriptor once it accepts clients.
  static constexpr int kDisplayFd = 3;
  static constexpr int kStartTimeoutMs = 20000;

  ~PrivateXServer() { stop(); }

  // The display name (":N") once the server is ready; empty when it could not start.
  std::string start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_ = fork();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      return {};
    }
    if (pid_ == 0) runServer(fds[1]);
    close(fds[1]);
    std::string display = readDisplay(fds[0]);
    close(fds[0]);
    if (display.empty()) stop();
    return display;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  [[noreturn]] static void runServer(int writeEnd) {
    // The server goes when this process does, even when a test crashes it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (writeEnd == kDisplayFd) {
      fcntl(writeEnd, F_SETFD, 0);
    } else {
      dup2(writeEnd, kDisplayFd);
    }
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", nullptr);
    _exit(127);
  }

  static std::string readDisplay(int readEnd) {
    std::string number;
    pollfd ready{readEnd, POLLIN, 0};
    while (poll(&ready, 1, kStartTimeoutMs) > 0) {
      char c = 0;
      if (read(readEnd, &c, 1) != 1) return {};
      if (c == '\n') return number.empty() ? std::string() : ":" + number;
      number += c;
    }
    return {};
  }

  pid_t pid_ = -1;
};


}  // namespace kavrell::testing
