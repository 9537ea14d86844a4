/*
 * Stores a content object in a keyed archive as one block of data and reads it back, running the
 * same byte-stream code as envelopes do but with no encoder or decoder.
 */
#include "repository/io/ReadableContent.h"

#include <vector>

#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

void encodeWritableContentWithCoder(WritableContent& object, KeyedArchiver& coder) {
  // The whole buffer is stored, the content followed by zeros up to the estimate.
  auto buffer = std::vector<uint8_t>(size_t(object.sizeEstimate()), 0);
  {
    // The estimate is the whole room the writer gets, so it must not be too low.
    ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
    object.assembleContents(writer);
    // Closed before the buffer is moved into the archive.
    writer.close();
  }
  coder.encodeObject(PlistValue(PlistData(std::move(buffer))), kKeyedContentKey);
}

void encodeWritableContentWithCoder(const WritableContent& object, KeyedArchiver& coder) {
  encodeWritableContentWithCoder(const_cast<WritableContent&>(object), coder);
}

void initReadableContentWithCoder(KeyedUnarchiver& coder, const std::function<void(ByteStreamReader&)>& read) {
  const PlistValue value = coder.decodeObject(kKeyedContentKey);
  const PlistData* data = value.data();
  if (!data) {
    throw KLException(KLException::Data, "keyed content missing").setFlag(".DataBad").setClass(coder.className());
  }
  // The reader also receives shared ownership of this copy, so the bytes can outlive the decoded
  // value.
  auto bytes = std::make_shared<const PlistData>(*data);
  ByteStreamReader reader(bytes->data(), bytes->size(), nullptr, bytes);
  read(reader);
  reader.close();
}

}  // namespace kavrell
