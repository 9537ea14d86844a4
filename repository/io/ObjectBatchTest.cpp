/*
 * Checks the object batch format in both directions: objects of three small test classes go
 * through a sink and come back through a source on the same file, and header bytes are compared
 * with hand-built ones. The fixture registers the classes and opens an empty file before each
 * test. Damage is made by writing raw envelopes with writeRaw, which bypasses writeSomeObjects, so
 * that readSomeObjectsAtPosition can meet bytes that function would not produce. Both sides must
 * also put their content limits back, whether the call succeeds or throws.
 */
#include "repository/io/ObjectBatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/Envelope.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/io/testing/EnvelopeTestSupport.h"

namespace kavrell {
namespace {

using kavrell::testing::hex;

// Objects of three classes a batch may hold.
class BatchNote : public WritableContent, public ReadableContent {
 public:
  explicit BatchNote(std::string text) : text(std::move(text)) {}
  // A string that reads back as absent becomes the empty text.
  explicit BatchNote(ByteStreamReader& reader) : text(reader.readString().value_or("")) {}
  uint64_t sizeEstimate() const override { return StringValueSizeEstimate(text); }
  void assembleContents(ByteStreamWriter& writer) override { writer.writeString(text); }
  std::string text;
};

// A fixed four-byte object, so an envelope holding fewer bytes cannot supply its value.
class BatchNumber : public WritableContent, public ReadableContent {
 public:
  explicit BatchNumber(uint32_t value) : value(value) {}
  explicit BatchNumber(ByteStreamReader& reader) : value(reader.readUInt32()) {}
  uint64_t sizeEstimate() const override { return 4; }
  void assembleContents(ByteStreamWriter& writer) override { writer.writeUInt32(value); }
  uint32_t value;
};

// Bytes in an encoded segment that always has its header.
class BatchBlob : public WritableContent, public ReadableContent {
 public:
  explicit BatchBlob(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  explicit BatchBlob(ByteStreamReader& reader) {
    // The segment is opened before its length is asked for, because the blob stores no count of
    // its own and takes whatever remains.
    reader.beginEncodedSegment();
    const size_t length = size_t(reader.remaining());
    const uint8_t* in = reader.referenceToBytes(length);
    // Copied out of the reader's memory, so the blob owns its bytes once the reader is gone.
    bytes.assign(in, in + length);
  }
  // The estimate must be an upper bound, so it leaves 16 bytes beyond the data for the segment's
  // header.
  uint64_t sizeEstimate() const override { return bytes.size() + 16; }
  void assembleContents(ByteStreamWriter& writer) override {
    writer.beginEncodedSegment();
    writer.writeBytes(bytes.data(), bytes.size());
    writer.encodeSegmentAlwaysEncoding(true);
  }
  std::vector<uint8_t> bytes;
};

// The table is process-wide and registering replaces, so running this before each test is
// harmless. The names given here are the ones the expected headers must spell out.
void registerTestClasses() {
  ObjectBatchClasses::registerClass<BatchNote>("Note");
  ObjectBatchClasses::registerClass<BatchNumber>("Number");
  ObjectBatchClasses::registerClass<BatchBlob>("Blob");
}

// Most significant byte first, as the stream stores it: u32(300) gives 00 00 01 2C.
std::vector<uint8_t> u32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The left operand is taken by value, so a chain of additions grows a copy and leaves shared
// pieces such as kNoteName unchanged.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.resize(a.size() + b.size());
  std::copy(b.begin(), b.end(), a.end() - b.size());
  return a;
}

using Objects = std::vector<std::shared_ptr<WritableContent>>;

Objects notes(size_t count) {
  Objects objects;
  for (size_t i = 0; i < count; ++i) objects.push_back(std::make_shared<BatchNote>("note " + std::to_string(i)));
  return objects;
}

// Consecutive values make a swapped or lost object visible: numbers(3, 10) holds 10, 11 and 12.
Objects numbers(size_t count, uint32_t first = 0) {
  Objects objects;
  for (size_t i = 0; i < count; ++i) objects.push_back(std::make_shared<BatchNumber>(first + uint32_t(i)));
  return objects;
}

// Joins the pointers only; both lists go on sharing the same objects.
Objects operator+(Objects a, const Objects& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ObjectBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTestClasses();
    openFresh();
  }

  // Gives an empty file with a new sink and source. Tests that try several batches call it again
  // between them, so no envelope of an earlier batch can satisfy a later read.
  void openFresh() {
    // The source and sink are built on the file, so they are released first, and the old file is
    // deleted before the path is opened again.
    source_.reset();
    sink_.reset();
    file_.reset();
    std::remove(folder_.at("batch").c_str());
    file_ = WBFileContent::contentOfPath(folder_.at("batch"));
    file_->openForUpdating();
    sink_ = std::make_shared<FileSink>(file_);
    source_ = std::make_shared<FileSource>(file_);
  }

