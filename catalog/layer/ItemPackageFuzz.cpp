// Fuzz target: item records (file, directory, legacy delta directory) decoded by their
// reader classes, used as the layer catalog uses them, then copied into a new record.
// Byte 0: bit 0 picks the segment decoder (the encrypting coder with a fixed key, else
// the default zlib decoder); bits 1-2 pick the record type written over byte 1 of the
// record (3 file, 4 directory, 5 legacy delta; 3 keeps the input's). The rest is the
// record, header first. Bad input must raise KLException, a plain record (no encoded
// segment) one flagged ".DataBad"; what a copy writes reads back as the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/io/testing/FuzzDecoders.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LegacyDirectoryPackage.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {
namespace {

// Walks stop here: a few bytes of delta code stand for millions of numbers.
constexpr uint64_t kMostNumbers = 1 << 16;
// Legacy sets are made from lists no longer than this.
constexpr size_t kLongestLegacyList = 512;

void require(bool condition) {
  if (!condition) std::abort();
}

std::shared_ptr<ItemPackage> decode(const uint8_t* bytes, size_t length, std::shared_ptr<ByteStreamCoder> decoder) {
  ByteStreamReader reader(bytes, length, std::move(decoder), nullptr);
  return std::dynamic_pointer_cast<ItemPackage>(ContentPackage::decodePackageFromReader(reader, nullptr));
}

void walk(const PackageList& list) {
  auto iterator = list.packageListIterator();
  for (uint64_t i = 0; i < kMostNumbers && iterator->next() != 0; ++i) {
  }
}

void walk(const std::shared_ptr<PackageNumberSet>& set) {
  if (!set) return;
  uint64_t seen = 0;
  set->enumeratePackagesUsingBlock([&](uint32_t, bool& stop) { stop = ++seen >= kMostNumbers; });
}

void useRecord(const ItemPackage& record) {
  record.name();
  record.displayName();
  record.aggregateSize();
  if (const auto& metadata = record.metadata()) {
    metadata->userName();
    for (const auto& attribute : metadata->extendedAttributes()) {
      if (auto list = attribute->packageList()) walk(*list);
    }
  }
  if (const auto* file = dynamic_cast<const FilePackage*>(&record)) {
    for (size_t i = 0; i < file->forkCount(); ++i) walk(*file->forkAtIndex(i)->packageList());
  }
  if (const auto* legacy = dynamic_cast<const LegacyDirectoryPackage*>(&record)) {
    for (const auto& list : {legacy->diagnosticFileList(), legacy->diagnosticInheritedFiles(),
                             legacy->diagnosticInheritedDirectories()}) {
      if (list && list->dataLength() > kLongestLegacyList) return;
    }
  }
  if (const auto* directory = dynamic_cast<const DirectoryPackage*>(&record)) {
    walk(directory->fileSet());
    walk(directory->inheritedFileSet());
    walk(directory->inheritedDirectorySet());
  }
}

class MemorySink : public EnvelopeSink {
 public:
  SinkEnvelopeRef sinkEnvelopeOfSize(uint64_t size) override { return std::make_shared<SinkMallocEnvelope>(size); }
};

void writeAgain(const ItemPackage& record) {
  static const auto sink = [] {
    auto made = std::make_shared<MemorySink>();
    made->setMaxContentLength(kLargestMaxContentLength);
    return made;
  }();
  std::shared_ptr<NewItemPackage> copy;
  if (const auto* file = dynamic_cast<const FilePackage*>(&record)) {
    copy = std::make_shared<NewFilePackage>(*file, 0x3FF, sink);
  } else if (const auto* directory = dynamic_cast<const DirectoryPackage*>(&record)) {
    if (dynamic_cast<const LegacyDirectoryPackage*>(&record)) return;  // its sets were not made above
    copy = std::make_shared<NewDirectoryPackage>(*directory, 0x3FF, sink);
  } else {
    return;
  }
  SinkEnvelopeRef envelope;
  try {
    envelope = copy->theEnvelopePlease();
  } catch (const KLException&) {
    return;  // what the writer cannot store (a list that would spill, a text too long)
  }
  const std::vector<uint8_t> buffer(envelope->bytes(), envelope->bytes() + envelope->contentLength());
  auto back = decode(buffer.data(), buffer.size(), nullptr);
  require(back && back->type() == record.type() && back->number() == record.number());
  require(back->name() == record.name());
  require(back->iconPackageNumber() == record.iconPackageNumber());
  require(back->hasMetadata() == record.hasMetadata());
  if (const auto* directory = dynamic_cast<const DirectoryPackage*>(&record)) {
    require(static_cast<const DirectoryPackage&>(*back).sessionNumber() == directory->sessionNumber());
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  registerLayerCatalog();
  if (size < 3) return 0;
  const auto decoder = kavrell::testing::fuzzSegmentDecoder(data[0]);
  std::vector<uint8_t> bytes(data + 1, data + size);
  const unsigned pick = (data[0] >> 1) & 3;
  if (pick < 3) bytes[1] = uint8_t(kPackageTypeFile + pick);
  const uint8_t type = bytes[1];
  if (type < kPackageTypeFile || type > kPackageTypeLegacyDeltaDirectory) return 0;
  std::shared_ptr<ItemPackage> record;
  try {
    record = decode(bytes.data(), bytes.size(), decoder);
  } catch (const KLException& e) {
    const bool plain = bytes.size() >= 8 && (bytes[7] & 1) == 0;
    if (plain) require(e.hasFlag(".DataBad"));
    return 0;
  }
  require(record != nullptr);
  try {
    useRecord(*record);
  } catch (const KLException& e) {
    // Lists of lists cannot be followed without an archive; dates beyond the calendar.
    require(e.name() == "Data" || e.name() == "Date");
    return 0;
  }
  writeAgain(*record);
  return 0;
}
