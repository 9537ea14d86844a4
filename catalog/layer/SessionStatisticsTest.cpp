// Layer statistics: the stored form of each kind byte for byte, the kind chosen by the
// type byte, counters of newer writers skipped, damage detected, and the counter
// arithmetic of combining layers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/MergedStatistics.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionIdentifier.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

// 2001-01-01 00:00:00.5 UTC and one hour later: both exact in the stored date form.
const PlistDate kStart = PlistDate(seconds(978307200)) + milliseconds(500);
const PlistDate kEnd = PlistDate(seconds(978307200 + 3600));
// The last two bytes are the fraction in 1/65536 s: 0x8000 is the half second.
#define START_BYTES 0x00, 0x00, 0xB6, 0x75, 0x79, 0x00, 0x80, 0x00
// One hour after the whole second of the start: 0x8710 - 0x7900 = 0x0E10 = 3600.
#define END_BYTES 0x00, 0x00, 0xB6, 0x75, 0x87, 0x10, 0x00, 0x00
#define NO_DATE 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF

// Parses one complete record. The check for remaining bytes catches a kind that reads less than
// was stored, which a comparison of counters alone could miss.
std::shared_ptr<SessionStatistics> read(const Bytes& bytes) {
  auto holder = std::make_shared<const Bytes>(bytes);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  auto statistics = SessionStatistics::makeWithReader(reader);
  EXPECT_EQ(reader.remaining(), 0u);
  return statistics;
}

// Returns the exception so that callers can check its name, reason and details. If nothing is
// thrown, the test is marked as failed and a "Bug" exception stands in, which does not match the
// "Data" the callers expect.
KLException readFailure(const Bytes& bytes) {
  try {
    read(bytes);
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return KLException(KLException::Bug, "none");
}

// Leaves both record counts at 0, so the base salad of such an object has no id 3 group.
void setBase(SessionStatistics& s) {
  s.setItemCount(5);
  s.setFileCount(3);
  s.setDirectoryCount(2);
  s.setLogicalData(0x1000);
}

std::shared_ptr<SessionStatistics> zeroCapture() {
  auto s = std::make_shared<CaptureStatistics>(kStart);
  // The end time has to be set: a capture without one takes the time of writing, and its bytes
  // would differ on each run.
  s->setEndTime(kEnd);
  return s;
}

// Sets everything except the failure counts. Their id 3 group is therefore missing from the
// capture salad, which goes from id 2 straight to id 5.
std::shared_ptr<SessionStatistics> fullCapture() {
  auto s = std::make_shared<CaptureStatistics>(kStart);
  s->setEndTime(kEnd);
  setBase(*s);
  s->setFilePackageCount(7);
  s->setDirectoryPackageCount(1);
  s->setIconCount(4);
  s->setPhysicalData(0x20000);
  s->setDuplicateData(0x300);
  s->setItemsIgnored(9);
  return s;
}

std::shared_ptr<SessionStatistics> merged() {
  auto s = std::make_shared<MergedStatistics>(kEnd, 3);
  setBase(*s);
  return s;
}

std::shared_ptr<SessionStatistics> repaired(std::optional<PlistDate> date) {
  auto s = std::make_shared<RepairedStatistics>(date);
  setBase(*s);
  return s;
}

// What setBase() produces. The length 0x0018 = 24 counts itself: 2 bytes of length, 1 of id, 4 + 4
// + 4 + 8 = 20 of values and the closing 0.
#define BASE_SALAD 0x00, 0x18, 0x02, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0x00

struct Golden {
  const char* name;
  // A function rather than an object, because assembling is not const and may fill in a missing
  // end time; each call gives a fresh object.
  std::function<std::shared_ptr<SessionStatistics>()> make;
  Bytes bytes;
  uint8_t type;
  uint64_t layerCount;
  std::optional<PlistDate> sessionDate;
};

// Tests pick rows by position: row 0 is the empty capture and row 1 the full one, so new rows
// belong at the end.
const std::vector<Golden>& goldens() {
  static const std::vector<Golden> table = {
      // All counters zero: the type, an empty base salad, the dates, an empty capture salad.
      {"empty capture", zeroCapture, {0x01, 0x00, 0x03, 0x00, START_BYTES, END_BYTES, 0x00, 0x03, 0x00}, 1, 1, kEnd},
      // Id 3 groups appear only where a value is set: record counts here, failures not.
      {"capture",
       fullCapture,
       {0x01, 0x00, 0x21, 0x02, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x10, 0x00,
        0x03, 0, 0, 0, 7, 0, 0, 0, 1, 0x00,
        START_BYTES, END_BYTES,
        0x00, 0x1D, 0x02, 0, 0, 0, 4, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00,
        0x05, 0, 0, 0, 9, 0x00},
       1, 1, kEnd},
      {"merged", merged, {0x02, BASE_SALAD, END_BYTES, 0, 0, 0, 3}, 2, 3, kEnd},
      {"repaired", [] { return repaired(kStart); }, {0x03, BASE_SALAD, 0x00, 0x0C, 0x01, START_BYTES, 0x00}, 3, 0, kStart},
      {"repaired without date", [] { return repaired(std::nullopt); }, {0x03, BASE_SALAD, 0x00, 0x03, 0x00}, 3, 0, std::nullopt},
  };
  return table;
}

TEST(SessionStatisticsTest, EachKindHasItsStoredFormAndReadsBackAsItself) {
  for (const auto& golden : goldens()) {
    SCOPED_TRACE(golden.name);
    auto made = golden.make();
    EXPECT_EQ(testing::assembled(*made), golden.bytes);
    // Reading starts from the expected bytes, not from the assembled ones, so an error made alike
    // in writing and reading cannot cancel itself out.
    auto back = read(golden.bytes);
    EXPECT_EQ(back->type(), golden.type);
    EXPECT_EQ(back->layerCount(), golden.layerCount);
    EXPECT_EQ(back->sessionDate(), golden.sessionDate);
    EXPECT_EQ(back->items(), made->items());
    EXPECT_EQ(back->size(), made->size());
    EXPECT_EQ(back->filePackageCount(), made->filePackageCount());
    EXPECT_EQ(back->directoryPackageCount(), made->directoryPackageCount());
    // The kind's own part came back too: it is written again byte for byte, also by a copy.
    EXPECT_EQ(testing::assembled(*back), golden.bytes);
    // This fails for a kind that lacks its own copy(): the base version would yield type 0, and
    // assembling that raises an exception.
    EXPECT_EQ(testing::assembled(*back->copy()), golden.bytes);
  }
  // The cast succeeds only if the type byte led to a CaptureStatistics object; the getters below
  // belong to that kind.
  auto capture = std::dynamic_pointer_cast<CaptureStatistics>(read(goldens()[1].bytes));
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->startTime(), kStart);
  EXPECT_EQ(capture->iconCount(), 4u);
  EXPECT_EQ(capture->physicalData(), 0x20000);
  EXPECT_EQ(capture->duplicateData(), 0x300);
  EXPECT_EQ(capture->fileFailures(), 0u);
  EXPECT_EQ(capture->itemsIgnored(), 9u);
  // The start lies half a second past the full second and the end exactly 3600 s after that
  // second, hence 3600 - 0.5.
  EXPECT_DOUBLE_EQ(capture->elapsedTime(), 3599.5);
}

