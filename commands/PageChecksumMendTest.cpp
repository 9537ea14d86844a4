// A page of the data file whose stored page checksum is damaged while the records in it
// are whole: verify reports it ("problems encountered", the archive marked for repair)
// without listing any record as damaged, and a repair keeps every record. (An archive
// without correction codes keeps no page checksums: the case without codes is an archive
// that lost a code file's checksums and reads with its page checksums alone.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "commands/CreateRepositoryCommand.h"
#include "commands/RepairCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/MaintenanceFixture.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/PageChecksumFormat.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;
using testing::readFile;

class PageChecksumMendTest : public MaintenanceTest {
 protected:

  struct Verified {
    std::optional<KLException> failure;
    std::vector<DiagnosticCommand::Problem> problems;
  };
  Verified verify() {
    auto command = VerifyCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    Verified run;
    run.failure = runToEnd(command, std::chrono::seconds(300));
    run.problems = command->problems();
    return run;
  }
  std::optional<KLException> repair() {
    auto command = RepairCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    return runToEnd(command, std::chrono::seconds(300));
  }
  bool needsRepair() const {
    bool needs = false;
    inspect([&](const RepositoryPackage::Ref& package) {
      needs = RepositoryStatus::statusForRepository(*package)->needsRepair();
    });
    return needs;
  }

  // An archive with codes at 1:8 holding three captured files.
  void captureCodedArchive() {
    makeArchiveAtLevel(4);
    writeFile("a", noise(300000, 1));
    writeFile("folder/b", noise(200000, 2));
    writeFile("folder/c", noise(5000, 3));
    captureSource();
  }

  // Flips a bit of the stored checksum of the page holding a data record in the middle
  // of the data file.
  void damagePageChecksum() {
    const auto [sums, pageSize] = checksumFile();
    ASSERT_FALSE(sums.empty()) << "the data file has no page checksums";
    const uint64_t page = dataRecordPosition() / pageSize;
    ASSERT_GT(page, 0u);
    std::fstream file(sums, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(page * PageChecksumFormat::kEntrySize));
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(std::streamoff(page * PageChecksumFormat::kEntrySize));
    file.put(char(byte ^ 0x21));
  }

  // Verify ends with "problems encountered", lists no damaged record and marks the
  // archive for repair.
  void expectReportedNotListed() {
    const Verified damaged = verify();
    ASSERT_TRUE(damaged.failure);
    EXPECT_EQ(damaged.failure->reason(), "problems encountered");
    EXPECT_TRUE(damaged.failure->hasFlag(".Complete"));
    EXPECT_TRUE(damaged.problems.empty()) << damaged.problems.front().exception.reason();
    EXPECT_TRUE(needsRepair());
  }

  // The data file's page-checksum file and its page size.
  std::pair<std::string, uint64_t> checksumFile() const {
    const std::regex name(PageChecksumFormat::baseName(PackageStore::kFileName) + "_([0-9]+)k\\.checksum32");
    for (const auto& entry : std::filesystem::directory_iterator(archive_)) {
      std::smatch match;
      const std::string file = entry.path().filename().string();
      if (std::regex_match(file, match, name)) return {entry.path().string(), std::stoull(match[1]) * 1024};
    }
    return {};
  }

  // A data record in the middle of the file.
  uint64_t dataRecordPosition() const {
    std::vector<uint64_t> positions;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& [number, packageClass] : assigned()) {
        if (packageClass == kPackageClassData) positions.push_back(package->packageIndex()->positionOfPackage(number));
      }
    });
    std::sort(positions.begin(), positions.end());
    return positions.empty() ? 0 : positions[positions.size() / 2];
  }
};

// At 1:8 the codes find the page whole under a wrong checksum; a repair in place writes
// it back with a fresh checksum and the archive verifies clean.
TEST_F(PageChecksumMendTest, PageFailingOnlyItsChecksumIsReportedAndRewritten) {
  captureCodedArchive();
  const auto records = assigned();
  damagePageChecksum();
  const std::string data = readFile(archive_ + "/" + PackageStore::kFileName);

  expectReportedNotListed();
  EXPECT_EQ(readFile(archive_ + "/" + PackageStore::kFileName), data) << "verify changed the data file";

  const auto repaired = repair();
  ASSERT_FALSE(repaired) << repaired->reason();
  EXPECT_EQ(assigned(), records) << "the repair dropped records of the page";
  expectEqualTrees(source(), restoreAll("restored"));
  const Verified after = verify();
  EXPECT_FALSE(after.failure) << after.failure->reason();
  EXPECT_FALSE(needsRepair());
}

// Without codes to consult (a code file's checksum file is lost, so the archive reads
// with its page checksums alone) the records of the page pass their own checksums and are
// kept: verify lists no damaged record, and a recovery copies every record.
TEST_F(PageChecksumMendTest, WithoutCodesTheRecordsOfThePageAreKept) {
  captureCodedArchive();
  const auto records = assigned();
  const std::string prefix = PageChecksumFormat::baseName(PackageStore::kFileName) + "_p";
  std::vector<std::filesystem::path> codeSums;
  for (const auto& entry : std::filesystem::directory_iterator(archive_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.find(PageChecksumFormat::kExtension) != std::string::npos)
      codeSums.push_back(entry.path());
  }
  ASSERT_FALSE(codeSums.empty()) << "the code files keep no page checksums";
  std::filesystem::remove(codeSums.front());
  inspect([](const RepositoryPackage::Ref& package) {
    EXPECT_TRUE(checksummedContent(package->packageStore()->content()));
    EXPECT_FALSE(correctableContent(package->packageStore()->content()));
  });
  damagePageChecksum();

  expectReportedNotListed();

  const std::string recovered = createArchive("recovered");
  auto command = RepairCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
  command->setRecoveryRepositoryPath(recovered);
  const auto failure = runToEnd(command, std::chrono::seconds(300));
  ASSERT_FALSE(failure) << failure->reason();
  archive_ = recovered;
  std::set<uint32_t> kept, before;
  for (const auto& [number, packageClass] : assigned()) kept.insert(number);
  for (const auto& [number, packageClass] : records) before.insert(number);
  EXPECT_EQ(kept, before) << "the recovery dropped records of the page";
  expectEqualTrees(source(), restoreAll("restored"));
  const Verified after = verify();
  EXPECT_FALSE(after.failure) << after.failure->reason();
}

}  // namespace
}  // namespace kavrell