  std::vector<uint8_t> contentAt(uint64_t position) {
    SourceEnvelopeRef envelope = source_->sourceEnvelopeAt(position);
    return std::vector<uint8_t>(envelope->bytes(), envelope->bytes() + envelope->contentLength());
  }

  // Writes content as one data envelope; the position after it.
  uint64_t writeRaw(const std::vector<uint8_t>& content, uint64_t position) {
    SinkEnvelopeRef envelope = sink_->sinkEnvelopeOfSize(content.size());
    // Without an encoder the bytes are stored as given, which lets a test place an exact, possibly
    // damaged, content.
    std::shared_ptr<ContentWriter> writer = envelope->contentWriterWithEncoder(nullptr);
    writer->writeBytes(content.data(), content.size());
    // The content has to be complete before the envelope is written to the sink.
    writer->close();
    sink_->writeEnvelope(*envelope, position);
    // The next envelope starts after the physical length, which can exceed the content: a 7-byte
    // header content occupies 16 bytes.
    return position + envelope->physicalLength();
  }

  // Checks that what was read equals what was written, object by object.
  static void expectSameObjects(const Objects& written, const std::vector<std::shared_ptr<ReadableContent>>& read) {
    // The sizes must agree before read[i] is used below. A failed ASSERT leaves only this helper,
    // not the calling test.
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      // The written object's class picks the branch, and the cast of the object read then proves
      // that the batch kept that class.
      if (auto note = std::dynamic_pointer_cast<BatchNote>(written[i])) {
        auto back = std::dynamic_pointer_cast<BatchNote>(read[i]);
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(back->text, note->text) << i;
      } else if (auto number = std::dynamic_pointer_cast<BatchNumber>(written[i])) {
        auto back = std::dynamic_pointer_cast<BatchNumber>(read[i]);
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(back->value, number->value) << i;
      } else {
        auto blob = std::dynamic_pointer_cast<BatchBlob>(written[i]);
        auto back = std::dynamic_pointer_cast<BatchBlob>(read[i]);
        ASSERT_TRUE(blob && back) << i;
        EXPECT_EQ(back->bytes, blob->bytes) << i;
      }
    }
  }

  // Declared first so that it is destroyed last, after the source, sink and file that use the
  // folder.
  testing::TemporaryFolder folder_;
  WBFileContentRef file_;
  std::shared_ptr<FileSink> sink_;
  std::shared_ptr<FileSource> source_;
};

// One expected header. Objects and bytes are functions so that they are built when the test runs,
// not during static initialisation; the name becomes part of the test name, so it must be unique
// and alphanumeric.
struct HeaderCase {
  const char* name;
  std::function<Objects()> objects;
  std::function<std::vector<uint8_t>()> header;
};

// A stored string is a u16 length followed by its bytes, here a length of 4.
const std::vector<uint8_t> kNoteName = hex("0004 4E6F7465");
const std::vector<uint8_t> kNumberName = hex("0006 4E756D626572");

// Class indexes follow first appearance, so numbers(2) + notes(1) + numbers(1) names Number first
// and gives 00 00 01 00. In mode 3 class 0 has no runs: 100 notes then 200 numbers need just one
// run for class 1, at 100 (0x64) with length 200 (0xC8), and a single class needs no table.
const HeaderCase kHeaderCases[] = {
    {"OneClassFewObjectsMode2", [] { return notes(3); },
     [] { return hex("02 00000003 0001") + kNoteName + hex("00 00 00"); }},
    {"OneClassManyObjectsMode3WithoutRuns", [] { return numbers(1000); },
     [] { return hex("03 000003E8 0001") + kNumberName; }},
    {"AlternatingClassesMode1",
     [] {
       Objects alternating;
       // Every number is a run of its own, so runs would take 4 + 500 × 8 = 4004 bytes against
       // 1000 × 4 = 4000 for u32 indexes, and mode 1 is expected.
       for (int i = 0; i < 500; ++i) alternating = alternating + notes(1) + numbers(1);
       return alternating;
     },
     [] {
       std::vector<uint8_t> indexes;
       for (int i = 0; i < 1000; ++i) indexes = indexes + u32(i % 2);
       return hex("01 000003E8 0002") + kNoteName + kNumberName + indexes;
     }},
    {"TwoLongRunsMode3", [] { return notes(100) + numbers(200); },
     [] { return hex("03 0000012C 0002") + kNoteName + kNumberName + hex("00000001 00000064 000000C8"); }},
    {"TwoClassesFewObjectsMode2", [] { return numbers(2) + notes(1) + numbers(1); },
     [] { return hex("02 00000004 0002") + kNumberName + kNoteName + hex("00 00 01 00"); }},
    {"Empty", [] { return Objects(); }, [] { return hex("02 00000000 0000"); }},
};

