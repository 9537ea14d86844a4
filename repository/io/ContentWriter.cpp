/*
 * Finishes the byte stream before disconnecting from the envelope, on an explicit close as well as
 * in the destructor. A null envelope_ marks a disconnected writer.
 */
#include "repository/io/ContentWriter.h"

#include "foundation/Logr.h"

namespace kavrell {

ContentWriter::ContentWriter(std::shared_ptr<SinkEnvelope> envelope, std::shared_ptr<ByteStreamCoder> encoder)
    : ByteStreamWriter(envelope->bytes(), size_t(envelope->maxLength()), std::move(encoder)),
      envelope_(std::move(envelope)) {}

ContentWriter::~ContentWriter() {
  // An exception leaving a destructor would end the process, so a failure is logged instead.
  try {
    ByteStreamWriter::close();
  } catch (const std::exception& e) {
    Logr::log(kLogFailure, nullptr, e);
  }
  disconnect();
}

void ContentWriter::close() {
  try {
    ByteStreamWriter::close();
  } catch (...) {
    disconnect();
    throw;
  }
  disconnect();
}

void ContentWriter::disconnect() {
  if (!envelope_) return;
  envelope_->disconnectWriter(*this);
  envelope_.reset();
}

}  // namespace kavrell
