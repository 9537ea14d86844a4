// Helpers shared by the tests of the identifiers: byte forms written and read back,
// hex golden vectors, and checks of the failures bad input must give.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ReadableContent.h"

namespace kavrell::testing {

using Bytes = std::vector<uint8_t>;

// Bytes from hex pairs; spaces and line breaks are ignored: "00 0A ff".
inline Bytes hexBytes(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Bytes of a text, for building vectors: "Data" -> 44 61 74 61.
inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What the object writes into a buffer of exactly its size estimate (so an estimate
// that is too small fails the writer).
inline Bytes bytesOf(WritableContent& object) {
  Bytes buffer(object.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  object.assembleContents(writer);
  buffer.resize(writer.length());
  writer.close();
  return buffer;
}

// Reads with `read` over the bytes; the bytes left unread.
template <class Read>
size_t readFrom(const Bytes& bytes, Read read) {
  auto holder = std::make_shared<Bytes>(bytes);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  read(reader);
  return size_t(reader.remaining());
}

// The failure bad input must give: "Data" with ".DataBad".
inline void expectDataBad(const std::function<void()>& attempt, const std::string& reason = {}) {
  try {
    attempt();
    ADD_FAILURE() << "no failure";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::Data) << e.description();
    EXPECT_TRUE(e.hasFlag(".DataBad")) << e.description();
    if (!reason.empty()) {
      EXPECT_EQ(e.reason(), reason);
    }
  }
}

// An object archived under any class name with the given fields (numbers as integer
// keys, other values as objects): what a damaged or foreign archive hands a decoder.
class ArchivedAs : public PlistObject {
 public:
  ArchivedAs(std::string className, PlistDictionary fields) : className_(std::move(className)), fields_(std::move(fields)) {}
  std::string className() const override { return className_; }
  std::string description() const override { return className_; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    for (const auto& [key, value] : fields_) {
      if (value.isNumber()) {
        coder.encodeInt64(value.intValue(), key);
      } else {
        coder.encodeObject(value, key);
      }
    }
  }

 private:
  std::string className_;
  PlistDictionary fields_;
};

}  // namespace kavrell::testing
