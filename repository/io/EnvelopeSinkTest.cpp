/*
 * Checks the bytes that sinks write, the errors they raise and the limits they report. The
 * FileSinkTest cases write through a FileSink into a file in a temporary folder and read it back,
 * comparing with bytes spelled out here or with sums from zlib as an independent reference. Write
 * errors are brought about by swapping the file calls for ones that fail at a chosen write. The
 * framing and limits of EnvelopeSink itself are tested through MemorySink, which keeps the bytes
 * in a vector and takes its hard limit from the test. The free-space rules are static functions,
 * tested on plain numbers.
 */
#include "repository/io/EnvelopeSink.h"

#include <cerrno>
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>
#include <zlib.h>

#include "foundation/HumanReadableString.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCalls.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/FileSink.h"
#include "repository/io/testing/EnvelopeTestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;
Bytes fileBytes(const std::string& path) {
  std::string text = readFile(path);
  return Bytes(text.begin(), text.end());
}

// A sink envelope holding the given content, written through its content writer.
SinkEnvelopeRef envelopeWith(EnvelopeSink& sink, const Bytes& content) {
  // The sink must override sinkEnvelopeOfSize, since the base answers null. The envelope is asked
  // for exactly the content's size, so the writer has no room to spare.
  SinkEnvelopeRef envelope = sink.sinkEnvelopeOfSize(content.size());
  auto writer = envelope->contentWriterWithEncoder(nullptr);
  writer->writeBytes(content.data(), content.size());
  // Closing parts the writer from the envelope, which keeps its bytes and content length;
  // SinkEnvelopeTracksItsWriter checks this.
  writer->close();
  return envelope;
}

// Records notifications of one name posted for one sink.
class NotificationCounter {
 public:
  NotificationCounter(const std::string& name, const void* object) {
    // The observer captures this, so the counter has to stay at one address while it is
    // registered. The mutex lets a notification arrive on another thread than the test's.
    token_ = NotificationCenter::defaultCenter().addObserver(name, object, [this](const Notification& n) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(n.userInfo);
    });
  }
  // Unregistering in the destructor's body comes before the mutex and the list are destroyed,
  // which the observer uses.
  ~NotificationCounter() { NotificationCenter::defaultCenter().removeObserver(token_); }
  // Answers a copy made under the lock, so a later notification does not change what the test is
  // looking at.
  std::vector<PlistDictionary> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  NotificationCenter::Observer token_;
  std::mutex mutex_;
  std::vector<PlistDictionary> received_;
};

// Gives each test a folder, an open file and a sink of its own, so positions start at 0 and no
// test sees another's bytes.
class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = WBFileContent::contentOfPath(path());
    file_->openForUpdating();
    sink_ = std::make_shared<FileSink>(file_);
  }
  std::string path() const { return folder_.at("sink.data"); }
  Bytes written() const { return fileBytes(path()); }
  // Reads just a range, for tests whose file is too large to load whole. The range must lie inside
  // the file: a read may return fewer bytes than asked, and the loop ends when the full length has
  // arrived.
  Bytes readBack(uint64_t position, size_t length) const {
    Bytes out(length);
    for (size_t done = 0; done < length;) done += file_->readAtPosition(position + done, out.data() + done, length - done);
    return out;
  }

  // Members are destroyed in reverse order, so the sink and then the file let go before the folder
  // does.
  TemporaryFolder folder_{"envelopesink"};
  WBFileContentRef file_;
  FileSinkRef sink_;
};

// ---- Wire format ----

TEST(EnvelopeFormatTest, LengthFunctions) {
  // The lengths sit around a multiple of 8: 8 bytes need no padding, 9 need 7. The last is the
  // largest the 24-bit field holds; 4 + 0xFFFFFE + 2 + 4 gives 0x1000008, so a physical length can
  // exceed 24 bits where the content length does not.
  struct Case {
    uint64_t n, padding, physical;
  } cases[] = {{1, 7, 16}, {7, 1, 16}, {8, 0, 16}, {9, 7, 24}, {16, 0, 24}, {0xFFFFFE, 2, 0x1000008}};
  for (const auto& c : cases) {
    EXPECT_EQ(PaddingForContentLength(c.n), c.padding) << c.n;
    EXPECT_EQ(PhysicalForContentLength(c.n), c.physical) << c.n;
  }
}

