// Helpers of the slice and stack-state tests: slices built from package numbers, and
// records written to and read from bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/Slice.h"

namespace kavrell::testing {

inline PlistDate dayDate(int day) { return PlistDate(std::chrono::seconds(1700000000 + 86400 * int64_t(day))); }

// A part holding the numbers as records of one type, 100 bytes each.
inline SlicePart::Ref partOf(int type, std::initializer_list<uint32_t> numbers, bool shared = false) {
  auto part = std::make_shared<SlicePart>();
  for (uint32_t number : numbers) part->addPackage(number, 100, type);
  part->setShared(shared);
  return part;
}

// A slice of session `number` made on that day, with the parts.
inline Slice::Ref sliceOf(uint32_t number, std::vector<SlicePart::Ref> parts = {}, bool incomplete = false) {
  auto slice = std::make_shared<Slice>();
  slice->setSessionNumber(number);
  slice->setSessionDate(dayDate(int(number)));
  slice->setCreationDate(dayDate(int(number) + 1));
  slice->setIncomplete(incomplete);
  slice->setParts(std::move(parts));
  return slice;
}

inline std::shared_ptr<BigPackageSet> setOf(std::initializer_list<uint32_t> numbers) {
  auto set = BigPackageSet::make();
  for (uint32_t number : numbers) set->addPackage(number);
  return set;
}

template <class T>
std::vector<uint8_t> recordOf(T& object) {
  std::vector<uint8_t> buffer(object.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  object.assembleContents(writer);
  buffer.resize(writer.length());
  return buffer;
}

template <class T>
std::shared_ptr<T> readRecord(const std::vector<uint8_t>& bytes) {
  ByteStreamReader reader(bytes.data(), bytes.size(), ByteStreamCoder::defaultDecoder(), nullptr);
  return std::make_shared<T>(reader);
}

}  // namespace kavrell::testing
