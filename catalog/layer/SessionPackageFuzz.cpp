// Fuzz target: session records decoded by their reader class, then written again.
// Byte 0 picks the segment decoder (bit 0: the encrypting coder with a fixed key, else
// the default zlib decoder); the rest is the record, header first. Bad input must raise
// KLException, and a plain session record (no encoded segment) one flagged ".DataBad". A record that reads is copied whole into
// a new record; writing may refuse what the writer cannot store (a text too long in
// its UTF-8 form), and what it writes reads back with the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/io/testing/FuzzDecoders.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"

namespace kavrell {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

size_t countOf(const auto& optional) { return optional ? optional->size() : 0; }

std::shared_ptr<SessionPackage> decode(const uint8_t* bytes, size_t length, std::shared_ptr<ByteStreamCoder> decoder) {
  ByteStreamReader reader(bytes, length, std::move(decoder), nullptr);
  return std::dynamic_pointer_cast<SessionPackage>(ContentPackage::decodePackageFromReader(reader, nullptr));
}

void useRecord(const SessionPackage& record) {
  record.sessionStats()->sessionDate();
  if (record.clients()) {
    for (const auto& client : *record.clients()) record.clientForSerialNumber(client->serialNumber());
  }
  if (record.eventBookmarks()) {
    for (const auto& [uuid, bookmark] : *record.eventBookmarks()) {
      require(record.eventBookmarkForVolumeUUID(uuid) == bookmark);
      bookmark->isDependent();
    }
  }
}

// A sink of envelopes in memory, without segment encoding.
class MemorySink : public EnvelopeSink {
 public:
  SinkEnvelopeRef sinkEnvelopeOfSize(uint64_t size) override { return std::make_shared<SinkMallocEnvelope>(size); }
};

void writeAgain(const SessionPackage& record) {
  static const auto sink = std::make_shared<MemorySink>();
  sink->setMaxContentLength(kLargestMaxContentLength);
  NewSessionPackage copy(record, 0xFF, sink);
  SinkEnvelopeRef envelope;
  try {
    envelope = copy.theEnvelopePlease();
  } catch (const KLException&) {
    return;
  }
  const std::vector<uint8_t> buffer(envelope->bytes(), envelope->bytes() + envelope->contentLength());
  const size_t length = buffer.size();
  auto back = decode(buffer.data(), length, nullptr);
  require(back && back->sessionID().number() == record.sessionID().number());
  require(back->sessionID().generation() == record.sessionID().generation());
  require(countOf(back->clients()) == countOf(record.clients()));
  require(countOf(back->clientIcons()) == countOf(record.clientIcons()));
  require(countOf(back->eventBookmarks()) == countOf(record.eventBookmarks()));
  require(countOf(back->specialDates()) == countOf(record.specialDates()));
  require(back->sessionStats()->type() == record.sessionStats()->type());
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  registerLayerCatalog();
  if (size < 1) return 0;
  const auto decoder = kavrell::testing::fuzzSegmentDecoder(data[0]);
  const std::vector<uint8_t> bytes(data + 1, data + size);
  std::shared_ptr<SessionPackage> record;
  try {
    record = decode(bytes.data(), bytes.size(), decoder);
  } catch (const KLException& e) {
    // Only the session reader's own failures count here: the other record types and the
    // decoding of encoded segments (flag bit 0) have their own fuzz targets.
    const bool plainSessionRecord = bytes.size() >= 8 && bytes[1] == kPackageTypeSession && (bytes[7] & 1) == 0;
    if (plainSessionRecord) require(e.hasFlag(".DataBad"));
    return 0;
  }
  if (!record) return 0;
  useRecord(*record);
  writeAgain(*record);
  return 0;
}
