/*
 * Reads one generated file through a plain FileSource and through the ring or cluster source, and
 * compares the results envelope by envelope. The builder records where it put each envelope, and
 * the tests use that list both as the scan order and to find the envelopes placed at awkward
 * offsets. The file is written once per suite; bad reads come from file calls swapped in for one
 * test, so the bytes on disk stay intact. A ring is primed before it is scanned, and envelopes
 * must be let go before waitForReferences can return.
 */
#include "repository/io/BufferBlasterSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ClusterSource.h"
#include "repository/io/EnvelopeFormat.h"

namespace kavrell {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// 6 segments of 512 KiB make 3 MiB, so the default ring wraps at file offsets 3, 6, 9 and 12 MiB.
constexpr uint64_t kRingBytes = BufferBlasterSource::kSegmentCount * BufferBlasterSource::kSegmentSize;

// Builds an archive-style file of envelopes laid end to end and remembers where each is.
class EnvelopeFileBuilder {
 public:
  // The physical length includes header, padding and trailer, so position + physical is where the
  // next entry starts.
  struct Entry {
    uint64_t position;
    uint64_t physical;
    bool fill;
  };

  // Layout: header word, content from byte 4, zero padding, checksum in the last 4 bytes. The
  // checksum covers the content alone, not the padding.
  void data(uint64_t length) {
    std::vector<uint8_t> content(length);
    for (auto& b : content) b = static_cast<uint8_t>(random_());
    uint64_t physical = PhysicalForContentLength(length);
    std::vector<uint8_t> envelope(physical, 0);
    storeBigEndian32(envelope.data(), EnvelopeHeaderWord(kEnvelopeTypeData, uint32_t(length)));
    std::copy(content.begin(), content.end(), envelope.begin() + 4);
    storeBigEndian32(envelope.data() + physical - 4, EnvelopeAdler32(content.data(), length));
    append(envelope, false);
  }
  // A zeroed fill of a physical length (a multiple of 8, at least 16).
  void fill(uint64_t physical) {
    std::vector<uint8_t> envelope(physical, 0);
    // A fill's header carries its physical length, where a data header carries the content length,
    // and its trailer is a constant instead of a checksum.
    storeBigEndian32(envelope.data(), EnvelopeHeaderWord(kEnvelopeTypeFill, uint32_t(physical)));
    storeBigEndian32(envelope.data() + physical - 4, kEmptyFillTrailer);
    append(envelope, true);
  }
  // Fills up to the position (at least 16 bytes away).
  void fillTo(uint64_t position) { fill(position - bytes_.size()); }
  // Ends exactly at the position, which lets tests look envelopes up by offset. The loop adds data
  // only while more than 98,368 bytes remain and adds at most 94,208 bytes of content, so over
  // 4,000 bytes are left for the closing fill. If the loop never runs, the caller must have left
  // at least the 16 bytes a fill needs.
  void randomDataUntil(uint64_t position) {
    while (bytes_.size() + 0x18000 + 64 < position) data(1 + random_() % 0x17000);
    fillTo(position);
  }
  uint64_t size() const { return bytes_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  void write(const std::string& path) const {
    testing::writeFile(path, std::string(bytes_.begin(), bytes_.end()));
  }

 private:
  void append(const std::vector<uint8_t>& envelope, bool isFill) {
    // Recorded before the insert, while the size of bytes_ is still this envelope's start.
    entries_.push_back({bytes_.size(), envelope.size(), isFill});
    bytes_.insert(bytes_.end(), envelope.begin(), envelope.end());
  }
  // The fixed seed gives the same sizes and content on each run, so tests may pick entries by
  // index.
  std::mt19937 random_{99};
  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
};

WBFileContentRef openFile(const std::string& path) {
  auto file = WBFileContent::contentOfPath(path);
  file->openForReading();
  return file;
}

// Makes both kinds comparable as strings: data by its content, a fill by its physical length
// alone.
std::string contentOf(const EnvelopeRef& envelope) {
  auto data = std::dynamic_pointer_cast<SourceEnvelope>(envelope);
  if (!data) return "fill:" + std::to_string(envelope->physicalLength());
  return std::string(reinterpret_cast<const char*>(data->bytes()), data->contentLength());
}

// One file shared by the tests: 13 MiB of envelopes with the ring's awkward places.
class ReadAheadSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing::TemporaryFolder>("readahead");
    builder_ = std::make_unique<EnvelopeFileBuilder>();
    EnvelopeFileBuilder& b = *builder_;
    b.randomDataUntil(kRingBytes - 10 * 1024);
    b.data(20 * 1024 - 16);  // wraps: its first 10 KiB go into the margin
    // The next envelope then has 100 KiB before the wrap at 6 MiB, 4 KiB more than the 96 KiB
    // margin can take.
    b.randomDataUntil(2 * kRingBytes - 100 * 1024);
    b.data(150 * 1024);  // needs more than the margin: read directly
    // 6 + 2.5 = 8.5 MiB is a segment boundary, so the 2 MiB fill covers four whole segments, up to
    // 10.5 MiB, and crosses the wrap at 9 MiB.
    b.randomDataUntil(2 * kRingBytes + 5 * kMiB / 2);
    b.fill(2 * kMiB);  // a fill body across several segments
    // The file must stay above kSmallestFile (12 MiB), or the tests would get no ring.
    b.randomDataUntil(13 * kMiB);
    b.data(100);
    b.write(folder_->at("repository.data"));
  }
  static void TearDownTestSuite() {
    builder_.reset();
    folder_.reset();
  }

