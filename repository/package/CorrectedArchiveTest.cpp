// Archives whose settings ask for error correction: the data file's companions (page
// checksums and code files) must follow the data through missing code files and through
// actions killed while they write records, so that later damage is still repaired.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/PageChecksumFormat.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

constexpr int kKilled = 128 + SIGKILL;
constexpr uint64_t kStripe = 131072;  // every level's stripe

using Records = std::map<uint32_t, std::vector<uint8_t>>;

class CorrectedArchiveTest : public testing::ArchiveFixture {
 protected:
  // Each test makes its archive with the level it needs.
  void SetUp() override {}

  void createArchive(int64_t level) {
    std::filesystem::remove_all(archivePath());
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    package->setSetting(PlistValue(level), RepositoryPackage::kCorrectionCodeLevelKey);
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();
  }

  static std::string codeFileName(int64_t level, uint32_t index) {
    return CorrectionCodeFileName("repository", *CorrectionConfigurationForLevel(0, level), index);
  }

  // Records of the given sizes, committed by one capture.
  Records commitRecords(const std::vector<size_t>& sizes, uint32_t seed) {
    Records written;
    auto package = openForCapture();
    for (size_t size : sizes) {
      auto block = randomBlock(size, seed++);
      written[package->writeData(block.data(), block.size())] = block;
    }
    package->finish();
    package->close();
    return written;
  }

  uint64_t positionOf(uint32_t number) {
    auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
    reader->prepareWithMode(PreparationMode::kRestore);
    uint64_t position = reader->packageIndex()->positionOfPackage(number);
    reader->close();
    return position;
  }

  // Every record reads back as written through a reading open.
  void expectRecords(const Records& records) {
    auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
    reader->prepareWithMode(PreparationMode::kRestore);
    for (const auto& [number, block] : records) EXPECT_EQ(readBlock(*reader, number), block) << "record " << number;
    reader->close();
  }

  // Damages one byte in each of up to two records lying in different stripes; both must
  // read back repaired.
  void expectDamageRepaired(const Records& records) {
    const uint64_t last = positionOf(records.rbegin()->first) + 200;
    const uint64_t first = positionOf(records.begin()->first) + 200;
    flipDataByte(last, 0x5A);
    if (first / kStripe != last / kStripe) flipDataByte(first, 0x5A);
    expectRecords(records);
  }

  // An open that must find the archive mended, as verify's, finds no bad code block and
  // reads the records as committed.
  void expectVerifiedAsCommitted(const Records& committed) {
    using namespace PreparationMode;
    auto verifier = RepositoryPackage::makeWithRepositoryPath(archivePath());
    verifier->prepareWithMode(word({.options = kRead | kMustBeMended, .fillMap = kFieldReadOnly,
                                    .packageIndex = kFieldReadOnly, .packageStore = kFieldReadOnly}));
    auto corrected = correctableContent(verifier->packageStore()->content());
    ASSERT_TRUE(corrected);
    EXPECT_EQ(corrected->checkCodeBlockChecksums(), 0u);
    for (const auto& [number, block] : committed) EXPECT_EQ(readBlock(*verifier, number), block);
    verifier->close();
  }

  // The data file and its companions.
  std::map<std::string, std::string> dataFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : snapshot())
      if (name.rfind("repository", 0) == 0) files[name] = bytes;
    return files;
  }
};

TEST_F(CorrectedArchiveTest, MissingCodeFileRefusesWritingUntilTheCodesAreRebuilt) {
  createArchive(4);
  Records records = commitRecords({70000, 90000, 50000}, 11);
  std::filesystem::remove(pathOf(codeFileName(4, 1)));
  const auto before = dataFiles();

  auto writer = RepositoryPackage::makeWithRepositoryPath(archivePath());
  KLException refused = testing::raised([&] { writer->prepareWithMode(PreparationMode::captureWithDataHash()); });
  EXPECT_EQ(refused.reason(), "correction code file missing: " + pathOf(codeFileName(4, 1)));
  EXPECT_TRUE(refused.hasFlag(".DataBad"));
  EXPECT_EQ(refused.details().count("Path") ? refused.details().at("Path").stringValue() : "",
            pathOf(codeFileName(4, 1)));
  EXPECT_FALSE(writer->isOpen());
  EXPECT_EQ(dataFiles(), before);

  {
    testing::SharedCaptureLogr log;
    expectRecords(records);
    EXPECT_NE(log.logger()->text().find("Error correction code files are missing"), std::string::npos);
  }
  EXPECT_EQ(dataFiles(), before);

  // Rebuilt from the data by a regenerating open that reads the whole file in order.
  auto rebuilder = RepositoryPackage::makeWithRepositoryPath(archivePath());
  rebuilder->prepareWithMode(PreparationMode::captureWithDataHash() |
                             PreparationMode::kPackageStoreField.place(PackageStore::kPrepareRegenerateCodes));
  auto content = rebuilder->packageStore()->content();
  std::vector<uint8_t> buffer(kStripe);
  for (uint64_t at = 0, end = content->eof(); at < end;) at += content->readAtPosition(at, buffer.data(), buffer.size());
  rebuilder->finish();
  rebuilder->close();

  Records more = commitRecords({40000}, 31);
  records.insert(more.begin(), more.end());
  auto reopened = openForCapture();
  auto corrected = correctableContent(reopened->packageStore()->content());
  ASSERT_TRUE(corrected);
  EXPECT_NO_THROW(corrected->validateCompanions());
  reopened->close();
  expectDamageRepaired(records);
}

