/*
 * Exercises reading of envelopes from a file: data and fill envelopes are written through a
 * FileSink or built by hand as bytes, then read back through a FileSource and compared with what
 * was laid down. Records of position, kind, content and physical length tie the writing half to
 * the reading half. Damage is made by changing the bytes on disk, read failures by installing
 * faulty file calls before the source reads; what cannot be recovered has to surface as a
 * KLException with details. The last tests turn to the envelope objects themselves and to who
 * keeps their shared bytes alive.
 */
#include "repository/io/EnvelopeSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/testing/TestSupport.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCalls.h"
#include "repository/io/ChecksumedFileContent.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/io/testing/EnvelopeTestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;
// Keeps the low byte of one generator draw per position, so the same length and seed give the same
// bytes again. The output sequence of std::mt19937 is fixed by the standard, which lets a failure
// be repeated with the same content elsewhere.
Bytes pattern(size_t length, uint32_t seed) {
  Bytes out(length);
  std::mt19937 random(seed);
  for (auto& b : out) b = uint8_t(random());
  return out;
}

void writeBytes(const std::string& path, const Bytes& bytes) { writeFile(path, std::string(bytes.begin(), bytes.end())); }

// The cast to a reference throws std::bad_cast for an envelope that is not a ContentEnvelope, such
// as a fill, so check the kind first where it is in doubt. The bytes are copied, and the result
// outlives the envelope.
Bytes contentOf(const Envelope& envelope) {
  const auto& data = dynamic_cast<const ContentEnvelope&>(envelope);
  return Bytes(data.bytes(), data.bytes() + data.contentLength());
}

// Counts retains and releases of a shared buffer, as a read-ahead segment would.
class CountingResource : public EnvelopeDataResource {
 public:
  void retainDataResource() override { ++retained; }
  void releaseDataResource() override { ++released; }
  // Zero once retains and releases balance. The two totals are kept apart so that a test can also
  // see how many retains took place, which the difference alone would hide.
  int held() const { return retained - released; }
  int retained = 0;
  int released = 0;
};

// One envelope of a test file.
struct Laid {
  uint64_t position;
  bool data;
  Bytes content;     // data envelopes
  uint64_t length;   // physical length
};

// Writes a file of data envelopes and fills (zeroed and quick) through a FileSink.
std::vector<Laid> layFile(const std::string& path, const std::vector<size_t>& dataLengths) {
  WBFileContentRef file = WBFileContent::contentOfPath(path);
  file->openForUpdating();
  auto sink = std::make_shared<FileSink>(file);
  std::vector<Laid> laid;
  // Running file position. It moves on by the physical length of what was just written, so the
  // records lie end to end, and adding their lengths leads from one to the next.
  uint64_t at = 0;
  uint32_t seed = 1;
  auto addFill = [&](uint64_t length, bool quick) {
    sink->writeFillAt(at, length, quick, nullptr);
    laid.push_back({at, false, {}, length});
    at += length;
  };
  // One data envelope and one fill are written per length, so data sits at the even indexes of the
  // result and fills at the odd ones. Tests that pick records by index depend on this.
  for (size_t length : dataLengths) {
    Bytes content = pattern(length, seed++);
    SinkEnvelopeRef envelope = sink->sinkEnvelopeOfSize(length);
    auto writer = envelope->contentWriterWithEncoder(nullptr);
    writer->writeBytes(content.data(), content.size());
    writer->close();
    sink->writeEnvelope(*envelope, at);
    laid.push_back({at, true, content, envelope->physicalLength()});
    at += envelope->physicalLength();
    // The seed was already raised for the content: after the first envelope it is 2 and gives a
    // zeroed fill of 4104 + 16 = 4120 bytes, after the second it is 3 and gives a quick fill of 8.
    // Both choices stay multiples of 8; the reader refuses a fill of 12.
    addFill(seed % 2 ? 8 : 4104 + 8 * seed, seed % 3 == 0);
  }
  file->close();
  return laid;
}

class EnvelopeSourceTest : public ::testing::Test {
 protected:
  // The keyed log lines are written once per process: forget them so each test sees its own.
  void SetUp() override {
    for (const char* key : {"transientreaderrs", "recoveredreads", "suspectreads"}) Logr::setLogLine(nullptr, key);
  }
  std::string path() const { return folder_.at("source.data"); }
  // The file content stays in file_ beside the source made from it, so that a test can ask it
  // afterwards whether it was left in its re-reading state.
  FileSourceRef openSource() {
    file_ = WBFileContent::contentOfPath(path());
    file_->openForReading();
    return std::make_shared<FileSource>(file_);
  }
  // A file holding exactly these bytes, and a source on it.
  FileSourceRef sourceOver(const Bytes& bytes) {
    // Tests call this in loops with new bytes for the same path; the content of the previous round
    // is closed before the file is written anew.
    if (file_) file_->close();
    writeBytes(path(), bytes);
    return openSource();
  }

  // Declared first and therefore destroyed last, after file_ has let go of the file inside it.
  TemporaryFolder folder_{"envelopesource"};
  WBFileContentRef file_;
  SharedCaptureLogr capture_;  // re-reads log; keep their lines in memory
};

