/*
 * Drives a fill map through allocation, freeing, commit and reopening, and checks the holes it
 * then reports. Most tests seed a committed map file with `writeHoles`, reopen it with `openMap`,
 * change it and compare `holesOf` with exact positions, lengths and flags. Freed space stays in
 * quarantine until a commit or `releaseQuarantine`, so tests that reuse or fill it must pass one
 * of these first. Fill tests attach a package sink over either a recording sink or a real data
 * file. Damage tests alter the stored bytes or the header count and expect the next open to throw.
 */
#include "repository/package/FillMap.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/FileSink.h"
#include "repository/package/PackageSink.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

struct Hole {
  int64_t position;
  int64_t length;
  uint64_t flags;
};

constexpr uint64_t kCreate = 1 | FillMap::kBuildRangeTree | FillMap::kBuildSizeTree;
constexpr uint64_t kOpen = 4 | FillMap::kBuildRangeTree | FillMap::kBuildSizeTree;

// Quarantined holes are not visited by `forEachHole`, so they are missing from this list although
// `totalFree` counts them.
std::vector<Hole> holesOf(const FillMap& map) {
  std::vector<Hole> holes;
  map.forEachHole([&](const EmptyRangeRecord& r) { holes.push_back({r.position, r.length(), r.flags()}); });
  return holes;
}

// Flags take part in the comparison, so a hole with the right range but the wrong fill state fails
// a test.
bool operator==(const Hole& a, const Hole& b) {
  return a.position == b.position && a.length == b.length && a.flags == b.flags;
}

// GoogleTest finds this by argument lookup and prints a hole as, say, 1080[80]/2 when a comparison
// fails.
void PrintTo(const Hole& h, std::ostream* os) { *os << h.position << "[" << h.length << "]/" << h.flags; }

// Records the fills asked of it; each fill may consult the delegate through `onFill`.
class RecordingSink : public EnvelopeSink {
 public:
  struct Fill {
    uint64_t position;
    uint64_t length;
    bool quick;
    bool delegated;
  };
  bool writeFillAt(uint64_t position, uint64_t length, bool quick, EnvelopeSinkFillDelegate* delegate) override {
    fills.push_back({position, length, quick, delegate != nullptr});
    // A quick fill longer than the limit is reported as not zeroed, which makes the map flag the
    // hole kHoleQuickFilled instead of kHoleClean.
    bool zeroed = !quick || length <= kAlwaysZeroedFillLength;
    // `onFill` stands first in the AND so that it runs even when the default answer is already
    // false; it can turn a true answer into false, not the reverse.
    if (onFill) zeroed = onFill(*this, position, delegate) && zeroed;
    return zeroed;
  }
  std::vector<Fill> fills;
  // Answers whether the fill was zeroed (ANDed with the default answer).
  std::function<bool(EnvelopeSink&, uint64_t, EnvelopeSinkFillDelegate*)> onFill;
};

// The package sink only passes fills through here: its index and allocator stay unused.
class UnusedLocations : public PackageLocations {
 public:
  uint64_t positionOfPackage(uint32_t) override { return 0; }
  uint32_t nextPackageNumber() override { return 1; }
  void recordPackage(uint32_t, uint64_t, uint32_t) override {}
  void relocatePackage(uint32_t, uint64_t) override {}
  void removePackage(uint32_t) override {}
};
class UnusedSpace : public FreeSpaceAllocator {
 public:
  uint64_t allocateBestFit(uint64_t) override { return 0; }
  bool canAllocateAt(uint64_t, uint64_t) override { return false; }
  void allocateAt(uint64_t, uint64_t) override {}
  void makeHoleAt(uint64_t, uint64_t, uint32_t) override {}
};

std::shared_ptr<PackageSink> sinkOver(EnvelopeSinkRef sink) {
  return PackageSink::make(std::move(sink), std::make_shared<UnusedLocations>(), std::make_shared<UnusedSpace>());
}

// Writes one less hole than it holds into the header (a damaged count).
class MiscountingFillMap : public FillMap {
 public:
  using FillMap::FillMap;
  // Added to the true hole count when the header is written; -1 understates it and +1 overstates
  // it.
  int delta = -1;
  // Calls the base controller directly, bypassing the header fields of `FillMap`, then writes the
  // count and the free total in their place. The total stays true, so the count alone disagrees
  // with the records.
  void assembleHeader(ByteStreamWriter& writer) override {
    RepositoryFileController::assembleHeader(writer);
    writer.writeUInt32(uint32_t(int64_t(fillCount()) + delta));
    writer.writeUInt64(uint64_t(totalFree()));
  }
};