  FileSourceRef fileSource() {
    auto source = std::make_shared<FileSource>(openFile(folder_->at("repository.data")));
    source->setMaxContentLength(kLargestMaxContentLength);
    return source;
  }

  static std::unique_ptr<testing::TemporaryFolder> folder_;
  static std::unique_ptr<EnvelopeFileBuilder> builder_;
};
std::unique_ptr<testing::TemporaryFolder> ReadAheadSourceTest::folder_;
std::unique_ptr<EnvelopeFileBuilder> ReadAheadSourceTest::builder_;

TEST_F(ReadAheadSourceTest, ScanThroughRingEqualsFileSource) {
  FileSourceRef plain = fileSource();
  // The default ring and a longer one, which wraps once near the end of the file.
  for (unsigned segments : {BufferBlasterSource::kSegmentCount, 24u}) {
    SCOPED_TRACE(segments);
    BufferBlasterSourceRef ring = BufferBlasterSource::blasterSourceFromEnvelopeSource(fileSource(), segments);
    ASSERT_TRUE(ring);
    ring->setVerifyFill(true);
    ring->primePump();
    // Envelopes kept a while, as worker threads would. The ring cannot move past a segment
    // that an envelope holds, so they are let go before a long fill is walked.
    std::vector<EnvelopeRef> held;
    for (const auto& entry : builder_->entries()) {
      if (entry.fill && entry.physical > BufferBlasterSource::kSegmentSize) held.clear();
      EnvelopeRef expected = plain->envelopeAt(entry.position);
      EnvelopeRef got = ring->envelopeAt(entry.position);
      ASSERT_EQ(contentOf(got), contentOf(expected)) << entry.position;
      ASSERT_EQ(got->physicalLength(), entry.physical);
      if (auto fill = std::dynamic_pointer_cast<FillEnvelope>(got)) {
        EXPECT_EQ(fill->contentStatus(), kFillContentZero);
      }
      held.push_back(got);
      // Eight neighbours of under 100 KiB each span less than 800 KiB, so they touch at most three
      // of the six segments and leave the scan room to move.
      if (held.size() > 8) held.erase(held.begin());
    }
    // Must come before the wait, which polls for as long as an envelope still holds a segment.
    held.clear();
    ring->waitForReferences();
  }
}

