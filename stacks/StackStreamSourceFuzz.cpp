// Fuzz target: a container file read through the part-stream source.
//
// Input: one byte choosing the mode (bit 0: the file's size is unknown, so the source
// reads through its window; bits 1-7: the stream's chunk size in units of 7 bytes),
// then the file. The target walks the file's envelopes from position 0, then reads it
// as an object stream of stack state entries. Bad input must raise "Data" or "IO",
// nothing else, and never allocate beyond the input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/KLException.h"
#include "repository/io/ObjectBatch.h"
#include "stacks/StackStreamSource.h"
#include "stacks/StackState.h"
#include "stacks/testing/MemoryFileStream.h"

namespace kavrell {
namespace {

constexpr int kMostEnvelopes = 64;

std::shared_ptr<StackStreamSource> sourceOver(const uint8_t* data, size_t size, uint8_t mode) {
  PlistData content(data, data + size);
  const size_t chunk = size_t(mode >> 1) * 7 + 1;
  std::optional<int64_t> fileSize;
  if (mode & 1) fileSize = -1;
  auto source = std::make_shared<StackStreamSource>(
      std::make_shared<testing::MemoryFileStream>(std::move(content), chunk, fileSize));
  source->setMaxContentLength(kLargestMaxContentLength);
  return source;
}

void walkEnvelopes(StackStreamSource& source, uint64_t size) {
  uint64_t position = 0;
  for (int i = 0; i < kMostEnvelopes && position < size; ++i) {
    EnvelopeRef envelope = source.envelopeAt(position);
    if (envelope->physicalLength() == 0) break;
    position += envelope->physicalLength();
  }
}

template <typename Body>
void expectDataOrIO(Body body) {
  try {
    body();
  } catch (const KLException& e) {
    if (e.name() != KLException::Data && e.name() != KLException::IO) throw;
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size == 0) return 0;
  StackState::registerObjectClasses();
  const uint8_t mode = data[0];
  expectDataOrIO([&] { walkEnvelopes(*sourceOver(data + 1, size - 1, mode), size - 1); });
  expectDataOrIO([&] { StackState::stateFromObjects(readSomeObjectsAtPosition(*sourceOver(data + 1, size - 1, mode), 0)); });
  return 0;
}
