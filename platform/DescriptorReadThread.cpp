/*
 * Runs a poll loop on its own thread over two descriptors, the watched one and an eventfd that
 * stop() writes to wake it.
 */
#include "platform/DescriptorReadThread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kavrell {

DescriptorReadThread::DescriptorReadThread(int descriptor, const std::string& name, std::function<void()> readable)
    : descriptor_(descriptor), readable_(std::move(readable)), stopSignal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stopSignal_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this, name] { run(name); });
}

void DescriptorReadThread::stop() {
  // Makes a second stop harmless, such as the destructor's after an explicit one.
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  while (::write(stopSignal_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void DescriptorReadThread::run(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    pollfd fds[2] = {{stopSignal_.get(), POLLIN, 0}, {descriptor_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return;
    // Looked at before the watched descriptor, so once the stop signal is seen the handler is not
    // called again, even with data waiting.
    if (fds[0].revents) return;
    if (fds[1].revents & (POLLERR | POLLNVAL)) return;
    // A hangup without an error also gets here, so the handler can read what is left.
    if (ready > 0 && fds[1].revents) readable_();
  }
}

}  // namespace kavrell