// ---- Round trips ----

TEST_F(EnvelopeSourceTest, RoundTripWalksEveryEnvelopeOfARealFile) {
  // The lengths 1, 7, 8 and 9 surround an 8-byte step, where padding changes; 0x18000 is the
  // largest content the source takes without a raised maximum.
  std::vector<Laid> laid = layFile(path(), {1, 7, 8, 9, 100, 4093, 0x18000});
  FileSourceRef source = openSource();
  EXPECT_EQ(source->name(), "source.data");
  EXPECT_EQ(source->endPosition(), laid.back().position + laid.back().length);
  EXPECT_GT(source->nativeBlockSize(), 0u);
  EXPECT_NE(source->description().find("FileSource@"), std::string::npos);
  EXPECT_NE(source->byteStreamDecoder(), nullptr);

  uint64_t at = 0;
  for (const Laid& item : laid) {
    // The position reached by adding up the lengths the source reported must be the one the writer
    // recorded, so a wrong length shows at the next envelope at the latest.
    ASSERT_EQ(at, item.position);
    EXPECT_EQ(source->readEnvelopeLengthAt(at), item.length);
    EnvelopeRef envelope = source->envelopeAt(at);
    EXPECT_EQ(envelope->physicalLength(), item.length);
    EXPECT_EQ(envelope->hasContent(), item.data);
    if (item.data) {
      EXPECT_EQ(contentOf(*envelope), item.content) << at;
      EXPECT_EQ(source->sourceEnvelopeAt(at)->source(), source);
    } else {
      auto fill = std::dynamic_pointer_cast<FillEnvelope>(envelope);
      ASSERT_NE(fill, nullptr);
      // Zeroed fills carry the constant trailer, quick ones a value computed from their position
      // and length. layFile writes both kinds, so either is accepted here.
      EXPECT_TRUE(fill->checksum() == kEmptyFillTrailer ||
                  fill->checksum() == FillEnvelope::checksumForPosition(at, item.length));
      // The 4-byte header and 4-byte trailer do not count as zeros: an 8-byte fill has a
      // zeroLength of 0, the 4120-byte one has 4112.
      EXPECT_EQ(fill->zeroLength(), item.length - 8);
      // envelopeAt returns either kind, while sourceEnvelopeAt insists on a data envelope and
      // treats a sound fill at that position as bad data.
      KLException e = raised([&] { source->sourceEnvelopeAt(at); });
      EXPECT_EQ(e.reason(), "unexpected envelope class");
      EXPECT_EQ(e.details().at("Class").stringValue(), "FillEnvelope");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
    at += envelope->physicalLength();
  }
}

// A data envelope is read whole with as many bytes as the one before it took: the
// next read may find a shorter, longer or other envelope, in any order.
TEST_F(EnvelopeSourceTest, EnvelopesOfMixedSizesReadInAnyOrder) {
  std::vector<Laid> laid = layFile(path(), {0x18000, 1, 5000, 5000, 0x18000, 100, 4093});
  FileSourceRef source = openSource();
  // The first two orders run forwards and backwards over the data envelopes; the third mixes in
  // the fills 1, 3 and 13 and reads 1 and 2 twice, with other sizes in between.
  std::vector<size_t> orders[] = {{0, 2, 4, 6, 8, 10, 12}, {12, 10, 8, 6, 4, 2, 0}, {0, 1, 2, 3, 4, 2, 10, 1, 8, 13}};
  for (const auto& order : orders) {
    for (size_t index : order) {
      const Laid& item = laid[index];
      EnvelopeRef envelope = source->envelopeAt(item.position);
      EXPECT_EQ(envelope->physicalLength(), item.length) << index;
      EXPECT_EQ(envelope->hasContent(), item.data) << index;
      if (item.data) {
        EXPECT_EQ(contentOf(*envelope), item.content) << index;
      }
    }
  }
  // A small envelope read after a large one keeps no more than it needs.
  source->envelopeAt(laid[0].position);
  auto small = std::dynamic_pointer_cast<SourceMallocEnvelope>(source->envelopeAt(laid[2].position));
  ASSERT_NE(small, nullptr);
  auto buffer = std::dynamic_pointer_cast<EnvelopeDataBuffer>(small->dataResourceReferences());
  ASSERT_NE(buffer, nullptr);
  // This envelope has one content byte, and the read just before it took 0x18000. The bound fails
  // if the small envelope holds on to a buffer sized for the large one.
  EXPECT_LT(buffer->length(), 0x1000u);
}

// A read failure past the envelope's end, within the bytes read with it, does not fail
// the envelope: its re-read takes only its own bytes.
TEST_F(EnvelopeSourceTest, ReadFailureBeyondTheEnvelopeDoesNotFailIt) {
  std::vector<Laid> laid = layFile(path(), {5000, 100, 5000});  // data, fill, data, fill, data, fill
  // Guards the layout the test relies on: a read from laid[2] with the length of laid[0] must
  // reach the failing byte. 100 content bytes and an 8-byte fill put that byte some 220 past
  // laid[2], well within the 5008 bytes of laid[0].
  ASSERT_LT(laid[4].position + 100, laid[2].position + laid[0].length);
  FaultyFileCalls faulty;
  // Declared after the object it installs, so it goes out of scope before that object is
  // destroyed. The same order is needed wherever the two are used together.
  ScopedFileCalls guard(faulty);
  faulty.failReads(path(), laid[4].position + 100, 1);
  FileSourceRef source = openSource();
  EXPECT_EQ(contentOf(*source->envelopeAt(laid[0].position)), laid[0].content);
  EXPECT_EQ(contentOf(*source->envelopeAt(laid[2].position)), laid[2].content);
  // Here the failing byte lies inside the envelope's own content, so reading less does not help
  // and the failure has to come out.
  EXPECT_THROW(source->envelopeAt(laid[4].position), KLException);
}

TEST_F(EnvelopeSourceTest, ContentWrittenAsValuesReadsBackThroughAContentReader) {
  {
    WBFileContentRef file = WBFileContent::contentOfPath(path());
    file->openForUpdating();
    auto sink = std::make_shared<FileSink>(file);
    SinkEnvelopeRef envelope = sink->sinkEnvelopeOfSize(64);
    auto writer = envelope->contentWriterWithEncoder(sink->byteStreamEncoder());
    writer->writeUInt32(0xDEADBEEF);
    writer->writeString(std::string("kavrell"));
    writer->writeUInt48(0x123456789ABC);
    writer->close();
    // 4 bytes for the 32-bit value, 2 + 7 for the string, which takes two bytes more than its
    // characters, and 6 for the 48-bit value: 19 in all. The 64 asked for above is room, not the
    // length that gets stored.
    EXPECT_EQ(envelope->contentLength(), 4u + 2 + 7 + 6);
    sink->writeEnvelope(*envelope, 0);
  }
  FileSourceRef source = openSource();
  SourceEnvelopeRef envelope = source->sourceEnvelopeAt(0);
  auto reader = envelope->contentReaderWithDecoder(source->byteStreamDecoder());
  EXPECT_EQ(reader->envelope(), envelope);
  EXPECT_EQ(reader->readUInt32(), 0xDEADBEEFu);
  EXPECT_EQ(reader->readString(), std::optional<std::string>("kavrell"));
  EXPECT_EQ(reader->readUInt48(), 0x123456789ABCu);
  EXPECT_EQ(reader->remaining(), 0u);
  // All 19 bytes are used up, so even a one-byte read must raise instead of running into the
  // padding or checksum behind the content.
  EXPECT_EQ(raised([&] { reader->readUInt8(); }).name(), "Data");
  reader->close();
  EXPECT_EQ(reader->envelope(), nullptr);
}

// ---- Headers ----

TEST_F(EnvelopeSourceTest, HeaderWordsAreCheckedBeforeAnythingIsTrusted) {
  Bytes mmty = bytesOf({0x4D, 0x6D, 0x74, 0x79});
  // Builds a file from a header, a run of zeros and an optional tail. A 16-byte fill, for
  // instance, is 4 header bytes, 8 zeros and a 4-byte trailer.
  auto with = [](Bytes head, size_t zeros, Bytes tail = {}) {
    head.insert(head.end(), zeros, 0);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The header word is type 0 with content length 0x18001. The 0x18010 bytes behind it are enough
  // to hold that content, so it is the maximum that refuses the envelope and not the end of the
  // file; its length can still be measured.
  Bytes overMax = with(bytesOf({0x00, 0x01, 0x80, 0x01}), 0x18010);
  // Two reasons are kept because the two calls check different things. readEnvelopeLengthAt does
  // not look at a fill's trailer, so the fill with a wrong one measures 16 there while envelopeAt
  // refuses it; a zero content length is refused by both, in different words.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* envelopeReason;  // nullptr: read fine
    const char* lengthReason;    // nullptr: measured as `length`
    uint64_t length;
  } cases[] = {
      {"short fill", with(bytesOf({0x01, 0x6D, 0x74, 0x79}), 0, mmty), nullptr, nullptr, 8},
      {"other type-1 word", with(bytesOf({0x01, 0x00, 0x00, 0x08}), 0, mmty), "invalid envelope type",
       "invalid envelope type", 0},
      {"type above 3", with(bytesOf({0x05, 0x00, 0x00, 0x10}), 12), "invalid envelope type", "invalid envelope type", 0},
      {"zero content length", with(bytesOf({0, 0, 0, 0}), 12), "invalid envelope content length",
       "zero envelope content length", 0},
      {"content length one above the maximum", overMax, "invalid envelope content length", nullptr,
       PhysicalForContentLength(0x18001)},
      {"content past the end of the file", with(bytesOf({0, 0, 0, 100}), 40), "invalid envelope content length",
       "invalid envelope content length", 0},
      {"fill of 12 bytes", with(bytesOf({0x02, 0, 0, 0x0C}), 4, mmty), "invalid fill envelope length",
       "invalid fill envelope length", 0},
      {"fill of 0 bytes", with(bytesOf({0x02, 0, 0, 0}), 12), "invalid fill envelope length",
       "invalid fill envelope length", 0},
      {"long fill shorter than its header", with(bytesOf({0x03, 0, 0, 0, 0, 0, 0, 0x08}), 8),
       "invalid fill envelope length", "invalid fill envelope length", 0},
      {"fill past the end of the file", with(bytesOf({0x02, 0, 0x10, 0}), 60, mmty), "invalid fill envelope length",
       "invalid fill envelope length", 0},
      {"fill with a wrong trailer", with(bytesOf({0x02, 0, 0, 0x10}), 8, bytesOf({'M', 'm', 't', 'x'})),
       "bad fill envelope checksum", nullptr, 16},
      {"quick fill", with(bytesOf({0x02, 0, 0, 0x10}), 8, bytesOf({0x00, 0x20, 0x00, 0x11})), nullptr, nullptr, 16},
      {"truncated header", bytesOf({0, 0}), "cannot read envelope content length", "cannot read envelope content length",
       0},
      {"truncated long fill header", bytesOf({0x03, 0, 0, 0, 0, 0}), "cannot read long fill length",
       "cannot read long fill length", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSourceRef source = sourceOver(c.bytes);
    if (c.envelopeReason) {
      KLException e = raised([&] { source->envelopeAt(0); });
      EXPECT_EQ(e.reason(), c.envelopeReason);
      EXPECT_TRUE(e.hasFlag(".DataBad"));
      // A refusal has to say where it happened and which class of source noticed it, since the
      // reason text carries neither.
      EXPECT_EQ(e.details().count("Position"), 1u);
      EXPECT_EQ(e.details().at("Class").stringValue(), "FileSource");
    } else {
      EXPECT_EQ(source->envelopeAt(0)->physicalLength(), c.length);
    }
    if (c.lengthReason) {
      KLException e = raised([&] { source->readEnvelopeLengthAt(0); });
      EXPECT_EQ(e.reason(), c.lengthReason);
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    } else {
      EXPECT_EQ(source->readEnvelopeLengthAt(0), c.length);
    }
  }
}

TEST_F(EnvelopeSourceTest, RaisedMaximumAdmitsLargerContent) {
  std::vector<Laid> laid = layFile(path(), {0x18000});
  Bytes all(laid[0].length);
  {
    WBFileContentRef file = WBFileContent::contentOfPath(path());
    file->openForReading();
    file->readAtPosition(0, all.data(), all.size());
  }
  FileSourceRef source = openSource();
  // The maximum is inclusive: 0x17FFF is one less than the content and refuses it, 0x18000 equals
  // it and lets it through. Both reads use the same source, so a new limit counts from the next
  // read on.
  source->setMaxContentLength(0x17FFF);
  EXPECT_EQ(raised([&] { source->envelopeAt(0); }).details().at("Max").intValue(), 0x17FFF);
  source->setMaxContentLength(0x18000);
  EXPECT_EQ(contentOf(*source->envelopeAt(0)), laid[0].content);
}

// ---- Damage ----

TEST_F(EnvelopeSourceTest, EveryFlippedByteAndTruncationOfADataEnvelopeIsCaught) {
  // A short fill, then an envelope of 13 content bytes (3 bytes of padding).
  Bytes original = bytesOf({0x01, 0x6D, 0x74, 0x79, 0x4D, 0x6D, 0x74, 0x79, 0, 0, 0, 13});
  Bytes content = pattern(13, 7);
  original.insert(original.end(), content.begin(), content.end());
  // 13 content bytes and 3 zeros make 16; with header and checksum the envelope takes 24 bytes,
  // and with the short fill before it the file has 32.
  original.insert(original.end(), 3, 0);
  uint8_t sum[4];
  // The sum covers the 13 content bytes but not the padding. The flips below reach the padding
  // too, so those have to be caught by something other than this checksum.
  storeBigEndian32(sum, EnvelopeAdler32(content.data(), content.size()));
  original.insert(original.end(), sum, sum + 4);
  // Shows that the untouched bytes read well; without this, the refusals below could come from a
  // badly built file.
  ASSERT_EQ(contentOf(*sourceOver(original)->envelopeAt(8)), content);

  auto expectCaught = [&](const Bytes& damaged, const std::string& what) {
    FileSourceRef source = sourceOver(damaged);
    try {
      EnvelopeRef envelope = source->envelopeAt(8);
      ADD_FAILURE() << what << ": read as good";
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".DataBad")) << what;
      EXPECT_EQ(e.details().count("Position"), 1u) << what;
    }
  };
  // Starts at 8 because the fill before it is not read. 24 positions with three masks (lowest bit,
  // highest bit, all bits) make 72 damaged files.
  for (size_t at = 8; at < original.size(); ++at) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = original;
      damaged[at] ^= mask;
      expectCaught(damaged, "flip at " + std::to_string(at));
    }
  }
  // Runs from 8, where nothing of the envelope is left, to 31, where just the last checksum byte
  // is missing.
  for (size_t length = 8; length < original.size(); ++length) {
    expectCaught(Bytes(original.begin(), original.begin() + length), "cut at " + std::to_string(length));
  }
  SourceEnvelopeRef good = sourceOver(original)->sourceEnvelopeAt(8);
  EXPECT_EQ(contentOf(*good), content);
}