class ObjectBatchHeaderTest : public ObjectBatchTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ObjectBatchHeaderTest, HeaderIsByteExactAndReadsBack) {
  const Objects objects = GetParam().objects();
  // Starting at 40 shows that the batch is laid out from the given position and not from the start
  // of the file.
  const uint64_t end = writeSomeObjects(*sink_, objects, 40);
  EXPECT_EQ(contentAt(40), GetParam().header());
  // Nothing may follow the last envelope, so the returned position is also the end of the file.
  EXPECT_EQ(end, file_->eof());
  expectSameObjects(objects, readSomeObjectsAtPosition(*source_, 40));
}

INSTANTIATE_TEST_SUITE_P(Modes, ObjectBatchHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST_F(ObjectBatchTest, EmptyBatchIsOnlyAHeader) {
  // The content is 1 + 4 + 2 = 7 bytes (mode, count, number of names), and its envelope ends at
  // 16.
  EXPECT_EQ(writeSomeObjects(*sink_, {}, 0), 16u);
  EXPECT_TRUE(readSomeObjectsAtPosition(*source_, 0).empty());
}

TEST_F(ObjectBatchTest, RoundTripWithCompressionAndLimitsRestored) {
  sink_->setByteStreamEncoder(ByteStreamCoder::maxCompressionEncoding());
  Objects objects;
  // Every fourth blob is large: five of 200000 bytes make 1000000 bytes before compression. The
  // numbers in between make neighbouring objects differ in class.
  for (int i = 0; i < 20; ++i) {
    // Larger than a sink's default content limit, and compressible.
    std::vector<uint8_t> bytes(i % 4 == 0 ? 200000 : 500 + i, uint8_t(i));
    objects.push_back(std::make_shared<BatchBlob>(std::move(bytes)));
    objects.push_back(std::make_shared<BatchNumber>(i));
  }
  const uint64_t end = writeSomeObjects(*sink_, objects, 8);
  EXPECT_LT(end, 200000u);  // the large blobs were compressed
  EXPECT_EQ(sink_->maxContentLength(), kDefaultMaxContentLength);
  expectSameObjects(objects, readSomeObjectsAtPosition(*source_, 8));
  EXPECT_EQ(source_->maxContentLength(), kDefaultMaxContentLength);
}

TEST_F(ObjectBatchTest, UnregisteredClassCannotBeWritten) {
  // Not readable and never registered, so the table has no name for it.
  class Stranger : public WritableContent {
   public:
    uint64_t sizeEstimate() const override { return 1; }
    void assembleContents(ByteStreamWriter& writer) override { writer.writeUInt8(1); }
  };
  Objects objects = notes(1);
  // The unregistered object comes second, after one that could be written.
  objects.push_back(std::make_shared<Stranger>());
  try {
    writeSomeObjects(*sink_, objects, 0);
    ADD_FAILURE() << "unregistered class written";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Bug");
  }
  // Still empty: the classes are resolved before the first envelope goes out, so a refused batch
  // leaves neither a header nor the valid note behind.
  EXPECT_EQ(file_->eof(), 0u);
  EXPECT_EQ(sink_->maxContentLength(), kDefaultMaxContentLength);
}

TEST_F(ObjectBatchTest, DamagedHeadersAreRefused) {
  const std::vector<uint8_t> note = hex("0004 4E6F7465");
  const std::vector<uint8_t> number = hex("0006 4E756D626572");
  // A null reason means that only the exception name and flag are checked. Two cases aim at 32-bit
  // overflow: a run at FFFFFFFF of length 2 would end at 1, inside the batch, and 40000000 (hex)
  // indexes of 4 bytes would need 0 bytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    const char* reason;
  } cases[] = {
      {"unknown class", hex("02 00000002 0002") + note + hex("0005 47686F7374 00 01"), "object batch class unknown"},
      {"index beyond the names", hex("02 00000002 0001") + note + hex("00 05"),
       "object batch class index beyond the names"},
      {"no names", hex("02 00000002 0000 00 00"), "object batch class index beyond the names"},
      {"no names, runs", hex("03 00000002 0000"), "object batch class index beyond the names"},
      {"run beyond the batch", hex("03 00000002 0002") + note + number + hex("00000001 00000001 00000002"),
       "object batch run beyond the batch"},
      {"run wrapping around", hex("03 00000002 0002") + note + number + hex("00000001 FFFFFFFF 00000002"),
       "object batch run beyond the batch"},
      {"overlapping runs", hex("03 00000002 0003") + note + number + note +
                               hex("00000001 00000000 00000002 00000001 00000001 00000001"),
       "object batch runs overlap"},
      {"huge count, short table", hex("01 40000000 0001") + note + hex("00000000"),
       "object batch class table underrun"},
      {"huge run count", hex("03 00000002 0002") + note + number + hex("FFFFFFFF 00000000 00000001"),
       "object batch class table underrun"},
      {"count beyond the envelopes", hex("02 00000005 0001") + note + hex("00 00 00 00 00"),
       "object batch shorter than its count"},
      {"mode 0", hex("00 00000001 0001") + note + hex("00"), "byte stream version too old"},
      {"mode 4", hex("04 00000001 0001") + note + hex("00"), "byte stream version too new"},
      {"header cut short", hex("02 00000002 0001") + note + hex("00"), nullptr},
  };
  for (Case& c : cases) {
    openFresh();
    uint64_t next = writeRaw(c.header, 0);
    // Two valid notes follow each header, so a count of 2 is satisfied and the refusal has to come
    // from the header itself.
    next = writeRaw(hex("0001 41"), next);
    writeRaw(hex("0001 42"), next);
    try {
      readSomeObjectsAtPosition(*source_, 0);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data") << c.name;
      EXPECT_TRUE(e.hasFlag(".DataBad")) << c.name;
      if (c.reason) {
        EXPECT_EQ(e.reason(), c.reason) << c.name;
      }
    }
    // The limit is raised during the read and must be restored when the read throws as well.
    EXPECT_EQ(source_->maxContentLength(), kDefaultMaxContentLength) << c.name;
  }
}

