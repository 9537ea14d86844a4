// The de-duplicating write against damaged archives: a stored copy that cannot be read,
// and a package index that lost some of its pages before a capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using testing::ArchiveFixture;

class RepositoryPackageWriteTest : public ArchiveFixture {
 protected:
  // Captures the blocks as one action; answers their numbers.
  std::map<uint32_t, std::vector<uint8_t>> capture(uint32_t count, uint32_t seed, size_t size) {
    std::map<uint32_t, std::vector<uint8_t>> kept;
    auto package = openForCapture();
    for (uint32_t i = 0; i < count; ++i) {
      auto block = randomBlock(size, seed + i);
      kept[package->writeData(block.data(), block.size())] = block;
    }
    package->finish();
    package->close();
    return kept;
  }

  void changeByte(const std::string& name, uint64_t at) {
    auto bytes = testing::readFile(pathOf(name));
    ASSERT_LT(at, bytes.size());
    bytes[at] = char(bytes[at] ^ 0x5A);
    testing::writeFile(pathOf(name), bytes);
  }
};

// A stored copy whose data or whose envelope checksum was damaged: with equal bytes the
// checksum still decides, so neither kind of damage may be taken for a match.
TEST_F(RepositoryPackageWriteTest, DamagedCopyIsPassedOverAndStoredAfresh) {
  constexpr size_t kSize = 32 * 1024;
  const uint64_t trailerByte = PhysicalForContentLength(RecordHeader::kLength + kSize) - 1;
  uint32_t seed = 7;
  for (uint64_t damagedAt : {uint64_t(1000), trailerByte}) {
    SCOPED_TRACE(damagedAt);
    auto block = randomBlock(kSize, seed++);
    uint32_t damaged = 0;
    uint64_t position = 0;
    {
      auto package = openForCapture();
      damaged = package->writeData(block.data(), block.size());
      position = package->packageIndex()->positionOfPackage(damaged);
      package->finish();
      package->close();
    }
    changeByte("repository.data", position + damagedAt);

    // Twice: the damaged record must not stop de-duplication for later actions either.
    uint32_t fresh = 0;
    for (int action = 0; action < 2; ++action) {
      SCOPED_TRACE(action);
      auto package = openForCapture();
      uint64_t written = 0;
      uint32_t number = package->writeData(block.data(), block.size(), &written);
      EXPECT_NE(number, damaged);
      if (action == 0) {
        EXPECT_GT(written, block.size());
        fresh = number;
      } else {
        EXPECT_EQ(number, fresh);  // the good copy is found past the damaged one
        EXPECT_EQ(written, 0u);
      }
      EXPECT_EQ(readBlock(*package, number), block);
      // The damaged record is still there for verification to report.
      try {
        readBlock(*package, damaged);
        ADD_FAILURE() << "damaged record read back";
      } catch (const KLException& e) {
        EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
      }
      package->finish();
      package->close();
    }
  }
}

// A page of the package index (or of its adjunct) zeroed behind the archive's back: the
// next capture must either be refused as ".IndexBad" or leave every older record
// readable with its own bytes; a lost number must never be handed out again.
TEST_F(RepositoryPackageWriteTest, ZeroedIndexPageNeverLeadsToAReusedNumber) {
  constexpr size_t kPage = 4096;
  // Enough records for an index file whose copy costs more than saving one changed page
  // apart, and whose last page holds records.
  auto kept = capture(6140, 1000, 64);
  uint32_t erased = 700;
  {
    auto package = openForCapture();
    package->packageStore()->erasePackage(erased);
    package->finish();
    package->close();
  }
  kept.erase(erased);
  const bool withAdjunct = exists("package_adjunct.index");
  const auto before = snapshot();

  struct Case {
    const char* file;
    uint64_t page;  // index of the zeroed page; ~0 for the last one
  };
  constexpr uint64_t kLast = ~uint64_t(0);
  std::vector<Case> cases = {{"package.index", 0}, {"package.index", 4}, {"package.index", kLast}};
  if (withAdjunct) {
    cases.push_back({"package_adjunct.index", 0});
    cases.push_back({"package_adjunct.index", kLast});  // the partial page at its end
  }
  for (const Case& c : cases) {
    const uint64_t size = fileSize(c.file);
    const uint64_t page = c.page == kLast ? (size - 1) / kPage : c.page;
    SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(page));
    auto bytes = before.at(c.file);
    ASSERT_LT(page * kPage, bytes.size());
    std::fill(bytes.begin() + long(page * kPage), bytes.begin() + long(std::min<uint64_t>((page + 1) * kPage, size)),
              '\0');
    testing::writeFile(pathOf(c.file), bytes);

    std::map<uint32_t, std::vector<uint8_t>> added;
    bool refused = false;
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    try {
      package->prepareWithMode(PreparationMode::captureWithDataHash());
      for (uint32_t i = 0; i < 40; ++i) {
        auto block = randomBlock(64, 90000 + i);
        added[package->writeData(block.data(), block.size())] = block;
      }
      package->finish();
      package->close();
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".IndexBad")) << e.what();
      refused = true;
      package->setAbandon(true);
      package->close();
    }
    if (!refused) {
      for (const auto& [number, block] : added) EXPECT_EQ(kept.count(number), 0u) << "reused " << number;
      auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
      reader->prepareWithMode(PreparationMode::kRestore);
      for (const auto& [number, block] : kept) {
        try {
          EXPECT_EQ(readBlock(*reader, number), block) << number;
        } catch (const KLException& e) {
          ADD_FAILURE() << number << " lost although the capture went on: " << e.what();
          break;
        }
      }
      reader->close();
    }
    // Back to the archive as it was for the next case.
    for (const auto& name : listing()) {
      if (!before.count(name)) std::filesystem::remove_all(pathOf(name));
    }
    for (const auto& [name, content] : before) testing::writeFile(pathOf(name), content);
  }
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

TEST_F(RepositoryPackageWriteTest, ErasedRecordIsNoMatchForTheSameBytesWrittenAgain) {
  // Erased in this action or in an earlier one: the data hash still offers the number,
  // which is no candidate any more (the index may hand it out again for the fresh copy).
  auto block = randomBlock(32 * 1024, 11);
  for (bool sameAction : {true, false}) {
    SCOPED_TRACE(sameAction);
    auto package = openForCapture();
    const uint32_t erased = package->writeData(block.data(), block.size());
    if (!sameAction) {
      package->finish();
      package->close();
      package = openForCapture();
    }
    package->packageStore()->erasePackage(erased);
    testing::SharedCaptureLogr log;
    uint64_t written = 0;
    // Stored afresh (under whatever number the index hands out, the erased one included).
    const uint32_t again = package->writeData(block.data(), block.size(), &written);
    EXPECT_GT(written, block.size());
    EXPECT_EQ(readBlock(*package, again), block);
    // An erased record is no stored copy that failed to read.
    for (const auto& line : log.logger()->flushed())
      EXPECT_EQ(line.find("cannot be read"), std::string::npos) << line;
    // The fresh copy is the one found from now on.
    EXPECT_EQ(package->writeData(block.data(), block.size(), &written), again);
    EXPECT_EQ(written, 0u);
    package->finish();
    package->close();
  }
}

}  // namespace
}  // namespace kavrell
