// ByteStreamWriter: writes values (codes and forms in ByteStreamFormat.h) into a
// caller's buffer of known capacity, and closes encoded segments.
//
// The buffer belongs to the caller and must outlive the writer. The capacity comes
// from the writer's own size estimates, so running out of room is a programming
// error: it raises "Bug" and the buffer's content is then undefined. After close()
// the writer must not be written to. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CalendarDate.h"
#include "platform/PlistValue.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class ByteStreamWriter {
 public:
  ByteStreamWriter(uint8_t* buffer, size_t length, std::shared_ptr<ByteStreamCoder> encoder);
  // Runs close(); a failure there is logged, as a destructor cannot raise.
  virtual ~ByteStreamWriter();
  ByteStreamWriter(const ByteStreamWriter&) = delete;
  ByteStreamWriter& operator=(const ByteStreamWriter&) = delete;

  // Finishes an open encoded segment without forcing a header, and ends the writer.
  virtual void close();
  uint64_t remaining() const { return remaining_; }
  // Bytes written so far from the start of the buffer.
  size_t length() const { return size_t(position_ - buffer_); }
  const uint8_t* buffer() const { return buffer_; }
  const std::shared_ptr<ByteStreamCoder>& defaultEncoder() const { return encoder_; }

  // Plain values.
  void writeUInt8(uint8_t value);
  void writeUInt16(uint16_t value);
  void writeUInt32(uint32_t value);
  void writeUInt48(uint64_t value);  // the top 16 bits are dropped
  void writeUInt64(uint64_t value);
  // Advances over the bytes of a code below 100 (that many bytes).
  void skipValue(unsigned code);
  void writeUTCDateTime(const UTCDateTime& value);
  void writeDate(const std::optional<PlistDate>& date);
  // Code 103. Well-formed UTF-8 is written as it is; any other text in its UTF-16
  // form (unpaired surrogates and stray bytes kept, so it reads back the same).
  void writeString(const std::optional<std::string>& string);
  void writeData(const std::optional<PlistData>& data);
  void writeData(const uint8_t* bytes, size_t length);  // bytes == nullptr writes nil
  void writeCString(const char* string);                // nullptr writes nil
  void writeCString(const std::optional<std::string>& string);

  // Code 105 (nullptr writes nil).
  void writeObject(WritableContent* object);
  // Code 106: the count, then each element as code 105.
  void writeObjectArray(const std::optional<std::vector<WritableContent*>>& objects);
  template <class T>
  void writeObjectArray(const std::optional<std::vector<std::shared_ptr<T>>>& objects) {
    if (!objects) return writeObjectArray(std::optional<std::vector<WritableContent*>>());
    std::vector<WritableContent*> plain;
    plain.reserve(objects->size());
    for (const auto& object : *objects) plain.push_back(object.get());
    writeObjectArray(std::optional<std::vector<WritableContent*>>(std::move(plain)));
  }
  // u16 count (0xFFFF for nil), then each string as code 103.
  void writeStringArray(const std::optional<std::vector<std::string>>& strings);

  void writeBytes(const void* bytes, size_t length);
  void writeZeros(size_t length);

  // Value salads.
  template <class Owner>
  void writeValueSalad(const Owner& object, const SaladRecipe<Owner>& recipe) {
    writeValueSaladFrom(static_cast<const void*>(&object), recipe);
  }
  template <class Owner>
  static uint64_t estimateValueSalad(const Owner& object, const SaladRecipe<Owner>& recipe) {
    return estimateValueSaladOf(static_cast<const void*>(&object), recipe);
  }

  // Encoded segments.
  void beginEncodedSegment();
  bool encodeSegmentAlwaysEncoding(bool alwaysEncapsulate);
  // Encodes what was written since beginEncodedSegment; whether a header was written.
  bool encodeSegmentWithEncoder(const ByteStreamCoder* encoder, bool alwaysEncapsulate);
  bool hasOpenSegment() const { return encodeStart_ != nullptr; }

 private:
  void requireRoom(size_t count, const char* reason, const char* lengthKey, size_t length);
  uint8_t* take(size_t count);
  void writeLength16(uint16_t length, const char* reason);
  void writeSegmentHeader(uint8_t type, uint64_t originalLength, uint64_t encodedLength);
  void writeValueSaladFrom(const void* object, const ValueRecipe& recipe);
  static uint64_t estimateValueSaladOf(const void* object, const ValueRecipe& recipe);

  uint8_t* buffer_;
  uint8_t* position_;
  size_t remaining_;
  std::shared_ptr<ByteStreamCoder> encoder_;
  uint8_t* encodeStart_ = nullptr;
  bool closed_ = false;
};

}  // namespace kavrell