TEST_F(EnvelopeSourceTest, RandomlyMutatedFilesGiveExceptionsOrTheRightBytes) {
  std::vector<Laid> laid = layFile(path(), {1, 13, 200, 3000, 64});
  Bytes original;
  {
    std::string text = readFile(path());
    original.assign(text.begin(), text.end());
  }
  // A fixed seed makes the 100 rounds the same on every run, so a failing round number can be
  // looked into again.
  std::mt19937 random(20261213);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(random() % n); };
  // There are ten envelopes in the file, five data and five fills, so the 100 rounds make 1000
  // reads, and each adds to one of these two counts unless an assertion stops the test.
  int good = 0, refused = 0;
  for (int round = 0; round < 100; ++round) {
    Bytes damaged = original;
    int mutations = 1 + int(below(3));
    for (int m = 0; m < mutations; ++m) {
      switch (below(4)) {
        case 0:
          damaged[below(damaged.size())] ^= uint8_t(1 + below(255));
          break;
        case 1: {  // a random header word where an envelope starts
          const Laid& item = laid[below(laid.size())];
          storeBigEndian32(&damaged[item.position], uint32_t(random()));
          break;
        }
        case 2: {  // a plausible header: valid type, random length
          const Laid& item = laid[below(laid.size())];
          storeBigEndian32(&damaged[item.position], EnvelopeHeaderWord(uint8_t(below(4)), uint32_t(below(0x20000))));
          break;
        }
        default:
          damaged.resize(below(damaged.size()));
          break;
      }
    }
    FileSourceRef source = sourceOver(damaged);
    for (const Laid& item : laid) {
      try {
        EnvelopeRef envelope = source->envelopeAt(item.position);
        // Comes before contentOf, whose cast would throw std::bad_cast on an envelope of the other
        // kind and so miss the handler below.
        ASSERT_EQ(envelope->hasContent(), item.data) << "round " << round << " at " << item.position;
        if (item.data) {
          ASSERT_EQ(contentOf(*envelope), item.content) << "round " << round << " at " << item.position;
        }
        ++good;
      } catch (const KLException& e) {
        ASSERT_TRUE(e.hasFlag(".DataBad")) << e.reason();
        ++refused;
      }
    }
    // A walk and reads at arbitrary positions end, whatever the bytes say.
    uint64_t at = 0;
    for (int step = 0; step < 64 && at < damaged.size(); ++step) {
      try {
        uint64_t length = source->readEnvelopeLengthAt(at);
        // No envelope is shorter than 8 bytes, a header and a trailer. A smaller answer, above all
        // 0, could keep a walk through the file on the same spot.
        ASSERT_GE(length, 8u);
        at += length;
      } catch (const KLException&) {
        break;
      }
    }
    for (int probe = 0; probe < 4; ++probe) {
      try {
        // Positions reach up to 7 bytes past the end of the damaged file. Either outcome is fine
        // here; the point is that the call returns or raises a KLException.
        source->envelopeAt(below(damaged.size() + 8));
      } catch (const KLException&) {
      }
    }
  }
  // Both counts must have moved: with none refused the damage would have had no effect, with none
  // good the comparison of contents would not have run.
  EXPECT_GT(good, 0);
  EXPECT_GT(refused, 0);
}

