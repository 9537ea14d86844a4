// Fuzz target: slice and slice-part records as a slice folder's index and the stack
// state hold them. Byte 0 picks the reader (even: a slice, odd: a slice part); the rest
// is the record. A record that reads must write again and read back as an equal record,
// and answer its package sets and health. Bad input must raise "Data", nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/Slice.h"

namespace kavrell {
namespace {

template <class T>
std::shared_ptr<T> read(const std::vector<uint8_t>& bytes) {
  ByteStreamReader reader(bytes.data(), bytes.size(), ByteStreamCoder::defaultDecoder(), nullptr);
  return std::make_shared<T>(reader);
}

template <class T>
std::vector<uint8_t> written(T& object) {
  std::vector<uint8_t> buffer(object.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  object.assembleContents(writer);
  buffer.resize(writer.length());
  return buffer;
}

// Stored dates count 1/65536 seconds, held dates nanoseconds: a written date may come
// back one count early.
bool closeDates(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b) {
  if (!a || !b) return !a && !b;
  const auto apart = a > b ? *a - *b : *b - *a;
  return apart <= std::chrono::microseconds(16);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void checkSlice(const std::vector<uint8_t>& record) {
  auto slice = read<Slice>(record);
  slice->completePackageSet();
  slice->packageSetForClasses(0xFF);
  slice->readableSliceProblem();
  auto again = read<Slice>(written(*slice));
  if (!closeDates(again->sessionDate(), slice->sessionDate())) fail("a slice's session date changed when written");
  if (again->sessionNumber() != slice->sessionNumber() || again->sliceGeneration() != slice->sliceGeneration() ||
      again->incomplete() != slice->incomplete() || again->damagedParts() != slice->damagedParts()) {
    fail("a slice read back differs from the slice written");
  }
  const SpecialDates before = slice->specialDates();
  const SpecialDates after = again->specialDates();
  if (before.size() != after.size()) fail("a slice's special dates changed when written");
  for (const auto& [key, date] : before) {
    auto found = after.find(key);
    if (found == after.end() || !closeDates(found->second, date)) fail("a slice's special dates changed when written");
  }
}

void checkPart(const std::vector<uint8_t>& record) {
  auto part = read<SlicePart>(record);
  part->totalPackageCount();
  part->trimmed();
  auto again = read<SlicePart>(written(*part));
  if (!again->isEqual(*part)) fail("a slice part read back differs from the part written");
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const std::vector<uint8_t> record(data + 1, data + size);
  try {
    if (data[0] & 1) {
      checkPart(record);
    } else {
      checkSlice(record);
    }
  } catch (const KLException& e) {
    if (e.name() != KLException::Data) {
      std::fprintf(stderr, "a damaged record raised %s: %s\n", e.name().c_str(), e.reason().c_str());
      std::abort();
    }
  }
  return 0;
}
