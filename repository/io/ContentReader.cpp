/*
 * Builds a byte-stream reader with two separate holds on its data: envelope_, dropped by close(),
 * and the retained data references, released when the last holder of the keep-alive goes.
 */
#include "repository/io/ContentReader.h"

namespace kavrell {

namespace {

// Retains data-resource references for its own life: the keep-alive a reader holds.
class RetainedEnvelopeData {
 public:
  explicit RetainedEnvelopeData(EnvelopeDataRef references) : references_(RetainEnvelopeData(references)) {}
  ~RetainedEnvelopeData() { ReleaseEnvelopeData(references_); }
  // A copy would release the same references a second time.
  RetainedEnvelopeData(const RetainedEnvelopeData&) = delete;
  RetainedEnvelopeData& operator=(const RetainedEnvelopeData&) = delete;

 private:
  EnvelopeDataRef references_;
};

std::shared_ptr<const void> keepAliveFor(const SourceEnvelope& envelope) {
  EnvelopeDataRef references = envelope.dataResourceReferences();
  if (!references) return nullptr;
  return std::make_shared<RetainedEnvelopeData>(std::move(references));
}

}  // namespace

// The base is initialised before envelope_, so its arguments read the envelope before it is moved
// from.
ContentReader::ContentReader(std::shared_ptr<SourceEnvelope> envelope, std::shared_ptr<ByteStreamCoder> decoder)
    : ByteStreamReader(envelope->bytes(), size_t(envelope->contentLength()), std::move(decoder),
                       keepAliveFor(*envelope)),
      envelope_(std::move(envelope)) {}

void ContentReader::close() {
  ByteStreamReader::close();
  envelope_.reset();
}

}  // namespace kavrell