class FillMapTest : public ::testing::Test {
 protected:
  template <class Map = FillMap>
  std::shared_ptr<Map> makeMap() {
    return std::make_shared<Map>(FillMap::kFileName, WBPath::pathWithPath(folder.path()));
  }

  std::shared_ptr<FillMap> openMap(uint64_t mode = kOpen) {
    auto map = makeMap();
    map->prepareWithMode(mode);
    return map;
  }

  // The order matters: the map is committed and closed before it is promoted, and callers read or
  // reopen the file under its normal name only after all three steps. The commit also releases the
  // quarantine, so the same map object can still be inspected.
  static void finish(FillMap& map) {
    map.commit();
    map.close();
    map.promoteDeferringCleanup(nullptr);
  }

  // A committed fill.index holding the holes with the flags given (0 or 1 as stored).
  void writeHoles(const std::vector<Hole>& holes) {
    // The holes must be given in ascending position order and must not touch each other, because
    // record i of the file is patched with the flags of holes[i].
    auto map = makeMap();
    map->prepareWithMode(kCreate);
    for (const auto& h : holes) map->makeHoleAt(h.position, h.length, 3);
    finish(*map);
    // Records are not checksummed: set the stored flags directly.
    std::string bytes = testing::readFile(folder.at(FillMap::kFileName));
    for (size_t i = 0; i < holes.size(); ++i) {
      // Byte 15 of a record is the lowest byte of its big-endian length word, which holds the
      // flags. A 160-byte hole stored with flags 3 ends in 0xA3; clearing the low three bits and
      // setting flags 0 gives 0xA0.
      size_t flagByte = size_t(map->positionOfContent()) + i * kFillMapRecordLength + 15;
      bytes[flagByte] = char((uint8_t(bytes[flagByte]) & ~7) | holes[i].flags);
    }
    testing::writeFile(folder.at(FillMap::kFileName), bytes);
  }

  TemporaryFolder folder{"fillmap"};
};

TEST_F(FillMapTest, BestFitTakesTheSmallestFittingHoleAndLeavesTheRestNeedingAFill) {
  writeHoles({{1000, 160, 0}, {5000, 96, 0}});
  auto map = openMap();
  map->setEndOfKnownSpace(10000);
  EXPECT_EQ(map->allocateBestFit(96), 5000);
  // Only the 160-byte hole is left, so its front is taken and 1080 to 1160 remains. The old hole
  // was clean, so the rest is already zero and lacks only an envelope.
  EXPECT_EQ(map->allocateBestFit(80), 1000);
  EXPECT_EQ(holesOf(*map), (std::vector<Hole>{{1080, 80, kHoleNeedsFill}}));
  // Nothing fits any more: appended at the end, which advances.
  EXPECT_EQ(map->allocateBestFit(88), 10000);
  EXPECT_EQ(map->endOfKnownSpace(), 10088);
}

TEST_F(FillMapTest, EqualHolesAreHandedOutOldestFirst) {
  // Opening loads the holes in position order, so the lowest position counts as the oldest. The
  // differing flag of the middle hole must not change its turn.
  writeHoles({{800, 96, 0}, {4000, 96, 1}, {9000, 96, 0}});
  auto map = openMap();
  EXPECT_EQ(map->allocateBestFit(96), 800);
  EXPECT_EQ(map->allocateBestFit(96), 4000);
  EXPECT_EQ(map->allocateBestFit(96), 9000);
}

TEST_F(FillMapTest, SmallHolesOnlyByPositionAndForceAppend) {
  writeHoles({{2000, 72, 0}, {6000, 400, 0}});
  auto map = openMap();
  map->setEndOfKnownSpace(50000);
  EXPECT_EQ(map->allocateBestFit(72), 6000);  // the 72-byte hole is not in a bucket
  // The hole at 2000 ends at 2072, so 80 bytes do not fit there although 72 do.
  EXPECT_FALSE(map->canAllocateAt(2000, 80));
  ASSERT_TRUE(map->canAllocateAt(2000, 72));
  map->allocateAt(2000, 72);
  EXPECT_FALSE(map->canAllocateAt(2000, 8));
  map->setForceAppend(true);
  // The 328 bytes left at 6072 could hold this request, but forced appending ignores holes and
  // advances the end from 50000 to 50016.
  EXPECT_EQ(map->allocateBestFit(16), 50000);
  EXPECT_EQ(map->endOfKnownSpace(), 50016);
  EXPECT_EQ(holesOf(*map), (std::vector<Hole>{{6072, 328, kHoleNeedsFill}}));
}