// ---- Read failures ----

// Fails the reads of a range once, then lets them through: a transient fault.
class TransientFaultyFileCalls : public FaultyFileCalls {
 public:
  // The failed call still reports its failure to the caller. Since the faults are cleared before
  // it returns, it is the next read of the same range that succeeds.
  ssize_t pread(int fd, void* buffer, size_t length, off_t position) override {
    ssize_t n = FaultyFileCalls::pread(fd, buffer, length, position);
    if (n < 0) {
      ++failures;
      clearFaults();
    }
    return n;
  }
  int failures = 0;
};

TEST_F(EnvelopeSourceTest, TransientReadFailureIsRecoveredByTheBlockByBlockReread) {
  std::vector<Laid> laid = layFile(path(), {5000});
  TransientFaultyFileCalls faulty;
  ScopedFileCalls guard(faulty);
  faulty.failReads(path(), 100, 1);
  FileSourceRef source = openSource();
  EXPECT_EQ(contentOf(*source->envelopeAt(0)), laid[0].content);
  // Exactly one failure shows that the first read did hit the fault at byte 100, and that the
  // content came from a later read that went through.
  EXPECT_EQ(faulty.failures, 1);
  EXPECT_FALSE(file_->isRereading());
  // Without flushed lines the text stays empty, and both searches below then fail instead of
  // passing unnoticed.
  std::string log = capture_.logger()->flushed().empty() ? "" : capture_.logger()->text();
  EXPECT_NE(log.find("Recovered from archive data read failures"), std::string::npos);
  EXPECT_NE(log.find("Transient read failures (recovered)"), std::string::npos) << log;
}