TEST(EnvelopeFormatTest, QuickFillChecksumIsTheAdlerOfPositionAndLength) {
  // Fifteen zero bytes then 0x10: a = 1 + 16, b = 15 * 1 + 17.
  EXPECT_EQ(FillEnvelope::checksumForPosition(0, 16), 0x00200011u);
  // The two big-endian words written out by hand, 0x1234 ending at byte 7 and 0x1000 at byte 15,
  // so that a wrong byte order or a swap of the two would show.
  uint8_t words[16] = {0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x10, 0};
  EXPECT_EQ(QuickFillChecksum(0x1234, 0x1000), uint32_t(adler32(1, words, 16)));
}

TEST_F(FileSinkTest, DataEnvelopesAreByteExact) {
  // The checksums can be worked out by hand. For the bytes 1 to 8 the low half is 1 + 36 = 0x25,
  // and the high half, the sum of the running low halves, is 128 = 0x80. The three contents take
  // 7, 0 and 7 padding bytes.
  struct Case {
    Bytes content;
    Bytes expected;
  } cases[] = {
      {bytesOf({0xAB}), bytesOf({0, 0, 0, 1, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xAC, 0x00, 0xAC})},
      {bytesOf({1, 2, 3, 4, 5, 6, 7, 8}),
       bytesOf({0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x80, 0x00, 0x25})},
      {bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 9}),
       bytesOf({0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xAE, 0x00, 0x2E})},
  };
  // The envelopes are laid end to end at 0, 16 and 32, and the last ends at 56. The file's size is
  // checked after each write, so a stray byte behind an envelope fails the test.
  uint64_t position = 0;
  for (const auto& c : cases) {
    SinkEnvelopeRef envelope = envelopeWith(*sink_, c.content);
    EXPECT_EQ(envelope->contentLength(), c.content.size());
    EXPECT_EQ(envelope->physicalLength(), c.expected.size());
    sink_->writeEnvelope(*envelope, position);
    Bytes all = written();
    ASSERT_EQ(all.size(), position + c.expected.size());
    EXPECT_EQ(Bytes(all.begin() + position, all.end()), c.expected);
    position += envelope->physicalLength();
  }
}

TEST_F(FileSinkTest, LargeContentChecksumMatchesZlib) {
  // Large contents are summed on another queue while they are written.
  Bytes content(0x18000);
  // The bytes run 0 to 255 over and over, so content shifted by a few bytes would not compare
  // equal. 0x18000 is the most a new sink takes, still below the 0x100000 from which EnvelopeSink
  // hands the sum to a queue.
  std::iota(content.begin(), content.end(), 0);
  sink_->writeEnvelope(*envelopeWith(*sink_, content), 8);
  Bytes all = written();
  // The envelope starts at 8, so its content starts at 12. 0x18000 is a multiple of 8 and needs no
  // padding: the checksum follows the content directly and is the file's last word.
  ASSERT_EQ(all.size(), 8 + PhysicalForContentLength(content.size()));
  EXPECT_EQ(loadBigEndian32(&all[8]), content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), all.begin() + 12));
  EXPECT_EQ(loadBigEndian32(&all[all.size() - 4]), uint32_t(adler32(1, content.data(), uInt(content.size()))));
}

