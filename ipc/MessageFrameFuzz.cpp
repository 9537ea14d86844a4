// Fuzz target: the message frame reader. Any byte stream must give messages or one "IPC"
// failure, never a crash; a message read comes back the same when framed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/KLException.h"
#include "ipc/MessageFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  MessageFrameReader reader;
  reader.append(data, size);
  try {
    while (auto message = reader.next()) {
      PlistData frame = encodeMessageFrame(*message);
      MessageFrameReader again;
      again.append(frame.data(), frame.size());
      auto copy = again.next();
      if (!copy || copy->method != message->method || copy->serial != message->serial ||
          copy->target != message->target || !(PlistValue(copy->arguments) == PlistValue(message->arguments)) ||
          again.inFrame()) {
        std::fprintf(stderr, "a message read did not come back the same\n");
        std::abort();
      }
    }
  } catch (const KLException& e) {
    if (e.name() != KLException::IPC) {
      std::fprintf(stderr, "frame reader raised %s\n", e.name().c_str());
      std::abort();
    }
  }
  return 0;
}
