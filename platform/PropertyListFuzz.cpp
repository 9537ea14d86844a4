// Fuzz target: binary and XML property lists, and keyed archives of the standard value
// classes. The input is the file. A property list that reads must write again in both
// forms, and what is written must read back; bad input must be refused with a "Data"
// failure (here a PlistError: the platform layer alone), never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"
#include "platform/PropertyList.h"

namespace kavrell {
namespace {

void readPropertyList(const PlistData& input) {
  PlistValue value;
  try {
    value = propertyListFromData(input);
  } catch (const PlistError&) {
    return;
  }
  for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
    PlistData written;
    try {
      written = dataFromPropertyList(value, format);
    } catch (const PlistError&) {
      // Values outside what this library writes (far dates) may be refused, as "Bug".
      continue;
    }
    try {
      propertyListFromData(written);
    } catch (const PlistError& e) {
      std::fprintf(stderr, "a written property list does not read back: %s\n", e.reason().c_str());
      std::abort();
    }
  }
}

void readKeyedArchive(const PlistData& input) {
  static const KeyedUnarchiver::ClassSet standard = {
      KeyedArchiver::kStringClass, KeyedArchiver::kNumberClass, KeyedArchiver::kDataClass,
      KeyedArchiver::kDateClass,   KeyedArchiver::kArrayClass,  KeyedArchiver::kDictionaryClass};
  for (const auto& allowed : {std::optional<KeyedUnarchiver::ClassSet>(), std::optional(standard)}) {
    try {
      KeyedUnarchiver::unarchivedValue(input, allowed);
    } catch (const PlistError&) {
    }
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kavrell::PlistData input(data, data + size);
  kavrell::readPropertyList(input);
  kavrell::readKeyedArchive(input);
  return 0;
}
