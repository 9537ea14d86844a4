// HangGuard: ends the process with a message when the step it guards has not finished
// within its limit, so that a hang in a test shows as a named failure instead of a run
// that stops until the test runner kills it. Made and destroyed on the guarded thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kavrell::testing {

class HangGuard {
 public:
  HangGuard(std::string what, std::chrono::seconds limit) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> hold(lock_);
      if (!doneChanged_.wait_for(hold, limit, [this] { return done_; })) {
        std::fprintf(stderr, "hang: %s did not return\n", what_.c_str());
        std::abort();
      }
    });
  }
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    doneChanged_.notify_all();
    thread_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::string what_;
  std::mutex lock_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace kavrell::testing