TEST_F(FillMapTest, AllocateAtAHoleThatIsNotThereIsABug) {
  writeHoles({{2000, 160, 0}});
  auto map = openMap();
  try {
    // Position 2008 lies within the hole 2000 to 2160 but is not its start. `allocateAt` accepts
    // only the start of a hole; `allocateInside` is the call for positions further in.
    map->allocateAt(2008, 16);
    FAIL() << "allocated outside a hole";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::Bug);
  }
}

TEST_F(FillMapTest, AllocatingInsideAHoleKeepsItsFrontAndBackAsHoles) {
  writeHoles({{1000, 4096, 0}, {9000, 160, 0}});
  auto map = openMap();
  // Quarantined space is not a hole here: its end is the position itself.
  map->makeHoleAt(6000, 80, 3);
  EXPECT_EQ(map->endOfHoleAt(1000), 5096);
  EXPECT_EQ(map->endOfHoleAt(3000), 5096);
  EXPECT_EQ(map->endOfHoleAt(6000), 6000);
  // Splits 1000 to 5096 around 2048 to 3072: the front keeps 2048 - 1000 = 1048 bytes and the back
  // 5096 - 3072 = 2024. The front needs only an envelope, while the back is marked for zeroing
  // too.
  map->allocateInside(2048, 1024);
  // Takes the whole hole, so no front or back part is left to record.
  map->allocateInside(9000, 160);
  EXPECT_EQ(holesOf(*map), (std::vector<Hole>{{1000, 1048, kHoleNeedsFill}, {3072, 2024, kHoleNeedsFillAndZero}}));
  // The last 80 bytes are the quarantined hole at 6000, which counts as free space although it
  // cannot be allocated yet.
  EXPECT_EQ(map->totalFree(), 1048 + 2024 + 80);
  // The size tree follows: best fit finds both parts.
  EXPECT_EQ(map->allocateBestFit(2024), 3072);
  EXPECT_EQ(map->allocateBestFit(1048), 1000);
  try {
    map->allocateInside(4000, 8);
    FAIL() << "allocated outside a hole";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::Bug);
  }
}

TEST_F(FillMapTest, FreedSpaceIsQuarantinedUntilCommitThenMergedAndReused) {
  writeHoles({{1000, 80, 0}, {1120, 80, 0}});
  auto map = openMap();
  map->setEndOfKnownSpace(8000);
  // Fills the gap between 1080 and 1120, so the three ranges join into 1000 to 1200. The two clean
  // neighbours lose that state, since the joined hole takes on the need for zeroing.
  map->makeHoleAt(1080, 40, 3);
  map->makeHoleAt(4000, 200, 3);
  EXPECT_EQ(map->totalFree(), 400);
  // Neither the freed space nor a hole grown by it is handed out before the commit.
  EXPECT_EQ(map->allocateBestFit(200), 8000);
  EXPECT_FALSE(map->canAllocateAt(4000, 8));
  EXPECT_FALSE(map->canAllocateAt(1000, 200));
  finish(*map);
  // The commit released them: one hole of 200 across the three, needing a fill.
  EXPECT_EQ(holesOf(*map), (std::vector<Hole>{{1000, 200, kHoleNeedsFillAndZero}, {4000, 200, kHoleNeedsFillAndZero}}));

  // On disk the quarantined holes keep flags 3, so a new action fills and reuses them.
  auto next = openMap();
  auto holes = holesOf(*next);
  ASSERT_EQ(holes.size(), 2u);
  EXPECT_EQ(holes[1], (Hole{4000, 200, kHoleNeedsFillAndZero}));
  // Two holes of 200 bytes now exist, and the one loaded first, at the lower position, is handed
  // out.
  EXPECT_EQ(next->allocateBestFit(200), 1000);
}

TEST_F(FillMapTest, FreeingSpaceThatIsAlreadyFreeIsRefused) {
  writeHoles({{1000, 160, 0}});
  auto map = openMap();
  // The range overlaps the last 80 bytes of the existing hole, so a partial overlap is refused as
  // well as an exact repeat.
  EXPECT_THROW(map->makeHoleAt(1080, 160, 3), KLException);
  map->makeHoleAt(2000, 64, 3);
  // Quarantined space is checked too: 2032 to 2040 lies inside the range 2000 to 2064 freed just
  // before.
  EXPECT_THROW(map->makeHoleAt(2032, 8, 3), KLException);
}