TEST_F(FileSinkTest, FillFormsAreByteExact) {
  Bytes mmty = bytesOf({0x4D, 0x6D, 0x74, 0x79});
  // Eight bytes are just header and trailer. With no body to leave as it was, the suggestion of a
  // quick fill changes nothing and the answer stays true.
  EXPECT_TRUE(sink_->writeFillAt(0, 8, true, nullptr));
  EXPECT_EQ(written(), bytesOf({0x01, 0x6D, 0x74, 0x79, 0x4D, 0x6D, 0x74, 0x79}));

  EXPECT_TRUE(sink_->writeFillAt(8, 16, false, nullptr));
  Bytes fill16 = bytesOf({0x02, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0});
  fill16.insert(fill16.end(), mmty.begin(), mmty.end());
  Bytes all = written();
  EXPECT_EQ(Bytes(all.begin() + 8, all.end()), fill16);

  // The long form: bits 32-55 of the length in the first word, the low 32 in the second.
  uint64_t longLength = 0x1000000;
  // 0x1000000 does not fit the 24-bit length field, so the fill takes the long form with its
  // 8-byte header. Position 24 follows the 8 and 16 bytes of the fills before.
  EXPECT_TRUE(sink_->writeFillAt(24, longLength, false, nullptr));
  ASSERT_EQ(file_->eof(), 24 + longLength);
  all = readBack(24, longLength);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 8), bytesOf({0x03, 0, 0, 0, 0x01, 0, 0, 0}));
  EXPECT_EQ(Bytes(all.end() - 4, all.end()), mmty);
  EXPECT_TRUE(std::all_of(all.begin() + 8, all.end() - 4, [](uint8_t b) { return b == 0; }));
}