TEST_F(ReadAheadSourceTest, EnvelopesPointIntoRingAndHoldSegments) {
  BufferBlasterSourceRef ring = BufferBlasterSource::blasterSourceFromEnvelopeSource(fileSource());
  ASSERT_TRUE(ring);
  ring->primePump();
  // The envelope that wraps from the last segment into the first.
  const auto& entries = builder_->entries();
  // The search has no bound of its own; it ends because the builder put an entry at exactly this
  // offset.
  size_t wrapping = 0;
  while (entries[wrapping].position != kRingBytes - 10 * 1024) ++wrapping;
  // The results are dropped at once, so the segments behind the scan can be refilled.
  for (size_t i = 0; i < wrapping; ++i) ring->envelopeAt(entries[i].position);
  auto envelope = std::dynamic_pointer_cast<SourceSharedBufferEnvelope>(ring->envelopeAt(entries[wrapping].position));
  ASSERT_TRUE(envelope);  // served from the ring, contiguous through the margin
  std::string expected = contentOf(fileSource()->envelopeAt(entries[wrapping].position));
  EXPECT_EQ(contentOf(envelope), expected);
  // The scan stands at the start of the content, just after the 4-byte header, not at the
  // envelope's end.
  EXPECT_EQ(ring->workingPosition(), entries[wrapping].position + 4);
  envelope.reset();
  ring->waitForReferences();

  // The 150 KiB envelope that would need more margin than there is: read directly.
  size_t big = wrapping;
  while (entries[big].position != 2 * kRingBytes - 100 * 1024) ++big;
  for (size_t i = wrapping + 1; i < big; ++i) ring->envelopeAt(entries[i].position);
  EnvelopeRef direct = ring->envelopeAt(entries[big].position);
  EXPECT_TRUE(std::dynamic_pointer_cast<SourceMallocEnvelope>(direct));
  EXPECT_EQ(contentOf(direct), contentOf(fileSource()->envelopeAt(entries[big].position)));
}

TEST_F(ReadAheadSourceTest, DamagedStretchFailsItsEnvelopeAndScanGoesOn) {
  const auto& entries = builder_->entries();
  const auto& bad = entries[entries.size() / 3];
  ASSERT_FALSE(bad.fill);
  FaultyFileCalls faulty;
  // Installed before the sources open the file and, being declared earlier, removed only after
  // they are destroyed.
  ScopedFileCalls scoped(faulty);
  // The 16 bad bytes must lie within this one envelope; reaching into a neighbour would raise the
  // failure count above 1.
  faulty.failReads(folder_->at("repository.data"), bad.position + 8, 16);
  FileSourceRef plain = fileSource();
  BufferBlasterSourceRef ring = BufferBlasterSource::blasterSourceFromEnvelopeSource(fileSource());
  ASSERT_TRUE(ring);
  try {
    ring->primePump();
  } catch (const KLException&) {
    // Only when the damage is in the first two segments.
  }
  size_t failures = 0;
  for (const auto& entry : entries) {
    std::string expected;
    bool plainFailed = false;
    try {
      expected = contentOf(plain->envelopeAt(entry.position));
    } catch (const KLException&) {
      plainFailed = true;
    }
    try {
      std::string got = contentOf(ring->envelopeAt(entry.position));
      EXPECT_FALSE(plainFailed) << entry.position;
      EXPECT_EQ(got, expected) << entry.position;
    } catch (const KLException& e) {
      EXPECT_TRUE(plainFailed) << entry.position << " " << e.what();
      EXPECT_TRUE(e.hasFlag(".DataBad"));
      ++failures;
    }
  }
  // A whole 512 KiB segment fails to fill, yet its other envelopes are still served by direct
  // reads, so one failure remains.
  EXPECT_EQ(failures, 1u);
}

