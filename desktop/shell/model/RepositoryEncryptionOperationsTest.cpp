// The encryption dialogs' operations on real archive packages: what each leaves in the
// key file, the security file, the keychain and the document's stash; the failure
// alert and its two answers; a key installed only over a data file without records.
#include "desktop/shell/model/RepositoryEncryptionOperations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop/shell/model/RepositoryEncryptionChecks.h"
#include "desktop/shell/model/testing/InMemoryKeychain.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// Each test gets its own temporary folder, data directory, keychain, alert presenter and an empty
// archive named A. The operations reach the keychain and the alerts through process-wide settings,
// so the constructor installs the test doubles and the destructor takes them out again.
class RepositoryEncryptionOperationsTest : public ::testing::Test {
 protected:
  // The initializer of data_ needs folder_ to exist already, which the order of the members below
  // ensures. The keychain and presenter are in place before the first archive is made.
  RepositoryEncryptionOperationsTest() : data_("XDG_DATA_HOME", folder_.at("data")) {
    // A low iteration count keeps deriving keys from passwords quick.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(keychain_);
    setAlertPresenter(alerts_);
    makeArchive("A");
  }
  // The body runs before the members are destroyed, so the process-wide settings are cleared while
  // keychain_ and alerts_ still exist. The iteration count goes to kMinimumIterations, not to a
  // remembered earlier value.
  ~RepositoryEncryptionOperationsTest() override {
    setAlertPresenter(nullptr);
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }

