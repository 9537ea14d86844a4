// Value salads: exact forms, zero ingredients left out, unknown ingredients skipped.
#include <gtest/gtest.h>

#include <cstddef>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/KeyedArchiver.h"
#include "repository/io/ValueSalad.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

class Note : public ReadableContent, public WritableContent {
 public:
  explicit Note(uint16_t value = 0) : value_(value) {}
  // Reads exactly what assembleContents writes; the two have to change together.
  explicit Note(ByteStreamReader& reader) : value_(reader.readUInt16()) {}
  uint64_t sizeEstimate() const override { return 2; }
  void assembleContents(ByteStreamWriter& writer) override { writer.writeUInt16(value_); }
  uint16_t value_;
};

struct Sample {
  uint32_t session = 0;
  uint64_t size = 0;
  // Shares ingredient 7 with flag; the recipe stores six of its eight bytes, so a value of 2^48 or
  // more does not fit the format.
  uint64_t small = 0;  // 48 bits
  std::optional<std::string> kind;
  std::optional<PlistDate> when;
  std::optional<PlistData> blob;
  std::shared_ptr<Note> note;
  std::optional<std::vector<std::shared_ptr<Note>>> notes;
  uint8_t flag = 0;

  static const SaladRecipe<Sample>& recipe() {
    // The static keeps one recipe at one address, which the logging of unknown ingredients uses as
    // its key. Ids 1 and 7 cover two members each, so the nine entries form seven ingredients.
    static const SaladRecipe<Sample> r("Sample", {
        saladValue<kValueUInt32, &Sample::session>(1),
        saladValue<kValueUInt64, &Sample::size>(1),
        saladValue<kValueString, &Sample::kind>(2),
        saladValue<kValueDate, &Sample::when>(3),
        saladValue<kValueData, &Sample::blob>(4),
        saladObject<&Sample::note>(5),
        saladObjectArray<&Sample::notes>(6),
        saladValue<kValueUInt48, &Sample::small>(7),
        saladValue<kValueUInt8, &Sample::flag>(7),
    });
    return r;
  }
};

// The ".lock" form: a plain record of three u16 counters addressed by offset.
struct Counters {
  uint16_t c[3] = {0, 0, 0};
};
// Offsets 0, 2 and 4 form two ingredients: the first two counters travel together under id 1, the
// third alone under id 2.
const SaladRecipe<Counters>& lockRecipe() {
  static const SaladRecipe<Counters> r("lock", {
      saladField<kValueUInt16>(1, offsetof(Counters, c[0])),
      saladField<kValueUInt16>(1, offsetof(Counters, c[1])),
      saladField<kValueUInt16>(2, offsetof(Counters, c[2])),
  });
  return r;
}

template <class T>
Bytes saladOf(const T& object, const SaladRecipe<T>& recipe) {
  // The buffer is exactly as large as the estimate, so an estimate that is too low shows up as a
  // writer overrun in every test that uses this helper. The buffer is cut to the written length
  // afterwards.
  Bytes buffer(ByteStreamWriter::estimateValueSalad(object, recipe));
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  writer.writeValueSalad(object, recipe);
  buffer.resize(writer.length());
  return buffer;
}

TEST(ValueSalad, AllZeroIsThreeBytes) {
  // Two length bytes holding 3 and the end marker; neither recipe writes an id when every
  // ingredient is zero.
  EXPECT_EQ(saladOf(Sample(), Sample::recipe()), (Bytes{0x00, 0x03, 0x00}));
  EXPECT_EQ(saladOf(Counters(), lockRecipe()), (Bytes{0x00, 0x03, 0x00}));
}

TEST(ValueSalad, WritesOnlyIngredientsWithAValue) {
  Counters counters;
  // Sets the second counter of the pair, so the zero in front of it has to be written as well: 2 +
  // 1 + 4 + 1 = 8 bytes.
  counters.c[1] = 5;
  // Ingredient 1 holds both of its counters, ingredient 2 is zero and left out.
  EXPECT_EQ(saladOf(counters, lockRecipe()), (Bytes{0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00}));
  Counters read;
  Bytes bytes = saladOf(counters, lockRecipe());
  ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
  EXPECT_EQ(reader.readValueSalad(read, lockRecipe()), 0);
  EXPECT_EQ(read.c[1], 5);
}

