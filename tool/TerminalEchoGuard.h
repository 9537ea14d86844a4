// TerminalEchoGuard: while it lives, what is typed at the terminal on a descriptor is not
// echoed (a password read from standard input); a descriptor that is no terminal is left
// alone. The terminal's modes come back when the guard goes, and also when a quit signal
// (SIGINT, SIGTERM, SIGHUP) ends the process meanwhile. One guard at a time; main thread.
#pragma once

#include <signal.h>
#include <termios.h>

namespace kavrell {

class TerminalEchoGuard {
 public:
  explicit TerminalEchoGuard(int fd);
  ~TerminalEchoGuard();
  TerminalEchoGuard(const TerminalEchoGuard&) = delete;
  TerminalEchoGuard& operator=(const TerminalEchoGuard&) = delete;

  // Whether the descriptor is a terminal whose echo is off now.
  bool active() const { return active_; }

 private:
  void catchQuitSignals();
  void releaseQuitSignals();

  int fd_;
  bool active_ = false;
  struct termios saved_ {};
  struct sigaction previous_[3] {};
};

}  // namespace kavrell
