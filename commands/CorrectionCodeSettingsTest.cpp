// Reindex and repair take the correction level from the codes found beside the data file
// and record it in the archive settings, and clear away code and checksum files of other
// configurations; the archive's own code files stay and it verifies afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "commands/CreateRepositoryCommand.h"
#include "commands/ReindexCommand.h"
#include "commands/RepairCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/MaintenanceFixture.h"
#include "repository/io/PageChecksumFormat.h"
#include "repository/package/PackageStore.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;

// Adds two views of the archive to the maintenance fixture: the names in its folder and single
// number settings, both read afresh on each call.
class CorrectionCodeSettingsTest : public MaintenanceTest {
 protected:
  std::set<std::string> filesOfArchive() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(archive_)) names.insert(entry.path().filename().string());
    return names;
  }
  // Empty both for a missing key and for a value that is not a number, so a lost setting cannot
  // pass for a stored 0 in the expectations.
  std::optional<int64_t> setting(const char* key) const {
    std::optional<int64_t> value;
    inspect([&](const RepositoryPackage::Ref& package) {
      if (auto found = package->settingForKey(key); found && found->isNumber()) value = found->intValue();
    });
    return value;
  }
};

// Each case makes an archive with codes, spoils its settings, plants copies of its companion files
// under foreign names, runs the command, then checks settings, file names and a verify.
TEST_F(CorrectionCodeSettingsTest, ReindexAndRepairRecordTheLevelOfTheCodesFound) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<DiagnosticCommand>()> make;
  };
  const std::vector<Case> cases = {
      {"reindex", [] { return std::static_pointer_cast<DiagnosticCommand>(ReindexCommand::make()); }},
      {"repair in place", [] { return std::static_pointer_cast<DiagnosticCommand>(RepairCommand::make()); }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    makeArchiveAtLevel(4);  // 1:8
    // The source folder outlives a case, so it is emptied to give both commands the same input.
    std::filesystem::remove_all(source());
    std::filesystem::create_directories(source());
    writeFile("a", noise(300000, 1));
    writeFile("folder/b", noise(20000, 2));
    captureSource();
    // The settings lose the level; a change of level left files of another
    // configuration and a checksum file of another page size behind.
    inspect([](const RepositoryPackage::Ref& package) {
      package->removeSettingForKey(RepositoryPackage::kCorrectionCodeLevelKey);
      package->setSetting(PlistValue(int64_t(3)), RepositoryPackage::kCorrectionCodeSchemeKey);
      package->finish();
    }, PreparationMode::captureWithDataHash());
    // Taken before the leftovers are planted: `own` holds just the names that belong to the
    // archive.
    const std::set<std::string> own = filesOfArchive();
    std::vector<std::string> leftovers;
    const std::regex codeCount("m([0-9]+)\\.");
    for (const auto& name : own) {
      if (name.rfind(PageChecksumFormat::baseName(PackageStore::kFileName) + "_p", 0) != 0) continue;
      // Only the first match changes: a name with `m4.` would get `m31.` there. A name without
      // such a part would come back unchanged and be copied onto itself, which the next assertion
      // stops.
      const std::string other = std::regex_replace(name, codeCount, "m31.", std::regex_constants::format_first_only);
      ASSERT_NE(other, name);
      leftovers.push_back(other);
      std::filesystem::copy_file(archive_ + "/" + name, archive_ + "/" + other);
    }
    ASSERT_FALSE(leftovers.empty()) << "the archive holds no 1:8 code files";
    uint64_t pageSize = 0;
    // The largest size found wins, and 0 means none. Doubling it below, say 4096 to 8192,
    // therefore gives a name the archive does not already use.
    for (uint64_t size : {4096u, 8192u, 16384u, 32768u}) {
      if (own.count(PageChecksumFormat::checksumFileName(PackageStore::kFileName, size))) pageSize = size;
    }
    ASSERT_NE(pageSize, 0u) << "the data file has no page checksums";
    leftovers.push_back(PageChecksumFormat::checksumFileName(PackageStore::kFileName, pageSize * 2));
    std::filesystem::copy_file(archive_ + "/" + PageChecksumFormat::checksumFileName(PackageStore::kFileName, pageSize),
                               archive_ + "/" + leftovers.back());

    auto command = item.make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    const auto failure = runToEnd(command, std::chrono::seconds(300));
    // The streamed text is evaluated only when the assertion fails, so an empty `failure` is not
    // dereferenced.
    ASSERT_FALSE(failure) << failure->reason();

    // An empty optional is unequal to 4, so a setting that was not restored fails here too.
    EXPECT_EQ(setting(RepositoryPackage::kCorrectionCodeLevelKey), 4);
    EXPECT_EQ(setting(RepositoryPackage::kCorrectionCodeSchemeKey), 0);
    const auto now = filesOfArchive();
    for (const auto& name : leftovers) EXPECT_EQ(now.count(name), 0u) << name << " left behind";
    // Only the code files, known by their prefix, are held to survive; other names in `own` are
    // not checked.
    for (const auto& name : own) {
      if (name.rfind(PageChecksumFormat::baseName(PackageStore::kFileName) + "_p", 0) == 0) {
        EXPECT_EQ(now.count(name), 1u) << name << " deleted";
      }
    }
    auto verify = VerifyCommand::make();
    verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    const auto verified = runToEnd(verify, std::chrono::seconds(300));
    EXPECT_FALSE(verified) << verified->reason();
  }
}

}  // namespace
}  // namespace kavrell
