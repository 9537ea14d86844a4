/*
 * Checks both kinds of archive reference against a real package folder: the names they answer,
 * what counts as valid, how the UUID is found and kept, how a bookmark follows a rename, and which
 * stored forms decode. The fixture puts a package at home() before each of its tests and points
 * the status group folder into the test folder. Archives come from archived() for real references
 * and from forged() for hand-made ones, and both are read back through
 * RepositoryReference::unarchived. Where the two kinds should agree, a test runs the same checks
 * on both.
 */
#include "repository/package/RepositoryReference.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryPathReference.h"
#include "repository/package/RepositoryStatus.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using testing::ArchiveFixture;

// An object archived under a chosen class name with chosen fields: the archives older
// versions and other programs wrote, and damaged ones.
class ForgedObject : public PlistObject {
 public:
  ForgedObject(std::string className, PlistDictionary fields)
      : className_(std::move(className)), fields_(std::move(fields)) {}
  // This is the name the archive stores, which lets the object pass for an instance of any class,
  // known or not.
  std::string className() const override { return className_; }
  std::string description() const override { return className_; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // The fields are written unchecked, so a case can leave out a key or give it a value of the
    // wrong type.
    for (const auto& [key, value] : fields_) coder.encodeObject(value, key);
  }

 private:
  std::string className_;
  PlistDictionary fields_;
};

// Unlike archived(), this does not register the archived classes; the test that uses it does so
// itself.
PlistData forged(const std::string& className, const PlistDictionary& fields) {
  return KeyedArchiver::archivedData(PlistValue(PlistObjectRef(std::make_shared<ForgedObject>(className, fields))));
}

PlistData archived(const RepositoryReference::Ref& reference) {
  RepositoryReference::registerForKeyedCoding();
  return KeyedArchiver::archivedData(PlistValue(PlistObjectRef(reference)), true);
}

class RepositoryReferenceTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    // The archive package made by the fixture is renamed to carry the archive extension.
    ArchiveFixture::SetUp();
    // The base SetUp has to run first, since it makes the package that is moved here. From now on
    // archivePath() names nothing, and tests use home().
    std::filesystem::rename(archivePath(), home());
    RepositoryStatus::setStatusGroupFolderForTesting(folder_.at("Status"));
  }
  // The status folder is set through a static function, so without this reset it would stay in
  // force for later tests in the same process.
  void TearDown() override { RepositoryStatus::setStatusGroupFolderForTesting(std::nullopt); }
  std::string home() const { return folder_.at("Home.varnia"); }
  // Saves a status for the package at home() and returns its UUID, the value the references are
  // then expected to find. Until a test calls this, repositoryUUID() has nothing to read.
  std::string saveStatus() {
    auto status = RepositoryStatus::statusForRepository(*RepositoryPackage::makeWithRepositoryPath(home()));
    status->save();
    return *status->repositoryUUID();
  }
};

TEST_F(RepositoryReferenceTest, PathReferencesNameTheirPathAsGiven) {
  // Nothing is expected to exist at this path, so the answers must come from the string alone.
  // That is also why the display name below has lost its extension.
  auto offline = RepositoryPathReference::referenceToPath(std::string("/Volumes/Backup/Home.varnia"));
  EXPECT_EQ(offline->path(), "/Volumes/Backup/Home.varnia");
  EXPECT_EQ(offline->url(), "file:///Volumes/Backup/Home.varnia");
  EXPECT_EQ(offline->name(), "Home.varnia");
  EXPECT_EQ(offline->displayName(), "Home");
  EXPECT_FALSE(offline->reachable());
  EXPECT_FALSE(offline->repositoryUUID());
  EXPECT_TRUE(offline->isEqual(*RepositoryPathReference::referenceToURL(std::string("file:///Volumes/Backup/Home.varnia"))));
  EXPECT_FALSE(offline->isEqual(*RepositoryPathReference::referenceToPath(std::string("/Volumes/Backup/Home2.varnia"))));
  // Compares pointers: a path carries no security scope, so the same object is handed back.
  EXPECT_EQ(offline->makeSafeReference(), offline);
  EXPECT_FALSE(offline->refreshed());
  EXPECT_NE(offline->description().find("RepositoryPathReference.0x"), std::string::npos);
  EXPECT_NE(offline->description().find("(/Volumes/Backup/Home.varnia)"), std::string::npos);

  // A relative path is made absolute once, where it enters.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The current folder belongs to the whole process, so it is saved above and put back below.
  ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
  auto relative = RepositoryPathReference::referenceToPath(std::string("Home.varnia"));
  auto alias = RepositoryAliasReference::referenceToPath(std::string("Home.varnia"));
  // Going back before the checks shows that the paths were fixed when the references were made:
  // one resolved only now would start from the wrong folder.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(relative->path(), home());
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->path(), home());
  // Equal to any reference with that path.
  EXPECT_TRUE(relative->isEqual(*alias));
  // Input that cannot name a file gives null, not a reference without a path.
  EXPECT_FALSE(RepositoryPathReference::referenceToURL(std::string("http://host/Home.varnia")));
  EXPECT_FALSE(RepositoryPathReference::referenceToPath(std::nullopt));
}

