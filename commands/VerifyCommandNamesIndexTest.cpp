// Verify and a name index that cannot be read whole: every writer refuses to rewrite
// such an index, so verify must not pass it. It fails with the damage flagged for repair
// and the advice to reindex; after the reindex the archive verifies and takes captures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/testing/ReindexFixture.h"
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
    // What verify now refuses is what a capture refuses (tried on a copy: the refused
    // capture's records stay past the data file's committed end).
    const std::string copy = (std::filesystem::path(archive_).parent_path() / "copy.varnia").string();
    std::filesystem::copy(archive_, copy);
    const std::optional<KLException> captured = capture(copy);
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
  }
}

}  // namespace
}  // namespace kavrell
