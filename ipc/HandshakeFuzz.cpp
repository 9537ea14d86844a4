// Fuzz target: the engine's hand-shake reader. Any input must give a hand-shake or none
// without a crash; a hand-shake is only read from four newlines within the first 512
// bytes, and what the launcher would write for the lines read comes back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/KLException.h"
#include "ipc/HelperHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  auto handshake = parseHelperHandshake(data, size);
  const size_t window = size < kHandshakeLimit ? size : kHandshakeLimit;
  size_t newlines = 0;
  for (size_t i = 0; i < window; ++i) newlines += data[i] == '\n';
  if (handshake.has_value() != (newlines >= 4)) {
    std::fprintf(stderr, "hand-shake read with %zu newlines in its window\n", newlines);
    std::abort();
  }
  if (!handshake || handshake->version != kHelperVersion || std::memchr(data, 0, window)) return 0;
  try {
    std::string text = formatHelperHandshake(handshake->identifier, handshake->commandName, {handshake->flags});
    auto again = parseHelperHandshake(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!again || again->identifier != handshake->identifier || again->commandName != handshake->commandName ||
        again->flags != handshake->flags) {
      std::fprintf(stderr, "hand-shake did not come back the same\n");
      std::abort();
    }
  } catch (const KLException&) {
    // Lines read from 512 bytes always fit again: only the length check may refuse.
    std::fprintf(stderr, "the writer refused lines the reader took\n");
    std::abort();
  }
  return 0;
}
