// Fuzz target: metadata records (current and legacy) decoded from outside bytes, as an
// item record reads them. Byte 0, bit 0: the rest starts with an encoded segment (read
// with the default decoder), so records that run out of the segment are fed too; the
// rest is the record. A record that reads is then used as its readers use it, and
// written again: whatever it writes must read back and write the very same bytes.
// Bad input must raise KLException, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/LegacyMetadata.h"
#include "catalog/metadata/Metadata.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {
namespace {

std::vector<uint8_t> written(Metadata& record) {
  std::vector<uint8_t> bytes(record.sizeEstimate());
  ByteStreamWriter writer(bytes.data(), bytes.size(), nullptr);
  record.assembleContents(writer);
  writer.close();
  bytes.resize(writer.length());
  return bytes;
}

// Reading, then writing what was read, must give the same bytes again.
void checkWrittenBytesReadBack(Metadata& record) {
  std::vector<uint8_t> first;
  try {
    first = written(record);
  } catch (const KLException&) {
    return;  // refused to write (a value beyond what the format holds)
  }
  std::shared_ptr<Metadata> again;
  try {
    ByteStreamReader reader(first.data(), first.size(), nullptr, nullptr);
    again = Metadata::makeWithReader(reader);
    if (reader.remaining() != 0) std::abort();
  } catch (const KLException&) {
    std::abort();  // wrote a record that does not read
  }
  if (written(*again) != first) std::abort();
  again->probablyUnchangedFrom(&record);
  again->describeChangeFrom(&record);
  again->isEqual(record);
}

void useAccessList(const AccessControlListRecord& list) {
  try {
    list.external();
    list.dumpDescription();
  } catch (const KLException&) {
  }
}

void useRecord(Metadata& record) {
  record.hash();
  record.typeDescription();
  record.dumpType();
  record.dumpAccessMode();
  record.dumpBSDFileFlags();
  record.fileTypeStringForName("name.ext");
  record.documentKindFromFilename("name.ext");
  record.displayInfo()->dumpPropertiesForFile(true);
  uint8_t finder[16];
  record.getSwappedFinderInfo(finder);
  record.extendedAttributesRecalled();
  record.copy()->isEqual(record);
  if (auto list = record.acl()) useAccessList(*list);
  if (auto* legacy = dynamic_cast<LegacyMetadata*>(&record)) {
    legacy->dumpFinderInfo();
    legacy->dumpXFinderInfo();
    legacy->dumpNodeFlags();
  }
  checkWrittenBytesReadBack(record);
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const bool segment = (data[0] & 1) != 0;
  const std::vector<uint8_t> record(data + 1, data + size);
  std::shared_ptr<Metadata> metadata;
  try {
    ByteStreamReader reader(record.data(), record.size(), ByteStreamCoder::defaultDecoder(), nullptr);
    if (segment) reader.beginEncodedSegment();
    metadata = Metadata::makeWithReader(reader, 1);
  } catch (const KLException&) {
    return 0;
  }
  try {
    useRecord(*metadata);
  } catch (const KLException&) {
  }
  return 0;
}