TEST_F(FillMapTest, UnfilledHolesAreStoredWithBitZeroOnly) {
  {
    auto map = openMap(kCreate);
    map->makeHoleAt(1000, 160, 3);
    finish(*map);  // stored 3 (quarantine), then released with flags 3
    auto again = openMap();
    EXPECT_EQ(holesOf(*again), (std::vector<Hole>{{1000, 160, kHoleNeedsFillAndZero}}));
    finish(*again);  // not filled (no sink): stored as 1
  }
  auto map = openMap();
  EXPECT_EQ(holesOf(*map), (std::vector<Hole>{{1000, 160, kHoleQuickFilled}}));
  EXPECT_EQ(map->fillCount(), 1u);
  EXPECT_FALSE(map->isEmpty());
}

TEST_F(FillMapTest, RangeOfContiguousAllocationSkipsShortRuns) {
  writeHoles({{1000, 80, 0}, {3000, 80, 0}, {9000, 80, 0}});
  auto map = openMap();
  map->setEndOfKnownSpace(20000);
  // The runs from 0 to 1000 and from 1080 to 3000 are shorter than 4096 bytes. The next one, 3080
  // to 9000, has 5920 and is returned whole, not cut to the length asked for.
  EXPECT_EQ(map->rangeOfContiguousAllocation(4096, 0), (FillMapRange{3080, 5920}));
  EXPECT_EQ(map->rangeOfContiguousAllocation(4096, 9080), (FillMapRange{9080, 10920}));
  // When no run is long enough, the answer is the end of known space with length 0.
  EXPECT_EQ(map->rangeOfContiguousAllocation(40000, 0), (FillMapRange{20000, 0}));
  EXPECT_EQ(map->firstFreePosition(), 1000);
}

TEST_F(FillMapTest, DamagedFillIndexIsReportedAsIndexDamage) {
  struct Case {
    const char* what;
    std::function<void(std::string&, size_t records)> damage;
    const char* reason;  // empty: any reason
  };
  auto setWord = [](std::string& bytes, size_t at, uint64_t value) {
    storeBigEndian64(reinterpret_cast<uint8_t*>(bytes.data() + at), value);
  };
  std::vector<Case> cases = {
      {"out of order", [&](std::string& b, size_t r) { setWord(b, r + 16, 504); }, "hole records out of order in fill map file"},
      {"overlap", [&](std::string& b, size_t r) { setWord(b, r + 16, 1008); }, "hole records out of order in fill map file"},
      {"flag bits", [&](std::string& b, size_t r) { b[r + 15] = char(uint8_t(b[r + 15]) | 4); }, "bad hole record in fill map file"},
      {"misaligned", [&](std::string& b, size_t r) { b[r + 7] = char(uint8_t(b[r + 7]) | 2); }, "bad hole record in fill map file"},
      {"length", [&](std::string& b, size_t r) { b[r + 14] = char(uint8_t(b[r + 14]) ^ 1); }, "fill map free space total does not match its holes"},
      {"truncated", [&](std::string& b, size_t) { b.resize(b.size() - 16); }, ""},
      {"appended", [&](std::string& b, size_t) { b.append(16, '\0'); }, ""},
  };
  writeHoles({{1000, 160, 0}, {5000, 96, 1}});
  std::string good = testing::readFile(folder.at(FillMap::kFileName));
  size_t records = size_t(openMap()->positionOfContent());
  for (const auto& c : cases) {
    // Damage is applied to a fresh copy of the good file, so the cases do not add up.
    std::string bytes = good;
    c.damage(bytes, records);
    testing::writeFile(folder.at(FillMap::kFileName), bytes);
    try {
      openMap();
      ADD_FAILURE() << c.what << ": damage not reported";
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".IndexBad")) << c.what << ": " << e.description();
      if (*c.reason) {
        EXPECT_EQ(e.reason(), c.reason) << c.what;
      }
    }
  }
}