TEST_F(ObjectBatchTest, ObjectThatCannotReadItselfFailsTheBatch) {
  const uint64_t next = writeRaw(hex("02 00000002 0006 4E756D626572 00 00"), 0);
  // The inner call runs first, since its result is the outer call's position; the two-byte
  // envelope therefore precedes the four-byte one.
  writeRaw(u32(7), writeRaw(hex("0102"), next));
  try {
    readSomeObjectsAtPosition(*source_, 0);
    ADD_FAILURE() << "short number accepted";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
}

// Damaged headers and objects give objects or a KLException, never a crash, a hang
// or a huge allocation (run under AddressSanitizer).
TEST_F(ObjectBatchTest, DamagedBatchesNeverCrash) {
  const Objects batches[] = {notes(2) + numbers(1), notes(5) + numbers(15)};
  size_t read = 0;
  size_t refused = 0;
  for (const Objects& objects : batches) {
    openFresh();
    writeSomeObjects(*sink_, objects, 0);
    const std::vector<uint8_t> header = contentAt(0);
    std::vector<std::vector<uint8_t>> bodies;
    // The first object's envelope starts where the header's ends, and each length read leads to
    // the next one.
    uint64_t position = source_->readEnvelopeLengthAt(0);
    for (size_t i = 0; i < objects.size(); ++i) {
      bodies.push_back(contentAt(position));
      position += source_->readEnvelopeLengthAt(position);
    }
    // Rebuilds the whole batch with one header and one replaced body, then counts whether it was
    // read or refused. Passing bodies[0] for object 0 leaves all bodies intact, so only the header
    // is damaged.
    auto attempt = [&](const std::vector<uint8_t>& damagedHeader, size_t damagedObject,
                       const std::vector<uint8_t>& damagedBody) {
      if (damagedHeader.empty() || damagedBody.empty()) return;  // not an envelope
      // Truncated first, so that envelopes left by a longer earlier attempt cannot be read as part
      // of this one.
      file_->setEof(0);
      uint64_t next = writeRaw(damagedHeader, 0);
      for (size_t i = 0; i < bodies.size(); ++i) next = writeRaw(i == damagedObject ? damagedBody : bodies[i], next);
      try {
        readSomeObjectsAtPosition(*source_, 0);
        ++read;
      } catch (const KLException&) {
        ++refused;
      }
    };
    testing::forEachDamagedCopy(header, 0, {0x01, 0x80, 0xFF},
                                [&](const std::vector<uint8_t>& damaged) { attempt(damaged, 0, bodies[0]); });
    testing::forEachDamagedCopy(bodies.back(), 0, {0x01, 0xFF}, [&](const std::vector<uint8_t>& damaged) {
      attempt(header, bodies.size() - 1, damaged);
    });
  }
  // Some damage leaves a readable batch and some does not; requiring both outcomes shows that the
  // attempts really ran and were not all refused.
  EXPECT_GT(read, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kavrell
