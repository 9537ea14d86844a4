// A FIFO standing where a reader expects a file, for the tests that a reader never
// blocks on one: finishesAtOnce runs the reading on a thread of its own and, when it
// has not ended within the limit, opens the FIFO's other end so that a reader stuck in
// open or read is let go (the test then fails instead of hanging).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <system_error>

namespace kavrell::testing {

class FifoInPlace {
 public:
  explicit FifoInPlace(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
  }
  const std::string& path() const { return path_; }

  // Whether reading ended within limit; a reader still blocked after it is released.
  bool finishesAtOnce(const std::function<void()>& reading,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    auto done = std::async(std::launch::async, reading);
    if (done.wait_for(limit) == std::future_status::ready) {
      done.get();
      return true;
    }
    // The reader may open the FIFO more than once: let it go each time.
    do {
      const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    } while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    return false;
  }

 private:
  std::string path_;
};

}  // namespace kavrell::testing
