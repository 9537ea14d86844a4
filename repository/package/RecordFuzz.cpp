// Fuzz target: records of the data file decoded by the reader class of their type.
// Byte 0 picks the segment decoder (bit 0: the encrypting coder with a fixed key, else
// the default zlib decoder); the rest is the record, header first. A decoded record is
// then read as its users read it. Bad input must raise "Data", nothing else.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/testing/FuzzDecoders.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/DataPackage.h"
#include "repository/package/ListPackage.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {
namespace {

constexpr uint64_t kMostNumbers = 1 << 20;
// Zero runs up to this length are read; longer ones would only cost time.
constexpr uint64_t kMostDataRead = 1 << 20;

void useRecord(const std::shared_ptr<ContentPackage>& record) {
  if (auto data = std::dynamic_pointer_cast<DataPackage>(record)) {
    if (data->length() <= kMostDataRead) {
      data->data();
      data->checksum();
    }
  } else if (auto list = std::dynamic_pointer_cast<ListPackage>(record)) {
    auto iterator = list->list()->packageListIterator();
    for (uint64_t i = 0; i < kMostNumbers && iterator->next() != 0; ++i) {
    }
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const auto decoder = kavrell::testing::fuzzSegmentDecoder(data[0]);
  const std::vector<uint8_t> record(data + 1, data + size);
  try {
    ByteStreamReader reader(record.data(), record.size(), decoder, nullptr);
    useRecord(ContentPackage::decodePackageFromReader(reader, nullptr));
  } catch (const KLException&) {
  }
  return 0;
}