TEST_F(EnvelopeSourceTest, LastingReadFailureIsReportedAfterOneReread) {
  std::vector<Laid> laid = layFile(path(), {5000});
  FaultyFileCalls faulty;
  ScopedFileCalls guard(faulty);
  faulty.failReads(path(), 100, 1);
  FileSourceRef source = openSource();
  KLException e = raised([&] { source->envelopeAt(0); });
  EXPECT_EQ(e.name(), "IO");
  EXPECT_EQ(e.reason(), "cannot reread envelope contents");
  EXPECT_TRUE(e.hasFlag(".DataBad"));
  EXPECT_EQ(e.details().count("failure map"), 1u);
  // Position gives the start of the content, 4 bytes after the header at 0, and neither the
  // envelope's start nor the failing byte 100.
  EXPECT_EQ(e.details().at("Position").unsignedValue(), 4u);
  EXPECT_EQ(e.details().at("Path").stringValue(), path());
  EXPECT_FALSE(file_->isRereading());
  // The header alone fails the same way.
  faulty.failReads(path(), 0, 1);
  EXPECT_EQ(raised([&] { source->readEnvelopeLengthAt(0); }).reason(), "cannot read envelope content length");
}

TEST_F(EnvelopeSourceTest, SuspectDataIsUsedOnlyWhenAskedAndThenLogged) {
  // Content from 4096 on, its middle block all zeros: a failed block re-reads as zeros.
  uint64_t block = WBVolumeInfo::volumeInfoForPath(folder_.path())->blockSize();
  // With blocks of 4096 the envelope starts at 4092 and its content at 4096; the zeroed middle
  // block then covers 8192 to 12287, and the failing byte 8202 lies in it. Because content and
  // blocks line up, the zeros put in for the lost block equal the real content and the checksum
  // still holds.
  Bytes content = pattern(3 * block, 3);
  std::fill(content.begin() + block, content.begin() + 2 * block, 0);
  {
    WBFileContentRef file = WBFileContent::contentOfPath(path());
    file->openForUpdating();
    auto sink = std::make_shared<FileSink>(file);
    // The content grows with the volume's block size: blocks of 65536 bytes give 196608, more than
    // the 0x18000 a source takes by default. Sink and source are therefore both given the actual
    // length.
    sink->setMaxContentLength(content.size());
    auto envelope = sink->sinkEnvelopeOfSize(content.size());
    auto writer = envelope->contentWriterWithEncoder(nullptr);
    writer->writeBytes(content.data(), content.size());
    writer->close();
    sink->writeEnvelope(*envelope, block - 4);
  }
  FaultyFileCalls faulty;
  ScopedFileCalls guard(faulty);
  faulty.failReads(path(), 2 * block + 10, 1);
  FileSourceRef source = openSource();
  source->setMaxContentLength(content.size());
  // Refused although the checksum would match: unless asked otherwise, the source does not accept
  // content of which a block could not be read.
  EXPECT_EQ(raised([&] { source->envelopeAt(block - 4); }).reason(), "cannot reread envelope contents");
  source->setRereadSuspectData(true);
  EXPECT_EQ(contentOf(*source->envelopeAt(block - 4)), content);
  EXPECT_NE(capture_.logger()->text().find("Ignored read failures"), std::string::npos);
}

