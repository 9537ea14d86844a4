// Envelopes into and out of container file streams: the write-combining buffer, the
// size limits, failures recorded by streams, and round trips through part files on
// disk in whole-file and window mode, with damaged and short files.
#include "stacks/StackStreamSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "repository/io/ContentWriter.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackStreamSource.h"
#include "stacks/StackState.h"
#include "stacks/testing/MemoryFileStream.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
namespace fs = std::filesystem;

using MemoryStream = testing::MemoryFileStream;

// Fills the bytes from a generator seeded by the caller, so equal arguments give equal contents
// and a test can compare what it reads with what it made. Another seed gives other bytes, so an
// envelope read from the wrong position does not pass as the right one.
PlistData pattern(size_t length, uint32_t seed) {
  PlistData bytes(length);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

// Builds a finished envelope for the tests: the size is fixed before writing, a null encoder is
// passed, and the writer is closed before the envelope is handed out. The sink only makes the
// envelope here; it reaches a stream when the caller passes it to writeEnvelope.
SinkEnvelopeRef envelopeWith(EnvelopeSink& sink, const PlistData& content) {
  SinkEnvelopeRef envelope = sink.sinkEnvelopeOfSize(content.size());
  auto writer = envelope->contentWriterWithEncoder(nullptr);
  writer->writeBytes(content.data(), content.size());
  writer->close();
  return envelope;
}

// Returns a copy of the exception so that several of its properties can be checked after one call.
// When nothing is raised, the test is marked as failed and a "none" exception goes back, so the
// caller's comparisons still run. Exceptions other than KLException pass through.
KLException raised(const std::function<void()>& body) {
  try {
    body();
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return KLException("none", "none");
}

// Two writes of 4096 bytes fill the 8192 byte buffer exactly and stay there; a full buffer goes
// out only when the next byte arrives. That byte then waits alone until the large write pushes it
// out, which gives the sizes 8192, 1, 8192.
TEST(StackStreamSink, SmallWritesAreCombinedInTwoPages) {
  auto sink = std::make_shared<StackStreamSink>();
  auto stream = std::make_shared<MemoryStream>();
  sink->setStream(stream);
  EXPECT_EQ(sink->bufferCapacity(), 8192u);
  PlistData half(4096, 1);
  sink->writeRawData(half.data(), half.size(), 0, "write");
  sink->writeRawData(half.data(), half.size(), 0, "write");
  // A sync does not empty the buffer: the 8192 bytes are still held after it and the stream has
  // seen no write.
  sink->sync();
  EXPECT_TRUE(stream->writeSizes.empty());
  EXPECT_EQ(sink->bufferedBytes(), 8192u);
  sink->writeRawData(half.data(), 1, 0, "write");
  sink->sync();
  EXPECT_EQ(stream->writeSizes, (std::vector<size_t>{8192}));
  // A write of the buffer's size goes on whole, after what was buffered.
  PlistData large(8192, 2);
  sink->writeRawData(large.data(), large.size(), 0, "write");
  sink->close();
  sink->sync();
  EXPECT_EQ(stream->writeSizes, (std::vector<size_t>{8192, 1, 8192}));
  EXPECT_TRUE(stream->ended);
}

// The hard limit is the soft limit plus 16777216. With no stream the soft limit is 0; a
// container's file brings in that container's part size; a set value replaces it, so 1000 gives a
// hard limit of 16778216.
TEST(StackStreamSink, LimitsComeFromTheContainerOrTheSetValue) {
  TemporaryFolder temp;
  auto sink = std::make_shared<StackStreamSink>();
  EXPECT_EQ(sink->softSizeLimit(), 0);
  EXPECT_EQ(sink->hardSizeLimit(), 16777216);
  auto container = StackURLContainer::make(temp.at("Stack"), "stack", "archive");
  container->createContainer();
  auto file = container->packageFolder()->promiseSubfileWithName("00.data");
  sink->setStream(file->startWriting());
  EXPECT_EQ(sink->softSizeLimit(), container->stackPartSizeLimit());
  EXPECT_EQ(sink->hardSizeLimit(), container->stackPartSizeLimit() + 16777216);
  sink->setSoftSizeLimit(1000);
  EXPECT_EQ(sink->hardSizeLimit(), 1000 + 16777216);
  sink->close();
  sink->sync();
}

TEST(StackStreamSink, EnvelopesPastTheHardLimitAndFillsAreRefused) {
  auto sink = std::make_shared<StackStreamSink>();
  sink->setStream(std::make_shared<MemoryStream>());
  // A soft limit of 1 puts the hard limit at 16777217. The 64 content bytes alone would end at
  // 16777216, just inside it; the envelope's own extra bytes take it past.
  sink->setSoftSizeLimit(1);
  EXPECT_EQ(raised([&] { sink->writeEnvelope(*envelopeWith(*sink, PlistData(64, 1)), 16777216 - 64); }).reason(),
            "package write beyond hard limit");
  KLException fill = raised([&] { sink->writeFillAt(0, 64, false, nullptr); });
  EXPECT_EQ(fill.name(), "Bug");
  EXPECT_EQ(fill.reason(), "fill envelopes not supported");
}

// Writes larger than the buffer return normally although the stream fails, because the failure is
// recorded and raised later. Callers therefore learn of it from sync or close and not from
// writeRawData.
TEST(StackStreamSink, AStreamFailureIsRaisedAtTheEndAndKept) {
  auto sink = std::make_shared<StackStreamSink>();
  auto first = std::make_shared<MemoryStream>();
  first->failFrom = 1;
  sink->setStream(first);
  PlistData bytes(20000, 3);
  EXPECT_NO_THROW(sink->writeRawData(bytes.data(), bytes.size(), 0, "write"));
  EXPECT_NO_THROW(sink->writeRawData(bytes.data(), bytes.size(), 0, "write"));
  auto second = std::make_shared<MemoryStream>();
  try {
    sink->setStream(second);
  } catch (const KLException&) {
    // Raised here when the first stream's end already ran; else by the sync below.
  }
  // Changing to a second stream does not clear the failure of the first. Sync, close and a further
  // sync raise the same reason, so a caller that swallowed it once still meets it again.
  EXPECT_EQ(raised([&] { sink->sync(); }).reason(), "unable to write container file");
  EXPECT_EQ(raised([&] { sink->close(); }).reason(), "unable to write container file");
  EXPECT_EQ(raised([&] { sink->sync(); }).reason(), "unable to write container file");
  EXPECT_TRUE(first->content().empty());
}

// A stream on a device that stalls: every write waits until the gate opens.
class StalledStream : public MemoryStream {
 public:
  void write(StackFileChunk data) override {
    gate.wait();
    MemoryStream::write(std::move(data));
  }
  // The promise must stay declared before the gate: members are initialized in the order of
  // declaration, and the gate takes its future from this promise.
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
};

// Each write is half the queue limit, so two fill the queue exactly and the third has to wait
// until the stream takes something. Writing runs on its own thread because that third call blocks
// while the test looks at the counters.
TEST(StackStreamSink, AStalledStreamHoldsBackTheWriterInsteadOfQueueingWithoutEnd) {
  auto sink = std::make_shared<StackStreamSink>();
  auto stream = std::make_shared<StalledStream>();
  sink->setStream(stream);
  const size_t step = StackStreamSink::kQueuedBytesLimit / 2;
  std::vector<PlistData> writes{pattern(step, 1), pattern(step, 2), pattern(step, 3)};
  std::atomic<size_t> handed{0};
  std::thread writer([&] {
    for (const PlistData& bytes : writes) {
      sink->writeRawData(bytes.data(), bytes.size(), 0, "write");
      ++handed;
    }
  });
  while (handed.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The pause gives the third write time to return if nothing held it back; without it the count
  // could be 2 merely because the thread had not got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handed.load(), 2u);
  EXPECT_EQ(sink->queuedBytes(), StackStreamSink::kQueuedBytesLimit);
  // The gate has to open before the join, since the writer is blocked in its third call and would
  // otherwise not finish.
  stream->open.set_value();
  writer.join();
  sink->close();
  sink->sync();
  EXPECT_EQ(sink->queuedBytes(), 0u);
  PlistData expected;
  for (const PlistData& bytes : writes) expected.insert(expected.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(stream->content(), expected);
}

// Part files on disk: envelopes written through the sink read back through the source.
class PartRoundTrip : public ::testing::Test {
 protected:
  // 16,777,200 bytes, set on both the sink and the source so that both sides accept the same
  // envelopes.
  static constexpr uint64_t kLargestContent = 0xFFFFF0;
  // The container has to be on disk first: createFolder opens the enclosing folder before it makes
  // the new one. Promising the slice folder only makes its item in memory, so the explicit
  // createFolder call is what lets part files be placed in it.
  void SetUp() override {
    container = StackURLContainer::make(temp.at("Stack"), "stack", "archive");
    container->createContainer();
    cluster = container->promiseSliceFolderForSession(1)->promiseScribbleVersion();
    container->createFolder(static_cast<StackContainerFolder&>(*cluster));
  }
  StackContainerFile::Ref part(const std::string& name) {
    return std::static_pointer_cast<StackContainerFolder>(cluster)->promiseSubfileWithName(name);
  }
  // Writes the contents as envelopes; answers their positions.
  std::vector<uint64_t> writePart(const StackContainerFile::Ref& file, const std::vector<PlistData>& contents) {
    // Envelopes are laid end to end from position 0, each starting where the physical length of
    // the one before ends. The returned positions are thus ascending, the order a window source
    // needs, and the last end must equal the file's size.
    auto sink = std::make_shared<StackStreamSink>();
    sink->setMaxContentLength(kLargestContent);
    sink->setStream(file->startWriting());
    std::vector<uint64_t> positions;
    uint64_t position = 0;
    for (const auto& content : contents) {
      auto envelope = envelopeWith(*sink, content);
      sink->writeEnvelope(*envelope, position);
      positions.push_back(position);
      position += envelope->physicalLength();
    }
    // Close and then sync, so that the writes are done and a recorded failure is raised before the
    // size is compared.
    sink->close();
    sink->sync();
    EXPECT_EQ(uint64_t(file->size()), position);
    return positions;
  }
  std::shared_ptr<StackStreamSource> source(const StackContainerFile::Ref& file) {
    auto reader = std::make_shared<StackStreamSource>(file->startReading());
    reader->setMaxContentLength(kLargestContent);
    return reader;
  }
  std::string pathOf(const StackContainerFile::Ref& file) { return container->pathOfItem(*file); }

  TemporaryFolder temp;
  std::shared_ptr<StackURLContainer> container;
  StackContainerItem::Ref cluster;
};

// The small part holds about 41 KB and is read whole. The large one holds 24,000,348 content bytes
// and needs the window; its envelope 16 starts a little after 16,000,168 and ends beyond
// 16,777,216, so it crosses the end of the first window. Reading goes in ascending order because
// the window cannot go back.
TEST_F(PartRoundTrip, SmallAndLargePartsReadBackEqual) {
  struct Case {
    const char* name;
    size_t count;
    size_t length;
    bool whole;
  } cases[] = {{"small.data", 40, 1000, true}, {"large.data", 24, 1000003, false}};
  for (const auto& c : cases) {
    std::vector<PlistData> contents;
    for (size_t i = 0; i < c.count; ++i) contents.push_back(pattern(c.length + i, uint32_t(i)));
    auto file = part(c.name);
    auto positions = writePart(file, contents);
    auto reader = source(container->packageFolder()->folderNamed(cluster->name())->fileNamed(c.name));
    EXPECT_EQ(reader->wholeFile(), c.whole) << c.name;
    for (size_t i = 0; i < c.count; ++i) {
      auto envelope = reader->sourceEnvelopeAt(positions[i]);
      ASSERT_EQ(envelope->contentLength(), contents[i].size()) << c.name << " " << i;
      EXPECT_TRUE(std::equal(contents[i].begin(), contents[i].end(), envelope->bytes())) << c.name << " " << i;
    }
  }
}

// The two sizes lie on either side of kWholeFileBelow, 16,777,201: one byte less is read whole,
// that size itself goes through the window.
TEST_F(PartRoundTrip, WholeFileAndWindowThresholds) {
  struct Case {
    uint64_t size;
    bool whole;
  } cases[] = {{16777200, true}, {16777201, false}};
  for (const auto& c : cases) {
    auto file = part(std::to_string(c.size));
    { std::ofstream(pathOf(file)); }
    // Only the size matters here, so the empty file is extended, which fills it with zeros, and no
    // envelope is read from it.
    fs::resize_file(pathOf(file), c.size);
    auto reader = source(file);
    EXPECT_EQ(reader->wholeFile(), c.whole) << c.size;
    EXPECT_EQ(reader->endPosition(), c.size);
  }
}

TEST_F(PartRoundTrip, WindowSlidesOnlyPastItsSlack) {
  auto file = part("window.data");
  { std::ofstream(pathOf(file)); }
  fs::resize_file(pathOf(file), 40000000);
  auto reader = source(file);
  uint8_t bytes[32];
  reader->readSourceAt(100, 8, bytes, "read", nullptr);  // in the first window
  EXPECT_EQ(reader->windowOffset(), 0u);
  reader->readSourceAt(16777212, 8, bytes, "read", nullptr);  // straddles its end: slides
  // The range ends at 16777220, four bytes past the first window, so the window now starts at the
  // asked position and covers up to 33554428.
  EXPECT_EQ(reader->windowOffset(), 16777212u);
  reader->readSourceAt(16777222, 8, bytes, "read", nullptr);
  // This position is 10 bytes into the window, within the slack of 16, and the range is already
  // present, so nothing moves.
  EXPECT_EQ(reader->windowOffset(), 16777212u);
  reader->readSourceAt(36000000, 8, bytes, "read", nullptr);  // past the window: dropped
  // 36000000 lies past 33554428, so nothing of the old window is worth keeping and the next one
  // starts where it ended.
  EXPECT_EQ(reader->windowOffset(), 16777212u + 16777216u);
  auto skipping = source(file);
  skipping->readSourceAt(100, 8, bytes, "read", nullptr);
  skipping->readSourceAt(39999990, 10, bytes, "read", nullptr);  // more than a window ahead
  // Skipping drops whole windows: 39999990 lies in the third, which starts at 33554432.
  EXPECT_EQ(skipping->windowOffset(), 2 * 16777216u);
  // Backwards is gone for a stream.
  EXPECT_EQ(raised([&] { reader->readSourceAt(100, 8, bytes, "read", nullptr); }).reason(), "read stream overrun");
  KLException past = raised([&] { reader->readSourceAt(40000000 - 10, 20, bytes, "read", nullptr); });
  EXPECT_EQ(past.reason(), "read stream overrun");
  EXPECT_TRUE(past.hasFlag(".EOF"));
}

// A file of about 12,000 bytes is read whole when its source is made, so each change to the file
// is followed by a new source; an earlier one would still hold the old bytes.
TEST_F(PartRoundTrip, ShortAndDamagedPartsFail) {
  std::vector<PlistData> contents{pattern(5000, 1), pattern(7000, 2)};
  auto file = part("00.data");
  auto positions = writePart(file, contents);
  const std::string path = pathOf(file);
  // A flipped byte in the second envelope: the first still reads, the second fails.
  auto bytes = testing::readFile(path);
  // Offset 100 falls inside the 7000 bytes of the second envelope. The same flip is applied again
  // later to restore the byte before the file is shortened.
  bytes[positions[1] + 100] ^= 0x40;
  testing::writeFile(path, bytes);
  auto damaged = source(file);
  EXPECT_NO_THROW(damaged->sourceEnvelopeAt(positions[0]));
  EXPECT_EQ(raised([&] { damaged->sourceEnvelopeAt(positions[1]); }).name(), "Data");
  // One byte short: the last envelope runs past the end.
  bytes[positions[1] + 100] ^= 0x40;
  testing::writeFile(path, bytes.substr(0, bytes.size() - 1));
  auto shortened = source(file);
  EXPECT_NO_THROW(shortened->sourceEnvelopeAt(positions[0]));
  EXPECT_THROW(shortened->sourceEnvelopeAt(positions[1]), KLException);
}

// Twenty envelopes of 1,000,000 bytes make the source use its window. The part is written before
// the faulty calls are installed, so only reading meets them.
TEST_F(PartRoundTrip, ReadFailureOfTheStreamIsRaised) {
  std::vector<PlistData> contents;
  for (int i = 0; i < 20; ++i) contents.push_back(pattern(1000000, uint32_t(i)));
  auto file = part("00.data");
  auto positions = writePart(file, contents);
  FaultyFileCalls faulty;
  ScopedFileCalls installed(faulty);
  // The fault is set at 17000000, beyond the first 16,777,216 bytes, so the first envelope still
  // reads.
  faulty.failReads(pathOf(file), 17000000, 10, EIO);
  auto reader = source(file);
  EXPECT_NO_THROW(reader->sourceEnvelopeAt(positions[0]));
  KLException failure = raised([&] {
    for (uint64_t position : positions) reader->sourceEnvelopeAt(position);
  });
  // The stream's own failure must come out, not the overrun that the missing bytes would also
  // cause.
  EXPECT_EQ(failure.reason(), "unable to read container file") << failure.what();
}

// Each of the three parts gets 4286 packages, numbered in steps of 7 and shifted by the type. The
// shifts 1 to 3 are smaller than the step, so no number occurs in two parts.
TEST_F(PartRoundTrip, ObjectFilesRoundTrip) {
  Slice::registerObjectClasses();
  auto slice = std::make_shared<Slice>();
  slice->setSessionNumber(7);
  for (int type = 1; type <= 3; ++type) {
    auto part = std::make_shared<SlicePart>();
    for (uint32_t number = 0; number < 30000; number += 7) part->addPackage(number + uint32_t(type), 100, type);
    slice->addPart(part);
  }
  auto folder = std::static_pointer_cast<StackContainerFolder>(cluster);
  container->writeSliceObjects(slice->asObjects(), folder);
  // Once the write has returned, nothing may be left under the ".new" name.
  EXPECT_FALSE(fs::exists(container->pathOfItem(*folder) + "/slice.index.new"));
  // A second container object has to find the index on disk, so the comparison does not rest on
  // items the first one holds in memory.
  auto reopened = StackURLContainer::make(temp.at("Stack"), "stack", "archive");
  auto index = reopened->packageFolder()->folderNamed(cluster->name())->fileNamed("slice.index");
  ASSERT_TRUE(index);
  auto read = Slice::sliceFromObjects(index->readSomeObjects());
  EXPECT_TRUE(read->isEqual(*slice));
}

}  // namespace
}  // namespace kavrell
