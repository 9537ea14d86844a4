#include "tool/TerminalEchoGuard.h"

#include <unistd.h>

namespace kavrell {

namespace {

constexpr int kQuitSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// What the signal handler restores: set only while a guard is active.
volatile sig_atomic_t gGuardedDescriptor = -1;
struct termios gGuardedModes {};

// A quit signal while echo is off: the terminal gets its modes back, then the signal
// ends the process as it would have.
extern "C" void restoreEchoAndQuit(int signal) {
  if (gGuardedDescriptor >= 0) ::tcsetattr(gGuardedDescriptor, TCSANOW, &gGuardedModes);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

TerminalEchoGuard::TerminalEchoGuard(int fd) : fd_(fd) {
  if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
  gGuardedModes = saved_;
  gGuardedDescriptor = fd_;
  catchQuitSignals();
  struct termios quiet = saved_;
  quiet.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
  active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  if (!active_) releaseQuitSignals();
}

TerminalEchoGuard::~TerminalEchoGuard() {
  if (!active_) return;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  releaseQuitSignals();
}

void TerminalEchoGuard::catchQuitSignals() {
  struct sigaction action {};
  action.sa_handler = restoreEchoAndQuit;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) {
    ::sigaction(kQuitSignals[i], &action, &previous_[i]);
    // A signal the process ignores stays ignored.
    if (previous_[i].sa_handler == SIG_IGN) ::sigaction(kQuitSignals[i], &previous_[i], nullptr);
  }
}

void TerminalEchoGuard::releaseQuitSignals() {
  for (int i = 0; i < 3; ++i) ::sigaction(kQuitSignals[i], &previous_[i], nullptr);
  gGuardedDescriptor = -1;
}

}  // namespace kavrell
