// Helpers of the metadata record tests: record bytes built field by field, objects
// assembled into bytes, and records read back from bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "catalog/metadata/Metadata.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell::testing {

using Bytes = std::vector<uint8_t>;

// Big-endian fields appended in order.
class RecordBuilder {
 public:
  RecordBuilder& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  RecordBuilder& u16(uint16_t v) {
    uint8_t b[2];
    storeBigEndian16(b, v);
    return raw(b, 2);
  }
  RecordBuilder& u32(uint32_t v) {
    uint8_t b[4];
    storeBigEndian32(b, v);
    return raw(b, 4);
  }
  RecordBuilder& date(uint16_t high, uint32_t low, uint16_t fraction) { return u16(high).u32(low).u16(fraction); }
  // A UTF-8 string with its u16 byte count.
  RecordBuilder& str(const std::string& s) {
    u16(uint16_t(s.size()));
    return raw(s.data(), s.size());
  }
  RecordBuilder& bytes(std::initializer_list<uint8_t> list) {
    bytes_.insert(bytes_.end(), list.begin(), list.end());
    return *this;
  }
  RecordBuilder& bytes(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  RecordBuilder& raw(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + length);
    return *this;
  }
  const Bytes& get() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// The bytes an object writes, in a buffer of exactly its size estimate.
template <class T>
Bytes assembled(T& object) {
  Bytes bytes(object.sizeEstimate());
  ByteStreamWriter writer(bytes.data(), bytes.size(), nullptr);
  object.assembleContents(writer);
  writer.close();
  bytes.resize(writer.length());
  return bytes;
}

// A metadata record read from the whole of the bytes (the reader must end at their end).
inline std::shared_ptr<Metadata> readRecord(const Bytes& bytes, uint32_t packageNumber = 0) {
  ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
  auto record = packageNumber ? Metadata::makeWithReader(reader, packageNumber) : Metadata::makeWithReader(reader);
  if (reader.remaining() != 0) throw KLException(KLException::Bug, "record left bytes unread");
  return record;
}

}  // namespace kavrell::testing
