/*
 * Checks how an archive's security.plist and its separate key file are read, written and reported.
 * The fixture makes a temporary package and sets XDG_DATA_HOME to a folder beside it; tests put
 * files there by hand, open the package with makeInfo() and look at the answers, the raised
 * KLExceptions, the log or the bytes on disk. Changes to security.plist take two steps, a scribble
 * written beside it and then promoteDeferringCleanup(), while rewriteEncryptionKeyFile() needs no
 * promotion. Write failures are produced by a FaultyFileCalls that is in force only while a
 * ScopedFileCalls block lasts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/WBBookmarkPath.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/PropertyList.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {
namespace {

using testing::raised;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;
using testing::writeFile;

std::string xml(const PlistDictionary& dictionary) {
  PlistData bytes = dataFromPropertyList(PlistValue(dictionary), PropertyListFormat::XML);
  return std::string(bytes.begin(), bytes.end());
}

// Needs a file whose top level is a dictionary, as the pointer from dictionary() is followed
// unchecked. The result is a copy, so it outlives the parsed value.
PlistDictionary readDictionary(const std::string& path) {
  std::string text = readFile(path);
  return *propertyListFromData(PlistData(text.begin(), text.end())).dictionary();
}

// An archive package folder and a user support folder, both temporary.
class SecurityInfoTest : public ::testing::Test {
 protected:
  // Only the package folder is made here. The data folder is left missing, so tests that place a
  // key file by hand must create its folders first.
  SecurityInfoTest() : data_("XDG_DATA_HOME", root_.at("data")) { std::filesystem::create_directories(packagePath()); }

  std::string packagePath() const { return root_.at("Archive.kavrell"); }
  std::string securityFile() const { return packagePath() + "/security.plist"; }
  // Each call gives a new object, so a second call shows what is on disk and not what an earlier
  // object remembers.
  std::shared_ptr<SecurityInfo> makeInfo() const {
    return SecurityInfo::makeWithRepositoryDirectory(WBPath::pathWithPath(packagePath()));
  }
  // A security file saying the archive is encrypted, with the given extra entries.
  void writeEncryptedSecurityFile(const std::string& uuid, PlistDictionary extra = {}) const {
    // Set after the extras, so these two entries win over any of the same name. The caller's
    // dictionary stays as it was, because extra is taken by value.
    extra["UUID"] = uuid;
    extra["encryption"] = PlistDictionary{{"data", true}, {"desc", "256-bit AES"}};
    writeFile(securityFile(), xml(extra));
  }
  // The file is found by the identifier in its name. The UUID entry inside it is separate, which
  // lets a test put another archive's identifier in a file named for this one.
  std::string keyFileFor(const std::string& uuid) const {
    return SecurityInfo::localEncryptionKeysPath()->pathToFile(uuid + ".plist");
  }
  void writeKeyFile(const std::string& uuid, PlistDictionary content) const {
    // The folder does not exist in a new fixture, and writing a file into a missing folder would
    // fail.
    std::filesystem::create_directories(SecurityInfo::localEncryptionKeysPath()->path());
    writeFile(keyFileFor(uuid), xml(content));
  }

  // Must stay above data_: members are built in the order declared, and data_ is initialized from
  // root_.at().
  TemporaryFolder root_;
  ScopedEnvironment data_;
};

constexpr const char* kUUID = "0F6B1C2E-3D4A-4B5C-8D9E-A0B1C2D3E4F5";

// The two ways in differ: infoForRepositoryPath() answers null when there is no security file,
// while the factory still gives an object. That object answers "no" to each question, and its key
// info is null instead of an exception.
TEST_F(SecurityInfoTest, PackageWithoutSecurityFileIsNotEncrypted) {
  EXPECT_EQ(SecurityInfo::infoForRepositoryPath(packagePath()), nullptr);
  auto info = makeInfo();
  EXPECT_FALSE(info->usesEncryption());
  EXPECT_FALSE(info->hasEncryptionKeyPassword());
  EXPECT_FALSE(info->hasRecoveryKey());
  EXPECT_EQ(info->encryptKeyInfo(), nullptr);
  EXPECT_EQ(info->encryptionDescription(), "AES");
}

TEST_F(SecurityInfoTest, IdentifierIsMadeOnceAndReachesTheArchiveAtPromotion) {
  auto info = makeInfo();
  // The package holds no identifier yet, so the first question makes one. The second must get the
  // same text from the object's own state, since nothing has been written so far.
  std::string uuid = info->securityUUID();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(info->securityUUID(), uuid);

  info->rewriteSecurityInfo();
  // Written to the scribble only: the archive changes at promotion.
  EXPECT_FALSE(std::filesystem::exists(securityFile()));
  EXPECT_TRUE(std::filesystem::exists(packagePath() + "/security_scribble.plist"));
  info->promoteDeferringCleanup(nullptr);
  EXPECT_FALSE(std::filesystem::exists(packagePath() + "/security_scribble.plist"));

  // Read by a separate object, so a matching identifier can only have come through the file.
  auto reread = SecurityInfo::infoForRepositoryPath(packagePath());
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(reread->securityUUID(), uuid);
  EXPECT_NE(readFile(securityFile()).find("<?xml"), std::string::npos);
}

// A question about an archive never takes away the scribble of a commit that another
// process, or the next open after a kill, still promotes; nor does it read or promote it.
TEST_F(SecurityInfoTest, ScribbleItDidNotWriteIsKeptButNeverReadNorPromoted) {
  writeEncryptedSecurityFile(kUUID);
  const std::string before = readFile(securityFile());
  writeFile(packagePath() + "/security_scribble.plist", "written by another commit");
  auto info = makeInfo();
  EXPECT_EQ(info->securityUUID(), kUUID);
  EXPECT_TRUE(info->usesEncryption());
  // This object wrote no scribble of its own, so there is nothing for it to promote. Both files
  // must keep their exact bytes, the foreign scribble included.
  info->promoteDeferringCleanup(nullptr);
  EXPECT_EQ(readFile(securityFile()), before);
  EXPECT_EQ(readFile(packagePath() + "/security_scribble.plist"), "written by another commit");
}

TEST_F(SecurityInfoTest, PackageControllerRemovesALeftOverScribble) {
  writeEncryptedSecurityFile(kUUID);
  writeFile(packagePath() + "/security_scribble.plist", "half written");
  auto folder = WBPath::pathWithPath(packagePath());
  // Built directly on a SecurityFileScribble, unlike makeInfo(), the object clears a leftover
  // scribble while it is constructed; the check comes before any question is asked.
  SecurityInfo info(std::make_shared<SecurityFileScribble>(SecurityInfo::kSecurityFileName, folder), folder);
  EXPECT_FALSE(std::filesystem::exists(packagePath() + "/security_scribble.plist"));
  EXPECT_TRUE(info.usesEncryption());
}

struct DamagedCase {
  const char* name;
  // Held as a std::string because some contents are computed, such as a valid file cut in half.
  std::string content;
};

class DamagedSecurityFile : public SecurityInfoTest, public ::testing::WithParamInterface<DamagedCase> {};

// A damaged security file is reported; it never reads as "not encrypted".
TEST_P(DamagedSecurityFile, IsReportedNotTakenForUnencrypted) {
  writeFile(securityFile(), GetParam().content);
  auto info = makeInfo();
  // The damage shows at the first question. makeInfo() stands outside raised(), so constructing
  // the object on a damaged file must not throw.
  KLException e = raised([&] { info->usesEncryption(); });
  EXPECT_EQ(e.name(), "Security");
  EXPECT_EQ(e.reason(), "failed to read security file");
  EXPECT_TRUE(e.hasFlag(".DataBad"));
  // The message names the damaged file, so the user can tell which archive it concerns.
  EXPECT_NE(std::string(e.what()).find(securityFile()), std::string::npos);
  // Asked again, the same answer: nothing was cached as empty.
  EXPECT_EQ(raised([&] { info->securityUUID(); }).reason(), "failed to read security file");
}

// Whole, this reads as an encrypted archive. The "Truncated" case keeps the first half only, which
// loses the closing tags.
std::string validEncryptedFile() { return xml({{"UUID", kUUID}, {"encryption", PlistDictionary{{"data", true}}}}); }

// The first three contents do not parse, the array parses but is not a dictionary, and the last
// three are dictionaries with one entry of the wrong type. The names become part of the test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedSecurityFile,
    ::testing::Values(DamagedCase{"Empty", ""}, DamagedCase{"Garbage", "\x01\x02not a property list"},
                      DamagedCase{"Truncated", validEncryptedFile().substr(0, validEncryptedFile().size() / 2)},
                      DamagedCase{"TopLevelArray", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
                      DamagedCase{"EncryptionNotADictionary", xml({{"encryption", "yes"}})},
                      DamagedCase{"RecoveryNotADictionary", xml({{"recovery", 1}})},
                      DamagedCase{"IdentifierNotAText", xml({{"UUID", 12}})}),
    [](const auto& info) { return std::string(info.param.name); });

// A security file that no longer says "encrypted" is checked against what else shows
// that the archive had a key; a plain archive shows nothing.
TEST_F(SecurityInfoTest, TracesOfEncryptionOutliveALostEncryptionEntry) {
  const std::string otherUUID = "11111111-2222-4333-8444-555555555555";
  struct Case {
    const char* name;
    // Without a value no security file is written.
    std::optional<PlistDictionary> securityFile;
    // The UUID put inside the key file, whose name carries kUUID whoever the owner is. Without a
    // value there is no key file.
    std::optional<std::string> keyFileOwner;
    std::optional<std::string> expected;  // the start of the answer
  };
  // In "encryption entry lost" the misspelled key leaves no "encryption" entry, but the key file
  // of the same identifier remains and is the trace. With no security file there is no identifier
  // to tie a key file to, so the first case expects none. The last case is properly encrypted and
  // so has no lost entry to report.
  const std::vector<Case> cases = {
      {"no security file", std::nullopt, kUUID, std::nullopt},
      {"plain with an identifier", PlistDictionary{{"UUID", kUUID}}, std::nullopt, std::nullopt},
      {"encryption entry lost", PlistDictionary{{"UUID", kUUID}, {"encryptiom", PlistDictionary{{"data", true}}}},
       kUUID, "key file "},
      {"key file of another archive", PlistDictionary{{"UUID", kUUID}}, otherUUID, std::nullopt},
      {"data lost, recovery left",
       PlistDictionary{{"encryption", PlistDictionary{{"desc", "256-bit AES"}}}, {"recovery", PlistDictionary{}}},
       std::nullopt, "recovery key"},
      {"data lost, all left", PlistDictionary{{"encryption", PlistDictionary{{"dat", true}, {"all", true}}}},
       std::nullopt, "all data encrypted"},
      {"encrypted", PlistDictionary{{"UUID", kUUID}, {"encryption", PlistDictionary{{"data", true}}}}, kUUID,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so files of the case before must go first. Removing a file that
    // is not there is no error.
    std::filesystem::remove(securityFile());
    std::filesystem::remove(keyFileFor(kUUID));
    if (c.securityFile) writeFile(securityFile(), xml(*c.securityFile));
    if (c.keyFileOwner) writeKeyFile(kUUID, {{"UUID", *c.keyFileOwner}, {"key", PlistData(32, 7)}});
    std::optional<std::string> traces = makeInfo()->encryptionTraces();
    // Stops the whole test on a mismatch, so the later cases are not run.
    ASSERT_EQ(traces.has_value(), c.expected.has_value()) << traces.value_or("");
    if (traces) {
      // rfind() with position 0 can match only at the very start: it gives 0 for a prefix and npos
      // otherwise. The answer may therefore go on after "key file ".
      EXPECT_EQ(traces->rfind(*c.expected, 0), 0u) << *traces;
    }
  }
}

TEST_F(SecurityInfoTest, KeyFileOfAnotherArchiveIsRefused) {
  writeEncryptedSecurityFile(kUUID);
  // The file name fits this archive but the identifier inside does not. The content decides: a key
  // of another archive must raise, not be handed out.
  writeKeyFile(kUUID, {{"UUID", "11111111-2222-3333-4444-555555555555"}, {"key", PlistData(32, 7)}});
  auto info = makeInfo();
  KLException e = raised([&] { info->encryptKeyInfo(); });
  EXPECT_EQ(e.reason(), "encryption file does not belong to this archive");
  // The details carry the identifier found in the file; the message also gives the expected one,
  // so both sides of the mismatch can be seen.
  EXPECT_EQ(e.details().at("identifier").stringValue(), "11111111-2222-3333-4444-555555555555");
  EXPECT_NE(std::string(e.what()).find(kUUID), std::string::npos);  // the expected identifier
}

// A key file kept elsewhere and linked into the Keys folder is still read (the link is
// the user's own; only writes refuse to go through links).
TEST_F(SecurityInfoTest, KeyFileLinkedIntoTheKeysFolderIsRead) {
  writeEncryptedSecurityFile(kUUID);
  writeKeyFile(kUUID, {{"UUID", kUUID}, {"key", PlistData(32, 7)}});
  const std::string kept = root_.at("kept-key.plist");
  // The file is written in the Keys folder first and then moved out, so that the link can take
  // over its exact name.
  std::filesystem::rename(keyFileFor(kUUID), kept);
  std::filesystem::create_symlink(kept, keyFileFor(kUUID));
  auto info = makeInfo();
  const PlistDictionary* keyInfo = info->encryptKeyInfo();
  ASSERT_NE(keyInfo, nullptr);
  EXPECT_EQ(keyInfo->at("UUID").stringValue(), kUUID);
}

struct MissingKeyCase {
  const char* name;
  // Adds a "recovery" entry to the security file. It changes only the explanation, from
  // "missingkey" to "missingkey-recover".
  bool recovery;
  const char* keyFileContent;  // null: no key file
  const char* explanation;
};

class MissingKeyFile : public SecurityInfoTest, public ::testing::WithParamInterface<MissingKeyCase> {};

// An unreadable key file counts as a missing one: the exception is the same, and the difference
// appears only in the log. The explanation depends on the recovery entry, not on what is wrong
// with the key file.
TEST_P(MissingKeyFile, RaisesMissingKeyWithTheRightExplanation) {
  PlistDictionary extra;
  if (GetParam().recovery) extra["recovery"] = PlistDictionary{{"wrapped", PlistData(8, 1)}};
  writeEncryptedSecurityFile(kUUID, extra);
  if (GetParam().keyFileContent) {
    std::filesystem::create_directories(SecurityInfo::localEncryptionKeysPath()->path());
    writeFile(keyFileFor(kUUID), GetParam().keyFileContent);
  }
  SharedCaptureLogr log;
  auto info = makeInfo();
  KLException e = raised([&] { info->encryptKeyInfo(); });
  EXPECT_EQ(e.name(), "Security");
  EXPECT_EQ(e.reason(), "missing encryption key");
  EXPECT_EQ(e.details().at(".Explain").stringValue(), GetParam().explanation);
  if (GetParam().keyFileContent) {
    // The tests that look at the log call flushed() before text(); keep that order when adding
    // checks.
    log.logger()->flushed();
    EXPECT_NE(log.logger()->text().find("invalid key plist"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingKeyFile,
                         ::testing::Values(MissingKeyCase{"NoFile", false, nullptr, "missingkey"},
                                           MissingKeyCase{"NoFileWithRecovery", true, nullptr, "missingkey-recover"},
                                           MissingKeyCase{"Unparseable", false, "<plist><dict><key>", "missingkey"},
                                           MissingKeyCase{"NotADictionary", true,
                                                          "<?xml version=\"1.0\"?><plist><array/></plist>",
                                                          "missingkey-recover"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bookmark in the key file names another folder than the package being opened. Asking for the
// key logs the warning and rewrites the bookmark to this package, so a second open finds a match
// and says nothing.
TEST_F(SecurityInfoTest, CopiedArchiveRepointsTheKeyFileOnceAndSaysSo) {
  // A real folder that lasts for the whole test, standing for the archive the key was used with
  // before.
  TemporaryFolder other;
  writeEncryptedSecurityFile(kUUID);
  writeKeyFile(
      kUUID,
      {{"UUID", kUUID}, {"key", PlistData(32, 7)}, {"bookmark", WBBookmarkPath::makeWithPath(other.path())->data()}});
  {
    SharedCaptureLogr log;
    auto info = makeInfo();
    ASSERT_NE(info->encryptKeyInfo(), nullptr);
    log.logger()->flushed();
    std::string text = log.logger()->text();
    EXPECT_NE(text.find("Decryption key last used with a different archive"), std::string::npos);
    EXPECT_NE(text.find("consider resetting its security identifier"), std::string::npos);
  }
  auto rewritten = readDictionary(keyFileFor(kUUID));
  auto resolution = bookmarkdata::resolve(*rewritten["bookmark"].data());
  ASSERT_TRUE(resolution);
  // Both sides go through realPath(), because a temporary folder may itself be reached through a
  // link and then have two spellings.
  EXPECT_EQ(WBPath::realPath(resolution->path)->path(), WBPath::realPath(packagePath())->path());
  {
    // A new capture, so that the warning of the first open cannot be found in it.
    SharedCaptureLogr log;
    auto info = makeInfo();
    ASSERT_NE(info->encryptKeyInfo(), nullptr);
    log.logger()->flushed();
    EXPECT_EQ(log.logger()->text().find("different archive"), std::string::npos);
  }
}

// The flag needs an encryption entry to live in. Without one the call adds nothing, yet writing
// and promoting still work and give back an equal dictionary.
TEST_F(SecurityInfoTest, SettingAllEncryptedWithoutEncryptionWritesTheFileUnchanged) {
  writeFile(securityFile(), xml({{"UUID", kUUID}}));
  auto info = makeInfo();
  info->setAllDataEncrypted(true);
  info->promoteDeferringCleanup(nullptr);
  EXPECT_EQ(readDictionary(securityFile()), (PlistDictionary{{"UUID", kUUID}}));

  writeEncryptedSecurityFile(kUUID);
  // A new object is needed, because the first one was made on the file without encryption.
  auto encrypted = makeInfo();
  encrypted->setAllDataEncrypted(true);
  encrypted->promoteDeferringCleanup(nullptr);
  EXPECT_TRUE(makeInfo()->allDataEncrypted());
}

TEST_F(SecurityInfoTest, KeyFileInClearIsPrivateAndSaidWhereItIsWritten) {
  auto info = makeInfo();
  info->mutableEncryptKeyInfo()["key"] = PlistData(32, 9);
  SharedCaptureLogr log;
  info->rewriteEncryptionKeyFile();
  // The package has no security file, so the name comes from the identifier this same object made.
  std::string path = keyFileFor(info->securityUUID());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log.logger()->flushed();
  std::string text = log.logger()->text();
  EXPECT_NE(text.find("without a password"), std::string::npos);
  EXPECT_NE(text.find(path), std::string::npos);
  // No stray temporary files beside it.
  size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(SecurityInfo::localEncryptionKeysPath()->path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A power cut must not lose the folders a first key file was written into: each one
// made is synced into the folder that holds it.
TEST_F(SecurityInfoTest, FoldersMadeForTheKeyFileAreSyncedIntoTheirParents) {
  std::vector<std::string> made;
  // Walks up from the Keys folder to the first folder that exists. This has to happen before the
  // write, which creates the missing ones.
  for (auto folder = std::filesystem::path(SecurityInfo::localEncryptionKeysPath()->path());
       !std::filesystem::exists(folder); folder = folder.parent_path())
    made.push_back(folder.string());
  // With nothing to create, the final loop would pass without checking anything.
  ASSERT_FALSE(made.empty());
  auto info = makeInfo();
  info->mutableEncryptKeyInfo()["key"] = PlistData(32, 5);
  FaultyFileCalls recorder;
  recorder.recordMutatingCalls();
  {
    ScopedFileCalls scoped(recorder);
    info->rewriteEncryptionKeyFile();
  }
  std::set<std::string> synced;
  for (const auto& call : recorder.recordedCalls())
    if (call.kind == FaultyFileCalls::MutatingCall::Kind::Sync) synced.insert(call.path);
  // A new folder's name is stored in its parent, so for a folder a/b the sync that matters is the
  // one on a.
  for (const auto& folder : made)
    EXPECT_TRUE(synced.count(std::filesystem::path(folder).parent_path().string())) << folder << " made, not synced";
}

TEST_F(SecurityInfoTest, AlternateKeyFilePathResolvesLinkedFolders) {
  std::filesystem::create_directories(root_.at("real-keys"));
  std::filesystem::create_directory_symlink(root_.at("real-keys"), root_.at("keys-link"));
  auto info = makeInfo();
  // The key file does not exist yet; only the folder part is a link to resolve, and the file name
  // is then added to the result.
  info->setAlternateKeyFilePath(root_.at("keys-link") + "/archive.key");
  EXPECT_EQ(info->encryptKeyFilePath(), WBPath::realPath(root_.at("real-keys"))->path() + "/archive.key");
  info->mutableEncryptKeyInfo()["key"] = PlistData(16, 3);
  info->rewriteEncryptionKeyFile();
  EXPECT_TRUE(std::filesystem::exists(root_.at("real-keys") + "/archive.key"));
  // The "Keys" folder is made in every case.
  EXPECT_TRUE(std::filesystem::is_directory(SecurityInfo::localEncryptionKeysPath()->path()));
}

TEST_F(SecurityInfoTest, FailedKeyFileWriteLeavesTheOldFileWhole) {
  writeEncryptedSecurityFile(kUUID);
  auto info = makeInfo();
  info->mutableEncryptKeyInfo()["key"] = PlistData(32, 1);
  // Writes the good file first, so that there is something for the failed write to damage.
  info->rewriteEncryptionKeyFile();
  std::string before = readFile(keyFileFor(kUUID));

  info->mutableEncryptKeyInfo()["key"] = PlistData(32, 2);
  FaultyFileCalls faulty;
  // Writes fail with "no space left" while the scoped block below lasts.
  faulty.failWritesFrom(1, ENOSPC);
  {
    ScopedFileCalls scoped(faulty);
    KLException e = raised([&] { info->rewriteEncryptionKeyFile(); });
    EXPECT_EQ(e.reason(), "could not write encryption key file");
  }
  EXPECT_EQ(readFile(keyFileFor(kUUID)), before);
  size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(SecurityInfo::localEncryptionKeysPath()->path())) {
    (void)entry;
    ++files;
  }
  // Only the old key file is left, so the failed attempt must also clear away whatever it had
  // begun.
  EXPECT_EQ(files, 1u);
}

TEST_F(SecurityInfoTest, FailedSecurityFileWriteKeepsThePromotedFile) {
  writeEncryptedSecurityFile(kUUID);
  std::string before = readFile(securityFile());
  auto info = makeInfo();
  info->mutableSecurityInfo()["recovery"] = PlistDictionary{};
  FaultyFileCalls faulty;
  faulty.failWritesFrom(1, EIO);
  {
    ScopedFileCalls scoped(faulty);
    EXPECT_EQ(raised([&] { info->rewriteSecurityInfo(); }).reason(), "failed to write security file");
  }
  // Promotion after a failed write must not put a partial scribble in place of the good file.
  info->promoteDeferringCleanup(nullptr);
  EXPECT_EQ(readFile(securityFile()), before);
}

}  // namespace
}  // namespace kavrell
