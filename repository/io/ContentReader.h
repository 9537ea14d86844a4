// ContentReader: the byte-stream reader of a read envelope's content. It reads the
// envelope's bytes with the given segment decoder; its data resource retains the
// envelope's data-resource references (so counted buffers such as read-ahead ring
// segments are not reused while bytes handed out by referenceToBytes are held), and
// it holds the envelope itself until close().
//
// Ownership and threads: made by SourceEnvelope::contentReaderWithDecoder, held by
// shared_ptr. One thread at a time; it may be handed between threads.
#pragma once

#include <memory>

#include "repository/io/ByteStreamReader.h"
#include "repository/io/Envelope.h"

namespace kavrell {

class PackageSource;

class ContentReader : public ByteStreamReader {
 public:
  ContentReader(std::shared_ptr<SourceEnvelope> envelope, std::shared_ptr<ByteStreamCoder> decoder);

  // Closes the byte stream and lets the envelope go.
  void close();
  const std::shared_ptr<SourceEnvelope>& envelope() const { return envelope_; }
  // The package source through which records being decoded resolve what they refer to.
  const std::shared_ptr<PackageSource>& packageSource() const { return packageSource_; }
  void setPackageSource(std::shared_ptr<PackageSource> source) { packageSource_ = std::move(source); }

 private:
  std::shared_ptr<SourceEnvelope> envelope_;
  std::shared_ptr<PackageSource> packageSource_;
};

}  // namespace kavrell