// A page-checksum file gone (the data file's, or a code file's): a reading open goes on
// with what is there, once warned in the log and told to the user; a writing open is
// refused naming the file, and nothing changes.
TEST_F(CorrectedArchiveTest, MissingPageChecksumFilesAreReadAroundAndRefusedForWriting) {
  createArchive(4);
  const Records records = commitRecords({70000, 90000, 50000}, 21);
  const std::string dataChecksums = PageChecksumFormat::checksumFileName("repository.data", 8192);
  const std::string codeChecksums = PageChecksumFormat::checksumFileName(codeFileName(4, 0), 8192);
  ASSERT_TRUE(exists(dataChecksums));
  ASSERT_TRUE(exists(codeChecksums));
  const auto whole = snapshot();
  for (const std::string& missing : {dataChecksums, codeChecksums}) {
    SCOPED_TRACE(missing);
    for (const auto& [name, bytes] : whole) testing::writeFile(pathOf(name), bytes);
    std::filesystem::remove(pathOf(missing));
    const auto before = dataFiles();

    auto writer = RepositoryPackage::makeWithRepositoryPath(archivePath());
    KLException refused = testing::raised([&] { writer->prepareWithMode(PreparationMode::captureWithDataHash()); });
    EXPECT_EQ(refused.reason(), "page checksum file missing: " + pathOf(missing));
    EXPECT_TRUE(refused.hasFlag(".DataBad"));
    EXPECT_EQ(dataFiles(), before);

    std::vector<std::string> notices;
    RepositoryPackage::setNoticeHandler([&notices](const std::string& text) { notices.push_back(text); });
    {
      testing::SharedCaptureLogr log;
      expectRecords(records);
      const std::string text = log.logger()->text();
      const size_t first = text.find("Page checksum files are missing");
      EXPECT_NE(first, std::string::npos);
      EXPECT_EQ(text.find("Page checksum files are missing", first + 1), std::string::npos);
    }
    RepositoryPackage::setNoticeHandler(nullptr);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices.front().find(pathOf(missing)), std::string::npos) << notices.front();
    EXPECT_EQ(dataFiles(), before);
  }
}

TEST_F(CorrectedArchiveTest, DamagedIndexEntriesNeverLeaveARecordReadSpinning) {
  createArchive(1);
  Records records = commitRecords({3000, 5000, 7000, 9000}, 41);
  const std::string index = testing::readFile(pathOf("package.index"));
  // The file ends with one 6-byte status word per number. An entry pointing past the end
  // of the data file is the case that once never ended: every read must end, with the
  // record or with an exception. The test is bounded.
  ASSERT_GT(index.size(), 6 * records.size());
  ::alarm(120);
  for (size_t at = index.size() - 6 * records.size(); at < index.size(); ++at) {
    SCOPED_TRACE(at);
    std::string damaged = index;
    damaged[at] = char(damaged[at] ^ 0x40);
    testing::writeFile(pathOf("package.index"), damaged);
    try {
      auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
      reader->prepareWithMode(PreparationMode::kRestore);
      for (const auto& [number, block] : records) {
        try {
          readBlock(*reader, number);
        } catch (const KLException& e) {
          EXPECT_TRUE(e.hasFlag(".DataBad") || e.hasFlag(".IndexBad")) << e.what();
        }
      }
      reader->close();
    } catch (const KLException&) {
      // Damage found when the index is opened.
    }
  }
  ::alarm(0);
  testing::writeFile(pathOf("package.index"), index);
  expectRecords(records);
}

