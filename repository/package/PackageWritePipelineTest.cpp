// New data records encoded on worker threads: the archive they leave is the one a write
// of one record after the other leaves (data file and every index, byte for byte), also
// with a record written in turn behind them, a block equal to one still being encoded
// is not stored twice, a read of such a record waits for it, and a failure of an
// encoding or a write stops the action without ever letting it commit.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "platform/CryptoKey.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/EncryptionCoder.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PackageWritePipeline.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using Block = std::vector<uint8_t>;

// Text-like runs compress; the random blocks do not; short ones stay plain.
Block compressibleBlock(size_t size, uint32_t seed) {
  std::string text;
  while (text.size() < size) text += "record " + std::to_string(seed * 7919 + text.size() % 97) + " of the capture; ";
  return Block(text.begin(), text.begin() + long(size));
}

Block randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Block block(size);
  for (auto& byte : block) byte = uint8_t(random());
  return block;
}

// A capture's blocks, with repeats of blocks written just before (still in flight) and
// long before (already in the file), zero runs and blocks of odd lengths.
std::vector<Block> captureBlocks() {
  std::vector<Block> blocks;
  for (uint32_t i = 0; i < 120; ++i) {
    if (i % 11 == 3) {
      blocks.push_back(blocks[i - 1]);
    } else if (i % 17 == 5) {
      blocks.push_back(blocks[i / 3]);
    } else if (i % 13 == 0) {
      blocks.push_back(Block(4096 + i, 0));
    } else if (i % 4 == 0) {
      blocks.push_back(randomBytes(32 * 1024, i));
    } else if (i % 9 == 2) {
      blocks.push_back(compressibleBlock(100 + i, i));
    } else {
      blocks.push_back(compressibleBlock(20000 + 211 * i, i));
    }
  }
  return blocks;
}

struct Coding {
  const char* name;
  std::function<std::shared_ptr<ByteStreamCoder>()> make;
  bool encrypted;
};

void PrintTo(const Coding& coding, std::ostream* out) { *out << coding.name; }

std::shared_ptr<ByteStreamCoder> encryptingCoder() {
  static const CryptoKeyRef key = CryptoKey::makeWithBytes(std::vector<uint8_t>(32, 0x42));
  return std::make_shared<EncryptionCoder>(key, &CompressionProfile::forLevel(1));
}

class PackageWritePipelineTest : public testing::ArchiveFixture {
 protected:
  RepositoryPackage::Ref openCoded(const std::string& path, const std::shared_ptr<ByteStreamCoder>& coder,
                                   uint64_t mode = PreparationMode::captureWithDataHash()) {
    auto package = RepositoryPackage::makeWithRepositoryPath(path);
    package->prepareWithMode(mode);
    package->packageStore()->setByteStreamCoder(coder);
    return package;
  }
  static PackageWritePipeline& pipelineOf(RepositoryPackage& package) {
    return package.packageStore()->packageSink()->writePipeline();
  }
  std::string copyOfArchive(const std::string& name) {
    const std::string path = folder_.at(name);
    std::filesystem::copy(archivePath(), path, std::filesystem::copy_options::recursive);
    return path;
  }
  static uint64_t countPackages(const std::string& path) {
    auto package = RepositoryPackage::makeWithRepositoryPath(path);
    package->prepareWithMode(PreparationMode::kRestore);
    const uint64_t count = package->packageIndex()->countPackages();
    package->close();
    return count;
  }
  static void abandon(RepositoryPackage& package) {
    package.setAbandon(true);
    package.close();
  }
  // The indexes as the last commit left them; the data file, changed in place, may
  // hold records nothing refers to, which the next capture writes over.
  static void expectCommittedStateUnchanged(std::map<std::string, std::string> before,
                                            std::map<std::string, std::string> after) {
    before.erase(PackageStore::kFileName);
    after.erase(PackageStore::kFileName);
    expectSameFiles(before, after);
  }
  // The archive takes the blocks in a new capture and gives each back.
  void expectUsable(const std::vector<Block>& blocks, const std::shared_ptr<ByteStreamCoder>& coder) {
    auto package = openCoded(archivePath(), coder);
    std::vector<uint32_t> numbers;
    for (const auto& block : blocks) numbers.push_back(package->writeData(block.data(), block.size()));
    package->finish();
    package->close();
    package = openCoded(archivePath(), coder, PreparationMode::kRestore);
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(readBlock(*package, numbers[i]) == blocks[i]) << i;
    package->close();
  }
};

