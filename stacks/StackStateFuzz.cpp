// Fuzz target: a stack state file (the object stream of the state, its slices and their
// parts). The input is the whole file; it is read from position 0 and rebuilt into a
// state. A state that reads must write again and read back with the same slices. Bad
// input must raise "Data" or "IO", nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

bool sameSlices(const std::vector<Slice::Ref>& a, const std::vector<Slice::Ref>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->isEqual(*b[i])) return false;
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