TEST(SessionStatisticsTest, DamageAndUnknownTypesAreDataFailures) {
  // The base's own type, the first number after the known kinds, and the largest byte. The rest of
  // the record stays intact, so only the type can cause the failure.
  for (uint8_t type : {0, 4, 0xFF}) {
    Bytes bytes = goldens()[0].bytes;
    bytes[0] = type;
    const KLException e = readFailure(bytes);
    EXPECT_EQ(e.name(), KLException::Data);
    EXPECT_EQ(e.reason(), "invalid session statistics type");
    EXPECT_EQ(e.details().at("Type").intValue(), type);
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
  for (const auto& golden : goldens()) {
    // Tries every proper prefix of each record. Length 0 lacks even the type byte; the longest
    // lacks just the last byte.
    for (size_t length = 0; length < golden.bytes.size(); ++length) {
      SCOPED_TRACE(std::string(golden.name) + " cut at " + std::to_string(length));
      const KLException e = readFailure(Bytes(golden.bytes.begin(), golden.bytes.begin() + long(length)));
      EXPECT_EQ(e.name(), KLException::Data);
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
  }
}

TEST(SessionStatisticsTest, CountersOfANewerWriterAreSkippedAndTheRestIsRead) {
  // The base salad holds id 2, then an unknown id 4 (with a value this reader cannot
  // size) and an id 3 group after it: the id 2 counters are kept, the rest of the
  // salad is skipped, and the capture part after it is read as usual.
  const Bytes bytes = {0x01, 0x00, 0x24, 0x02, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x10, 0x00,
                       0x04, 0xAA, 0xBB, 0x03, 0, 0, 0, 7, 0, 0, 0, 1, 0x00,
                       START_BYTES, END_BYTES, 0x00, 0x0C, 0x03, 0, 0, 0, 2, 0, 0, 0, 6, 0x00};
  // The salad's length 0x0024 = 36 runs through its closing 0. That lets the reader pass id 4
  // without knowing the size of its value.
  auto back = std::dynamic_pointer_cast<CaptureStatistics>(read(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->itemCount(), 5u);
  EXPECT_EQ(back->logicalData(), 0x1000);
  // The stored 7 and 1 come after the unknown id, so they are skipped and the initial 0 remains.
  EXPECT_EQ(back->filePackageCount(), 0u);
  EXPECT_EQ(back->directoryPackageCount(), 0u);
  // Ids count per salad: id 3 holds the record counts in the base salad but the failure counts in
  // the capture salad.
  EXPECT_EQ(back->fileFailures(), 2u);
  EXPECT_EQ(back->directoryFailures(), 6u);
  EXPECT_EQ(back->endTime(), kEnd);
}

TEST(SessionStatisticsTest, ACaptureWrittenWithoutEndTimeEndsWhenWritten) {
  CaptureStatistics statistics;
  EXPECT_FALSE(statistics.sessionDate());
  const auto before = system_clock::now();
  const Bytes bytes = testing::assembled(statistics);
  const auto after = system_clock::now();
  auto back = read(bytes);
  ASSERT_TRUE(back->sessionDate());
  // The stored form keeps 1/65536 s.
  EXPECT_GE(*back->sessionDate(), before - milliseconds(1));
  // The lower bound allows 1 ms because dropping the finer part of the fraction moves the date
  // slightly back. The upper bound needs no such margin.
  EXPECT_LE(*back->sessionDate(), after);
  EXPECT_EQ(statistics.sessionDate(), statistics.endTime());
}

TEST(SessionStatisticsTest, SubtractionStopsAtZeroAndAdditionWraps) {
  SessionStatistics a;
  setBase(a);
  a.setFilePackageCount(10);
  SessionStatistics larger;
  larger.setItemCount(6);
  larger.setFileCount(1);
  larger.setLogicalData(0x1000);
  larger.setFilePackageCount(0xFFFFFFFF);

  // Works on a copy, since a is needed unchanged for the later steps.
  SessionStatistics clipped = a;
  clipped.subtract(larger);
  // 5 - 6 stops at 0, while the file count below still gives 3 - 1 = 2: each counter is clipped on
  // its own.
  EXPECT_EQ(clipped.itemCount(), 0u);
  EXPECT_EQ(clipped.fileCount(), 2u);
  EXPECT_EQ(clipped.directoryCount(), 2u);
  // Equal sizes, 0x1000 - 0x1000, are the edge where the difference is no longer positive.
  EXPECT_EQ(clipped.logicalData(), 0);
  EXPECT_EQ(clipped.filePackageCount(), 0u);

  SessionStatistics small;
  small.setItemCount(1);
  small.setLogicalData(10);
  small.setDirectoryPackageCount(3);
  SessionStatistics restored = a;
  restored.add(small);
  EXPECT_EQ(restored.itemCount(), 6u);
  // Subtracting what was added restores the counters as long as none wrapped: 5 + 1 - 1 = 5 items,
  // and 0 + 3 - 3 = 0 directory records.
  restored.subtract(small);
  EXPECT_EQ(restored.itemCount(), a.itemCount());
  EXPECT_EQ(restored.logicalData(), a.logicalData());
  EXPECT_EQ(restored.directoryPackageCount(), 0u);

  SessionStatistics wrapped = larger;
  wrapped.add(a);
  // 0xFFFFFFFF + 10 is 2^32 + 9, of which 32 bits keep 9.
  EXPECT_EQ(wrapped.filePackageCount(), 9u);
}

TEST(SessionStatisticsTest, OnlyStatisticsOfAKindAreStored) {
  SessionStatistics base;
  EXPECT_EQ(base.type(), 0);
  EXPECT_EQ(base.layerCount(), 0u);
  EXPECT_FALSE(base.sessionDate());
  // Estimating works for the base too; only assembling refuses it.
  Bytes buffer(base.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  EXPECT_THROW(base.assembleContents(writer), KLException);
  // The order is the session number, the first argument here; the 3 has no part in it.
  EXPECT_EQ(base.orderForSession(SessionIdentifier(42, 3)), 42u);
}

}  // namespace
}  // namespace kavrell
