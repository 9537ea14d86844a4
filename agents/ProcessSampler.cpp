/*
 * Keeps one process-wide sampler behind a lock and provides the default one, which runs an
 * external program on the process and blocks until it ends. Callers get a shared pointer, so
 * replacing the sampler does not destroy one still in use.
 */
#include "agents/ProcessSampler.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/ChildProcess.h"

namespace kavrell {

namespace {

struct SharedSampler {
  std::mutex mutex;
  std::shared_ptr<ProcessSampler> sampler;
};

// Never destroyed: samplers left running after a time-out may outlive main.
SharedSampler& sharedSampler() {
  static SharedSampler& shared = *new SharedSampler;
  return shared;
}

}  // namespace

std::shared_ptr<ProcessSampler> ProcessSampler::shared() {
  auto& shared = sharedSampler();
  std::lock_guard guard(shared.mutex);
  // Made on first use, and made afresh after setShared(nullptr).
  if (!shared.sampler) shared.sampler = std::make_shared<EuStackSampler>();
  return shared.sampler;
}

void ProcessSampler::setShared(std::shared_ptr<ProcessSampler> sampler) {
  auto& shared = sharedSampler();
  std::lock_guard guard(shared.mutex);
  shared.sampler = std::move(sampler);
}

void EuStackSampler::sample(pid_t process, int report) {
  ChildLaunch launch;
  launch.program = kProgram;
  launch.arguments = {"-p", std::to_string(process)};
  launch.environment = ChildProcess::standardEnvironment(::geteuid());
  launch.standardOutput = ChildOutput::toDescriptor(report);
  // Both streams share the report's descriptor, so what the program says about a failure can be
  // read there.
  launch.standardError = ChildOutput::toDescriptor(report);
  ChildProcess sampler(launch);
  sampler.wait();
}

}  // namespace kavrell
