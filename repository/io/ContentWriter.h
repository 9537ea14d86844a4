// ContentWriter: the byte-stream writer of a sink envelope's content. It writes into
// the envelope's buffer up to its maxLength and holds the envelope until close(),
// which finishes an open encoded segment, tells the envelope the length reached and
// lets it go.
//
// Ownership and threads: made by SinkEnvelope::contentWriterWithEncoder and held by
// shared_ptr; the envelope keeps only a weak reference back. One thread at a time.
#pragma once

#include <memory>

#include "repository/io/ByteStreamWriter.h"
#include "repository/io/Envelope.h"

namespace kavrell {

class ContentWriter : public ByteStreamWriter {
 public:
  ContentWriter(std::shared_ptr<SinkEnvelope> envelope, std::shared_ptr<ByteStreamCoder> encoder);
  // Closes (logging a failure) when the owner did not.
  ~ContentWriter() override;

  void close() override;
  const std::shared_ptr<SinkEnvelope>& envelope() const { return envelope_; }

 private:
  void disconnect();

  std::shared_ptr<SinkEnvelope> envelope_;
};

}  // namespace kavrell
