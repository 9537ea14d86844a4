// Fuzz target: the reader of a unit's ExecStart line. Any input reads without a crash,
// and words without control characters, written again, read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipc/SystemdExecLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  auto words = parseExecLine(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& word : words) {
    for (unsigned char c : word) {
      if (c < 0x20 || c == 0x7f) return 0;
    }
  }
  if (parseExecLine(formatExecLine(words)) != words) {
    std::fprintf(stderr, "ExecStart words did not come back the same\n");
    std::abort();
  }
  return 0;
}
