// Captures of small files into a compressing archive: which data records are stored
// compressed, that they read back equal, and that two captures of the same files store
// the same record bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/metadata/ForkDataList.h"
#include "foundation/ByteOrder.h"
#include "foundation/testing/TestSupport.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/CaptureFixture.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {
namespace {

using testing::CaptureResult;

std::string noise(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return bytes;
}

std::string logLines(size_t size, unsigned seed) {
  std::string text;
  for (unsigned n = 0; text.size() < size; ++n) {
    text += "2026-12-18 09:" + std::to_string(10 + (seed + n) % 50) + " INFO  [worker] request " +
            std::to_string((seed * 31 + n * 7) % 1000) + " served\n";
  }
  return text.substr(0, size);
}

// What the archive stores for one file's only data block.
struct StoredBlock {
  bool compressed = false;
  std::string bytes;     // the block as read back
  std::string envelope;  // the record's envelope as it lies in the data file
};

class CaptureCompressionTest : public testing::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    empty_ = folder_.at("empty-archive");
    std::filesystem::copy(archive(), empty_, std::filesystem::copy_options::recursive);
  }

  // Captures the source into a fresh copy of the empty archive at the level.
  std::map<std::string, StoredBlock> captureAtLevel(int level) {
    std::filesystem::remove_all(archive());
    std::filesystem::copy(empty_, archive(), std::filesystem::copy_options::recursive);
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    package->setByteStreamCompressionLevel(level);
    package->packageStore()->setByteStreamCoder(package->byteStreamCoder());
    CaptureResult result = testing::captureFolder(package, source());
    package->close();
    EXPECT_FALSE(result.softException);
    return storedBlocks(result);
  }

  std::map<std::string, StoredBlock> storedBlocks(const CaptureResult& result) {
    std::map<std::string, StoredBlock> blocks;
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    auto store = package->packageStore();
    auto folder = std::dynamic_pointer_cast<DirectoryPackage>(store->package(result.volumeRecord, kPackageTypeDirectory));
    EXPECT_TRUE(folder && folder->fileSet());
    std::ifstream dataFile(archive() + "/repository.data", std::ios::binary);
    for (uint32_t number : folder && folder->fileSet() ? folder->fileSet()->allPackages() : std::vector<uint32_t>{}) {
      auto file = std::dynamic_pointer_cast<FilePackage>(store->package(number, kPackageTypeFile));
      std::vector<uint32_t> data;
      file->forkWithName("")->packageList()->iterateNumbers([&](uint32_t n, bool, bool&) { data.push_back(n); });
      EXPECT_EQ(data.size(), 1u) << file->name();
      if (data.size() != 1) continue;
      auto record = std::dynamic_pointer_cast<DataPackage>(store->package(data[0], kPackageTypeData));
      StoredBlock& block = blocks[file->name()];
      block.compressed = record->hasFlags(0x0001);
      block.bytes.assign(reinterpret_cast<const char*>(record->data()), size_t(record->length()));
      dataFile.seekg(std::streamoff(package->packageIndex()->positionOfPackage(data[0])));
      char header[4];
      dataFile.read(header, 4);
      const uint32_t length = loadBigEndian32(reinterpret_cast<const uint8_t*>(header)) & kEnvelopeFieldMask;
      block.envelope.resize(PhysicalForContentLength(length));
      std::copy(header, header + 4, block.envelope.begin());
      dataFile.read(block.envelope.data() + 4, std::streamsize(block.envelope.size() - 4));
    }
    package->close();
    return blocks;
  }

  std::string empty_;
};

// Each level compresses a file from its profile's minimum length on, and only where that
// saves space: text is stored compressed, noise and level 0 stay plain.
TEST_F(CaptureCompressionTest, FilesAreCompressedFromTheLevelsMinimumLengthWhenItPays) {
  struct Case {
    std::string name, bytes;
    bool compressible;
  };
  const std::vector<Case> cases = {
      {"text-200", logLines(200, 1), true},   {"text-1500", logLines(1500, 2), true},
      {"text-4000", logLines(4000, 3), true}, {"text-9000", logLines(9000, 4), true},
      {"noise-2000", noise(2000, 5), false},  {"noise-6000", noise(6000, 6), false},
      {"tiny-40", logLines(40, 7), true},
  };
  const size_t minimumLength[] = {SIZE_MAX, 4096, 1024, 64};
  for (const auto& item : cases) testing::writeFile(at(item.name), item.bytes);
  for (int level : {0, 1, 2, 3}) {
    SCOPED_TRACE(level);
    const auto stored = captureAtLevel(level);
    ASSERT_EQ(stored.size(), cases.size());
    for (const auto& item : cases) {
      SCOPED_TRACE(item.name);
      const StoredBlock& block = stored.at(item.name);
      EXPECT_EQ(block.bytes, item.bytes);
      EXPECT_EQ(block.compressed, item.compressible && item.bytes.size() >= minimumLength[level]);
      if (block.compressed) {
        // At least a quarter smaller than the record of the plain block would be.
        EXPECT_LT(block.envelope.size(), PhysicalForContentLength(8 + item.bytes.size()) * 3 / 4);
      }
    }
  }
}

// Two captures of the same files store the same record bytes, whatever the compressor's
// thread state held before (a file that did not compress, a larger one).
TEST_F(CaptureCompressionTest, TwoCapturesStoreTheSameRecordBytes) {
  for (unsigned n = 0; n < 24; ++n) {
    const size_t size = 100 + n * 337;
    testing::writeFile(at("f" + std::to_string(n)), n % 3 == 0 ? noise(size, n) : logLines(size, n));
  }
  const auto first = captureAtLevel(3);
  const auto second = captureAtLevel(3);
  ASSERT_EQ(first.size(), 24u);
  size_t compressed = 0;
  for (const auto& [name, block] : first) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(second.count(name));
    EXPECT_TRUE(block.envelope == second.at(name).envelope);
    compressed += block.compressed;
  }
  EXPECT_EQ(compressed, 16u);
}

}  // namespace
}  // namespace kavrell