TEST_F(CorrectedArchiveTest, KillsWhileRecordsAreWrittenLeaveArchivesThatOpenAndStillRepair) {
#if defined(__SANITIZE_ADDRESS__)
  // A child forked while another thread is inside the sanitizer's allocator can hang;
  // the normal build runs these tests.
  GTEST_SKIP() << "crash tests fork the test process";
#endif
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int64_t level : {1, 4, 16}) {
    SCOPED_TRACE("level " + std::to_string(level));
    createArchive(level);
    Records committed = commitRecords({30000, 45000, 60000}, 1);
    // Each flushed stripe writes a checksum and a block into every code file, then the
    // data checksums, then the data: kills land between them at every level.
    const uint64_t writesPerStripe = 2 * CorrectionConfigurationForLevel(0, level)->codeCount + 2;
    for (uint32_t round = 0; round < 3; ++round) {
      const uint64_t nth = std::uniform_int_distribution<uint64_t>(1, 6 * writesPerStripe)(random);
      SCOPED_TRACE("killed before write " + std::to_string(nth));
      int status = testing::runInChild([&] {
        try {
          auto package = openForCapture();
          FaultyFileCalls calls;
          ScopedFileCalls scoped(calls);
          calls.killAtWrite(nth);
          for (uint32_t i = 0; i < 10; ++i) {
            auto block = randomBlock(20000 + 7000 * i, 100 * (round + 1) + i);
            package->writeData(block.data(), block.size());
          }
          ::kill(::getpid(), SIGKILL);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "action failed: %s\n", e.what());
          return 1;
        }
        return 0;
      });
      ASSERT_EQ(status, kKilled);

      auto package = openForCapture();
      for (const auto& [number, block] : committed) EXPECT_EQ(readBlock(*package, number), block);
      auto corrected = correctableContent(package->packageStore()->content());
      ASSERT_TRUE(corrected);
      EXPECT_NO_THROW(corrected->validateCompanions());
      auto fresh = randomBlock(15000 + 1000 * round, 900 + round);
      committed[package->writeData(fresh.data(), fresh.size())] = fresh;
      package->finish();
      package->close();
    }
    expectDamageRepaired(committed);
  }
}

// The header shares the first stripe with records: a kill inside a header write can leave
// that stripe's code blocks behind their checksums. An open that must have a mended archive
// (verify) finds the interrupted action and gets the codes made again.
TEST_F(CorrectedArchiveTest, KillInsideTheFinalHeaderWriteLeavesNoBadCodeBlockForVerify) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "crash tests fork the test process";
#endif
  createArchive(4);
  Records committed = commitRecords({30000, 45000}, 1);
  using namespace PreparationMode;
  // A writer that changes the data file in place, killed at each write of its close.
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("killed before write " + std::to_string(nth));
    const int status = testing::runInChild([&] {
      auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
      package->prepareWithMode(kCompact);
      auto block = randomBlock(12000, 77);
      package->writeData(block.data(), block.size());
      package->finish();
      FaultyFileCalls calls;
      ScopedFileCalls scoped(calls);
      calls.killAtWrite(nth);
      package->close();
      return 0;
    });
    ASSERT_TRUE(status == kKilled || status == 0) << status;
    ASSERT_NO_FATAL_FAILURE(expectVerifiedAsCommitted(committed));
    if (status == 0) break;
    ASSERT_LT(nth, 60u);
  }
}

// The first write of a clean archive's header by a writer is the mark its open sets: a
// kill inside it may leave the first stripe's companions describing a header that never
// reached the file, while the header on disk shows no interrupted action.
TEST_F(CorrectedArchiveTest, KillInsideTheOpeningMarkLeavesAnArchiveReadersAndVerifyAccept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "crash tests fork the test process";
#endif
  createArchive(4);
  Records committed = commitRecords({30000, 45000}, 1);
  const auto clean = snapshot();
  using namespace PreparationMode;
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("killed before write " + std::to_string(nth));
    std::filesystem::remove_all(archivePath());
    std::filesystem::create_directories(archivePath());
    for (const auto& [name, bytes] : clean) testing::writeFile(pathOf(name), bytes);
    const int status = testing::runInChild([&] {
      FaultyFileCalls calls;
      ScopedFileCalls scoped(calls);
      calls.killAtWrite(nth);
      auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
      package->prepareWithMode(kCompact);
      return 0;
    });
    ASSERT_TRUE(status == kKilled || status == 0) << status;
    expectRecords(committed);
    ASSERT_NO_FATAL_FAILURE(expectVerifiedAsCommitted(committed));
    if (status == 0) break;
    ASSERT_LT(nth, 60u);
  }
}

}  // namespace
}  // namespace kavrell
