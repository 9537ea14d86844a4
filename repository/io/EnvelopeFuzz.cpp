// Fuzz target: envelopes and object batches read from a file.
//
// The input is the whole file. The target walks the envelopes from position 0 (data
// envelopes read through a content reader, fills by their length), then reads the file
// as an object batch at position 0. Bad input must raise "Data" or "IO", nothing else.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "platform/testing/FuzzSupport.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentReader.h"
#include "repository/io/Envelope.h"
#include "repository/io/FileSource.h"
#include "repository/io/ObjectBatch.h"

namespace kavrell {
namespace {

// The object classes a batch of this target may hold.
struct FuzzBatchNote : ReadableContent, WritableContent {
  std::optional<std::string> text;
  explicit FuzzBatchNote(ByteStreamReader& reader) : text(reader.readString()) {}
  uint64_t sizeEstimate() const override { return StringValueSizeEstimate(text); }
  void assembleContents(ByteStreamWriter& writer) override { writer.writeString(text); }
};

struct FuzzBatchBlob : ReadableContent, WritableContent {
  size_t length = 0;
  explicit FuzzBatchBlob(ByteStreamReader& reader) {
    reader.beginEncodedSegment();
    length = size_t(reader.remaining());
    reader.referenceToBytes(length);
  }
  uint64_t sizeEstimate() const override { return 0; }
  void assembleContents(ByteStreamWriter&) override {}
};

void registerBatchClasses() {
  static const bool registered = [] {
    ObjectBatchClasses::registerClass<FuzzBatchNote>("Note");
    ObjectBatchClasses::registerClass<FuzzBatchBlob>("Blob");
    return true;
  }();
  (void)registered;
}

constexpr int kMostEnvelopes = 64;

void walkEnvelopes(FileSource& source) {
  uint64_t position = 0;
  const uint64_t end = source.endPosition();
  for (int i = 0; i < kMostEnvelopes && position < end; ++i) {
    EnvelopeRef envelope = source.envelopeAt(position);
    if (auto data = std::dynamic_pointer_cast<SourceEnvelope>(envelope)) {
      auto reader = data->contentReaderWithDecoder(ByteStreamCoder::defaultDecoder());
      if (reader->remaining() > 0 && reader->readUInt8() == 1) {
        reader->beginEncodedSegment();
        reader->referenceToBytes(size_t(reader->remaining()));
      }
    }
    if (envelope->physicalLength() == 0) break;
    position += envelope->physicalLength();
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  registerBatchClasses();
  static const std::string path = testing::FuzzScratchFolder::shared().at("envelopes");
  testing::FuzzScratchFolder::writeFile(path, data, size);
  auto file = WBFileContent::contentOfPath(path);
  file->openForReading();
  try {
    walkEnvelopes(*std::make_shared<FileSource>(file));
  } catch (const KLException&) {
  }
  try {
    readSomeObjectsAtPosition(*std::make_shared<FileSource>(file), 0);
  } catch (const KLException&) {
  }
  file->close();
  return 0;
}
