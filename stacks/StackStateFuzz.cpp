// Fuzz target: a stack state file (the object stream of the state, its slices and their
// parts). The input is the whole file; it is read from position 0 and rebuilt into a
// state. A state that reads must write again and read back with the same slices. Bad
// input must raise "Data" or "IO", nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "platform/testing/FuzzSupport.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/io/ObjectBatch.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

StackState::Ref readState(const std::string& path) {
  auto file = WBFileContent::contentOfPath(path);
  file->openForReading();
  StackState::Ref state;
  try {
    state = StackState::stateFromObjects(readSomeObjectsAtPosition(*std::make_shared<FileSource>(file), 0));
  } catch (...) {
    file->close();
    throw;
  }
  file->close();
  return state;
}

void writeState(const StackState& state, const std::string& path) {
  std::remove(path.c_str());
  auto file = WBFileContent::contentOfPath(path);
  file->openForUpdating();
  writeSomeObjects(*std::make_shared<FileSink>(file), state.asObjects(), 0);
  file->close();
}

// Stored dates count 1/65536 seconds, held dates nanoseconds: a written date may come
// back one count early.
bool closeDates(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b) {
  if (!a || !b) return !a && !b;
  const auto apart = a > b ? *a - *b : *b - *a;
  return apart <= std::chrono::microseconds(16);
}

bool sameSlice(const Slice& a, const Slice& b) {
  if (a.sessionNumber() != b.sessionNumber() || a.sliceGeneration() != b.sliceGeneration() ||
      a.incomplete() != b.incomplete() || a.parts().size() != b.parts().size() ||
      !closeDates(a.sessionDate(), b.sessionDate())) {
    return false;
  }
  for (size_t i = 0; i < a.parts().size(); ++i) {
    if (!a.parts()[i]->isEqual(*b.parts()[i])) return false;
  }
  return true;
}

bool sameSlices(const std::vector<Slice::Ref>& a, const std::vector<Slice::Ref>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameSlice(*a[i], *b[i])) return false;
  }
  return true;
}

void checkRoundTrip(const StackState& state) {
  static const std::string again = testing::FuzzScratchFolder::shared().at("state-again");
  state.physicalSize();
  writeState(state, again);
  auto back = readState(again);
  if (!back || !sameSlices(back->slices(), state.slices()) ||
      !sameSlices(back->incompleteSlices(), state.incompleteSlices())) {
    std::fprintf(stderr, "a stack state read back differs from the state written\n");
    std::abort();
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  StackState::registerObjectClasses();
  static const std::string path = testing::FuzzScratchFolder::shared().at("state");
  testing::FuzzScratchFolder::writeFile(path, data, size);
  try {
    if (auto state = readState(path)) checkRoundTrip(*state);
  } catch (const KLException& e) {
    if (e.name() != KLException::Data && e.name() != KLException::IO) {
      std::fprintf(stderr, "a damaged state file raised %s\n", e.name().c_str());
      std::abort();
    }
  }
  return 0;
}