TEST_F(FillMapTest, RecordCountThatDisagreesWithTheFileIsRefused) {
  for (int delta : {-1, +1}) {
    auto map = makeMap<MiscountingFillMap>();
    map->delta = delta;
    map->prepareWithMode(kCreate);
    map->makeHoleAt(1000, 160, 3);
    map->makeHoleAt(5000, 96, 3);
    finish(*map);
    try {
      openMap();
      ADD_FAILURE() << "count off by " << delta << " accepted";
    } catch (const KLException& e) {
      // Two holes are stored. A header count of 1 leaves a record over after reading, while a
      // count of 3 runs out of records.
      EXPECT_EQ(e.reason(), delta < 0 ? "extraneous hole records in fill map file" : "cannot read fill map record");
      EXPECT_TRUE(e.hasFlag(".IndexBad"));
      EXPECT_FALSE(e.details().empty());
    }
  }
}

// Fills written over holes in a real data file, byte for byte.
TEST_F(FillMapTest, FillEnvelopesAreWrittenOverHolesInTheDataFile) {
  std::string dataPath = folder.at("repository.data");
  testing::writeFile(dataPath, std::string(40000, '\xAB'));
  auto data = WBFileContent::contentOfPath(dataPath);
  data->openForUpdating();
  auto sink = sinkOver(std::make_shared<FileSink>(data));

  writeHoles({{20000, 160, 0}});
  auto map = openMap();
  map->setPackageSink(sink);
  map->makeHoleAt(1000, 8, 3);
  map->makeHoleAt(2000, 64, 3);
  map->makeHoleAt(4000, 13000, 3);
  // Without this the three freed holes would stay in quarantine and get no envelope.
  map->releaseQuarantine();
  map->allocateAt(20000, 80);  // the rest of a clean hole: zero bytes, needs its envelope
  // The clean hole's bytes are zero on disk, as the map believes.
  std::vector<uint8_t> zeros(80, 0);
  data->writeAtPosition(20080, zeros.data(), zeros.size());

  map->writeFillEnvelopes();
  EXPECT_EQ(map->totalDirty(), 0);

  std::string bytes = testing::readFile(dataPath);
  auto word = [&](size_t at) { return loadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data() + at)); };
  auto allZero = [&](size_t from, size_t to) {
    return std::all_of(bytes.begin() + long(from), bytes.begin() + long(to), [](char c) { return c == 0; });
  };
  // An 8-byte hole has room only for the header word and the trailer, so it uses its own header
  // form and has no body.
  EXPECT_EQ(word(1000), kShortFillHeaderWord);
  EXPECT_EQ(word(1004), kEmptyFillTrailer);
  EXPECT_EQ(word(2000), EnvelopeHeaderWord(kEnvelopeTypeFill, 64));
  EXPECT_TRUE(allZero(2004, 2060));
  EXPECT_EQ(word(2060), kEmptyFillTrailer);
  EXPECT_EQ(word(4000), EnvelopeHeaderWord(kEnvelopeTypeFill, 13000));
  EXPECT_TRUE(allZero(4004, 16996));
  // The trailer takes the last four bytes of the hole: 4000 + 13000 - 4 = 16996.
  EXPECT_EQ(word(16996), kEmptyFillTrailer);
  EXPECT_EQ(word(20080), EnvelopeHeaderWord(kEnvelopeTypeFill, 80));
  EXPECT_EQ(uint8_t(bytes[999]), 0xAB);  // neighbours untouched
  EXPECT_EQ(uint8_t(bytes[1008]), 0xAB);
  EXPECT_EQ(uint8_t(bytes[17000]), 0xAB);
}