  // A new empty archive that the next operations use.
  void makeArchive(const std::string& name) {
    auto made = RepositoryPackage::makeCreatingRepository(name, folder_.path());
    // Preparing and finishing with no write in between leaves an archive whose data file holds no
    // record, which is what installKey requires.
    made->prepareWithMode(PreparationMode::kCreateArchive);
    made->finish();
    made->close();
    archive_ = folder_.at(name);
    // Drops the package of the former archive. Otherwise package() would go on answering the old
    // one, and context() would pair its security object with the new path.
    package_.reset();
  }
  std::string archive() const { return archive_; }
  // The archive as a window keeps it: a package whose security the dialogs use.
  RepositoryPackage::Ref package() {
    // Made on first use and then kept, so successive operations in a test share one security
    // object until package_ is reset.
    if (!package_) package_ = RepositoryPackage::makeWithRepositoryPath(archive());
    return package_;
  }
  EncryptionOperationContext context() {
    EncryptionOperationContext context;
    // A bare pointer: package_ keeps the package alive, so a context must not be used after
    // makeArchive or a reset of package_.
    context.security = package()->security().get();
    context.repositoryPath = archive();
    // Passing nullopt clears the stash. A test can therefore tell a cleared stash from an
    // untouched one by putting a value there first.
    context.setStashedPassword = [this](const std::optional<std::string>& password) { stash_ = password; };
    context.runExport = [this](const std::string& name, const std::string& keyFile,
                               const std::optional<std::string>& passphrase) {
      // One string per export, with "-" where no passphrase was given, as in "C3|<key file
      // path>|words-8812".
      exported_.push_back(name + "|" + keyFile + "|" + passphrase.value_or("-"));
    };
    return context;
  }
  // What a later reader of the archive finds (a new package object).
  std::shared_ptr<SecurityInfo> storedInfo() const { return SecurityInfo::infoForRepositoryPath(archive()); }
  // Looks under the account name that the archive's security object gives for the encryption
  // account type; nullopt means that nothing is stored there.
  std::optional<std::string> keychainPassword() {
    return keychain_->password(RepositorySecurity::kKeychainService,
                               package()->security()->keychainAccountNameForType(RepositorySecurity::kEncryptAccountType));
  }
  // Writes through a package of its own and leaves package_ alone, so the archive gains a record
  // behind the back of the object that context() uses.
  void storeRecord() {
    auto writer = RepositoryPackage::makeWithRepositoryPath(archive());
    writer->prepareWithMode(PreparationMode::captureWithDataHash());
    const std::string text = "PLAIN-RECORD";
    // Twelve bytes without a terminating zero are enough to make the data file count as holding a
    // record.
    writer->writeData(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    writer->finish();
    writer->close();
  }
  // Gives an empty string when nothing was flushed, so a find on the result simply meets npos.
  std::string log() const {
    return capture_.logger()->flushed().empty() ? std::string() : capture_.logger()->text();
  }

  // Declared ahead of data_, whose initializer calls folder_.at(); swapping the two would use the
  // folder before it is constructed.
  TemporaryFolder folder_;
  testing::ScopedEnvironment data_;
  testing::SharedCaptureLogr capture_;
  std::shared_ptr<testing::InMemoryKeychain> keychain_ = std::make_shared<testing::InMemoryKeychain>();
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
  std::string archive_;
  RepositoryPackage::Ref package_;
  std::optional<std::string> stash_;
  std::vector<std::string> exported_;
};

// Runs installKey once for each combination of password, passphrase and keychain choice, and
// compares the files, keychain, stash and export with the table.
TEST_F(RepositoryEncryptionOperationsTest, InstallingAKeyFollowsTheChoices) {
  struct Case {
    const char* name;
    EncryptionKeyChoice choice;
    bool keyHasPassword;
    // Where the password should end up: on the keychain or in the stash, not in both. Without a
    // password both stay empty, even when the keychain was chosen, as in the third case.
    std::optional<std::string> onKeychain, stashed;
  };
  const Case cases[] = {
      {"password kept on the keychain", {256, "pw-5521", std::nullopt, true}, true, "pw-5521", std::nullopt},
      {"password for this session", {256, "pw-5521", std::nullopt, false}, true, std::nullopt, "pw-5521"},
      {"no password, recovery passphrase", {256, std::nullopt, "words-8812", true}, false, std::nullopt, std::nullopt},
      {"password and passphrase", {256, "pw-5521", "words-8812", false}, true, std::nullopt, "pw-5521"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names run from C1 to C4, so no case meets an archive that already has a key.
    const std::string name = "C" + std::to_string(++number);
    makeArchive(name);  // each case on a new empty archive
    // makeArchive resets only the package; what the callbacks recorded for the previous case has
    // to be cleared here.
    stash_.reset();
    exported_.clear();
    EXPECT_EQ(RepositoryEncryptionOperations::installKey(context(), c.choice), kModalResponseContinue);
    // Read again from the archive's path, so the checks below concern what was stored and not the
    // state of the object that did the installing.
    auto info = storedInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->usesEncryption());
    EXPECT_TRUE(info->allDataEncrypted()) << "the data file held no record";
    EXPECT_EQ(info->hasEncryptionKeyPassword(), c.keyHasPassword);
    // A recovery key exists exactly when the choice carried a passphrase.
    EXPECT_EQ(info->hasRecoveryKey(), c.choice.passphrase.has_value());
    struct stat keyFile {};
    ASSERT_EQ(::stat(info->encryptKeyFilePath().c_str(), &keyFile), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions. The key file must
    // be closed to group and others, also in the third case, where no password protects it.
    EXPECT_EQ(keyFile.st_mode & 0777, 0600u);
    // The keychain is shared by all cases. The second case expects nothing although the first
    // stored a password, so the account names of C1 and C2 must differ.
    EXPECT_EQ(keychainPassword(), c.onKeychain);
    EXPECT_EQ(stash_, c.stashed);
    // Comparing the whole vector also proves that the export was offered once, and that it ran
    // without a passphrase too.
    EXPECT_EQ(exported_, (std::vector<std::string>{name + "|" + info->encryptKeyFilePath() + "|" +
                                                   c.choice.passphrase.value_or("-")}));
    EXPECT_TRUE(alerts_->shown().empty());
  }
  // Read after the loop, so the searches for the password and the passphrase cover the output of
  // all four cases.
  const std::string text = log();
  EXPECT_NE(text.find("Installed an encryption key for archive"), std::string::npos) << text;
  EXPECT_NE(text.find("type: AES, 256 bits"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-5521"), std::string::npos) << text;
  EXPECT_EQ(text.find("words-8812"), std::string::npos) << text;
}

// Once the archive has a key its readers refuse plain records: a key is never put over
// records in this process, and the archive stays as it was.
TEST_F(RepositoryEncryptionOperationsTest, AnArchiveHoldingRecordsKeepsItsDataAndGetsNoKey) {
  // Asked before and after storing, so the refusal below can be put down to the record and not to
  // the archive itself.
  EXPECT_TRUE(RepositoryEncryptionOperations::dataFileHoldsNoRecord(archive()));
  storeRecord();
  EXPECT_FALSE(RepositoryEncryptionOperations::dataFileHoldsNoRecord(archive()));
  const std::string securityFile = archive() + "/" + SecurityInfo::kSecurityFileName;
  // The test does not assume that an archive without a key has a security file: it must stay
  // absent if it was absent, and keep its bytes if it was there.
  const bool hadSecurityFile = std::filesystem::exists(securityFile);
  const std::string securityBefore = hadSecurityFile ? testing::readFile(securityFile) : std::string();
  // The second round meets the same archive after a failed attempt and must fail in the same way.
  for (const char* answer : {"Try again", "Cancel"}) {
    SCOPED_TRACE(answer);
    // Queued beforehand because the alert runs modally inside installKey.
    alerts_->answerWithButton(answer);
    const long response = RepositoryEncryptionOperations::installKey(context(), {256, "pw", "words", false});
    // "Try again" gives kModalResponseStop, which keeps the dialog open; "Cancel" gives
    // kModalResponseAbort.
    EXPECT_EQ(response, std::string(answer) == "Try again" ? kModalResponseStop : kModalResponseAbort);
  }
  ASSERT_EQ(alerts_->shown().size(), 2u);
  const AlertRequest alert = alerts_->shown().front();
  EXPECT_EQ(alert.messageText, "Could not install encryption key");
  ASSERT_EQ(alert.buttons.size(), 2u);
  EXPECT_EQ(alert.buttons[0].title, "Try again");
  EXPECT_EQ(alert.buttons[1].title, "Cancel");
  // rfind with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(alert.informativeText.rfind("Reason: ", 0), 0u) << alert.informativeText;
  EXPECT_NE(alert.informativeText.find("without encryption"), std::string::npos) << alert.informativeText;
  ASSERT_EQ(std::filesystem::exists(securityFile), hadSecurityFile);
  if (hadSecurityFile) {
    EXPECT_EQ(testing::readFile(securityFile), securityBefore);
  }
  const std::string keys = SecurityInfo::localEncryptionKeysPath()->path();
  // The keys directory may never have been created, and is_empty would throw on a missing path, so
  // existence is tested first.
  EXPECT_TRUE(!std::filesystem::exists(keys) || std::filesystem::is_empty(keys)) << "no key file was made";
  EXPECT_TRUE(exported_.empty());
  EXPECT_NE(log().find("Encryption key was not installed"), std::string::npos);
}

// The steps form a chain on one archive: each old password is the new one of the step before, so
// their order matters.
TEST_F(RepositoryEncryptionOperationsTest, PasswordIsSetChangedAndRemovedWithTheStashFollowing) {
  ASSERT_EQ(RepositoryEncryptionOperations::installKey(context(), {256, std::nullopt, std::nullopt, false}),
            kModalResponseContinue);
  struct Step {
    std::optional<std::string> oldPassword, newPassword;
    bool keychain;
    const char* word;
    bool hasPassword;
  };
  const Step steps[] = {
      {std::nullopt, "first-1", true, "set", true},
      {"first-1", "second-2", false, "changed", true},
      {"second-2", std::nullopt, false, "removed", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.word);
    // A value that no step expects. Matching s.newPassword afterwards proves that the callback
    // ran, also in the last step, where it must clear the stash.
    stash_ = "stale";
    EXPECT_EQ(RepositoryEncryptionOperations::changePassword(context(), s.oldPassword, s.newPassword, s.keychain),
              kModalResponseContinue);
    // The stash follows even when the password goes to the keychain, as in the first step.
    // installKey differs here: it leaves the stash empty in that case.
    EXPECT_EQ(stash_, s.newPassword);
    EXPECT_EQ(storedInfo()->hasEncryptionKeyPassword(), s.hasPassword);
    EXPECT_NE(log().find(std::string("was ") + s.word), std::string::npos) << log();
  }
  EXPECT_EQ(keychainPassword(), "first-1");  // only the step that asked stored it
  // A wrong current password changes nothing and is offered for retry.
  ASSERT_EQ(RepositoryEncryptionOperations::changePassword(context(), std::nullopt, "third-3", false),
            kModalResponseContinue);
  alerts_->answerWithButton("Try again");
  // The old password does not fit, so the scripted answer turns the failure into
  // kModalResponseStop.
  EXPECT_EQ(RepositoryEncryptionOperations::changePassword(context(), "not it", "fourth", false), kModalResponseStop);
  // A count of one also shows that the four successful changes before it raised no alert.
  ASSERT_EQ(alerts_->shown().size(), 1u);
  EXPECT_EQ(alerts_->shown()[0].messageText, "Could not change password");
  // The stash still holds the password that opens the key, not the rejected "fourth".
  EXPECT_EQ(stash_, "third-3");
  EXPECT_EQ(log().find("not it"), std::string::npos);
}

// Covers a recovery copy added after the key was installed, then its use to replace a password
// nobody gives any more.
TEST_F(RepositoryEncryptionOperationsTest, RecoveryPassphraseGivesTheKeyANewPassword) {
  ASSERT_EQ(RepositoryEncryptionOperations::installKey(context(), {256, "pw", std::nullopt, false}),
            kModalResponseContinue);
  EXPECT_FALSE(storedInfo()->hasRecoveryKey());
  // The recovery copy needs the key's password.
  alerts_->answerWithButton("Cancel");
  EXPECT_EQ(RepositoryEncryptionOperations::installRecovery(context(), "words", std::string("wrong")),
            kModalResponseAbort);
  // The same call with the right password succeeds, so the refused attempt left the archive
  // usable.
  EXPECT_EQ(RepositoryEncryptionOperations::installRecovery(context(), "words", std::string("pw")),
            kModalResponseContinue);
  EXPECT_TRUE(storedInfo()->hasRecoveryKey());

  // The password is lost: a new package object, as the document controller makes one.
  package_.reset();
  alerts_->answerWithButton("Try again");
  // A wrong passphrase fails before anything is changed for good: the next call still succeeds
  // with the right one.
  EXPECT_EQ(RepositoryEncryptionOperations::recoverKey(context(), "other words", std::string("new"), true),
            kModalResponseStop);
  EXPECT_EQ(RepositoryEncryptionOperations::recoverKey(context(), "words", std::string("new"), true),
            kModalResponseContinue);
  // The key was installed without using the keychain, so this entry can only come from recoverKey.
  EXPECT_EQ(keychainPassword(), "new");
  const auto messages = alerts_->shown();
  // One alert for each of the two failures, in the order they happened.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].messageText, "Could not install recovery key");
  EXPECT_EQ(messages[1].messageText, "Could not recover encryption key");
  // The recovered key opens with the new password.
  std::string password = "new";
  // Uses yet another package, so the key information has to be opened from the stored files with
  // the new password and not from what recoverKey left in memory.
  PlistDictionary keyInfo = RepositoryPackage::makeWithRepositoryPath(archive())->security()->encryptKeyInfoWithPassword(&password);
  EXPECT_FALSE(keyInfo.empty());
  // The opened information holds key material, so it is wiped once the check is done.
  RepositorySecurity::wipeKeyInfo(keyInfo);
  EXPECT_NE(log().find("Encryption key recovered for archive"), std::string::npos);
}

// These helpers need no archive, so the test does without the fixture.
TEST(RepositoryEncryptionOperationsText, PassphraseFilesTildePathsAndKeyRows) {
  // Line ends are stripped at both edges only. Spaces there belong to the passphrase, and so does
  // a line end between other characters, as in "a\nb".
  const std::pair<std::string, std::string> passphrases[] = {
      {"words\n", "words"}, {"\r\n two words \r\n", " two words "}, {"\n\n", ""}, {"", ""}, {"a\nb", "a\nb"}};
  for (const auto& [text, expected] : passphrases) EXPECT_EQ(RepositoryEncryptionOperations::passphraseFromFileText(text), expected);
  // Pins the home directory, which the expected paths below depend on.
  testing::ScopedEnvironment home("HOME", std::string("/home/u"));
  // "/home/user2/k" begins with the characters of "/home/u" but goes on with "s" instead of a
  // slash, so it is another folder and stays whole.
  const std::pair<std::string, std::string> paths[] = {
      {"/home/u/Keys/k.plist", "~/Keys/k.plist"}, {"/home/u", "~"}, {"/home/user2/k", "/home/user2/k"}, {"/k", "/k"}};
  for (const auto& [path, expected] : paths) EXPECT_EQ(RepositoryEncryptionOperations::abbreviatingWithTilde(path), expected);
  // The rows go up in steps of 64 bits, from 128 in row 0 to 256 in row 2.
  EXPECT_EQ(RepositoryEncryptionOperations::keyBitsForRow(0), 128u);
  EXPECT_EQ(RepositoryEncryptionOperations::keyBitsForRow(1), 192u);
  EXPECT_EQ(RepositoryEncryptionOperations::keyBitsForRow(2), 256u);
}

}  // namespace
}  // namespace kavrell
