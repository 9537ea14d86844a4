/*
 * Reads and writes a session identifier in two byte forms that the first u32 tells apart, so the
 * reading constructor and assembleContents must change together.
 */
#include "catalog/layer/SessionIdentifier.h"

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

SessionIdentifier::SessionIdentifier(ByteStreamReader& reader) {
  sessionNumber_ = reader.readUInt32();
  // generation_ stays at its default 0 here, which is exactly what the short form means.
  if (sessionNumber_ != 0) return;
  try {
    reader.readVersionForObject(kClassName, kLongFormVersion, kLongFormVersion);
  } catch (KLException& e) {
    // Only one long form exists: any other version byte is a damaged record.
    e.setFlag(".DataBad");
    throw;
  }
  sessionNumber_ = reader.readUInt32();
  generation_ = reader.readUInt32();
}

void SessionIdentifier::nextGeneration() { ++generation_; }

void SessionIdentifier::nextGenerationAfter(uint32_t g) {
  if (g >= generation_) generation_ = g + 1;
}

std::string SessionIdentifier::description() const {
  std::string text = "session " + std::to_string(sessionNumber_);
  if (generation_ != 0) text += " generation " + std::to_string(generation_);
  return text;
}

void SessionIdentifier::assembleContents(ByteStreamWriter& writer) {
  // Session 0x1234 at generation 0 becomes the four bytes 00001234. Number 0 may not go this way,
  // because the reader takes a leading zero as the mark of the long form.
  if (generation_ == 0 && sessionNumber_ != 0) {
    writer.writeUInt32(sessionNumber_);
    return;
  }
  writer.writeUInt32(0);
  writer.writeUInt8(kLongFormVersion);
  writer.writeUInt32(sessionNumber_);
  writer.writeUInt32(generation_);
}

}  // namespace kavrell