struct Capture {
  std::vector<uint32_t> numbers;
  std::vector<uint64_t> written;
  uint32_t direct = 0;
  uint32_t inTurn = 0;
  uint64_t inTurnLength = 0;
  bool inTurnQueued = false;  // it followed records in flight
};

const Block& inTurnBlock() {
  static const Block block = compressibleBlock(12000, 5151);
  return block;
}

Block readBack(RepositoryPackage& package, uint32_t number) {
  auto read = std::dynamic_pointer_cast<DataPackage>(
      package.packageStore()->packageSource()->package(number, kPackageTypeData));
  return read ? Block(read->data(), read->data() + read->length()) : Block();
}

// Encodes as the coder it wraps, except that the encoding of one block waits until it is
// released: so a test can be sure that block is still in flight at a given moment.
class HeldBlockCoder : public ByteStreamCoder {
 public:
  HeldBlockCoder(std::shared_ptr<ByteStreamCoder> inner, Block held)
      : ByteStreamCoder(&inner->compressionProfile()), inner_(std::move(inner)), held_(std::move(held)) {}
  bool encodes() const override { return inner_->encodes(); }
  bool encrypts() const override { return inner_->encrypts(); }
  bool requiresEncryptedSegments() const override { return inner_->requiresEncryptedSegments(); }
  uint64_t encodingBias() const override { return inner_->encodingBias(); }
  bool mightEncodeSegmentWithInfo(const EncodedSegmentInfo& info) const override {
    return inner_->mightEncodeSegmentWithInfo(info);
  }
  SegmentBytes newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const override {
    if (length == held_.size() && std::equal(held_.begin(), held_.end(), bytes)) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Bounded, so a test that fails before releasing ends instead of hanging.
      released_.wait_for(lock, std::chrono::seconds(60), [this] { return isReleased_; });
    }
    return inner_->newEncodedData(bytes, length, returningType);
  }
  SegmentBytes newDecodedData(const uint8_t* bytes, size_t length, uint64_t originalLength,
                              uint8_t encodingType) const override {
    return inner_->newDecodedData(bytes, length, originalLength, encodingType);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    isReleased_ = true;
    released_.notify_all();
  }

 private:
  const std::shared_ptr<ByteStreamCoder> inner_;
  const Block held_;
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  bool isReleased_ = false;
};

