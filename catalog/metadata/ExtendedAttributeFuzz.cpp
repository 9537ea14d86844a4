// Fuzz target: the extended-attribute record and the fork record, as read from the
// records that carry them. Byte 0 picks the form (bit 0 set: a fork record); the rest
// is the record. Bad input must raise "Data", nothing else. A record that reads is
// written again and must read back to the same name, value and list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/ForkDataList.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {
namespace {

constexpr uint64_t kMostNumbers = 1 << 16;

void require(bool condition) {
  if (!condition) std::abort();
}

void walk(const PackageList& list) {
  auto iterator = list.packageListIterator();
  for (uint64_t i = 0; i < kMostNumbers && iterator->next() != 0; ++i) {
  }
}

std::vector<uint8_t> listBytes(const std::shared_ptr<const PackageList>& list) {
  if (!list || list->dataLength() == 0) return {};
  return std::vector<uint8_t>(list->rawData(), list->rawData() + list->dataLength());
}

void useAttribute(const std::vector<uint8_t>& record) {
  ByteStreamReader reader(record.data(), record.size(), nullptr, nullptr);
  auto attribute = std::make_shared<ExtendedAttribute>(reader);
  if (auto list = attribute->packageList()) walk(*list);
  if (attribute->length() > ExtendedAttribute::kLargestValueInRecord) return;

  std::vector<uint8_t> again(attribute->sizeEstimate());
  size_t length = 0;
  {
    ByteStreamWriter writer(again.data(), again.size(), nullptr);
    attribute->assembleContents(writer);
    length = writer.length();
  }
  ByteStreamReader second(again.data(), length, nullptr, nullptr);
  auto reread = std::make_shared<ExtendedAttribute>(second);
  require(reread->name() == attribute->name());
  require(bool(reread->data()) == bool(attribute->data()) || attribute->packageList());
  if (!attribute->packageList() && attribute->data()) require(*reread->data() == *attribute->data());
  require(listBytes(reread->packageList()) == listBytes(attribute->packageList()));
}

void useFork(const std::vector<uint8_t>& record) {
  ByteStreamReader reader(record.data(), record.size(), nullptr, nullptr);
  ForkDataList fork(reader);
  require(fork.length() >= 0);
  walk(*fork.packageList());
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const std::vector<uint8_t> record(data + 1, data + size);
  try {
    if (data[0] & 1) {
      useFork(record);
    } else {
      useAttribute(record);
    }
  } catch (const KLException& e) {
    if (e.name() != KLException::Data) std::abort();
  }
  return 0;
}
