// The de-duplicating write against damaged archives: a stored copy that cannot be read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageStore.h"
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

TEST_F(RepositoryPackageWriteTest, DamagedCopyIsPassedOverAndStoredAfresh) {
  auto block = randomBlock(32 * 1024, 7);
  uint32_t damaged = 0;
  uint64_t position = 0;
  {
    auto package = openForCapture();
    damaged = package->writeData(block.data(), block.size());
    position = package->packageIndex()->positionOfPackage(damaged);
    package->finish();
    package->close();
  }
  changeByte("repository.data", position + 1000);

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

}  // namespace
}  // namespace kavrell
