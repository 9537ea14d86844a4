// ByteStreamReader: reads the values of a byte stream in the order they were written
// (codes and forms in ByteStreamFormat.h), and enters encoded segments.
//
// The reader never owns the bytes it was given: the creator passes a keep-alive handle
// (the data resource) that holds them valid for the reader's life; decoded segment
// bytes are owned by the reader. Every length and count read from the stream is
// checked against the bytes that remain before any byte is touched; a failure raises
// "Data" with ".DataBad" and leaves the reader unusable. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CalendarDate.h"
#include "platform/PlistValue.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ReadableContent.h"
#include "repository/io/SegmentFormat.h"

namespace kavrell {

class KLException;

// A reader's failure on bad input: "Data" with the reason and ".DataBad".
KLException ByteStreamDataBad(const std::string& reason);

class ByteStreamReader {
 public:
  ByteStreamReader(const uint8_t* bytes, size_t length, std::shared_ptr<ByteStreamCoder> decoder,
                   std::shared_ptr<const void> dataResource);
  virtual ~ByteStreamReader();
  ByteStreamReader(const ByteStreamReader&) = delete;
  ByteStreamReader& operator=(const ByteStreamReader&) = delete;

  // Forgets the bytes, the decoded segment and the data resource.
  void close();

  // Bytes left, including those of the outer stream while a decoded segment is read.
  uint64_t remaining() const;
  const std::shared_ptr<ByteStreamCoder>& byteStreamDecoder() const { return decoder_; }
  // The decoded bytes once a segment has been decoded, else the data resource.
  std::shared_ptr<const void> dataResourceReferences() const;

  // Plain values (each is a value list of one value).
  uint8_t readUInt8();
  uint16_t readUInt16();
  uint32_t readUInt32();
  uint64_t readUInt48();
  uint64_t readUInt64();
  // Skips the bytes of a code below 100 (that many bytes).
  void skipValue(unsigned code);
  UTCDateTime readUTCDateTime();
  std::optional<PlistDate> readDate();
  // Code 103/108. A text that is not well-formed in its encoding reads as nullopt.
  std::optional<std::string> readString();
  std::optional<PlistData> readData();
  std::optional<std::string> readCString();

  // Code 105 with an object of class T (see ReadableContent.h); nullptr for nil.
  template <ReadableFromStream T>
  std::shared_ptr<T> readObjectOfReadableClass() {
    std::shared_ptr<T> object;
    readFramedObject(readableClassName<T>(), [&](ByteStreamReader& reader) { object = makeReadableContent<T>(reader); });
    return object;
  }
  std::shared_ptr<ReadableContent> readObjectOfReadableClass(const ReadableClass& objectClass);

  // Code 106 with elements of class T (each a code-105 object); nullopt for nil.
  template <ReadableFromStream T>
  std::optional<std::vector<std::shared_ptr<T>>> readObjectArrayOfClass() {
    std::optional<std::vector<std::shared_ptr<T>>> array;
    readArray([&](size_t count) { array.emplace().reserve(count); },
              [&] { array->push_back(requireElement(readObjectOfReadableClass<T>())); });
    return array;
  }
  std::optional<std::vector<std::shared_ptr<ReadableContent>>> readObjectArrayOfClass(const ReadableClass& elementClass);
  // Code 106 read with the string, date or data element class.
  std::optional<std::vector<std::string>> readStringArray();
  std::optional<std::vector<PlistDate>> readDateArray();
  std::optional<std::vector<PlistData>> readDataArray();

  // A value salad into object; 0, or the id of the first ingredient the recipe lacks.
  template <class Owner>
  uint8_t readValueSalad(Owner& object, const SaladRecipe<Owner>& recipe) {
    return readValueSaladInto(static_cast<void*>(&object), recipe);
  }

  // The address of the next count bytes in place; the reader moves past them. The
  // returned pointer stays valid while keepAlive (dataResourceReferences) is held.
  const uint8_t* referenceToBytes(size_t count, std::shared_ptr<const void>* keepAlive = nullptr);

  // One version byte within [earliest, latest]; className names the reading class.
  uint8_t readVersionForObject(const std::string& className, unsigned earliest, unsigned latest);

  // Encoded segments.
  EncodedSegmentInfo readEncodedSegmentInfo();
  // Enters the segment; its original length (0 for type 0).
  uint64_t beginEncodedSegment();

 protected:
  // Raises "Data" ".DataBad" with the reason and, when given, "Remaining" and more.
  [[noreturn]] void raiseDataBad(const std::string& reason) const;
  // Bytes left in the buffer being read (the decoded segment while inside one).
  size_t bufferRemaining() const { return remaining_; }

 private:
  friend class ValueRecipe;
  struct Bookmark {
    const uint8_t* position = nullptr;
    size_t remaining = 0;
  };

  void requireBytes(size_t count, const char* reason);
  uint16_t takeLength16(const char* reason);
  const uint8_t* take(size_t count);
  void endValueList();
  std::string readUTF16(size_t byteCount);
  bool readFramedObject(const std::string& className, const std::function<void(ByteStreamReader&)>& read);
  void readArray(const std::function<void(size_t)>& start, const std::function<void()>& element);
  template <class P>
  P requireElement(P element) {
    if (!element) raiseNilElement();
    return element;
  }
  [[noreturn]] void raiseNilElement() const;
  uint8_t readValueSaladInto(void* object, const ValueRecipe& recipe);

  const uint8_t* position_ = nullptr;
  size_t remaining_ = 0;
  std::shared_ptr<ByteStreamCoder> decoder_;
  std::shared_ptr<const void> dataResource_;
  std::shared_ptr<const std::vector<uint8_t>> decodedData_;
  std::optional<Bookmark> bookmark_;
  // Counts segments entered, so an object read can tell that it left its own bytes.
  uint64_t segmentGeneration_ = 0;
  // While > 0, values are read inside a framed object or array; the return to the
  // outer stream waits until the outermost value is complete.
  int valueDepth_ = 0;
};

}  // namespace kavrell
