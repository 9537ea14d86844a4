// QuitSignals: signals that ask a program to quit (SIGTERM, SIGINT, ...). They are
// blocked in the constructing thread (make it on the main thread before any other thread
// starts, so every later thread inherits the mask) and read from a signalfd on a thread
// of the object's own; the first one runs onQuit with its number on the main queue, later
// ones are ignored. Destroying it stops the thread and unblocks the signals again.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

class QuitSignals {
 public:
  QuitSignals(std::initializer_list<int> watched, std::function<void(int signal)> onQuit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  void watch();

  std::function<void(int)> onQuit_;
  sigset_t signals_;
  OwnedDescriptor signalDescriptor_;
  OwnedDescriptor wake_;
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

}  // namespace kavrell
