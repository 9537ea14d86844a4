// Verify and a name index that cannot be read whole: every writer refuses to rewrite
// such an index, so verify must not pass it. It fails with the damage flagged for repair
// and the advice to reindex; after the reindex the archive verifies and takes captures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/testing/ReindexFixture.h"
#include "processing/testing/KillCampaign.h"
#include "repository/package/PackageNames.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::readFile;

class VerifyCommandNamesIndexTest : public testing::ReindexTest {
 protected:
  std::string namesFile(const char* name) const { return archive_ + "/" + name; }

  // Flips `count` bytes spread over the second half of the file, where the names are.
  static void flipBytes(const std::string& path, size_t count) {
    const uint64_t size = std::filesystem::file_size(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t position = size / 2 + (size / 2 - 1) * i / count;
      file.seekg(std::streamoff(position));
      char byte = 0;
      file.read(&byte, 1);
      byte = char(byte ^ 0x55);
      file.seekp(std::streamoff(position));
      file.write(&byte, 1);
    }
  }

  bool needsRepair() const {
    bool needs = false;
    inspect([&](const RepositoryPackage::Ref& package) {
      needs = RepositoryStatus::statusForRepository(*package)->needsRepair();
    });
    return needs;
  }

  std::optional<KLException> capture(const std::string& archive) {
    auto command = CaptureCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    command->addTargetPath(WBPath::pathWithPath(source()));
    command->setDisableSnapshots(true);
    return runToEnd(command, std::chrono::seconds(120));
  }

  // Every file of the source comes back from all layers with its bytes; the recall
  // holds the whole path from the volume's root, so files are matched by their tail.
  void expectLastLayerRecallsTheSource() {
    const auto recalled = recallEveryLayer().back();
    for (const auto& [name, bytes] : filesBelow(source())) {
      const auto found = std::find_if(recalled.begin(), recalled.end(), [&](const auto& entry) {
        return entry.first.size() > name.size() && entry.first.compare(entry.first.size() - name.size() - 1,
                                                                        std::string::npos, "/" + name) == 0;
      });
      if (found == recalled.end())
        ADD_FAILURE() << name << " was not recalled";
      else
        EXPECT_TRUE(found->second == bytes) << name << " came back with other bytes";
    }
  }

  // Many names, so that the index spans more than its header and first records.
  void captureManyNames() {
    for (int i = 0; i < 300; ++i) writeFile("names/file-with-a-longer-name-" + std::to_string(i), noise(40, i));
    captureSource();
  }
};

TEST_F(VerifyCommandNamesIndexTest, UnreadableIndexFailsWithTheAdviceToReindexWhichMendsIt) {
  captureManyNames();
  ASSERT_FALSE(verify());
  for (const char* name : {PackageNames::kFileName, PackageDisplayNames::kFileName}) {
    SCOPED_TRACE(name);
    if (std::filesystem::file_size(namesFile(name)) < 1024) continue;  // holds no names to damage
    flipBytes(namesFile(name), 12);
    const std::string damaged = readFile(namesFile(name));

    const std::optional<KLException> refused = verify();
    ASSERT_TRUE(refused) << "verify passed an index that writers cannot rewrite";
    EXPECT_EQ(refused->name(), KLException::Data);
    EXPECT_TRUE(refused->hasFlag(".IndexBad"));
    EXPECT_NE(refused->reason().find("reindex the archive"), std::string::npos) << refused->reason();
    EXPECT_TRUE(needsRepair());
    EXPECT_TRUE(readFile(namesFile(name)) == damaged);
    // What verify now refuses is what a capture refuses; the refused capture's records
    // never reach what the reindex counts.
    writeFile("names/refused", noise(70000, 2));
    const std::optional<KLException> captured = capture(archive_);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->reason(), "names index was not read completely and cannot be rewritten");

    ASSERT_FALSE(reindex());
    const std::optional<KLException> reindexed = verify();
    EXPECT_FALSE(reindexed) << reindexed->description();
    EXPECT_FALSE(needsRepair());
    writeFile("names/after-the-reindex", noise(50, 1));
    const std::optional<KLException> again = capture(archive_);
    EXPECT_FALSE(again) << again->description();
    EXPECT_FALSE(verify());
    expectLastLayerRecallsTheSource();
  }
}

// A capture into an archive whose names index it cannot rewrite, killed (SIGKILL) at a
// random moment: whatever it left past the committed end, a reindex leaves out, and the
// archive then verifies, takes a capture and recalls it.
const char* const kChildArchive = "KAVRELL_REFUSED_CAPTURE_ARCHIVE";
const char* const kChildSource = "KAVRELL_REFUSED_CAPTURE_SOURCE";
const char* const kChildReport = "KAVRELL_REFUSED_CAPTURE_FD";
constexpr char kStarted = 's', kRefused = 'r';

TEST_F(VerifyCommandNamesIndexTest, DISABLED_RefusedCaptureChild) {
  const char* archive = std::getenv(kChildArchive);
  const char* source = std::getenv(kChildSource);
  const char* report = std::getenv(kChildReport);
  if (!archive || !source || !report) GTEST_SKIP() << "run by KilledRefusedCaptureLeavesWhatReindexAndVerifyAccept";
  const int fd = std::atoi(report);
  auto command = CaptureCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  command->addTargetPath(WBPath::pathWithPath(source));
  command->setDisableSnapshots(true);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  const std::optional<KLException> refused = runToEnd(command, std::chrono::seconds(120));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->reason(), "names index was not read completely and cannot be rewritten");
  ASSERT_EQ(::write(fd, &kRefused, 1), 1);
}

TEST_F(VerifyCommandNamesIndexTest, KilledRefusedCaptureLeavesWhatReindexAndVerifyAccept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "kill tests start and kill children";
#endif
  captureManyNames();
  flipBytes(namesFile(PackageNames::kFileName), 12);
  // Enough new data that a kill lands while records go past the committed end.
  for (int i = 0; i < 8; ++i) writeFile("more/block-" + std::to_string(i), noise(400000, 100 + i));
  snapshotArchive();
  testing::KillCampaign kills(
      [this] {
        return testing::KilledChild::start("commands_tests", "VerifyCommandNamesIndexTest.DISABLED_RefusedCaptureChild",
                                           {{kChildArchive, archive_}, {kChildSource, source()}}, kChildReport);
      },
      kStarted, kRefused, "refused capture");
  ASSERT_NO_FATAL_FAILURE(kills.timeOneRun(std::chrono::seconds(120)));
  kills.run(
      5, [this] { restoreSnapshot({}); },
      [this](const std::string& context) {
        SCOPED_TRACE(context);
        const std::optional<KLException> reindexed = reindex();
        ASSERT_FALSE(reindexed) << reindexed->description();
        const std::optional<KLException> verified = verify();
        EXPECT_FALSE(verified) << verified->description();
        const std::optional<KLException> captured = capture(archive_);
        EXPECT_FALSE(captured) << captured->description();
        const std::optional<KLException> again = verify();
        EXPECT_FALSE(again) << again->description();
        expectLastLayerRecallsTheSource();
      });
}

}  // namespace
}  // namespace kavrell