TEST_F(FillMapTest, FillsFallingBehindTheTimeBudgetAreFinishedQuickly) {
  auto sink = std::make_shared<RecordingSink>();
  double clock = 1000;
  auto map = openMap(kCreate);
  map->setClockForTesting([&] { return clock; });
  auto packageSink = sinkOver(sink);  // the map holds it weakly
  map->setPackageSink(packageSink);
  for (int64_t p : {0, 100000, 200000, 300000}) map->makeHoleAt(p, 20000, 3);
  map->makeHoleAt(400000, 4096, 3);
  map->releaseQuarantine();

  std::vector<bool> answers;
  sink->onFill = [&](EnvelopeSink& s, uint64_t position, EnvelopeSinkFillDelegate* delegate) {
    // Fills made without the delegate leave the decision to the sink's default answer, which
    // depends on `quick` and the length.
    if (!delegate) return true;
    if (position == 0) {  // on schedule: keeps zeroing
      answers.push_back(delegate->suggestQuickFillForSink(s, 0.9));
      answers.push_back(delegate->suggestQuickFillForSink(s, 0.5));
      return true;
    }
    // The clock moves only here, so the two questions of the first fill see no time gone by and
    // the answer to both is to keep zeroing.
    clock += 1000;  // the second fill overruns the whole budget
    bool quick = delegate->suggestQuickFillForSink(s, 0.5);
    answers.push_back(quick);
    return !quick;
  };
  map->writeFillEnvelopes();

  EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
  ASSERT_EQ(sink->fills.size(), 5u);
  EXPECT_TRUE(sink->fills[0].delegated && !sink->fills[0].quick);
  EXPECT_TRUE(sink->fills[1].delegated && !sink->fills[1].quick);
  // Past the budget: every later large fill is quick, without the delegate.
  EXPECT_TRUE(!sink->fills[2].delegated && sink->fills[2].quick);
  EXPECT_TRUE(!sink->fills[3].delegated && sink->fills[3].quick);
  EXPECT_TRUE(sink->fills[4].quick);
  auto holes = holesOf(*map);
  ASSERT_EQ(holes.size(), 5u);
  EXPECT_EQ(holes[0].flags, kHoleClean);
  // This fill began as a full one and turned quick midway; the sink's false answer is what marks
  // the hole as not zeroed.
  EXPECT_EQ(holes[1].flags, kHoleQuickFilled);
  EXPECT_EQ(holes[2].flags, kHoleQuickFilled);
  EXPECT_EQ(holes[4].flags, kHoleClean);  // small fills are always zeroed
}

TEST_F(FillMapTest, QuarantinedHolesAreNeverFilled) {
  auto sink = std::make_shared<RecordingSink>();
  auto map = openMap(kCreate);
  auto packageSink = sinkOver(sink);  // the map holds it weakly
  map->setPackageSink(packageSink);
  map->makeHoleAt(1000, 4096, 3);
  map->writeFillEnvelopes();
  EXPECT_TRUE(sink->fills.empty());
}

TEST_F(FillMapTest, OverflowPassWritesOnlyWhatIsAboveTheLimit) {
  auto sink = std::make_shared<RecordingSink>();
  auto map = openMap(kCreate);
  auto packageSink = sinkOver(sink);  // the map holds it weakly
  map->setPackageSink(packageSink);
  const int64_t holes = int64_t(FillMap::kOverflowPendingLimit) + 10;
  // Holes of 16 bytes every 32 bytes leave gaps, so they cannot merge and the pending count equals
  // the number made.
  for (int64_t i = 0; i < holes; ++i) map->makeHoleAt(i * 32, 16, 3);
  map->releaseQuarantine();
  map->writeOverflowFillEnvelopes();
  EXPECT_EQ(sink->fills.size(), 10u);
  // The lowest positions, up to the limit, are passed over and the ten above it are written;
  // nothing stays pending afterwards.
  EXPECT_EQ(sink->fills.front().position, uint64_t(FillMap::kOverflowPendingLimit) * 32);
  EXPECT_EQ(map->pendingHoleCount(), 0u);
}

TEST_F(FillMapTest, VerificationFollowsTheHolesInOrder) {
  writeHoles({{1000, 160, 0}, {5000, 96, 1}});
  auto map = openMap(kOpen | FillMap::kStartHoleVerify);
  map->verifyNextHoleAt(1000, 160);
  try {
    map->verifyNextHoleAt(5008, 96);
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "unexpected hole in data");
    EXPECT_TRUE(e.hasFlag(".IndexBad"));
  }
  // Verification walks the map with a cursor, so it must go back to the first hole before the
  // sequence can be repeated.
  map->resetHoleVerify();
  map->verifyNextHoleAt(1000, 160);
  map->verifyNextHoleAt(5000, 97);  // flag bits ignored
  // A zero position and length after the last hole is accepted as the end; a real hole at this
  // point overruns the map.
  map->verifyNextHoleAt(0, 0);
  try {
    map->verifyNextHoleAt(9000, 8);
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "data holes overrun map");
  }
}

TEST_F(FillMapTest, MendWithRefillMarksEveryHole) {
  writeHoles({{1000, 160, 0}, {5000, 96, 1}});
  auto map = openMap();
  map->mendWithRefill(true);
  // Both holes count as dirty, 160 + 96 = 256, although the first was stored clean. Free space is
  // unchanged, since only the flags are altered.
  EXPECT_EQ(map->totalDirty(), 256);
  EXPECT_EQ(map->totalFree(), 256);
}

}  // namespace
}  // namespace kavrell
