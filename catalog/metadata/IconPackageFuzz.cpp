// Fuzz target: the decoders of icon data. Byte 0 picks one: bit 0 clear, the rest is the
// bytes of an icon data record; bit 0 set, the rest is written to an icon data file and
// read back as the size in bits 1-2. Bad input must raise "Data", nothing else (a file
// read may also fail as "IO").
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/IconPackage.h"
#include "catalog/metadata/SystemIconBuffer.h"
#include "platform/testing/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::vector<uint8_t> rest(data + 1, data + size);
  try {
    if ((selector & 1) == 0) {
      IconPackage icon(IconPackage::parseIconRecord(rest.data(), rest.size(), 1));
      icon.bestDataForIconSize(selector >> 1 & 3);
      IconPackage::assembleIconRecord({icon.dataForIconSize(0), icon.dataForIconSize(1), icon.dataForIconSize(2),
                                       icon.dataForIconSize(3)});
    } else {
      const std::string path = testing::FuzzScratchFolder::shared().at("Icon-fuzz-16.data");
      testing::FuzzScratchFolder::writeFile(path, rest.data(), rest.size());
      SystemIconBuffer::readIconDataFile(path, selector >> 1 & 3);
    }
  } catch (const KLException& e) {
    if (e.name() != KLException::Data && e.name() != KLException::IO) throw;
  }
  return 0;
}