TEST_F(FileSinkTest, SmallFillsAreAlwaysZeroedLargerOnesHonourTheSuggestion) {
  // Old bytes of 0xAB lie under both fills, so a body that was zeroed can be told from one left as
  // it was.
  Bytes old(0x3000, 0xAB);
  file_->writeAtPosition(0, old.data(), old.size());

  // 4096 is the largest length that is zeroed whatever the suggestion. The body runs from 4 to
  // 4092 and the trailer fills the last four bytes.
  EXPECT_TRUE(sink_->writeFillAt(0, 4096, true, nullptr));
  Bytes all = written();
  EXPECT_TRUE(std::all_of(all.begin() + 4, all.begin() + 4092, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(loadBigEndian32(&all[4092]), kEmptyFillTrailer);

  // 4104 is the next valid length, and here the suggestion counts: the old bytes stay, the trailer
  // is the quick-fill checksum and the answer is false. In the header word, 0x1008 is 4104.
  EXPECT_FALSE(sink_->writeFillAt(4096, 4104, true, nullptr));
  all = written();
  EXPECT_EQ(loadBigEndian32(&all[4096]), 0x02001008u);
  EXPECT_TRUE(std::all_of(all.begin() + 4100, all.begin() + 4096 + 4100, [](uint8_t b) { return b == 0xAB; }));
  EXPECT_EQ(loadBigEndian32(&all[4096 + 4100]), FillEnvelope::checksumForPosition(4096, 4104));
}

TEST_F(FileSinkTest, DelegateSwitchesToAQuickFillAndSeesTheRemainingFraction) {
  struct Delegate : EnvelopeSinkFillDelegate {
    std::vector<double> asked;
    bool answer = false;
    bool suggestQuickFillForSink(EnvelopeSink&, double remaining) override {
      // Each fraction is kept, so the tests can see both how often the sink asked and how much of
      // the fill was left.
      asked.push_back(remaining);
      return answer;
    }
  };
  Delegate declining;
  EXPECT_TRUE(sink_->writeFillAt(0, 0x10000, false, &declining));
  ASSERT_FALSE(declining.asked.empty());
  // The first question comes before any of the body is zeroed: what remains is the fill without
  // its 4-byte header and 4-byte trailer, 65528 of 65536 bytes.
  EXPECT_DOUBLE_EQ(declining.asked.front(), double(0x10000 - 8) / 0x10000);

  Delegate accepting;
  accepting.answer = true;
  // Agreeing at the first question ends the asking. The trailer must then be the quick-fill
  // checksum, because the body no longer counts as zeros.
  EXPECT_FALSE(sink_->writeFillAt(0x10000, 0x10000, false, &accepting));
  EXPECT_EQ(accepting.asked.size(), 1u);
  Bytes all = written();
  EXPECT_EQ(loadBigEndian32(&all[0x20000 - 4]), FillEnvelope::checksumForPosition(0x10000, 0x10000));

  // A small fill never asks.
  Delegate unasked;
  unasked.answer = true;
  EXPECT_TRUE(sink_->writeFillAt(0x20000, 64, false, &unasked));
  EXPECT_TRUE(unasked.asked.empty());
}

TEST_F(FileSinkTest, LargeFillsArePunchedOutSmallerOnesWritten) {
  if (!file_->volumeInfo()->hasSparseFiles()) GTEST_SKIP() << "volume without sparse files";
  // A fill is expected to be punched when its body is above both 2 MiB and position / 256. For the
  // last case position / 256 is 4 MiB + 12 KiB, which its 5 MiB exceed.
  struct Case {
    uint64_t position, length;
    bool punched;
  } cases[] = {
      {0, 4 << 20, true},               // body above 2 MiB
      {8 << 20, 2 << 20, false},        // body not above 2 MiB
      {1 << 30, 3 << 20, false},        // body not above position / 256 (4 MiB)
      {(1 << 30) + (3 << 20), 5 << 20, true},
  };
  for (const auto& c : cases) {
    // A file of its own for each case, so the allocated size measured below belongs to this fill
    // alone.
    TemporaryFolder folder("envelopepunch");
    WBFileContentRef file = WBFileContent::contentOfPath(folder.at("fill"));
    file->openForUpdating();
    auto sink = std::make_shared<FileSink>(file);
    // Old bytes under a punched fill must read as zeros afterwards.
    if (c.punched) {
      Bytes old(c.length, 0x5A);
      file->writeAtPosition(c.position, old.data(), old.size());
      file->flush();
    }
    // Advice a suggestion cannot override: punched fills are finished with zeros.
    EXPECT_TRUE(sink->writeFillAt(c.position, c.length, false, nullptr));
    file->flushStat();
    uint64_t allocated = file->physicalSize();
    if (c.punched) {
      // The old bytes had taken up at least 4 MiB, so less than 1 MiB allocated shows that the
      // space was given back and not filled with written zeros.
      EXPECT_LT(allocated, uint64_t(1) << 20) << c.position;
    } else {
      EXPECT_GE(allocated, c.length - 4096) << c.position;
    }
    Bytes back(c.length);
    file->readAtPosition(c.position, back.data(), back.size());
    EXPECT_EQ(loadBigEndian32(&back[back.size() - 4]), kEmptyFillTrailer);
    // The long form has an 8-byte header. The present cases reach 5 MiB at most and take the
    // 4-byte one; the choice keeps the check right if a longer case is added.
    size_t header = c.length > kMaxFillLength ? 8 : 4;
    EXPECT_TRUE(std::all_of(back.begin() + header, back.end() - 4, [](uint8_t b) { return b == 0; })) << c.position;
  }
}

TEST_F(FileSinkTest, WriteFailuresNameTheFailingPart) {
  // A failed write names its part, the file and the system's reason.
  auto failedWrite = [this](const std::string& part, int err = EIO) {
    return part + ": " + path() + " (" + std::strerror(err) + ")";
  };
  // A sink's own envelope has room for its framing and goes out in one write; a large
  // one, whose checksum is summed beside the writing, in two.
  Bytes large(0x100000, 7);
  // The large content is over the default limit of 0x18000 and would be refused before any write.
  // At 0x100000 bytes it is also the smallest content whose sum goes to the queue, which splits
  // the framed write in two.
  sink_->setMaxContentLength(kLargestMaxContentLength);
  struct {
    SinkEnvelopeRef envelope;
    uint64_t nth;
    const char* reason;
  } framed[] = {
      {envelopeWith(*sink_, bytesOf({1, 2, 3, 4, 5})), 1, "failed to write envelope content"},
      {envelopeWith(*sink_, large), 1, "failed to write envelope content"},
      {envelopeWith(*sink_, large), 2, "failed to write envelope checksum"},
  };
  for (const auto& c : framed) {
    // New for each case, so the count of writes starts again at one. The envelopes were built
    // beforehand and add nothing to it.
    FaultyFileCalls faulty;
    ScopedFileCalls guard(faulty);
    faulty.failWrite(c.nth, EIO);
    EXPECT_EQ(raised([&] { sink_->writeEnvelope(*c.envelope, 0); }).reason(), failedWrite(c.reason));
  }
  {
    FaultyFileCalls faulty;
    ScopedFileCalls guard(faulty);
    faulty.failWrite(2, EIO);
    // The second write is set to fail, so this call returns without an exception only because the
    // small envelope goes out in a single write.
    sink_->writeEnvelope(*framed[0].envelope, 0);
  }
  Bytes head = fileBytes(path());
  // The large envelopes above have left their bytes further on in the file, so only the 16 bytes
  // of this envelope are compared.
  head.resize(16);
  EXPECT_EQ(head, bytesOf({0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 0x00, 0x28, 0x00, 0x10}));
  // An envelope over a caller's buffer is written part by part.
  const char* reasons[] = {"failed to write envelope header", "failed to write envelope content",
                           "failed to write envelope padding", "failed to write envelope checksum"};
  uint8_t buffer[8];
  auto envelope = std::make_shared<SinkEnvelope>(buffer, sizeof buffer);
  auto writer = envelope->contentWriterWithEncoder(nullptr);
  // Five bytes need three of padding, so each of the four parts is written. A content of 8 bytes
  // would have no padding write and the third case would fail at the checksum instead.
  writer->writeBytes(bytesOf({1, 2, 3, 4, 5}).data(), 5);
  writer->close();
  for (int nth = 1; nth <= 4; ++nth) {
    FaultyFileCalls faulty;
    ScopedFileCalls guard(faulty);
    faulty.failWrite(uint64_t(nth), EIO);
    KLException e = raised([&] { sink_->writeEnvelope(*envelope, 0); });
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.reason(), failedWrite(reasons[nth - 1]));
    EXPECT_EQ(e.details().at("POSIXErr").intValue(), EIO);
    EXPECT_EQ(e.details().at("Path").stringValue(), path());
  }
  const char* fillReasons[] = {"failed to write fill envelope header", "failed to write long fill envelope header"};
  for (int nth = 1; nth <= 2; ++nth) {
    FaultyFileCalls faulty;
    ScopedFileCalls guard(faulty);
    faulty.failWrite(uint64_t(nth), ENOSPC);
    // A fill too long for the 24-bit field has its header written in two steps, and each step
    // names its own reason.
    KLException e = raised([&] { sink_->writeFillAt(0, 0x1000008, true, nullptr); });
    EXPECT_EQ(e.reason(), failedWrite(fillReasons[nth - 1], ENOSPC));
  }
  FaultyFileCalls faulty;
  ScopedFileCalls guard(faulty);
  faulty.failWrite(2, ENOSPC);
  // Even the 8-byte fill goes out as two writes here, and the second, its trailer, is reported as
  // the checksum.
  EXPECT_EQ(raised([&] { sink_->writeFillAt(0, 8, false, nullptr); }).reason(), failedWrite("failed to write fill envelope checksum", ENOSPC));
}

// ---- The abstract sink's framing and limits ----

// Keeps what is written in memory, with a hard limit of its own.
class MemorySink : public EnvelopeSink {
 public:
  explicit MemorySink(int64_t hardLimit) : hardLimit_(hardLimit) {}
  SinkEnvelopeRef sinkEnvelopeOfSize(uint64_t size) override { return std::make_shared<SinkMallocEnvelope>(size); }
  void writeRawData(const void* data, uint64_t length, uint64_t position, const std::string&) override {
    // Growing the vector fills a gap before the position with zeros, so writes may come at any
    // position and in any order.
    if (bytes.size() < position + length) bytes.resize(position + length);
    std::memcpy(bytes.data() + position, data, length);
  }
  int64_t hardSizeLimit() override { return hardLimit_; }
  Bytes bytes;

 private:
  int64_t hardLimit_;
};

TEST(EnvelopeSinkTest, EnvelopeReachingTheHardLimitIsRefusedAndNothingWritten) {
  auto sink = std::make_shared<MemorySink>(64);
  // 64 - 64 / 64: the base derives the soft limit from the overridden hard one.
  EXPECT_EQ(sink->softSizeLimit(), 63);
  SinkEnvelopeRef envelope = envelopeWith(*sink, Bytes(8, 7));
  // Eight content bytes make a physical length of 16, and 48 + 16 reaches the limit of 64 exactly,
  // which is already refused. At 40 the envelope ends at 56 and is written.
  KLException e = raised([&] { sink->writeEnvelope(*envelope, 48); });
  EXPECT_EQ(e.name(), "IO");
  EXPECT_EQ(e.reason(), "package write beyond hard limit");
  EXPECT_EQ(e.details().at("Position").unsignedValue(), 48u);
  EXPECT_NE(e.details().at("Message").stringValue().find("writeEnvelope"), std::string::npos);
  EXPECT_TRUE(sink->bytes.empty());
  sink->writeEnvelope(*envelope, 40);
  EXPECT_EQ(sink->bytes.size(), 56u);
}

TEST(EnvelopeSinkTest, ContentLengthsOutsideTheLimitsAreProgrammingErrors) {
  auto sink = std::make_shared<MemorySink>(kDefaultHardSizeLimit);
  EXPECT_EQ(sink->maxContentLength(), kDefaultMaxContentLength);
  // Room for 16 bytes, but nothing was written into it: the content length of 0 is what counts,
  // not the capacity.
  auto empty = sink->sinkEnvelopeOfSize(16);
  EXPECT_EQ(raised([&] { sink->writeEnvelope(*empty, 0); }).name(), "Bug");
  SinkEnvelopeRef large = envelopeWith(*sink, Bytes(kDefaultMaxContentLength + 1, 1));
  EXPECT_EQ(raised([&] { sink->writeEnvelope(*large, 0); }).reason(), "invalid content size (98305)");
  // The limit is read at each write, so the envelope refused a moment ago is accepted once the
  // limit is raised by one.
  sink->setMaxContentLength(kDefaultMaxContentLength + 1);
  sink->writeEnvelope(*large, 0);
  EXPECT_EQ(sink->bytes.size(), PhysicalForContentLength(kDefaultMaxContentLength + 1));
  // The base sink writes no fills and takes them as zeroed.
  EnvelopeSink base;
  EXPECT_TRUE(base.writeFillAt(0, 64, true, nullptr));
  EXPECT_EQ(base.sinkEnvelopeOfSize(10), nullptr);
}

TEST(EnvelopeSinkTest, SinkEnvelopeTracksItsWriter) {
  auto envelope = std::make_shared<SinkMallocEnvelope>(32);
  EXPECT_EQ(envelope->contentLength(), 0u);
  auto writer = envelope->contentWriterWithEncoder(nullptr);
  writer->writeBytes("abcde", 5);
  // The length follows the writer while it is still open, not just after close.
  EXPECT_EQ(envelope->contentLength(), 5u);
  EXPECT_EQ(envelope->contentWriter(), writer);
  writer->close();
  // After close neither side knows the other, while the envelope keeps the five bytes and their
  // length.
  EXPECT_EQ(writer->envelope(), nullptr);
  EXPECT_EQ(envelope->contentWriter(), nullptr);
  EXPECT_EQ(envelope->contentLength(), 5u);
  EXPECT_EQ(std::memcmp(envelope->bytes(), "abcde", 5), 0);
  // A writer never writes past the envelope's capacity.
  auto full = std::make_shared<SinkMallocEnvelope>(4)->contentWriterWithEncoder(nullptr);
  EXPECT_EQ(raised([&] { full->writeBytes("abcde", 5); }).name(), "Bug");
}

// ---- Size checkpoint ----

TEST_F(FileSinkTest, LimitsFollowTheVolume) {
  uint64_t maxFile = file_->volumeInfo()->maxFileSize();
  EXPECT_EQ(sink_->hardSizeLimit(), FileSink::hardSizeLimitForMaxFileSize(maxFile));
  // A maximum of 0 gives the default limit, one below the default is taken as it is, and a larger
  // one is cut down to the default 6 TiB.
  EXPECT_EQ(FileSink::hardSizeLimitForMaxFileSize(0), kDefaultHardSizeLimit);
  EXPECT_EQ(FileSink::hardSizeLimitForMaxFileSize(0x100000000), 0x100000000);
  EXPECT_EQ(FileSink::hardSizeLimitForMaxFileSize(uint64_t(INT64_MAX)), kDefaultHardSizeLimit);
  int64_t hard = sink_->hardSizeLimit();
  EXPECT_EQ(sink_->softSizeLimit(), hard - hard / 64);
  EXPECT_EQ(sink_->allocationCheckpoint(), sink_->softSizeLimit());
}

TEST_F(FileSinkTest, SizeCheckpointPostsOnceNearTheLimitsAndRaisesBeyondTheHardOne) {
  int64_t hard = sink_->hardSizeLimit();
  int64_t soft = sink_->softSizeLimit();
  {
    NotificationCounter posted(FileSink::kFileSizeLimitReached, sink_.get());
    sink_->sizeCheckpoint(uint64_t(soft + 8));  // past the soft limit, not asked to stop there
    EXPECT_TRUE(posted.received().empty());
    // A position exactly at the margin before the hard limit is still quiet; 8 bytes further the
    // notification is posted.
    sink_->sizeCheckpoint(uint64_t(hard - FileSink::kHardLimitMargin));
    EXPECT_TRUE(posted.received().empty());
    sink_->sizeCheckpoint(uint64_t(hard - FileSink::kHardLimitMargin + 8));
    ASSERT_EQ(posted.received().size(), 1u);
    EXPECT_EQ(posted.received()[0].at("limit").stringValue(), stringWithReadableSize(uint64_t(hard)));
    // The checkpoint moves from the soft to the hard limit once the notification is posted.
    EXPECT_EQ(sink_->allocationCheckpoint(), hard);
  }
  KLException e = raised([&] { sink_->sizeCheckpoint(uint64_t(hard) + 8); });
  EXPECT_EQ(e.name(), "IO");
  EXPECT_EQ(e.reason(), "write exceeds file size limit");
  EXPECT_TRUE(e.hasFlag(".DataBad"));
  EXPECT_EQ(e.details().at("Position").unsignedValue(), uint64_t(hard) + 8);
  EXPECT_EQ(e.details().at("Path").stringValue(), path());
}

TEST_F(FileSinkTest, StopAtSoftLimitPostsOnceForTheFirstWriteBeyondIt) {
  sink_->setStopAtSoftLimit(true);
  NotificationCounter posted(FileSink::kFileSizeLimitReached, sink_.get());
  uint64_t soft = uint64_t(sink_->softSizeLimit());
  // A sparse file: the fills cost a block each.
  try {
    // The fill starts 8 bytes before the soft limit and ends 8 bytes past it. It posts nothing,
    // because the write begins inside the limit.
    sink_->writeFillAt(soft - 8, 16, false, nullptr);
  } catch (const KLException& e) {
    if (e.details().count("POSIXErr") && e.details().at("POSIXErr").intValue() == EFBIG)
      GTEST_SKIP() << "volume refuses files this large";
    // Only a volume that cannot hold so large a file skips the test; other failures are passed on
    // and fail it.
    throw;
  }
  EXPECT_TRUE(posted.received().empty());
  sink_->writeFillAt(soft + 8, 16, false, nullptr);
  EXPECT_EQ(posted.received().size(), 1u);
  // Still beyond the soft limit, but the count stays at one: the notification is not repeated for
  // later writes.
  sink_->writeFillAt(soft + 64, 16, false, nullptr);
  EXPECT_EQ(posted.received().size(), 1u);
  // Cuts the file back to nothing, so a sparse file of huge apparent size does not outlast the
  // checks.
  file_->setEof(0);
}

// ---- Free space ----

TEST(FileSinkFreeSpaceTest, InitialThreshold) {
  const uint64_t GiB = uint64_t(1) << 30;
  // The margin is 3 GiB plus the extra one. For 1024 GiB, a 128th is 8 GiB and wins; for 32 GiB, a
  // 16th caps the margin at 2 GiB; for 100 GiB the cap is 6.25 GiB, so 3 + 2 = 5 GiB stands. With
  // 2 GiB available the 3 GiB are already missed, and the threshold becomes 1 GiB.
  struct Case {
    uint64_t total, available;
    int64_t margin;
    int64_t threshold;
    bool critical;
  } cases[] = {
      // Large volume: T / 128 exceeds the 3 GiB margin.
      {1024 * GiB, 500 * GiB, 0, int64_t(8 * GiB), false},
      // Smaller volume: the margin, up to T / 16.
      {100 * GiB, 50 * GiB, 0, int64_t(3 * GiB), false},
      {32 * GiB, 20 * GiB, 0, int64_t(2 * GiB), false},
      // The data hash's extra margin counts.
      {100 * GiB, 50 * GiB, int64_t(2 * GiB), int64_t(5 * GiB), false},
      // Already below: half of what is available.
      {100 * GiB, 2 * GiB, 0, int64_t(GiB), true},
  };
  for (const auto& c : cases) {
    FreeSpaceThreshold t = FileSink::initialFreeSpaceThreshold(c.total, c.available, c.margin);
    EXPECT_EQ(t.threshold, c.threshold) << c.total << " " << c.available;
    EXPECT_EQ(t.criticallyLow, c.critical) << c.total << " " << c.available;
  }
}

TEST(FileSinkFreeSpaceTest, CheckIntervalFollowsTheHeadroom) {
  const uint64_t MiB = uint64_t(1) << 20;
  // One second for each 512 MiB above the threshold, kept between 6 and 360: 10240 MiB give 20
  // seconds. An available amount below the threshold gives the longest interval, not the shortest.
  struct Case {
    uint64_t available;
    int64_t threshold;
    int64_t seconds;
  } cases[] = {
      {1000 * MiB, int64_t(1000 * MiB), 6}, {20 * 512 * MiB, 0, 20},
      {1000000 * MiB, 0, 360},               {100 * MiB, int64_t(200 * MiB), 360},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileSink::secondsUntilNextFreeSpaceCheck(c.available, c.threshold), c.seconds) << c.available;
  }
}

