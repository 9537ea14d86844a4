// Fuzz target: byte streams and their encoded segments, read value by value.
//
// Input: byte 0 picks the segment decoder (bit 0: the encrypting coder with a fixed
// key, else the default zlib decoder); byte 1 is n, the length of the read program
// in bytes 2..n+1; the rest is the stream. Each program byte reads one kind of value,
// so the fuzzer finds both the values and the order in which a reader asks for them.
// A reader must answer bad input with a "Data" exception, nothing else.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ValueSalad.h"
#include "repository/io/testing/FuzzDecoders.h"

namespace kavrell {
namespace {

// An object of the stream: a text, then a salad of its own.
struct FuzzNote : ReadableContent, WritableContent {
  std::optional<std::string> text;
  uint32_t count = 0;
  std::optional<PlistData> data;
  static const SaladRecipe<FuzzNote>& recipe();
  explicit FuzzNote(ByteStreamReader& reader) : text(reader.readString()) { reader.readValueSalad(*this, recipe()); }
  uint64_t sizeEstimate() const override {
    return StringValueSizeEstimate(text) + ByteStreamWriter::estimateValueSalad(*this, recipe());
  }
  void assembleContents(ByteStreamWriter& writer) override {
    writer.writeString(text);
    writer.writeValueSalad(*this, recipe());
  }
};

const SaladRecipe<FuzzNote>& FuzzNote::recipe() {
  static const SaladRecipe<FuzzNote> recipe("FuzzNote", {saladValue<kValueUInt32, &FuzzNote::count>(1),
                                                         saladValue<kValueData, &FuzzNote::data>(2)});
  return recipe;
}

// A salad with one ingredient of every value code.
struct FuzzSalad {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u48 = 0;
  uint64_t u64 = 0;
  UTCDateTime utc{};
  std::optional<PlistDate> date;
  std::optional<std::string> string;
  std::optional<PlistData> data;
  std::optional<std::string> cstring;
  std::shared_ptr<FuzzNote> note;
  std::optional<std::vector<std::shared_ptr<FuzzNote>>> notes;
  static const SaladRecipe<FuzzSalad>& recipe() {
    static const SaladRecipe<FuzzSalad> recipe(
        "FuzzSalad", {saladValue<kValueUInt8, &FuzzSalad::u8>(1), saladValue<kValueUInt16, &FuzzSalad::u16>(1),
                      saladValue<kValueUInt32, &FuzzSalad::u32>(2), saladValue<kValueUInt48, &FuzzSalad::u48>(3),
                      saladValue<kValueUInt64, &FuzzSalad::u64>(4), saladValue<kValueUTCDateTime, &FuzzSalad::utc>(5),
                      saladValue<kValueDate, &FuzzSalad::date>(6), saladValue<kValueString, &FuzzSalad::string>(7),
                      saladValue<kValueData, &FuzzSalad::data>(8), saladValue<kValueCString, &FuzzSalad::cstring>(9),
                      saladObject<&FuzzSalad::note>(10), saladObjectArray<&FuzzSalad::notes>(11)});
    return recipe;
  }
};

void readOne(ByteStreamReader& reader, uint8_t op) {
  switch (op % 20) {
    case 0: reader.readUInt8(); break;
    case 1: reader.readUInt16(); break;
    case 2: reader.readUInt32(); break;
    case 3: reader.readUInt48(); break;
    case 4: reader.readUInt64(); break;
    case 5: reader.skipValue(op / 20 % 100); break;
    case 6: reader.readUTCDateTime(); break;
    case 7: reader.readDate(); break;
    case 8: reader.readString(); break;
    case 9: reader.readData(); break;
    case 10: reader.readCString(); break;
    case 11: reader.readObjectOfReadableClass<FuzzNote>(); break;
    case 12: reader.readObjectArrayOfClass<FuzzNote>(); break;
    case 13: reader.readStringArray(); break;
    case 14: reader.readDateArray(); break;
    case 15: reader.readDataArray(); break;
    case 16: {
      FuzzSalad salad;
      reader.readValueSalad(salad, FuzzSalad::recipe());
      break;
    }
    case 17: reader.readEncodedSegmentInfo(); break;
    case 18: reader.beginEncodedSegment(); break;
    default: {
      std::shared_ptr<const void> keepAlive;
      reader.referenceToBytes(size_t(reader.remaining() < op ? reader.remaining() : op), &keepAlive);
      break;
    }
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 2) return 0;
  const auto decoder = kavrell::testing::fuzzSegmentDecoder(data[0]);
  const size_t programLength = std::min<size_t>(data[1], size - 2);
  const uint8_t* program = data + 2;
  const uint8_t* stream = program + programLength;
  const size_t streamLength = size - 2 - programLength;
  // The stream in a buffer of its own, so a read past its end is a read past the allocation.
  std::vector<uint8_t> bytes(stream, stream + streamLength);
  try {
    ByteStreamReader reader(bytes.data(), bytes.size(), decoder, nullptr);
    for (size_t i = 0; i < programLength; ++i) readOne(reader, program[i]);
  } catch (const KLException&) {
  }
  return 0;
}
