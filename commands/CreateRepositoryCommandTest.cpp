/*
 * Runs the create command on temporary folders and checks what is on the disk after a success, a
 * refused path and a failed write. Tests build a command with commandFor and run it with runToEnd,
 * which hands back the exception, if there was one. Success is judged by opening the archive again
 * through a new package object, refusal and failure by comparing treeOf snapshots taken before and
 * after. The write-failure test also swaps the file calls for ones that count writes or fail a
 * chosen one.
 */
#include "commands/CreateRepositoryCommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/WBUserPreferences.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileCalls.h"
#include "catalog/layer/LayerSet.h"
#include "repository/package/RepositoryStatus.h"
#include "repository/package/testing/StatusMirrorFolder.h"

namespace kavrell {
namespace {

using testing::ArchiveCommandTest;

// Every entry under root with its kind and, for files, its content.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be recorded as that file's content, and a dangling one as a folder.
    if (entry.is_symlink()) {
      tree[path] = "link:" + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      tree[path] = "file:" + testing::readFile(path);
    } else {
      tree[path] = "folder";
    }
  }
  return tree;
}

// Sets a preference of the engine for the life of the object (kept in memory only).
class ScopedPreference {
 public:
  ScopedPreference(const std::string& key, const PlistValue& value) : key_(key) {
    WBUserPreferences::sharedPreferences()->setValue(value, key_, RepositoryCommand::kHelperDomain);
  }
  // The key goes back to an empty value, not to the one it had before, so two objects for the same
  // key must not be nested.
  ~ScopedPreference() { WBUserPreferences::sharedPreferences()->setValue(PlistValue(), key_, RepositoryCommand::kHelperDomain); }

 private:
  std::string key_;
};

class CreateRepositoryCommandTest : public ArchiveCommandTest {
 protected:
  static void SetUpTestSuite() {
    ArchiveCommandTest::SetUpTestSuite();
    kavrell::testing::usePrivateUserLibrary();  // this suite changes preferences
  }
  // Prepares a command without running it. Left out, the settings stay nullopt, which the command
  // treats like an empty dictionary.
  std::shared_ptr<CreateRepositoryCommand> commandFor(const std::string& path,
                                                      std::optional<PlistDictionary> settings = std::nullopt) {
    auto command = CreateRepositoryCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(path));
    command->setSettings(std::move(settings));
    return command;
  }
};

TEST_F(CreateRepositoryCommandTest, MakesAnArchiveThatOpensWithExactlyItsSettingsAndAFirstStatus) {
  PlistDictionary settings;
  settings["CompactCompressionLevel"] = PlistValue(int64_t(3));
  settings["RetainDeletedItemsDuration"] = PlistValue(int64_t(14));
  settings["Label"] = PlistValue("Büro");
  // No settings, empty settings and filled ones. The first two must both give an archive with an
  // empty dictionary.
  const std::vector<std::optional<PlistDictionary>> cases = {std::nullopt, PlistDictionary(), settings};
  int index = 0;
  for (const auto& given : cases) {
    SCOPED_TRACE(index);
    const std::string path = folder_.at("made" + std::to_string(index++) + ".varnia");
    const auto before = std::chrono::system_clock::now();
    auto command = commandFor(path, given);
    auto failure = runToEnd(command);
    ASSERT_FALSE(failure) << failure->what();
    const auto after = std::chrono::system_clock::now();
    EXPECT_FALSE(command->repository()->isOpen());

    // A new object has nothing in memory from the creation, so the settings compared below are the
    // ones that reached the disk.
    auto package = RepositoryPackage::makeWithRepositoryPath(path);
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    ASSERT_TRUE(package->layerSet());
    EXPECT_EQ(package->layerSet()->count(), 0u);
    EXPECT_EQ(package->allSettings(), given.value_or(PlistDictionary()));
    package->close();

    auto status = RepositoryStatus::statusForRepository(*package);
    ASSERT_TRUE(status->lastVerifyDate());
    // The date must fall between the two clock readings, with a second to spare at both ends: a
    // run begun at 10.7 s whose date was kept as a whole 10 s still passes, as the lower bound is
    // 9.7 s.
    EXPECT_GE(*status->lastVerifyDate(), before - std::chrono::seconds(1));
    EXPECT_LE(*status->lastVerifyDate(), after + std::chrono::seconds(1));
    EXPECT_EQ(status->repositoryFree(), std::optional<int64_t>(0));
    // Creation opens the owner file for updating and closes it at once, which is enough to leave
    // it in the package.
    EXPECT_TRUE(::access((path + "/.owner").c_str(), F_OK) == 0);
  }
}