TEST_F(FileSinkTest, FreeSpaceCheckingComputesTheThresholdOnceAndStops) {
  EXPECT_EQ(sink_->freeSpaceThreshold(), 0);
  // Set before the start, because the threshold is worked out when checking starts.
  sink_->setAdditionalFreeSpaceMargin(1 << 20);
  sink_->startFreeSpaceChecking();
  WBVolumeInfoRef volume = file_->volumeInfo();
  FreeSpaceThreshold expected = FileSink::initialFreeSpaceThreshold(volume->totalBytes(), volume->availableBytes(),
                                                                    sink_->additionalFreeSpaceMargin());
  int64_t first = sink_->freeSpaceThreshold();
  // A critically low threshold is half of the space available, which can change between the sink's
  // reading and this one. Otherwise it depends on the volume's size and the margin, so it can be
  // compared exactly.
  if (!expected.criticallyLow) {
    EXPECT_EQ(first, expected.threshold);
  }
  EXPECT_GT(first, 0);
  // A second start keeps the threshold; a stop ends the pending check's generation.
  sink_->setAdditionalFreeSpaceMargin(int64_t(1) << 40);
  sink_->startFreeSpaceChecking();
  // The margin of 1 TiB must not raise the threshold found at the first start.
  EXPECT_LE(sink_->freeSpaceThreshold(), first);
  sink_->stopFreeSpaceChecking();
  sink_.reset();  // a pending check finds the sink gone
}

}  // namespace
}  // namespace kavrell