TEST(ValueSalad, EveryKindRoundTrips) {
  Sample sample;
  sample.session = 9;
  sample.kind = "Folder";
  sample.when = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  sample.blob = PlistData{1, 2, 3};
  sample.note = std::make_shared<Note>(77);
  sample.notes.emplace({std::make_shared<Note>(1), std::make_shared<Note>(2)});
  // All six bytes differ, so a lost or swapped byte would show in the value read back.
  sample.small = 0x123456789ABC;
  sample.flag = 1;
  const Bytes bytes = saladOf(sample, Sample::recipe());
  // The estimate is an upper bound used to size buffers, so it may exceed the real size but must
  // not fall below it.
  EXPECT_LE(bytes.size(), ByteStreamWriter::estimateValueSalad(sample, Sample::recipe()));
  // The big-endian length at the front covers the whole salad, itself included.
  EXPECT_EQ(bytes.size(), size_t((bytes[0] << 8) | bytes[1]));

  Sample read;
  read.size = 42;  // absent from nothing: ingredient 1 is written whole, so it is replaced
  ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
  EXPECT_EQ(reader.readValueSalad(read, Sample::recipe()), 0);
  EXPECT_EQ(read.session, 9u);
  // size was zero when written but shares ingredient 1 with session, so its zero is in the stream
  // and overwrites the 42.
  EXPECT_EQ(read.size, 0u);
  EXPECT_EQ(read.kind, "Folder");
  EXPECT_EQ(read.when, sample.when);
  EXPECT_EQ(read.blob, sample.blob);
  ASSERT_TRUE(read.note);
  EXPECT_EQ(read.note->value_, 77);
  ASSERT_TRUE(read.notes);
  EXPECT_EQ((*read.notes)[1]->value_, 2);
  EXPECT_EQ(read.small, 0x123456789ABCu);
  EXPECT_EQ(read.flag, 1);
  // Nothing is left over, which shows that the reader took the end marker too.
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ValueSalad, UnknownIngredientIsSkippedToTheEnd) {
  // Ingredient 1 (u16 counters 1, 2), then an unknown one with three bytes, then the end;
  // the next value after the salad is 0xAB.
  // An unknown ingredient is logged once per process: each run of the test uses an id of
  // its own, from a range no other test reads.
  static uint8_t unknownId = 99;
  // Runs through 100 to 250 and starts over: the first run uses 100, and 250 is followed by 100
  // again. The range stays clear of id 9, which the damaged salads below put into the same
  // process-wide log set for this recipe.
  unknownId = uint8_t(unknownId == 250 ? 100 : unknownId + 1);
  // The length 0x0C is 12: two length bytes, id 1 with four bytes of counters, the unknown id,
  // three bytes of its content and the end marker. 0xAB is the thirteenth byte and lies outside
  // the salad.
  const Bytes bytes = {0x00, 0x0C, 0x01, 0x00, 0x01, 0x00, 0x02, unknownId, 0xEE, 0xEE, 0xEE, 0x00, 0xAB};
  auto capture = std::make_shared<testing::CaptureLogr>();
  Logr::setSharedLogger(capture);
  Counters read;
  // A value other than zero, to tell a member left alone from one that was reset.
  read.c[2] = 4;
  ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
  EXPECT_EQ(reader.readValueSalad(read, lockRecipe()), unknownId);
  EXPECT_EQ(read.c[0], 1);
  EXPECT_EQ(read.c[1], 2);
  EXPECT_EQ(read.c[2], 4);  // not in the stream: kept
  // Finding 0xAB here proves that the skip ended right behind the end marker, neither short of it
  // nor past it.
  EXPECT_EQ(reader.readUInt8(), 0xAB);
  // Logged once per recipe and id.
  ByteStreamReader again(bytes.data(), bytes.size(), nullptr, nullptr);
  // The same recipe and id again: the read skips as before, but its log call returns early, so the
  // count below stays at 1.
  again.readValueSalad(read, lockRecipe());
  const std::string text = capture->flushed().empty() ? std::string() : capture->text();
  Logr::closeSharedLogger();
  size_t count = 0;
  for (size_t at = text.find("unrecognized ingredient"); at != std::string::npos;
       at = text.find("unrecognized ingredient", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
}

TEST(ValueSalad, DamagedSaladsAreRefused) {
  // The second, third and fourth rows claim 5, 3 and 64 bytes with 4, 2 and 4 at hand, so the
  // length check refuses them before an id is read. The last row claims 3 bytes, but the unknown
  // id 9 is met after 2 + 1 + 4 + 1 = 8, so there is no valid distance to skip.
  const std::vector<Bytes> damaged = {
      {0x00},                                // no length
      {0x00, 0x05, 0x01, 0x00},              // counters cut short
      {0x00, 0x03},                          // no id byte
      {0x00, 0x40, 0x09, 0x00},              // length past the end
      {0x00, 0x03, 0x01, 0, 1, 0, 2, 9, 0},  // skip target before the unknown id
  };
  for (const auto& bytes : damaged) {
    Counters read;
    ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
    try {
      reader.readValueSalad(read, lockRecipe());
      ADD_FAILURE() << "accepted a damaged salad of " << bytes.size() << " bytes";
    } catch (const KLException& e) {
      // Damaged input has to be reported as bad data, apart from the "Bug" errors that the writer
      // raises for misuse.
      EXPECT_EQ(e.name(), "Data");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
  }
}

TEST(ValueSalad, WriterOverrunsAreBugs) {
  Counters counters;
  counters.c[0] = 1;
  // The full salad takes 8 bytes, and each capacity stops at another step: 1 at the length field,
  // 2 at the id, 6 inside the second counter with one byte left, and 7 at the end marker.
  for (size_t capacity : {size_t(1), size_t(2), size_t(6), size_t(7)}) {
    Bytes buffer(capacity);
    ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
    try {
      writer.writeValueSalad(counters, lockRecipe());
      ADD_FAILURE() << capacity;
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Bug") << capacity;
    }
  }
}

TEST(ValueSalad, EstimatesFollowTheCodes) {
  // The fixed 3 bytes, one byte for each of the two ids and three counters of two bytes give 11,
  // although this all-zero record is written in 3.
  EXPECT_EQ(ByteStreamWriter::estimateValueSalad(Counters(), lockRecipe()), 3u + 2 + 6);
  // Seven ids, then the members in recipe order. The empty string, data, object and array count 2
  // bytes each, while the missing date still counts its full 8.
  EXPECT_EQ(ByteStreamWriter::estimateValueSalad(Sample(), Sample::recipe()),
            3u + 7 + (4 + 8) + 2 + 8 + 2 + 2 + 2 + (6 + 1));
  // Id 1 comes back after id 2, so the constructor throws at the third entry.
  EXPECT_THROW(SaladRecipe<Counters>("bad", {saladField<kValueUInt16>(1, 0), saladField<kValueUInt16>(2, 2),
                                            saladField<kValueUInt16>(1, 4)}),
               KLException);
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

// A content object that is keyed-archived as well.
class Archived : public PlistObject, public ReadableContent, public WritableContent {
 public:
  explicit Archived(uint32_t value) : value_(value) {}
  // Takes the four bytes that assembleContents writes, so the two must stay in step.
  explicit Archived(ByteStreamReader& reader) : value_(reader.readUInt32()) {}
  std::string className() const override { return "ArchivedContentSample"; }
  std::string description() const override { return "sample"; }
  void encodeWithCoder(KeyedArchiver& coder) const override { encodeWritableContentWithCoder(*this, coder); }
  // Larger than the four bytes actually written, so the round trip also covers content that is
  // shorter than its estimate.
  uint64_t sizeEstimate() const override { return 6; }
  void assembleContents(ByteStreamWriter& writer) override { writer.writeUInt32(value_); }
  uint32_t value_;
};

TEST(KeyedContent, RoundTripsThroughTheEnvelopeKey) {
  // Must come before the unarchiving below, and under the same name that className returns, since
  // that name ties the archived object to this factory.
  registerArchivedClass("ArchivedContentSample", {}, [](KeyedUnarchiver& coder) -> PlistObjectRef {
    return initReadableContentWithCoder<Archived>(coder);
  });
  const PlistData archive = KeyedArchiver::archivedData(PlistValue(PlistObjectRef(std::make_shared<Archived>(0xA1B2C3D4))));
  const PlistValue value = KeyedUnarchiver::unarchivedValue(archive, std::nullopt);
  ASSERT_TRUE(value.object());
  // The unarchiver returns the base type; the cast shows that the factory built an Archived and
  // gives access to its value.
  const auto* read = dynamic_cast<const Archived*>(value.object()->get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->value_, 0xA1B2C3D4u);
}

}  // namespace
}  // namespace kavrell
