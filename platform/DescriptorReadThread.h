// DescriptorReadThread: a thread of its own that waits for one descriptor to become
// readable and calls the handler each time, until stopped. The descriptor is not owned
// and must outlive the thread; the handler must read what is ready, or it is called
// again at once.
//
// Threads: the handler runs on the thread; stop() (also the destructor) returns once
// the handler has returned and will not be called again. Never stop from the handler.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

class DescriptorReadThread {
 public:
  // name: the thread's name (its first 15 bytes). Throws std::system_error when the
  // thread's stop signal cannot be made.
  DescriptorReadThread(int descriptor, const std::string& name, std::function<void()> readable);
  ~DescriptorReadThread() { stop(); }
  DescriptorReadThread(const DescriptorReadThread&) = delete;
  DescriptorReadThread& operator=(const DescriptorReadThread&) = delete;

  void stop();

 private:
  void run(const std::string& name);

  const int descriptor_;
  const std::function<void()> readable_;
  OwnedDescriptor stopSignal_;
  std::thread thread_;
};

}  // namespace kavrell
