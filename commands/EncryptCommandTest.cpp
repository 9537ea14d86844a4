// The encrypt command on captured archives: encrypting leaves no trace of a file's
// content or name in the data file or the name indexes, the archive verifies and
// recalls as captured, and decrypting brings back a plain archive without a key file
// that verifies and recalls the same. Refused runs change nothing; a new archive made
// with a password is encrypted from its first capture on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "commands/EncryptCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "platform/Keychain.h"
#include "platform/testing/NoKeychain.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {
namespace {

using testing::SampleTree;

// Both markers are plain ASCII, so a byte search finds them wherever they stand unencrypted. One
// is file content and the other a file name, so a leak of either kind shows.
constexpr const char* kContentMarker = "KAVRELL-CONTENT-MARKER-7Q";
constexpr const char* kNameMarker = "Kavrell-Name-Marker-9Z.txt";

// Each test runs with cheap key derivation and a NoKeychain as the default, both set for the whole
// process. The helpers make a fresh command for every run and return its failure, or nothing when
// it ended well; the tests then judge the archive by its files, a verify and a recall.
class EncryptCommandTest : public testing::CommandRoundTripTest {
 protected:
  void SetUp() override {
    CommandRoundTripTest::SetUp();
    // Few key derivation rounds keep the password cases quick.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(std::make_shared<testing::NoKeychain>());
  }
  void TearDown() override {
    // Both settings belong to the process, not to the fixture, and would otherwise carry over into
    // whatever test runs next.
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
    CommandRoundTripTest::TearDown();
  }

  // Files whose bytes do not compress, with the content marker among them, one of them
  // under the name marker; two captures, so that the archive holds freed space too.
  void captureMarkedSource() {
    std::string marked = SampleTree::patternBytes(300000, 5);
    // Markers go in at 1000, 41000 and so on up to 281000, eight in all; the next step, 321000, is
    // past the end. Each overwrites as many bytes as it is long, so the file stays at 300000
    // bytes. The loop's own variable hides the helper at() here.
    for (size_t at = 1000; at + 64 < marked.size(); at += 40000) marked.replace(at, strlen(kContentMarker), kContentMarker);
    SampleTree::writeFile(at(kNameMarker), marked);
    std::filesystem::create_directories(at("folder"));
    for (int k = 0; k < 12; ++k)
      SampleTree::writeFile(at("folder/file-" + std::to_string(k)), SampleTree::patternBytes(5000 + 777 * k, 10 + k));
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    // File 3 goes from 7331 bytes (5000 + 777 * 3) to 9000 with another pattern, which gives the
    // second capture something to replace.
    SampleTree::writeFile(at("folder/file-3"), SampleTree::patternBytes(9000, 99));
    failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    // Taken after the last change to the source, because recalls are compared with the newest
    // captured state.
    keepCopy(source(), "captured");
  }

  // Without a password the key stays as it is in the key file, so later verifies and recalls need
  // none.
  std::optional<KLException> runEncrypt(int subcommand, std::optional<std::string> password = std::nullopt) {
    auto command = EncryptCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setSubcommand(subcommand);
    command->setPassword(std::move(password));
    return runToEnd(command);
  }
  std::optional<KLException> runVerify() {
    auto command = VerifyCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    return runToEnd(command);
  }
  // Neither the verify nor the recall is given a password, so this suits a plain archive or one
  // whose key has no password. The tree "captured" must have been kept before. The message is
  // evaluated only when the expectation fails, so an empty failure is not dereferenced.
  void expectVerifiesAndRecalls(const std::string& what) {
    SCOPED_TRACE(what);
    auto failure = runVerify();
    EXPECT_FALSE(failure) << failure->what();
    expectSameTree(place_.at("captured"), recallSource("recalled"), what);
  }

