// Helpers shared by the tests of records: a sink that keeps envelopes in memory, and
// decoding of record bytes as if they had been read from a file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/io/testing/EnvelopeTestSupport.h"
#include "repository/package/ContentPackage.h"

namespace kavrell::testing {

// A sink that only hands out envelopes in memory.
class MemorySink : public EnvelopeSink {
 public:
  SinkEnvelopeRef sinkEnvelopeOfSize(uint64_t size) override { return std::make_shared<SinkMallocEnvelope>(size); }
};

inline std::vector<uint8_t> contentOf(const SinkEnvelope& envelope) {
  return std::vector<uint8_t>(envelope.bytes(), envelope.bytes() + envelope.contentLength());
}

// A read envelope over a copy of the bytes (no source, no checksum).
inline SourceEnvelopeRef sourceEnvelopeOf(const std::vector<uint8_t>& bytes) {
  auto holder = std::make_shared<EnvelopeDataVector>(bytes);
  return std::make_shared<SourceSharedBufferEnvelope>(nullptr, holder->bytes().data(), bytes.size(), holder);
}

inline std::shared_ptr<ContentPackage> decode(const std::vector<uint8_t>& bytes) {
  return ContentPackage::decodePackageFromEnvelope(*sourceEnvelopeOf(bytes), nullptr);
}

}  // namespace kavrell::testing
