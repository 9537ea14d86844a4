// ProcessSampler: takes a sample of a running process's stacks into a report the caller
// opened. EuStackSampler runs /usr/bin/eu-stack -p PID as this process's user, its
// output and errors the report. Tests put a stand-in in place with setShared.
// Threads: sample may run on several threads at once.
#pragma once

#include <sys/types.h>

#include <memory>

namespace kavrell {

class ProcessSampler {
 public:
  virtual ~ProcessSampler() = default;
  // Writes the sample of process to report (a descriptor that stays the caller's) and
  // returns when the sample is complete; raises when the sampler cannot run.
  virtual void sample(pid_t process, int report) = 0;

  // The sampler the hoist uses: an EuStackSampler unless one was set.
  static std::shared_ptr<ProcessSampler> shared();
  static void setShared(std::shared_ptr<ProcessSampler> sampler);
};

class EuStackSampler : public ProcessSampler {
 public:
  static constexpr const char* kProgram = "/usr/bin/eu-stack";
  void sample(pid_t process, int report) override;
};

}  // namespace kavrell