TEST_F(CreateRepositoryCommandTest, RefusedPathsLeaveEverythingAsItWas) {
  const std::string outer = createArchive("outer.varnia");
  ::mkdir(folder_.at("outer.varnia/sub").c_str(), 0755);
  ::symlink(outer.c_str(), folder_.at("alias").c_str());
  testing::writeFile(folder_.at("plain-file"), "not a folder");
  ::mkdir(folder_.at("taken.varnia").c_str(), 0755);
  testing::writeFile(folder_.at("taken.varnia/keep"), "mine");
  testing::writeFile(folder_.at("taken-file"), "also mine");
  ::symlink("nowhere", folder_.at("dangling").c_str());
  // A folder that holds an archive's data file is an archive, whatever its name.
  ::mkdir(folder_.at("renamed").c_str(), 0755);
  // An empty file will do, since the check for an enclosing archive only asks whether the data
  // file exists.
  testing::writeFile(folder_.at("renamed/repository.data"), "");

  struct Case {
    std::string path;
    std::string reason;
    std::string detail;  // a detail the exception must carry
  };
  // The dangling link counts as existing because the check uses lstat, which sees the link and not
  // its missing target. The alias is resolved to outer.varnia before the search for an enclosing
  // archive, and from outer.varnia/sub that search climbs one folder to find it. A name of 256
  // bytes is one more than the NAME_MAX of 255.
  const std::vector<Case> cases = {
      {folder_.at("plain-file/new.varnia"), "path is not a folder", "Folder"},
      {folder_.at("missing/new.varnia"), "path is not a folder", "Folder"},
      {folder_.at("taken.varnia"), "archive already exists", "Archive"},
      {folder_.at("taken-file"), "archive already exists", "Archive"},
      {folder_.at("dangling"), "archive already exists", "Archive"},
      {folder_.at("outer.varnia/inner.varnia"), "archive cannot be created inside another archive", "Archive"},
      {folder_.at("outer.varnia/sub/inner.varnia"), "archive cannot be created inside another archive", "Archive"},
      {folder_.at("alias/inner.varnia"), "archive cannot be created inside another archive", "Archive"},
      {folder_.at("renamed/inner.varnia"), "archive cannot be created inside another archive", "Archive"},
      {folder_.at(".."), "archive name is not a valid file name", "Name"},
      {folder_.at(std::string(256, 'n')), "archive name is not a valid file name", "Name"},
  };
  // Taken once before the loop, so every refusal is measured against the same start and a change
  // made by one case can't become the baseline of the next.
  const auto tree = treeOf(folder_.path());
  for (const auto& item : cases) {
    SCOPED_TRACE(item.path);
    auto failure = runToEnd(commandFor(item.path));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), "Syntax");
    EXPECT_EQ(failure->reason(), item.reason);
    EXPECT_TRUE(failure->details().count(item.detail));
    EXPECT_EQ(treeOf(folder_.path()), tree);
  }
}

