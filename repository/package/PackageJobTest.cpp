#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/FileSink.h"
#include "repository/package/DataPackage.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/ReencodePackageJob.h"
#include "repository/package/SourcePackageJob.h"

#include "repository/package/testing/PlacementStandIns.h"

namespace kavrell {
namespace {

// Compresses well: a short pattern repeated.
std::vector<uint8_t> patterned(size_t length) {
  std::vector<uint8_t> bytes(length);
  // The modulus 7 covers just the letters, so the literal's terminating zero is never copied. A
  // length of 300 gives 42 whole repeats and then six letters.
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t("kavrell"[i % 7]);
  return bytes;
}

class PackageJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = PackageStore::makeInDirectory(WBPath::pathWithPath(folder_.path()));
    store_->useIndexes(index_, space_);
    store_->prepareWithMode(1);
  }
  // Runs even after a fatal assertion in a test body, so the store is closed before the members,
  // and with them the folder, are destroyed.
  void TearDown() override { store_->close(); }

  const std::shared_ptr<EnvelopeSink>& envelopeSink() { return store_->packageSink()->envelopeSink(); }
  const EnvelopeSourceRef& envelopeSource() { return store_->packageSource()->envelopeSource(); }

  uint32_t write(const std::vector<uint8_t>& data) {
    NewDataPackage record(envelopeSink());
    record.setData(data.data(), data.size());
    store_->writePackage(record);
    return record.number();
  }

  // A fatal assertion here leaves only this helper, and the calling test carries on. The cast
  // gives null both for a missing record and for one of another type.
  void expectData(uint32_t number, const std::vector<uint8_t>& data) {
    auto record = std::dynamic_pointer_cast<DataPackage>(store_->package(number, kPackageTypeData));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->equalsData(data.data(), data.size()));
  }

  testing::TemporaryFolder folder_;
  std::shared_ptr<testing::PackageLocationsStandIn> index_ = std::make_shared<testing::PackageLocationsStandIn>();
  std::shared_ptr<testing::AppendingSpaceStandIn> space_ = std::make_shared<testing::AppendingSpaceStandIn>();
  std::shared_ptr<PackageStore> store_;
};

TEST_F(PackageJobTest, SourceJobDecodesRecordsAndPassesOverFills) {
  const uint32_t n = write(patterned(300));
  // The fill is written straight to the envelope sink at a range reserved with the same length,
  // 64, so it does not pass through writePackage.
  const uint64_t fillAt = space_->allocateBestFit(64);
  envelopeSink()->writeFillAt(fillAt, 64, false, nullptr);

  SourcePackageJob data(index_->positionOfPackage(n), envelopeSource(), store_->packageSource());
  data.perform();
  EXPECT_FALSE(data.exception());
  auto record = std::dynamic_pointer_cast<DataPackage>(data.package());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number(), n);
  EXPECT_NE(record->knownChecksum(), 0u);

  SourcePackageJob fill(fillAt, envelopeSource(), store_->packageSource());
  ASSERT_TRUE(fill.envelope());
  EXPECT_FALSE(fill.envelope()->hasContent());
  // No package together with no exception is the normal outcome for a fill, so a null package
  // alone does not mean failure.
  fill.perform();
  EXPECT_FALSE(fill.package());
  EXPECT_FALSE(fill.exception());
}

TEST_F(PackageJobTest, SourceJobAtADamagedEnvelopeKeepsTheFailure) {
  const uint32_t n = write(patterned(300));
  const uint64_t position = index_->positionOfPackage(n);
  uint8_t byte = 0;
  store_->content()->readAtPosition(position + 50, &byte, 1);
  // Flipping all eight bits guarantees a changed byte, whatever value was stored there.
  byte ^= 0xFF;
  store_->content()->writeAtPosition(position + 50, &byte, 1);
  std::shared_ptr<SourcePackageJob> job;
  // The damage is met during construction, which must keep the exception instead of throwing it. A
  // later perform() then yields no package.
  ASSERT_NO_THROW(job = std::make_shared<SourcePackageJob>(position, envelopeSource(), store_->packageSource()));
  ASSERT_TRUE(job->exception());
  EXPECT_TRUE(job->exception()->details().count("File"));
  EXPECT_EQ(job->exception()->details().at("Position").unsignedValue(), position);
  job->perform();
  EXPECT_FALSE(job->package());
}