  std::string archiveFile(const std::string& name) const { return testing::readFile(archive() + "/" + name); }
  // Whether the data file or a name index holds a marker.
  bool anyMarkerInArchive() const {
    // The files are searched whole, so a marker left in freed space counts as much as one in a
    // live record.
    for (const char* name : {"repository.data", "filename.index", "displayname.index"}) {
      const std::string bytes = archiveFile(name);
      if (bytes.find(kContentMarker) != std::string::npos || bytes.find(kNameMarker) != std::string::npos) return true;
    }
    return false;
  }
  // Made anew at each call, so that a test does not go on asking an object from before the last
  // command.
  std::shared_ptr<SecurityInfo> security() const { return SecurityInfo::makeWithRepositoryDirectory(WBPath::pathWithPath(archive())); }
  // The files that were added, removed or changed between two looks at the archive.
  static std::string changes(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    std::string text;
    // The first pass finds removed and changed files, the second those that only the later look
    // has. With a and b before, and b (other bytes) and c after, the text is "removed a", "changed
    // b", "added c", one per line; an empty text means no difference.
    for (const auto& [path, bytes] : before) {
      auto found = after.find(path);
      if (found == after.end()) text += "removed " + path + "\n";
      else if (found->second != bytes) text += "changed " + path + "\n";
    }
    for (const auto& [path, bytes] : after)
      if (!before.count(path)) text += "added " + path + "\n";
    return text;
  }
  std::map<std::string, std::string> archiveFiles() const {
    std::map<std::string, std::string> files;
    // The walk includes subfolders. status.plist and .owner are left out, so a run that touches
    // only these two still counts as having changed nothing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive()))
      if (entry.is_regular_file() && entry.path().filename() != "status.plist" && entry.path().filename() != ".owner")
        files[entry.path().string()] = testing::readFile(entry.path().string());
    return files;
  }
};

// Goes through plain, encrypted, plain and encrypted again on one archive, with a verify and a
// recall after each change of encoding.
TEST_F(EncryptCommandTest, EncryptAndDecryptKeepTheArchiveWholeAndLeaveNoPlainTrace) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  ASSERT_NO_FATAL_FAILURE(captureMarkedSource());
  const std::string data = archiveFile("repository.data");
  // Without this check, a marker that never reached the plain archive, for instance because it was
  // stored in another form, would let the later search succeed without proving anything.
  ASSERT_NE(data.find(kContentMarker), std::string::npos) << "the marker must be there to be missed";
  ASSERT_NE(archiveFile("filename.index").find(kNameMarker), std::string::npos);

  auto failure = runEncrypt(EncryptCommand::kEncrypt);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_TRUE(security()->usesEncryption());
  EXPECT_TRUE(security()->allDataEncrypted());
  EXPECT_FALSE(anyMarkerInArchive());
  // The path is kept in a string because it is needed again after decrypting, to see that the file
  // itself has gone.
  const std::string keyFile = security()->encryptKeyFilePath();
  EXPECT_TRUE(std::filesystem::exists(keyFile));
  expectVerifiesAndRecalls("after encrypt");

  failure = runEncrypt(EncryptCommand::kDecrypt);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_FALSE(security()->usesEncryption());
  EXPECT_FALSE(security()->encryptionTraces());
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  expectVerifiesAndRecalls("after decrypt");

  // Plain again, the archive takes captures as before and can be encrypted once more.
  failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  failure = runEncrypt(EncryptCommand::kEncrypt);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_FALSE(anyMarkerInArchive());
  // The source has not changed since the copy was kept, so the extra capture above must still
  // recall to the same tree.
  expectVerifiesAndRecalls("encrypted again");
}

// With no capture there are no file records to encode, yet the archive must still change its state
// both ways, here with a password on the key.
TEST_F(EncryptCommandTest, EmptyArchiveIsMarkedEncryptedAndLosesItsKeyWhenDecrypted) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  auto failure = runEncrypt(EncryptCommand::kEncrypt, "a password");
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_TRUE(security()->allDataEncrypted());
  EXPECT_TRUE(security()->hasEncryptionKeyPassword());
  const std::string keyFile = security()->encryptKeyFilePath();
  failure = runEncrypt(EncryptCommand::kDecrypt, "a password");
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_FALSE(security()->usesEncryption());
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  failure = runVerify();
  EXPECT_FALSE(failure) << failure->what();
}

// A refused run leaves every file as it was (and makes no key file).
TEST_F(EncryptCommandTest, RefusedRunsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  ASSERT_NO_FATAL_FAILURE(captureMarkedSource());
  struct Case {
    const char* name;
    int subcommand;
    std::optional<std::string> password;
    const char* reason;
  };
  auto before = archiveFiles();
  // Holds the snapshot by reference, so a later assignment to it applies to the following cases. A
  // failed ASSERT inside leaves only this lambda, not the test.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto failure = runEncrypt(c.subcommand, c.password);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), c.reason);
    EXPECT_EQ(changes(before, archiveFiles()), "");
  };
  check({"decrypt a plain archive", EncryptCommand::kDecrypt, std::nullopt, "archive is not encrypted"});
  ASSERT_FALSE(runEncrypt(EncryptCommand::kEncrypt, "right"));
  // The successful encryption has just rewritten the archive, so the refusals below need a new
  // snapshot to be compared with.
  before = archiveFiles();
  for (const Case& c : {Case{"encrypt twice", EncryptCommand::kEncrypt, "right", "archive is already encrypted"},
                        Case{"decrypt with a wrong password", EncryptCommand::kDecrypt, "wrong",
                             "invalid password/passphrase"}})
    check(c);
  // The right password must still work after the wrong one was refused; once decrypted, the
  // archive can be checked without any password.
  EXPECT_EQ(runEncrypt(EncryptCommand::kDecrypt, "right"), std::nullopt);
  expectVerifiesAndRecalls("decrypted after the refusals");
}

