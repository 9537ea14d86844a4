// Fills written through a sink into checksummed and corrected content: the fill must
// leave the page checksums and correction codes describing the bytes on disk, so that
// the records beside it stay readable and repairable.
#include "repository/io/FileSink.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/WBVolumeInfo.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/testing/ContentTestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

void flipByte(const std::string& path, uint64_t position) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(std::streamoff(position));
  char c = 0;
  file.read(&c, 1);
  c = char(c ^ 0x5A);
  file.seekp(std::streamoff(position));
  file.write(&c, 1);
}

TEST(FileSinkCorrectedTest, LargeFillKeepsTheStripesAroundItRepairable) {
  // A fill over old records, large enough to be punched out on a plain file, shares its
  // first and last stripes with the records before and after it.
  TemporaryFolder folder("sinkcorrected");
  const std::string path = folder.at("repository.data");
  const auto configuration = CorrectionConfigurationForLevel(0, 4);
  auto open = [&] {
    auto content = CorrectedFileContent::correctedContentForPath(WBPath::pathWithPath(path), configuration);
    content->openForUpdating();
    return content;
  };
  const uint64_t fillAt = 100000, fillLength = 4 << 20, end = 6 << 20;
  const auto old = testing::randomBytes(end, 31);
  {
    auto content = open();
    content->writeAtPosition(0, old.data(), old.size());
    FileSink sink(content);
    EXPECT_TRUE(sink.writeFillAt(fillAt, fillLength, false, nullptr));
    content->close();
  }
  // One damaged byte in the record before the fill and one in the record after it.
  flipByte(path, 50000);
  flipByte(path, fillAt + fillLength + 1000);
  auto content = open();
  std::vector<uint8_t> back(end);
  auto map = content->rereadAtPosition(0, back.data(), back.size());
  EXPECT_TRUE(map->exceptions().empty()) << map->description();
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + fillAt, old.begin()));
  EXPECT_TRUE(std::equal(back.begin() + fillAt + fillLength, back.end(), old.begin() + fillAt + fillLength));
  const size_t header = fillLength > kMaxFillLength ? 8 : 4;
  EXPECT_TRUE(std::all_of(back.begin() + fillAt + header, back.begin() + fillAt + fillLength - 4,
                          [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> read(end);
  EXPECT_EQ(content->readAtPosition(0, read.data(), read.size()), end);
  EXPECT_EQ(read, back);
  content->close();
}

}  // namespace
}  // namespace kavrell