TEST_F(PackageJobTest, WithoutEncodingARecordIsCopiedAndStaysWhereItIs) {
  const auto data = patterned(300);
  const uint32_t n = write(data);
  const uint64_t position = index_->positionOfPackage(n);

  ReencodePackageJob job(position, envelopeSource(), store_->packageSink());
  job.transcode();
  // The second call checks that transcoding again leaves the result intact.
  job.transcode();
  EXPECT_FALSE(job.exception());
  EXPECT_FALSE(job.reencoded());
  EXPECT_EQ(job.packageNumber(), n);
  ASSERT_TRUE(job.newEnvelope());
  EXPECT_TRUE(std::dynamic_pointer_cast<SourceEnvelopeClone>(job.newEnvelope()));
  EXPECT_EQ(job.newLength(), job.originalLength());
  auto original = job.sourceEnvelope();
  ASSERT_TRUE(original);
  // The last 8 bytes are left out of the comparison, so a difference there would not fail the
  // test.
  EXPECT_EQ(std::vector<uint8_t>(job.newEnvelope()->bytes(), job.newEnvelope()->bytes() + job.newLength() - 8),
            std::vector<uint8_t>(original->bytes(), original->bytes() + job.newLength() - 8));

  FaultyFileCalls calls;
  ScopedFileCalls installed(calls);
  RelocatePackageJob still(n, position, *store_);
  // Moving a record to its own position must write nothing and, above all, must not free the range
  // that still holds it.
  still.relocateToPosition(position);
  EXPECT_EQ(calls.writeCount(), 0u);
  EXPECT_TRUE(space_->freed.empty());

  RelocatePackageJob moved(n, position, *store_);
  // The target lies past the end of the allocated space, so it cannot overlap the original.
  const uint64_t target = space_->end + 4096;
  moved.relocateToPosition(target);
  EXPECT_GT(calls.writeCount(), 0u);
  EXPECT_EQ(index_->positionOfPackage(n), target);
  EXPECT_EQ(space_->freed.at(position), moved.originalLength());
  expectData(n, data);
}

TEST_F(PackageJobTest, ACompressingCoderReencodesPlainRecordsOnly) {
  const auto plainData = patterned(100);
  // Written before the encoder is set, so this record is stored plain. Its 100 bytes exceed the
  // minimum length of 64, which makes it eligible for compression later.
  const uint32_t plain = write(plainData);
  auto coder = std::make_shared<ByteStreamCoder>(&CompressionProfile::maxCompression());
  ASSERT_EQ(CompressionProfile::maxCompression().minimumLength, 64u);
  envelopeSink()->setByteStreamEncoder(coder);
  const auto packedData = patterned(2000);
  const uint32_t packed = write(packedData);

  ReencodePackageJob plainJob(index_->positionOfPackage(plain), envelopeSource(), store_->packageSink());
  plainJob.transcode();
  EXPECT_FALSE(plainJob.exception());
  EXPECT_TRUE(plainJob.reencoded());
  EXPECT_LT(plainJob.newLength(), plainJob.originalLength());

  ReencodePackageJob packedJob(index_->positionOfPackage(packed), envelopeSource(), store_->packageSink());
  packedJob.transcode();
  EXPECT_FALSE(packedJob.exception());
  // A record already written through this coder gains nothing from another pass, so it keeps its
  // length.
  EXPECT_FALSE(packedJob.reencoded());
  EXPECT_EQ(packedJob.newLength(), packedJob.originalLength());

  // Space can be reserved only after transcoding, because the new length is not known before.
  const uint64_t target = space_->allocateBestFit(plainJob.newLength());
  plainJob.relocateToPosition(target);
  EXPECT_EQ(index_->positionOfPackage(plain), target);
  expectData(plain, plainData);
  expectData(packed, packedData);
}

TEST_F(PackageJobTest, ANullJobDoesNothing) {
  // The null envelope source is what makes the job null. Transcoding then leaves no envelope and
  // no exception, yet the job can still link to a next one.
  ReencodePackageJob job(64, nullptr, store_->packageSink());
  EXPECT_TRUE(job.isNull());
  job.transcode();
  EXPECT_FALSE(job.envelope());
  EXPECT_FALSE(job.newEnvelope());
  EXPECT_FALSE(job.exception());
  auto next = std::make_shared<ReencodePackageJob>(128, nullptr, store_->packageSink());
  job.setNext(next);
  EXPECT_EQ(job.next(), next);
}

}  // namespace
}  // namespace kavrell