TEST_F(ReadAheadSourceTest, SmallFilesAndOtherSourcesGetNoRing) {
  struct Case {
    // One byte under 12 MiB gives no ring, exactly 12 MiB does.
    uint64_t size;
    bool ring;
  } cases[] = {{BufferBlasterSource::kSmallestFile - 1, false}, {BufferBlasterSource::kSmallestFile, true}};
  for (const auto& c : cases) {
    std::string path = folder_->at("sized" + std::to_string(c.size));
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the empty file is enough, since these rings are never primed and no envelope is
    // read.
    ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
    ::close(fd);
    auto source = std::make_shared<FileSource>(openFile(path));
    EXPECT_EQ(bool(BufferBlasterSource::blasterSourceFromEnvelopeSource(source)), c.ring) << c.size;
  }
  auto ring = BufferBlasterSource::blasterSourceFromEnvelopeSource(fileSource());
  // A ring source is itself a FileSource by inheritance, yet it must not be wrapped in a second
  // ring.
  EXPECT_FALSE(BufferBlasterSource::blasterSourceFromEnvelopeSource(ring));
  EXPECT_FALSE(BufferBlasterSource::blasterSourceFromEnvelopeSource(std::make_shared<EnvelopeSource>()));
}

TEST_F(ReadAheadSourceTest, ReadPastRecordedEndIsRefused) {
  BufferBlasterSourceRef ring = BufferBlasterSource::blasterSourceFromEnvelopeSource(fileSource());
  ASSERT_TRUE(ring);
  ring->primePump();
  uint8_t word[4];
  try {
    // Starts at the file's size, the first offset with no byte behind it.
    ring->readSourceAt(builder_->size(), 4, word, "test", nullptr);
    FAIL() << "read past the end succeeded";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "read past eof");
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
}

// ---- ClusterSource ----

TEST_F(ReadAheadSourceTest, ClusterServesEnvelopesOfItsRangeFromCopy) {
  FileSourceRef plain = fileSource();
  const auto& entries = builder_->entries();
  const auto& first = entries[10];
  const auto& last = entries[20];
  // The length runs from the start of entry 10 to the end of entry 20, trailer included.
  auto cluster = std::make_shared<ClusterSource>(first.position, last.position + last.physical - first.position, plain);
  auto [offset, size] = cluster->cachedRange();
  EXPECT_EQ(offset % 4096, 0u);
  EXPECT_LE(offset, first.position);
  EXPECT_GE(offset + size, last.position + last.physical);
  std::vector<EnvelopeRef> kept;
  for (size_t i = 10; i <= 20; ++i) {
    EnvelopeRef envelope = cluster->envelopeAt(entries[i].position);
    EXPECT_EQ(contentOf(envelope), contentOf(plain->envelopeAt(entries[i].position)));
    if (auto data = std::dynamic_pointer_cast<SourceEnvelope>(envelope)) {
      // Strictly less: an envelope ending exactly at the end of the copy belongs to the backing
      // source, as the read below does.
      bool inCopy = entries[i].position + entries[i].physical < cluster->endOffset();
      EXPECT_EQ(data->source() == cluster, inCopy);
    }
    kept.push_back(envelope);
  }
  // Outside the copy: forwarded.
  EXPECT_EQ(contentOf(cluster->envelopeAt(entries[40].position)), contentOf(plain->envelopeAt(entries[40].position)));
  // A read ending exactly at the end of the copy goes to the backing source.
  uint8_t word[4];
  cluster->readSourceAt(cluster->endOffset() - 4, 4, word, "test", nullptr);
  cluster.reset();  // the envelopes keep the copy alive
  // kept starts at entry 10, so kept[3] is entry 13.
  EXPECT_EQ(contentOf(kept[3]), contentOf(plain->envelopeAt(entries[13].position)));
}

TEST_F(ReadAheadSourceTest, ClusterOfUnreadableRangeFailsToBeMade) {
  FaultyFileCalls faulty;
  ScopedFileCalls scoped(faulty);
  faulty.failReads(folder_->at("repository.data"), 100000, 10);
  FileSourceRef plain = fileSource();
  // The range 90,000 to 110,000 contains the bad bytes at 100,000, and the copy is read in the
  // constructor, so the failure surfaces there and not at a later read.
  EXPECT_THROW(ClusterSource(90000, 20000, plain), KLException);
  ClusterSource elsewhere(500000, 20000, plain);  // other ranges are fine
  EXPECT_GT(elsewhere.cachedRange().second, 0u);
}

}  // namespace
}  // namespace kavrell