// Reads at and past the end of a file raise on every kind of content the archive's data
// file can be (plain, checksummed, coded at several levels), in both reads of an envelope
// and with suspect data allowed: none may spin on a read that brings no bytes.
TEST_F(EnvelopeSourceTest, ReadsPastTheEndRaiseOnEveryKindOfDataFileContent) {
  struct Kind {
    const char* name;
    std::function<WBFileContentRef(const std::string&)> make;
  };
  // The inner lambda copies level because it runs later, from the table of kinds, when this call
  // has long returned.
  auto corrected = [](int64_t level) {
    return [level](const std::string& at) {
      return CorrectedFileContent::correctedContentForPath(WBPath::pathWithPath(at),
                                                           CorrectionConfigurationForLevel(0, level));
    };
  };
  const std::vector<Kind> kinds = {
      {"plain", [](const std::string& at) { return WBFileContent::contentOfPath(at); }},
      {"checksummed", [](const std::string& at) { return ChecksumedFileContent::make(WBPath::pathWithPath(at)); }},
      {"level 1", corrected(1)},
      {"level 4", corrected(4)},
      {"level 16", corrected(16)},
  };
  // A read that never ends is the failure: the whole test is bounded.
  ::alarm(60);
  // Unless something handles SIGALRM, its arrival ends the whole process, so all kinds together
  // must be done within the 60 seconds before the alarm is cancelled after the loop.
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Clears whatever the previous kind left in the folder, so that this kind creates its file in
    // an empty one.
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    WBFileContentRef file = kind.make(path());
    file->createAndOpen(O_RDWR, 0644);
    auto sink = std::make_shared<FileSink>(file);
    uint64_t end = 0;
    for (size_t length : {700, 5000, 300}) {
      Bytes content = pattern(length, uint32_t(length));
      auto envelope = sink->sinkEnvelopeOfSize(length);
      auto writer = envelope->contentWriterWithEncoder(nullptr);
      writer->writeBytes(content.data(), content.size());
      writer->close();
      sink->writeEnvelope(*envelope, end);
      end += envelope->physicalLength();
    }
    file->close();
    file->openForReading();
    auto source = std::make_shared<FileSource>(file);
    for (bool suspect : {false, true}) {
      source->setRereadSuspectData(suspect);
      // At end nothing is left to read, and end - 3 leaves 3 bytes, one too few for a header word.
      // The other two lie beyond the file, one just past it and one far away.
      for (uint64_t position : {end, end - 3, end + 1, end + 200000}) {
        SCOPED_TRACE(position);
        for (int which = 0; which < 2; ++which) {
          KLException e = raised([&] {
            if (which == 0) source->envelopeAt(position);
            else source->readEnvelopeLengthAt(position);
          });
          EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
          EXPECT_TRUE(e.hasFlag(".EOF")) << e.what();
          EXPECT_EQ(e.details().count("Path"), 1u) << e.what();
        }
      }
    }
    EXPECT_FALSE(file->isRereading());
    file->close();
  }
  ::alarm(0);
}