// A write that fails anywhere in the run, from preparing the package to its finish,
// either is survived or ends the run with the parent folder exactly as it was before and
// no status mirror of the archive left. An archive made with a correction level writes
// its code and page checksum files as well; one that survives opens for writing.
TEST_F(CreateRepositoryCommandTest, FailedCreationLeavesTheParentFolderAsItWas) {
  testing::TemporaryFolder mirrors("mirrors");
  testing::StatusMirrorFolder mirrorFolder(mirrors.path());
  auto clearMirrors = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(mirrors.path(), error))
      std::filesystem::remove_all(entry.path());
  };
  // A default-made directory iterator is the end iterator, so equality means the folder has no
  // entries.
  const auto noMirrors = [&] {
    std::error_code error;
    return std::filesystem::directory_iterator(mirrors.path(), error) == std::filesystem::directory_iterator();
  };
  // A file beside the archive shows that the clean-up after a failure removes nothing but the new
  // package.
  testing::writeFile(folder_.at("neighbour"), "kept");
  const std::string path = folder_.at("new.varnia");
  PlistDictionary withCodes;
  withCodes[RepositoryPackage::kCorrectionCodeLevelKey] = PlistValue(int64_t(4));
  for (const std::optional<PlistDictionary>& settings : {std::optional<PlistDictionary>(), std::optional(withCodes)}) {
    SCOPED_TRACE(settings ? "with codes" : "plain");
    uint64_t writes = 0;
    {
      // The first run fails nothing. It counts the writes of a whole creation, which sets how many
      // failing runs follow.
      FaultyFileCalls counting;
      ScopedFileCalls installed(counting);
      auto failure = runToEnd(commandFor(path, settings));
      ASSERT_FALSE(failure) << failure->what();
      writes = counting.writeCount();
    }
    // Both checks guard the loop below: with no writes counted it would not run at all, and
    // without a mirror here the later test for leftover mirrors would prove nothing.
    ASSERT_GT(writes, 0u);
    ASSERT_FALSE(noMirrors());
    std::filesystem::remove_all(path);
    clearMirrors();
    // Taken after the counted archive is gone, so the snapshot holds the neighbour file alone.
    const auto tree = treeOf(folder_.path());

    int failed = 0;
    // Write numbers start at 1. If the first run counted 12 writes, twelve runs follow, and run 5
    // gets ENOSPC at its fifth write.
    for (uint64_t nth = 1; nth <= writes; ++nth) {
      SCOPED_TRACE(nth);
      FaultyFileCalls calls;
      calls.failWrite(nth, ENOSPC);
      std::optional<KLException> failure;
      {
        // The faulty calls are in place only for the run itself, so the checks and the clean-up
        // afterwards use the normal ones.
        ScopedFileCalls installed(calls);
        failure = runToEnd(commandFor(path, settings));
      }
      if (!failure) {
        // A failed write the creation tolerates (a status record): the archive is whole.
        auto package = RepositoryPackage::makeWithRepositoryPath(path);
        // Opening in a capture mode asks more than reading would: it fails for an archive whose
        // correction level names code files that were not made.
        EXPECT_NO_THROW(package->prepareWithMode(PreparationMode::captureWithDataHash()));
        package->close();
        std::filesystem::remove_all(path);
        clearMirrors();
        continue;
      }
      ++failed;
      EXPECT_EQ(treeOf(folder_.path()), tree);
      EXPECT_TRUE(noMirrors());
      // After a clean failure there is nothing to remove. When an expectation above did not hold,
      // this keeps the leftovers from making the next write number fail too.
      std::filesystem::remove_all(path);
      clearMirrors();
    }
    // If every failed write were survived, the checks for a clean parent folder would never have
    // run.
    EXPECT_GT(failed, 0);
  }
}

TEST_F(CreateRepositoryCommandTest, ExistingArchiveNamesItsFolderAndDisplayName) {
  const std::string path = createArchive("twice.varnia");
  // Calls the class operation directly, without a command object, so the exception is seen as
  // createPackageAtPath raises it.
  auto failure = testing::raised([&] { CreateRepositoryCommand::createPackageAtPath(path, std::nullopt); });
  EXPECT_EQ(failure.reason(), "archive already exists");
  EXPECT_EQ(failure.details().at("Folder").stringValue(), folder_.path());
  // The display name of the path keeps the extension, unlike the archive name in the command's
  // description.
  EXPECT_EQ(failure.details().at("Archive").stringValue(), "twice.varnia");
}

TEST_F(CreateRepositoryCommandTest, PackageIsExcludedFromSystemBackupsUnlessTurnedOff) {
  std::vector<uint8_t> probe = {'x'};
  // A failure to set the attribute is only logged by the creation, so on a file system without
  // user attributes the test would fail for no fault of the command. The probe finds that out
  // first.
  if (setExtendedAttribute(folder_.path(), "user.kavrell.probe", probe) != 0)
    GTEST_SKIP() << "the temporary folder takes no user attributes";
  // The attribute's text "false" is what marks the package as excluded. A missing attribute, or
  // one with another text, counts as not excluded.
  auto excluded = [](const std::string& path) {
    std::vector<uint8_t> value;
    if (getExtendedAttribute(path, CreateRepositoryCommand::kExcludedFromBackupAttribute, value) != 0) return false;
    return std::string(value.begin(), value.end()) == "false";
  };
  // No preference is set yet, so this covers the default, which is to exclude.
  EXPECT_TRUE(excluded(createArchive("default.varnia")));
  ScopedPreference off(CreateRepositoryCommand::kExcludesArchivePackageKey, PlistValue(false));
  EXPECT_FALSE(excluded(createArchive("kept.varnia")));
}

TEST_F(CreateRepositoryCommandTest, TableMakesTheCommandAndItDescribesItsArchive) {
  // Registration has to come before the lookup by name, as it gives the table the maker for this
  // class.
  CreateRepositoryCommand::registerInCommandTable();
  auto command = std::dynamic_pointer_cast<CreateRepositoryCommand>(Command::commandForName("create"));
  ASSERT_TRUE(command);
  // Without an archive reference the display name is empty, and the description falls back to the
  // general one.
  EXPECT_EQ(command->functionalDescriptionBrief(false), "Create archive");
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(folder_.at("Photos.varnia")));
  EXPECT_EQ(command->functionalDescriptionBrief(false), "Create Photos");
  EXPECT_TRUE(command->canCancel());
}

}  // namespace
}  // namespace kavrell