// Writes the blocks as one action; in the middle a record written straight through the
// sink, one written in turn (as item records are) with a read of it right after, and a
// read of a record just handed over. Every block is read back before the finish.
// `afterInTurnCheck` runs once it was noted whether the in-turn record follows others.
Capture capture(RepositoryPackage& package, const std::vector<Block>& blocks,
                const std::function<void()>& afterInTurnCheck = {}) {
  Capture result;
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint64_t written = 0;
    result.numbers.push_back(package.writeData(blocks[i].data(), blocks[i].size(), i % 7 == 0 ? &written : nullptr));
    result.written.push_back(written);
    if (i == 40) {
      NewDataPackage record(package.packageStore()->packageSink()->envelopeSink());
      const Block other = compressibleBlock(9000, 4242);
      record.setData(other.data(), other.size());
      package.packageStore()->packageSink()->writePackage(record);
      result.direct = record.number();
    }
    if (i == 60) {
      EXPECT_TRUE(readBack(package, result.numbers.back()) == blocks[i]);
    }
    if (i == 80) {
      auto sink = package.packageStore()->packageSink();
      result.inTurnQueued = sink->writePipeline().holdsRecordsBefore();
      if (afterInTurnCheck) afterInTurnCheck();
      NewDataPackage record(sink->envelopeSink());
      record.setData(inTurnBlock().data(), inTurnBlock().size());
      result.inTurnLength = sink->writePackageInTurn(record, nullptr);
      result.inTurn = record.number();
    }
    if (i == 81) {
      EXPECT_TRUE(readBack(package, result.inTurn) == inTurnBlock());
      const uint64_t position = package.packageIndex()->positionOfPackage(result.inTurn);
      EXPECT_EQ(package.packageStore()->packageSource()->envelopeSource()->readEnvelopeLengthAt(position),
                result.inTurnLength);
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(readBack(package, result.numbers[i]) == blocks[i]) << i;
  package.finish();
  package.close();
  return result;
}

class PipelineCodingTest : public PackageWritePipelineTest, public ::testing::WithParamInterface<Coding> {};

TEST_P(PipelineCodingTest, LeavesTheArchiveOfAWriteOfOneRecordAfterTheOther) {
  const Coding& coding = GetParam();
  const auto blocks = captureBlocks();
  const std::string sequential = copyOfArchive("sequential");
  const std::string pipelined = copyOfArchive("pipelined");
  const std::string narrow = copyOfArchive("narrow");

  auto one = openCoded(sequential, coding.make());
  pipelineOf(*one).setBudget(0);
  const Capture expected = capture(*one, blocks);
  // The block before the in-turn record stays in flight until the check has been made,
  // however fast the encoders are.
  auto held = std::make_shared<HeldBlockCoder>(coding.make(), blocks[79]);
  auto two = openCoded(pipelined, held);
  const Capture got = capture(*two, blocks, [&] { held->release(); });
  // A budget below two blocks: the caller waits for nearly every record.
  auto three = openCoded(narrow, coding.make());
  pipelineOf(*three).setBudget(40000);
  const Capture waited = capture(*three, blocks);

  EXPECT_EQ(got.numbers, expected.numbers);
  EXPECT_EQ(got.written, expected.written);
  EXPECT_EQ(got.direct, expected.direct);
  EXPECT_EQ(got.inTurn, expected.inTurn);
  EXPECT_EQ(got.inTurnLength, expected.inTurnLength);
  EXPECT_FALSE(expected.inTurnQueued);
  EXPECT_TRUE(got.inTurnQueued);
  EXPECT_EQ(waited.numbers, expected.numbers);
  auto before = filesOf(sequential);
  for (const auto& path : {pipelined, narrow}) {
    auto after = filesOf(path);
    ASSERT_EQ(after.size(), before.size()) << path;
    for (const auto& [name, bytes] : before) {
      // Every segment is sealed under a fresh random nonce: the data file of an
      // encrypted archive can only agree in its length.
      if (coding.encrypted && name == PackageStore::kFileName) {
        EXPECT_EQ(after[name].size(), bytes.size()) << path;
        continue;
      }
      EXPECT_TRUE(after[name] == bytes) << path << " " << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codings, PipelineCodingTest,
    ::testing::Values(
        Coding{"Level1", [] { return std::make_shared<ByteStreamCoder>(&CompressionProfile::forLevel(1)); }, false},
        Coding{"Level3", [] { return ByteStreamCoder::maxCompressionEncoding(); }, false},
        Coding{"Encrypted", encryptingCoder, true}),
    [](const ::testing::TestParamInfo<Coding>& info) { return std::string(info.param.name); });

// Encodes at level 1 once its gate is open (only the blocks that start with the gated
// prefix wait for it, every block when there is none); fails the blocks that start
// with "FAIL".
class GatedCoder : public ByteStreamCoder {
 public:
  explicit GatedCoder(std::string gatedPrefix = "")
      : ByteStreamCoder(&CompressionProfile::forLevel(1)), gatedPrefix_(std::move(gatedPrefix)) {}
  SegmentBytes newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const override {
    if (startsWith(bytes, length, gatedPrefix_)) {
      std::unique_lock<std::mutex> lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
    }
    if (startsWith(bytes, length, "FAIL")) throw KLException(KLException::Bug, "encoding failed");
    return ByteStreamCoder::newEncodedData(bytes, length, returningType);
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  static bool startsWith(const uint8_t* bytes, size_t length, const std::string& prefix) {
    return length >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes);
  }

  const std::string gatedPrefix_;
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

TEST_F(PackageWritePipelineTest, ABlockEqualToOneStillEncodingIsThatRecord) {
  const Block x = compressibleBlock(30000, 1), y = compressibleBlock(30000, 2);
  auto coder = std::make_shared<GatedCoder>();
  auto package = openCoded(archivePath(), coder);
  const uint32_t first = package->writeData(x.data(), x.size());
  EXPECT_EQ(package->writeData(x.data(), x.size()), first);
  const uint32_t other = package->writeData(y.data(), y.size());
  EXPECT_NE(other, first);
  // Neither placed nor entered anywhere while it is being encoded.
  EXPECT_EQ(package->packageIndex()->positionOfPackage(first), 0u);
  coder->open();
  EXPECT_EQ(readBlock(*package, first), x);
  EXPECT_NE(package->packageIndex()->positionOfPackage(first), 0u);
  package->finish();
  package->close();

  EXPECT_EQ(countPackages(archivePath()), 2u);
  package = openCoded(archivePath(), std::make_shared<ByteStreamCoder>(&CompressionProfile::forLevel(1)));
  EXPECT_EQ(package->writeData(x.data(), x.size()), first);
  EXPECT_EQ(package->writeData(y.data(), y.size()), other);
  package->finish();
  package->close();
  EXPECT_EQ(countPackages(archivePath()), 2u);
}

// A caller that counts the bytes it wrote takes them in its recorded step, never waiting
// for an encoding: each record once, in number order, with the length its envelope has
// in the data file, also while many are in flight.
// Too few data records to wake an encoder, then records written in turn behind them (a
// folder's file records after its last small files): the data records are still
// encoded, so the records behind them are written as the caller goes on instead of
// piling up until the action's end.
TEST_F(PackageWritePipelineTest, RecordsWrittenInTurnDoNotWaitForTheEndBehindFewDataRecords) {
  auto package = openCoded(archivePath(), std::make_shared<ByteStreamCoder>(&CompressionProfile::forLevel(1)));
  auto sink = package->packageStore()->packageSink();
  PackageWritePipeline& pipeline = pipelineOf(*package);
  std::lock_guard<std::recursive_mutex> order(pipeline.orderLock());
  const Block data = compressibleBlock(20000, 3);
  pipeline.submitData(11, data.data(), data.size(), 0, nullptr);
  NewDataPackage record(sink->envelopeSink());
  record.setData(inTurnBlock().data(), inTurnBlock().size());
  sink->writePackageInTurn(record, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pipeline.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pipeline.writeEncoded();
  }
  EXPECT_TRUE(pipeline.empty());
  EXPECT_NE(package->packageIndex()->positionOfPackage(record.number()), 0u);
  package->finish();
  package->close();
}

TEST_F(PackageWritePipelineTest, RecordedStepGetsTheWrittenLengthOfEachRecord) {
  auto package = openCoded(archivePath(), std::make_shared<ByteStreamCoder>(&CompressionProfile::forLevel(1)));
  PackageWritePipeline& pipeline = pipelineOf(*package);
  std::vector<uint32_t> numbers;
  std::vector<std::pair<uint32_t, uint64_t>> recorded;
  uint64_t plainBytes = 0;
  {
    std::lock_guard<std::recursive_mutex> order(pipeline.orderLock());
    for (uint32_t i = 0; i < 60; ++i) {
      const Block block = i % 3 == 0 ? randomBytes(32 * 1024, i) : compressibleBlock(20000 + 97 * i, i);
      plainBytes += block.size();
      numbers.push_back(pipeline.submitData(i, block.data(), block.size(), 0, [&recorded](uint32_t number, uint64_t length) {
        recorded.emplace_back(number, length);
      }));
    }
    pipeline.writeAll();
  }
  ASSERT_EQ(recorded.size(), numbers.size());
  auto source = package->packageStore()->packageSource();
  uint64_t physicalBytes = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(recorded[i].first, numbers[i]);
    const uint64_t position = package->packageIndex()->positionOfPackage(numbers[i]);
    ASSERT_NE(position, 0u) << i;
    EXPECT_EQ(recorded[i].second, source->envelopeSource()->readEnvelopeLengthAt(position)) << i;
    physicalBytes += recorded[i].second;
  }
  EXPECT_LT(physicalBytes, plainBytes);
  package->finish();
  package->close();
}

// Runs the capture until it raises; answers the failure's record number (0: none raised).
uint32_t captureUntilFailure(RepositoryPackage& package, const std::vector<Block>& blocks,
                             std::vector<uint32_t>& handedOut) {
  try {
    for (const auto& block : blocks) handedOut.push_back(package.writeData(block.data(), block.size()));
    package.finish();
  } catch (const KLException& e) {
    EXPECT_TRUE(e.details().count("PkgNumber")) << e.what();
    return e.details().count("PkgNumber") ? uint32_t(e.details().at("PkgNumber").unsignedValue()) : 0;
  }
  return 0;
}

// After the failure nothing goes on: neither writing nor finishing, whose commit would
// record numbers whose records were never written. Given up, the archive is as before.
void expectStoppedUntilGivenUp(RepositoryPackage& package, const Block& block) {
  EXPECT_THROW(package.writeData(block.data(), block.size()), KLException);
  EXPECT_THROW(package.finish(), KLException);
}

TEST_F(PackageWritePipelineTest, AFailedEncodingStopsTheActionNamingItsRecord) {
  std::vector<Block> blocks;
  for (uint32_t i = 0; i < 30; ++i) blocks.push_back(compressibleBlock(25000, i));
  Block failing = compressibleBlock(25000, 99);
  std::copy_n("FAIL", 4, failing.begin());
  blocks.insert(blocks.begin() + 12, failing);
  const auto before = filesOf(archivePath());

  auto coder = std::make_shared<GatedCoder>();
  coder->open();
  auto package = openCoded(archivePath(), coder);
  std::vector<uint32_t> handedOut;
  const uint32_t failed = captureUntilFailure(*package, blocks, handedOut);
  // Unique blocks in a new archive take consecutive numbers; the failure may come while
  // the failing block itself is handed over, before its number reached the caller.
  ASSERT_GE(handedOut.size(), 12u);
  EXPECT_EQ(failed, handedOut[0] + 12);
  expectStoppedUntilGivenUp(*package, blocks[0]);
  abandon(*package);
  expectCommittedStateUnchanged(before, filesOf(archivePath()));
  EXPECT_EQ(countPackages(archivePath()), 0u);
  blocks.erase(blocks.begin() + 12);
  expectUsable(blocks, coder);
}

TEST_F(PackageWritePipelineTest, AFailedWriteStopsTheActionAndAbandonLeavesTheArchiveAsBefore) {
  std::vector<Block> blocks;
  for (uint32_t i = 0; i < 60; ++i) blocks.push_back(compressibleBlock(25000, i));
  auto coder = std::make_shared<ByteStreamCoder>(&CompressionProfile::forLevel(1));
  // A committed record first: it must survive the failed action unchanged.
  auto package = openCoded(archivePath(), coder);
  const uint32_t kept = package->writeData(blocks[0].data(), blocks[0].size());
  package->finish();
  package->close();
  const auto before = filesOf(archivePath());

  for (int err : {EIO, ENOSPC}) {
    SCOPED_TRACE(err);
    package = openCoded(archivePath(), coder);
    FaultyFileCalls faults;
    ScopedFileCalls calls(faults);
    faults.failWrite(20, err);
    std::vector<uint32_t> handedOut;
    const uint32_t failed = captureUntilFailure(*package, blocks, handedOut);
    EXPECT_NE(failed, 0u);
    // A record handed out before, or the one being handed over when it failed.
    EXPECT_TRUE(std::find(handedOut.begin(), handedOut.end(), failed) != handedOut.end() ||
                (!handedOut.empty() && failed > handedOut.back()))
        << failed;
    expectStoppedUntilGivenUp(*package, blocks[1]);
    abandon(*package);
    faults.clearFaults();
    expectCommittedStateUnchanged(before, filesOf(archivePath()));
    EXPECT_EQ(countPackages(archivePath()), 1u);
  }
  package = openCoded(archivePath(), coder, PreparationMode::kRestore);
  EXPECT_EQ(readBlock(*package, kept), blocks[0]);
  package->close();
  expectUsable(blocks, coder);
}

// A record written in turn whose placement fails: the failure, named with its number,
// is restated by its writer's step and raised then and at every later call, and the
// action given up leaves the archive as it was.
TEST_F(PackageWritePipelineTest, AFailedPlacementOfARecordWrittenInTurnIsRestatedByItsWriter) {
  Block ahead = compressibleBlock(25000, 1);
  std::copy_n("HOLD", 4, ahead.begin());
  const Block block = compressibleBlock(9000, 2);
  const auto before = filesOf(archivePath());
  // The block ahead cannot be encoded before the gate opens; the record in turn can.
  auto coder = std::make_shared<GatedCoder>("HOLD");
  auto package = openCoded(archivePath(), coder);
  auto sink = package->packageStore()->packageSink();
  PackageWritePipeline& pipeline = pipelineOf(*package);
  std::lock_guard<std::recursive_mutex> order(pipeline.orderLock());
  const uint32_t first = pipeline.submitData(7, ahead.data(), ahead.size(), 0, nullptr);
  NewDataPackage record(sink->envelopeSink());
  record.setData(block.data(), block.size());
  uint32_t named = 0;
  sink->writePackageInTurn(record, [&named](const KLException& failure) {
    named = uint32_t(failure.details().at("PkgNumber").unsignedValue());
    return KLException(KLException::Data, "archive I/O error").setCause(failure);
  });
  EXPECT_EQ(package->packageIndex()->positionOfPackage(record.number()), 0u);
  coder->open();
  pipeline.writePendingPackage(first);

  FaultyFileCalls faults;
  ScopedFileCalls calls(faults);
  faults.failWrite(1, EIO);
  try {
    pipeline.writeAll();
    ADD_FAILURE() << "the failed placement was not raised";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::Data) << e.what();
  }
  EXPECT_EQ(named, record.number());
  NewDataPackage later(sink->envelopeSink());
  later.setData(block.data(), block.size());
  EXPECT_THROW(sink->writePackageInTurn(later, nullptr), KLException);
  expectStoppedUntilGivenUp(*package, block);
  abandon(*package);
  faults.clearFaults();
  expectCommittedStateUnchanged(before, filesOf(archivePath()));
}

// Killed (SIGKILL) while records are in flight, at several writes of the action: the
// next capture open mends the archive; the committed records read back and are found
// again; any other record the index holds is one of the blocks the action wrote.
TEST_F(PackageWritePipelineTest, KilledWhileRecordsAreInFlightLeavesAMendableArchive) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "crash tests fork the test process";
#endif
  auto coder = std::make_shared<ByteStreamCoder>(&CompressionProfile::forLevel(1));
  std::vector<Block> blocks;
  for (uint32_t i = 0; i < 40; ++i) blocks.push_back(compressibleBlock(20000 + 500 * i, 300 + i));
  std::map<uint32_t, Block> committed;
  auto package = openCoded(archivePath(), coder);
  for (uint32_t i = 0; i < 8; ++i) {
    Block block = compressibleBlock(15000, 700 + i);
    committed[package->writeData(block.data(), block.size())] = block;
  }
  package->finish();
  package->close();

  for (uint64_t nth : {1, 6, 25}) {
    SCOPED_TRACE(nth);
    const int status = testing::runInChild([&] {
      auto child = openCoded(archivePath(), coder);
      FaultyFileCalls faults;
      ScopedFileCalls calls(faults);
      faults.killAtWrite(nth);
      for (const auto& block : blocks) child->writeData(block.data(), block.size());
      child->finish();
      child->close();
      return 0;
    });
    ASSERT_EQ(status, 128 + SIGKILL);

    package = openCoded(archivePath(), coder);
    for (const auto& [number, block] : committed) {
      EXPECT_TRUE(readBlock(*package, number) == block) << number;
      EXPECT_EQ(package->writeData(block.data(), block.size()), number);
    }
    const auto index = package->packageIndex();
    for (uint32_t number = 1; number <= index->highestPackageNumber(); ++number) {
      if (!index->isAssigned(number) || committed.count(number)) continue;
      const Block block = readBlock(*package, number);
      EXPECT_NE(std::find(blocks.begin(), blocks.end(), block), blocks.end()) << number;
    }
    package->setAbandon(true);
    package->close();
  }
  expectUsable(blocks, coder);
}

}  // namespace
}  // namespace kavrell