// Threads read the envelopes of one source side by side while the reads of one byte fail
// for good: on every kind of data file content, each envelope comes back whole or, only
// where it lies in the unreadable span (one byte; a checked content's whole page) and no
// code rebuilds it, raises naming its position.
TEST_F(EnvelopeSourceTest, ThreadsReadingOneSourceGetEveryEnvelopeWhileOneReadFails) {
  struct Kind {
    const char* name;
    std::function<WBFileContentRef(const std::string&)> make;
    uint64_t span;  // bytes that become unreadable with the failing one; 0: rebuilt
  };
  auto corrected = [](int64_t level) {
    return [level](const std::string& at) {
      return CorrectedFileContent::correctedContentForPath(WBPath::pathWithPath(at),
                                                           CorrectionConfigurationForLevel(0, level));
    };
  };
  const std::vector<Kind> kinds = {
      {"plain", [](const std::string& at) { return WBFileContent::contentOfPath(at); }, 1},
      {"checksummed", [](const std::string& at) { return ChecksumedFileContent::make(WBPath::pathWithPath(at)); },
       WBPagedFileContent::kDefaultPageSize},
      {"level 4", corrected(4), 0},
  };
  constexpr int kThreads = 6;
  constexpr size_t kDamaged = 40;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directories(folder_.path());
    WBFileContentRef file = kind.make(path());
    file->createAndOpen(O_RDWR, 0644);
    auto sink = std::make_shared<FileSink>(file);
    std::vector<Laid> laid;
    uint64_t end = 0;
    for (size_t i = 0; i < 120; ++i) {
      // Lengths run from 200 to 9199 in a fixed, scattered order: i = 0 gives 200, i = 1 gives 200
      // + 2654435761 % 9000 = 2961. The seed i + 1 gives each envelope its own content, so bytes
      // mixed up between threads show in the comparison.
      Bytes content = pattern(200 + (i * 2654435761u) % 9000, uint32_t(i + 1));
      auto envelope = sink->sinkEnvelopeOfSize(content.size());
      auto writer = envelope->contentWriterWithEncoder(nullptr);
      writer->writeBytes(content.data(), content.size());
      writer->close();
      sink->writeEnvelope(*envelope, end);
      laid.push_back({end, true, std::move(content), envelope->physicalLength()});
      end += envelope->physicalLength();
    }
    file->close();
    // Installed after the file is written and closed but before it is opened again, so the fault
    // meets the reads of the test and not the writing.
    FaultyFileCalls faulty;
    ScopedFileCalls guard(faulty);
    // Contents have at least 200 bytes, so this byte, number 96 of the content after the 4-byte
    // header, is sure to lie inside envelope 40.
    const uint64_t failing = laid[kDamaged].position + 100;
    faulty.failReads(path(), failing, 1);
    file->openForReading();
    auto source = std::make_shared<FileSource>(file);

    // Per thread, per envelope: 1 whole, 2 raised naming the envelope, 0 anything else.
    std::vector<std::vector<int>> outcome(kThreads, std::vector<int>(laid.size(), 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t n = 0; n < laid.size(); ++n) {
          // Threads start 17 envelopes apart (0, 17, 34 and so on) and wrap around, so each visits
          // all 120 while they read different places at the same time.
          size_t i = (n + size_t(t) * 17) % laid.size();
          try {
            EnvelopeRef envelope = source->envelopeAt(laid[i].position);
            // A thread writes to its own row t alone, so the table needs no lock; the main thread
            // looks at it after the joins.
            if (contentOf(*envelope) == laid[i].content) outcome[t][i] = 1;
          } catch (const KLException& e) {
            // Position may name the content instead of the envelope's start, as a failed content
            // read does, hence a lower bound and not equality.
            bool named = e.hasFlag(".DataBad") && e.details().count("Position") == 1 &&
                         e.details().at("Position").unsignedValue() >= laid[i].position &&
                         e.details().at("Path").stringValue() == path();
            if (named) outcome[t][i] = 2;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Rounds the failing byte down to the start of its span: with a span of 4096, byte 10000 gives
    // 8192, and with a span of 1 it stays as it is. A span of 0 is kept out of the remainder,
    // which would divide by zero.
    const uint64_t spanStart = kind.span == 0 ? 0 : failing - failing % kind.span;
    for (int t = 0; t < kThreads; ++t) {
      for (size_t i = 0; i < laid.size(); ++i) {
        // Overlap of two half-open ranges: the envelope starts before the span ends and ends after
        // the span starts. A page can touch several envelopes, and each of them is then expected
        // to raise.
        bool unreadable = kind.span != 0 && laid[i].position < spanStart + kind.span &&
                          laid[i].position + laid[i].length > spanStart;
        int expected = unreadable ? 2 : 1;
        EXPECT_EQ(outcome[t][i], expected) << "thread " << t << ", envelope " << i;
      }
    }
    EXPECT_FALSE(file->isRereading());
    file->close();
  }
}

// ---- Envelope objects and data resources ----

// A source whose envelopes point into a buffer of its own.
class ResourceSource : public EnvelopeSource {
 public:
  EnvelopeDataRef dataResourceReferences() const override { return resource; }
  std::shared_ptr<CountingResource> resource = std::make_shared<CountingResource>();
};

TEST(EnvelopeObjectsTest, SharedBufferEnvelopeHoldsItsResourcesForItsLife) {
  auto source = std::make_shared<ResourceSource>();
  auto extra = std::make_shared<CountingResource>();
  Bytes content = pattern(20, 9);
  uint32_t checksum = EnvelopeAdler32(content.data(), content.size());
  {
    auto envelope =
        std::make_shared<SourceSharedBufferEnvelope>(source, content.data(), content.size(), checksum, extra);
    // Building the envelope retains the extra resource at once. The source's own resource is not
    // retained by it; that count rises when a reader exists and drops back to 0 with it.
    EXPECT_EQ(extra->held(), 1);
    auto both = std::dynamic_pointer_cast<EnvelopeDataArray>(envelope->dataResourceReferences());
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->elements().size(), 2u);
    // A reader retains what the envelope references while it lives.
    auto reader = envelope->contentReaderWithDecoder(nullptr);
    EXPECT_EQ(extra->held(), 2);
    EXPECT_EQ(source->resource->held(), 1);
    reader.reset();
    EXPECT_EQ(extra->held(), 1);
    EXPECT_EQ(source->resource->held(), 0);
  }
  EXPECT_EQ(extra->held(), 0);
  // One retain came from the envelope and one from the reader, both given back by now.
  EXPECT_EQ(extra->retained, 2);

  // Without an extra resource there is nothing to combine, so the envelope hands out the source's
  // resource itself and not an array.
  auto alone = std::make_shared<SourceSharedBufferEnvelope>(source, content.data(), content.size(), nullptr);
  EXPECT_EQ(alone->dataResourceReferences(), source->resource);
  KLException e = raised([&] {
    // One flipped bit makes the constructor throw. An object whose constructor throws gets no
    // destructor call, so the count of 0 below shows that the failure leaves no retain behind.
    std::make_shared<SourceSharedBufferEnvelope>(source, content.data(), content.size(), checksum ^ 1, extra);
  });
  EXPECT_EQ(e.reason(), "bad envelope checksum");
  EXPECT_EQ(e.details().at("Class").stringValue(), "SourceSharedBufferEnvelope");
  EXPECT_EQ(extra->held(), 0);
}

TEST_F(EnvelopeSourceTest, CloneWritesTheReadEnvelopeUnchangedElsewhere) {
  std::vector<Laid> laid = layFile(path(), {333});
  FileSourceRef source = openSource();
  SourceEnvelopeRef read = source->sourceEnvelopeAt(0);
  auto clone = std::make_shared<SourceEnvelopeClone>(read);
  // A clone stands for bytes that already exist, so it offers no writer to fill it.
  EXPECT_EQ(clone->contentWriterWithEncoder(nullptr), nullptr);
  EXPECT_EQ(clone->contentLength(), 333u);
  EXPECT_EQ(clone->sourceDataResources(), read->dataResourceReferences());
  uint8_t* shared = read->bytes();
  read.reset();  // the clone keeps the bytes
  // The same address as before shows that the clone shares the bytes that were read and did not
  // copy them.
  EXPECT_EQ(clone->bytes(), shared);

  std::string copyPath = folder_.at("copy.data");
  WBFileContentRef copy = WBFileContent::contentOfPath(copyPath);
  copy->openForUpdating();
  auto sink = std::make_shared<FileSink>(copy);
  sink->writeEnvelope(*clone, 0);
  // layFile puts a fill behind the data envelope, which the clone does not carry, so just the
  // first envelope's bytes are compared: header, content, padding and checksum.
  std::string original = readFile(path()).substr(0, laid[0].length);
  EXPECT_EQ(readFile(copyPath), original);
}

}  // namespace
}  // namespace kavrell
