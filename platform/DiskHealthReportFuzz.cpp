// Fuzz target: the disk-health tool's report. Byte 0 is the tool's exit status, the
// rest its output. Any input must give a verdict without a crash or an exception, and
// an exit status that says the disk is failing must never give anything but "failing".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/DiskHealth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int exitStatus = data[0];
  const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto report = kavrell::DiskHealth::reportFromToolOutput(output, exitStatus);
  if ((exitStatus & kavrell::DiskHealth::kDiskFailingBit) && report.state != kavrell::DiskHealthState::Failing) {
    std::fprintf(stderr, "a disk reported failing by the exit status was not failing\n");
    std::abort();
  }
  return 0;
}
