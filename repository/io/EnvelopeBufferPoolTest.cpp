// The envelope buffer pool: bytes come back only when a buffer's last holder lets go,
// the pool keeps few, and records written through reused buffers read back exactly.
#include "repository/io/EnvelopeBufferPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "foundation/testing/TestSupport.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"

namespace kavrell {
namespace {

constexpr size_t kRecord = 0x9000;  // about one data record with its framing

TEST(EnvelopeBufferPoolTest, BytesComeBackOnlyWhenTheLastHolderLetsGo) {
  auto pool = EnvelopeBufferPool::make();
  std::shared_ptr<EnvelopeDataBuffer> first = pool->buffer(kRecord);
  EXPECT_EQ(first->length(), kRecord);
  const uint8_t* bytes = first->bytes();
  EnvelopeDataRef alsoHeld = first;  // as an envelope's data resource holds it
  first.reset();
  EXPECT_EQ(pool->keptCount(), 0u);
  // While someone holds the bytes, nobody else gets them.
  std::shared_ptr<EnvelopeDataBuffer> other = pool->buffer(kRecord);
  EXPECT_NE(other->bytes(), bytes);
  alsoHeld.reset();
  EXPECT_EQ(pool->keptCount(), 1u);
  // A slightly shorter request of the same size class takes them again.
  std::shared_ptr<EnvelopeDataBuffer> again = pool->buffer(kRecord - 100);
  EXPECT_EQ(again->bytes(), bytes);
  EXPECT_EQ(again->length(), kRecord - 100);
  EXPECT_EQ(pool->keptCount(), 0u);
}

TEST(EnvelopeBufferPoolTest, OnlyLargeBuffersArePooledAndOnlyAFewAreKept) {
  auto pool = EnvelopeBufferPool::make();
  for (size_t length : {size_t(100), size_t(8000), size_t(4) << 20}) {
    pool->buffer(length).reset();
    EXPECT_EQ(pool->keptCount(), 0u) << length;
  }
  std::vector<std::shared_ptr<EnvelopeDataBuffer>> many;
  for (size_t i = 0; i < EnvelopeBufferPool::kKeptBuffers + 5; ++i) many.push_back(pool->buffer(kRecord));
  many.clear();
  EXPECT_EQ(pool->keptCount(), EnvelopeBufferPool::kKeptBuffers);
  // A new size class pushes out the oldest spare rather than being refused.
  pool->buffer(2 * kRecord).reset();
  EXPECT_EQ(pool->keptCount(), EnvelopeBufferPool::kKeptBuffers);
  std::shared_ptr<EnvelopeDataBuffer> larger = pool->buffer(2 * kRecord);
  EXPECT_EQ(pool->keptCount(), EnvelopeBufferPool::kKeptBuffers - 1);
}

TEST(EnvelopeBufferPoolTest, BuffersOutliveTheirPool) {
  auto pool = EnvelopeBufferPool::make();
  std::shared_ptr<EnvelopeDataBuffer> buffer = pool->buffer(kRecord);
  pool.reset();
  std::memset(buffer->bytes(), 0xA5, buffer->length());
  buffer.reset();  // frees its bytes itself (the sanitizers see a leak or a bad free)
}

// Threads take, fill, check and drop buffers all at once: no two live buffers share bytes.
TEST(EnvelopeBufferPoolTest, ThreadsNeverShareALiveBuffer) {
  auto pool = EnvelopeBufferPool::make();
  std::vector<std::thread> threads;
  std::vector<int> faults(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        auto buffer = pool->buffer(kRecord - size_t(round % 3) * 1000);
        const uint8_t mark = uint8_t(t * 64 + round % 64);
        std::memset(buffer->bytes(), mark, buffer->length());
        std::this_thread::yield();
        for (size_t i = 0; i < buffer->length(); i += 512) faults[size_t(t)] += buffer->bytes()[i] != mark;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(faults[size_t(t)], 0) << t;
  EXPECT_LE(pool->keptCount(), EnvelopeBufferPool::kKeptBuffers);
}

// Records of one size class, longest first, each written into the bytes of the one
// before and some held while the next is written: every one reads back exactly.
TEST(EnvelopeBufferPoolTest, RecordsWrittenThroughReusedBuffersReadBackExactly) {
  testing::TemporaryFolder folder("envelopepool");
  WBFileContentRef file = WBFileContent::contentOfPath(folder.at("records.data"));
  file->openForUpdating();
  auto sink = std::make_shared<FileSink>(file);
  const std::vector<size_t> lengths = {0x8400, 0x8010, 0x8200, 0x8001, 0x8400, 100, 0x8300};
  std::vector<std::vector<uint8_t>> contents;
  std::vector<uint64_t> positions;
  std::vector<SinkEnvelopeRef> held;
  std::mt19937 random(7);
  uint64_t at = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::vector<uint8_t> content(lengths[i]);
    for (auto& b : content) b = uint8_t(random());
    SinkEnvelopeRef envelope = sink->sinkEnvelopeOfSize(content.size());
    auto writer = envelope->contentWriterWithEncoder(nullptr);
    writer->writeBytes(content.data(), content.size());
    writer->close();
    sink->writeEnvelope(*envelope, at);
    positions.push_back(at);
    at += envelope->physicalLength();
    contents.push_back(std::move(content));
    if (i % 3 == 1) held.push_back(envelope);
  }
  held.clear();
  file->close();

  file->openForReading();
  auto source = std::make_shared<FileSource>(file);
  for (size_t i = 0; i < lengths.size(); ++i) {
    auto envelope = std::dynamic_pointer_cast<ContentEnvelope>(source->envelopeAt(positions[i]));
    ASSERT_NE(envelope, nullptr) << i;
    std::vector<uint8_t> read(envelope->bytes(), envelope->bytes() + envelope->contentLength());
    EXPECT_EQ(read, contents[i]) << i;
  }
  file->close();
}

}  // namespace
}  // namespace kavrell
