/*
 * Turns blocked signals into at most one call of a handler on the main queue. A private thread
 * waits in poll on two descriptors, one for the signals and one that the destructor writes to, so
 * it can be stopped without a signal. The destructor joins that thread before the members it uses
 * go away.
 */
#include "platform/QuitSignals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Dispatch.h"

namespace kavrell {

QuitSignals::QuitSignals(std::initializer_list<int> watched, std::function<void(int signal)> onQuit)
    : onQuit_(std::move(onQuit)) {
  sigemptyset(&signals_);
  for (const int signal : watched) sigaddset(&signals_, signal);
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals_, nullptr); error != 0)
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  signalDescriptor_.reset(::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signalDescriptor_.valid() || !wake_.valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
  thread_ = std::thread([this] { watch(); });
}

QuitSignals::~QuitSignals() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
}

void QuitSignals::watch() {
  for (;;) {
    pollfd fds[2] = {{signalDescriptor_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // When both descriptors are ready, stopping wins and the pending signal is not read.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    while (::read(signalDescriptor_.get(), &info, sizeof info) == ssize_t(sizeof info)) {
      // Later signals are still read, so that poll does not report the same ones again at once.
      if (quitting_.exchange(true)) continue;
      const int signal = int(info.ssi_signo);
      DispatchQueue::main().async([quit = onQuit_, signal] { quit(signal); });
    }
  }
}

}  // namespace kavrell