TEST_F(EncryptCommandTest, SubcommandOutsideTheThreeIsRefused) {
  auto command = EncryptCommand::make();
  // The values just below and just above the valid range of 0 to 2.
  for (int value : {-1, 3}) EXPECT_EQ(testing::raised([&] { command->setSubcommand(value); }).name(), "Syntax");
  command->setSubcommand(EncryptCommand::kRecoverKey);
  EXPECT_EQ(command->encryptVerb(), "Recover Encryption Key");
}

TEST(EncryptCommandFreeSpace, CopyNeedsTheDataLengthPlusFourPercentOfTheCapacity) {
  struct Case {
    uint64_t data, available, capacity;
    bool room;
  };
  // Four percent of 25000 is 1000: with 1100 free, a copy of 100 leaves exactly 1000 and fits,
  // while 1099 leaves 999 and does not. Data of 500 against 400 free must be refused although the
  // unsigned difference would wrap to a huge number. A volume of capacity 0 needs no reserve, so
  // an empty copy fits.
  for (const Case& c : {Case{100, 1000 + 100, 25000, true}, Case{100, 1000 + 99, 25000, false},
                        Case{0, 0, 0, true}, Case{500, 400, 1000, false}, Case{0, 1 << 20, 1 << 20, true}}) {
    SCOPED_TRACE(std::to_string(c.data) + " of " + std::to_string(c.available));
    EXPECT_EQ(EncryptCommand::hasRoomForCopy(c.data, c.available, c.capacity), c.room);
  }
}

// create with a password: the archive is encrypted before its first capture, which
// then reads back only with the password.
TEST_F(EncryptCommandTest, CreateWithAPasswordMakesAnEncryptedArchive) {
  // The archive comes from the create command itself, not from makeArchive, because the password
  // has to be there when it is made.
  auto create = CreateRepositoryCommand::make();
  create->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  create->setPassword("the password");
  auto failure = runToEnd(create);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_TRUE(security()->allDataEncrypted());
  EXPECT_TRUE(security()->hasEncryptionKeyPassword());

  std::string marked = SampleTree::patternBytes(100000, 3);
  marked.replace(500, strlen(kContentMarker), kContentMarker);
  SampleTree::writeFile(at(kNameMarker), marked);
  keepCopy(source(), "captured");
  auto command = captureCommand({source()});
  command->setPassword("the password");
  failure = runToEnd(command);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_FALSE(anyMarkerInArchive());

  const std::string into = place_.at("without");
  std::filesystem::create_directories(into);
  EXPECT_TRUE(recall(into, {source()}));  // no password: refused
  // Built by hand because the recall helper used above passes no password.
  auto recallCommand = RecallCommand::make();
  recallCommand->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  recallCommand->setRecallPath(place_.at("with"));
  std::filesystem::create_directories(place_.at("with"));
  recallCommand->addNodeIdentifiedByString(itemList(source()));
  recallCommand->setPassword("the password");
  failure = runToEnd(recallCommand);
  ASSERT_FALSE(failure) << failure->what();
  // The recall puts the source folder under its own name inside the target, hence the added
  // "source".
  expectSameTree(place_.at("captured"), place_.at("with/source"), "recalled with the password");
}

// A key file that exists already is another archive's, perhaps: it is never replaced,
// and the half-made archive goes.
TEST_F(EncryptCommandTest, CreateRefusesAnExistingKeyFileAndLeavesNoArchive) {
  const std::string keyFile = place_.at("key.plist");
  testing::writeFile(keyFile, "someone else's key");
  auto create = CreateRepositoryCommand::make();
  create->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  create->setAlternateKeyFilePath(keyFile);
  auto failure = runToEnd(create);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "key file already exists");
  EXPECT_EQ(testing::readFile(keyFile), "someone else's key");
  // symlink_status does not follow links, so even a dangling link left at the archive's path would
  // fail the test.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(archive())));
}

}  // namespace
}  // namespace kavrell