TEST_F(RepositoryReferenceTest, OnlyReachableFoldersWithTheArchiveExtensionAreValid) {
  std::filesystem::create_directory(folder_.at("Other.folder"));
  testing::writeFile(folder_.at("Plain.varnia"), "not a package");
  // Each failing case breaks a different condition of valid(): a plain file with the right
  // extension, a folder with the wrong one, and a path with nothing there.
  const struct {
    std::string path;
    bool valid;
  } cases[] = {{home(), true}, {folder_.at("Plain.varnia"), false}, {folder_.at("Other.folder"), false},
               {folder_.at("Missing.varnia"), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(RepositoryPathReference::referenceToPath(c.path)->valid(), c.valid) << c.path;
    auto alias = RepositoryAliasReference::referenceToPath(c.path);
    // No bookmark can be made for the missing item, so the alias is null for that case, as the
    // check after the loop confirms.
    if (alias) {
      EXPECT_EQ(alias->valid(), c.valid) << c.path;
    }
  }
  EXPECT_FALSE(RepositoryAliasReference::referenceToPath(folder_.at("Missing.varnia")));
}

TEST_F(RepositoryReferenceTest, TheArchiveUUIDComesFromItsStatusAndIsKept) {
  auto byPath = RepositoryPathReference::referenceToPath(home());
  auto byBookmark = RepositoryAliasReference::referenceToPath(home());
  // This miss must not be kept, or the same object could not find the UUID two lines below.
  EXPECT_FALSE(byPath->repositoryUUID());  // no status yet
  const std::string uuid = saveStatus();
  EXPECT_EQ(byPath->repositoryUUID(), uuid);
  EXPECT_EQ(byBookmark->repositoryUUID(), uuid);
  // The package is still valid and only its status is gone, so the answer that follows can come
  // only from the kept value.
  std::filesystem::remove(home() + "/status.plist");
  EXPECT_EQ(byPath->repositoryUUID(), uuid);
  EXPECT_EQ(byPath->cachedRepUUID(), uuid);
}

TEST_F(RepositoryReferenceTest, ABookmarkFollowsARenameAndRemembersAnArchiveThatIsGone) {
  const std::string uuid = saveStatus();
  auto alias = RepositoryAliasReference::referenceToPath(home());
  auto byPath = RepositoryPathReference::referenceToPath(home());
  ASSERT_TRUE(alias);
  // Read while the archive is in place, to be compared with what the bookmark remembers once it is
  // gone.
  const auto volumeName = alias->volumeName();
  ASSERT_TRUE(volumeName);
  EXPECT_EQ(alias->volumeDisplayName(), volumeName);

  // The new name is in the same folder, which the bookmark can follow. The move into "away"
  // further down is one it does not.
  std::filesystem::rename(home(), folder_.at("Renamed.varnia"));
  EXPECT_EQ(alias->resolveWithUI(false, false), WBPath::pathWithPath(folder_.at("Renamed.varnia"))->url());
  // Following the rename has renewed the bookmark, so the path and name below are the new ones.
  EXPECT_TRUE(alias->refreshed());
  EXPECT_EQ(alias->path(), folder_.at("Renamed.varnia"));
  EXPECT_EQ(alias->name(), "Renamed.varnia");
  EXPECT_TRUE(alias->valid());
  EXPECT_EQ(alias->repositoryUUID(), uuid);
  // A path reference does not follow: it still names the old path, where nothing is left.
  EXPECT_FALSE(byPath->reachable());

  // Moved out of its folder (as good as on a volume that is not mounted): the names come
  // from the bookmark data, and nothing is resolved.
  std::filesystem::create_directory(folder_.at("away"));
  std::filesystem::rename(folder_.at("Renamed.varnia"), folder_.at("away/Renamed.varnia"));
  // The reference is stored and read back after the move, so it has only the bookmark data to go
  // on and none of the state alias gathered above.
  auto gone = RepositoryAliasReference::unarchived(archived(alias));
  // Neither allowing the interface nor allowing mounting may change the outcome, so all four
  // combinations are tried.
  for (bool ui : {false, true}) {
    for (bool mount : {false, true}) {
      EXPECT_FALSE(std::static_pointer_cast<RepositoryAliasReference>(gone)->resolveWithUI(ui, mount));
    }
  }
  EXPECT_FALSE(gone->reachable());
  EXPECT_EQ(gone->volumeName(), volumeName);
  // The remembered name keeps its extension, whereas a path reference to an unreachable archive is
  // shown without it.
  EXPECT_EQ(gone->displayName(), "Renamed.varnia");
  EXPECT_EQ(gone->name(), "Renamed.varnia");
  // alias had its UUID cached before it was archived. That value does not come back with the
  // decoded reference, and an unreachable package cannot supply it.
  EXPECT_FALSE(gone->repositoryUUID());
}

TEST(RepositoryAliasReferenceOptions, FollowTheInterfaceAndMountingChoices) {
  const struct {
    bool ui, mount;
    // Each choice that is turned off adds its own bit: no interface gives 0x100, no mounting gives
    // 0x200, and neither gives 0x100 + 0x200 = 0x300.
    uint64_t options;
  } table[] = {{true, true, 0}, {false, true, 0x100}, {true, false, 0x200}, {false, false, 0x300}};
  for (const auto& row : table)
    EXPECT_EQ(RepositoryAliasReference::resolutionOptions(row.ui, row.mount), row.options) << row.ui << row.mount;
}

TEST_F(RepositoryReferenceTest, KeyedArchivesRoundTrip) {
  auto byPath = RepositoryPathReference::referenceToPath(home());
  auto back = RepositoryReference::unarchived(archived(byPath));
  // The cast checks that the kind survives as well as the path; equality alone would accept a
  // bookmark reference.
  ASSERT_TRUE(std::dynamic_pointer_cast<RepositoryPathReference>(back));
  EXPECT_EQ(back->path(), home());
  EXPECT_TRUE(back->isEqual(*byPath));

  // Paths are bytes.
  const std::string odd = folder_.at(std::string("caf\xe9.varnia"));
  std::filesystem::rename(home(), odd);
  for (const RepositoryReference::Ref& reference : std::vector<RepositoryReference::Ref>{
           RepositoryPathReference::referenceToPath(odd), RepositoryAliasReference::referenceToPath(odd)}) {
    ASSERT_TRUE(reference);
    auto decoded = RepositoryReference::unarchived(archived(reference));
    EXPECT_EQ(decoded->path(), odd) << reference->className();
    EXPECT_EQ(decoded->name(), std::string("caf\xe9.varnia")) << reference->className();
    EXPECT_TRUE(decoded->valid()) << reference->className();
  }
  // The rest of the test works on home() again, so the package gets its name back.
  std::filesystem::rename(odd, home());

  auto alias = RepositoryAliasReference::referenceToPath(home());
  auto aliasBack = std::dynamic_pointer_cast<RepositoryAliasReference>(RepositoryReference::unarchived(archived(alias)));
  ASSERT_TRUE(aliasBack);
  EXPECT_TRUE(aliasBack->isEqual(*alias));
  // Equality goes by what the reference names; comparing the data shows that the bookmark itself
  // is stored byte for byte.
  EXPECT_EQ(aliasBack->bookmarkPath()->data(), alias->bookmarkPath()->data());
  EXPECT_EQ(aliasBack->path(), home());
  EXPECT_FALSE(aliasBack->legacyAlias());

  // A security-scoped bookmark is handed on without its scope.
  auto scoped = RepositoryAliasReference::makeWithBookmark(
      WBBookmarkPath::makeWithSecurityScopedURL(WBPath::pathWithPath(home())->url()));
  auto safe = std::dynamic_pointer_cast<RepositoryAliasReference>(scoped->makeSafeReference());
  ASSERT_TRUE(safe);
  // With a scope to drop, a new object is needed. The plain bookmark at the end of the test
  // returns itself.
  EXPECT_NE(safe, scoped);
  EXPECT_FALSE(safe->bookmarkPath()->securityScoped());
  EXPECT_EQ(safe->path(), home());
  EXPECT_EQ(alias->makeSafeReference(), alias);
}

// Archives other versions wrote, and ones that name nothing.
TEST_F(RepositoryReferenceTest, StoredFormsOfOtherVersionsDecodeOrFailClearly) {
  RepositoryReference::registerForKeyedCoding();
  PlistData bookmarkData = WBBookmarkPath::makeWithPath(home(), WBBookmarkPath::externalFileProperties())->data();
  // The kind picks the check: "fail" expects a "Data" exception, "alias" the bookmark class, and
  // the others the path class. "path-empty" differs from "path" only in that the reference is made
  // but has no path.
  const struct {
    const char* what;
    PlistData archive;
    std::optional<std::string> path;  // none: decoding fails
    const char* kind;
  } cases[] = {
      {"older path class", forged("FileRepositoryReference", {{"path", home()}}), home(), "path"},
      {"path class without path", forged("RepositoryPathReference", {}), std::nullopt, "path-empty"},
      {"relative path", forged("RepositoryPathReference", {{"path", "Home.varnia"}}), std::nullopt, "path-empty"},
      {"raw bookmark data", forged("RepositoryAliasReference", {{"bookmark", bookmarkData}}), home(), "alias"},
      {"old alias record only", forged("RepositoryAliasReference", {{"alias", PlistData{0, 1, 2, 3}}}), std::nullopt, "fail"},
      {"neither", forged("RepositoryAliasReference", {}), std::nullopt, "fail"},
      {"bookmark of another type", forged("RepositoryAliasReference", {{"bookmark", 7}}), std::nullopt, "fail"},
      {"bookmark data naming nothing", forged("RepositoryAliasReference", {{"bookmark", PlistData{'x'}}}), std::nullopt, "fail"},
      {"unknown class", forged("SomethingElse", {{"path", home()}}), std::nullopt, "fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.kind) == "fail") {
      // Each failure, from an unknown class to a bookmark that is a number, must come out as a
      // KLException named "Data", so callers have one error to handle.
      KLException e = testing::raised([&] { RepositoryReference::unarchived(c.archive); });
      EXPECT_EQ(e.name(), "Data");
      continue;
    }
    auto reference = RepositoryReference::unarchived(c.archive);
    EXPECT_EQ(reference->path(), c.path);
    // For the older path class this also shows that the decoded reference answers the current
    // class name, not the stored one.
    EXPECT_EQ(reference->className(),
              std::string(c.kind) == "alias" ? "RepositoryAliasReference" : "RepositoryPathReference");
  }
}

TEST_F(RepositoryReferenceTest, DamagedArchivesNeverCrash) {
  for (const auto& reference : std::vector<RepositoryReference::Ref>{RepositoryPathReference::referenceToPath(home()),
                                                                     RepositoryAliasReference::referenceToPath(home())}) {
    testing::forEachDamagedCopy(archived(reference), 0, {0x01, 0x80}, [](const PlistData& damaged) {
      // A damaged copy may still decode, for example when only a letter of the path has changed,
      // so success is accepted as well as a "Data" error. An exception of another type is not
      // caught here and fails the test.
      try {
        auto decoded = RepositoryReference::unarchived(damaged);
        // The results are not checked, since a damaged reference may name anything. The calls are
        // there to put the decoded object to use.
        decoded->path();
        decoded->valid();
        decoded->volumeName();
      } catch (const KLException& e) {
        EXPECT_EQ(e.name(), "Data") << e.reason();
      }
    });
  }
}

}  // namespace
}  // namespace kavrell
