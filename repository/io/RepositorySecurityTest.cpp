/*
 * Exercises the archive's key handling from installing a key to reading, changing, recovering and
 * removing it, against real files in a temporary folder. The fixture swaps the keychain and the
 * password prompt for doubles that count or record their use, so tests check who was asked as well
 * as what came back. The usual path is encryptedArchive to write and promote the files, then open
 * for a new security object that must work from those files. Because keys are compared by
 * encrypting with one and decrypting with the other, no test depends on their raw bytes. Iteration
 * counts, the process requester and the transform limit are process-wide and must be restored.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

#include "foundation/testing/TestSupport.h"
#include "platform/Crypto.h"
#include "platform/PropertyList.h"
#include "repository/io/RepositoryCipher.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"

namespace kavrell {
namespace {

using testing::raised;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;

// The tests search files, logs and exception texts for these strings, so they must be distinctive
// enough not to turn up there by chance.
constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kOtherPassword = "Tr0ub4dor&3";
constexpr const char* kPassphrase = "the recovery passphrase of this archive";

// A keychain held in memory, with a status to answer instead when set.
class KeychainDouble : public Keychain {
 public:
  KeychainLookup findGenericPassword(const std::string& service, const std::string& account) override {
    // Counted before the failure check, so a lookup that fails still shows and a count of 0 means
    // the keychain was not asked at all.
    ++lookups;
    if (failure != KeychainStatus::Success) return KeychainLookup(failure, "no keychain in this test");
    auto it = items.find(service + "/" + account);
    if (it == items.end()) return KeychainLookup(KeychainStatus::ItemNotFound, "item not found");
    return KeychainLookup::found(it->second.password);
  }
  KeychainResult addGenericPassword(const KeychainItemAttributes& attributes, const std::string& password) override {
    // Overwrites an existing item without reporting a duplicate. The tests notice a wrong second
    // add through the adds counter instead.
    items[attributes.service + "/" + attributes.account] = {attributes, password};
    ++adds;
    return {};
  }
  KeychainResult modifyGenericPassword(const std::string& service, const std::string& account,
                                       const std::string& password) override {
    auto it = items.find(service + "/" + account);
    // An unknown item is reported and not created, so modifies counts only real replacements and a
    // caller has to add the item itself.
    if (it == items.end()) return {KeychainStatus::ItemNotFound, "item not found"};
    it->second.password = password;
    ++modifies;
    return {};
  }

  struct Item {
    KeychainItemAttributes attributes;
    std::string password;
  };
  // Keyed by service and account joined with a slash, for example "Kavrell/ABC+encrypt". Tests
  // that fill the map directly must build the key the same way.
  std::map<std::string, Item> items;
  KeychainStatus failure = KeychainStatus::Success;
  int lookups = 0, adds = 0, modifies = 0;
};

// Answers the queued passwords in turn (none once the queue is empty) and records why it was asked.
class DelegateDouble : public RepositorySecurityDelegate {
 public:
  std::optional<std::string> securityAsksForPassword(RepositorySecurity&, PasswordRequestReason reason) override {
    reasons.push_back(int(reason));
    if (answers.empty()) return std::nullopt;
    std::string answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<std::string> answers;
  std::vector<int> reasons;
};

// Stands in for the user's session: records the account names it is asked for and gives the same
// answer each time, or none while answer is unset.
class RequesterDouble : public KeychainPasswordRequester {
 public:
  std::optional<std::string> requestKeychainPassword(const std::string& account) override {
    accounts.push_back(account);
    return answer;
  }
  std::optional<std::string> answer;
  std::vector<std::string> accounts;
};

// The archive package as the key security sees it: a folder with its SecurityInfo.
class TestRepository : public SecurityRepository {
 public:
  explicit TestRepository(const std::string& path)
      : info_(SecurityInfo::makeWithRepositoryDirectory(WBPath::pathWithPath(path))) {}
  std::string securityDisplayName() const override { return "Archive"; }
  std::shared_ptr<SecurityInfo> securityInfo() override { return info_; }

 private:
  std::shared_ptr<SecurityInfo> info_;
};

// Gives each test its own package folder and data folder. The keychain and delegate doubles are
// shared by all security objects a test opens, so queued answers and counters carry over from one
// open to the next.
class RepositorySecurityTest : public ::testing::Test {
 protected:
  RepositorySecurityTest() : data_("XDG_DATA_HOME", root_.at("data")) {
    std::filesystem::create_directories(packagePath());
    // Few iterations keep tests of repeated attempts fast; readers use what is recorded.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
  }
  ~RepositorySecurityTest() override {
    // The count is process-wide, so the 1000 set for these tests would otherwise remain in force
    // for whatever runs next in this process.
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }

  std::string packagePath() const { return root_.at("Archive.kavrell"); }

  // A new package object over the folder, as an open of the archive makes one.
  std::shared_ptr<RepositorySecurity> open() {
    // The fixture keeps a reference to the latest package object only; another open replaces it,
    // while the folder and its files stay the same.
    repository_ = std::make_shared<TestRepository>(packagePath());
    auto security = std::make_shared<RepositorySecurity>(repository_);
    security->setKeychain(keychain_);
    security->setDelegate(delegate_);
    return security;
  }
  // Installs a key and makes the change the archive's (the package promotes at close).
  std::shared_ptr<RepositorySecurity> encryptedArchive(const std::string* password) {
    auto security = open();
    // A null password stores the key in clear; otherwise the key file holds it wrapped.
    security->installEncryptionKeyWithLength(256, password);
    security->info()->promoteDeferringCleanup(nullptr);
    return security;
  }
  std::string keyFile(RepositorySecurity& security) { return security.info()->encryptKeyFilePath(); }
  // Every file of the package and the key folder, with its bytes.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
      // The log file lives in the same library folder and grows with every line.
      if (entry.is_regular_file() && entry.path().string().find("/Logs/") == std::string::npos)
        files[entry.path()] = readFile(entry.path());
    }
    return files;
  }
  // Encrypts a marker with the first key and reads it back with the second.
  static void expectSameKey(const CryptoKeyRef& a, const CryptoKeyRef& b) {
    // The assertion ends only this helper, not the calling test, but it keeps a null key from
    // reaching the cipher calls below.
    ASSERT_TRUE(a && b);
    const std::string marker = "marker stored in the archive";
    auto sealed = newEncryptRepositoryData(reinterpret_cast<const uint8_t*>(marker.data()), marker.size(), a);
    auto opened = newDecryptRepositoryData(sealed.data(), sealed.size(), b);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), marker);
  }

  // Must be declared before data_, whose initializer asks root_ for a path. Destruction runs in
  // reverse, so the environment is restored before the folder object goes.
  TemporaryFolder root_;
  ScopedEnvironment data_;
  std::shared_ptr<KeychainDouble> keychain_ = std::make_shared<KeychainDouble>();
  std::shared_ptr<DelegateDouble> delegate_ = std::make_shared<DelegateDouble>();
  std::shared_ptr<TestRepository> repository_;
};

TEST_F(RepositorySecurityTest, ArchiveWithoutEncryptionHasNoKey) {
  auto security = open();
  EXPECT_EQ(security->encryptKey(), nullptr);
  // An unencrypted archive must be recognised before any password source is tried, or opening it
  // could bring up a keychain prompt for nothing.
  EXPECT_EQ(keychain_->lookups, 0);
  EXPECT_EQ(security->parentDisplayName(), "Archive");
}

TEST_F(RepositorySecurityTest, KeyInClearOpensWithoutPasswordOrKeychain) {
  auto created = encryptedArchive(nullptr);
  CryptoKeyRef original = created->encryptKey();
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(original->lengthInBits(), 256u);
  EXPECT_EQ(created->info()->encryptionDescription(), "256-bit AES");

  auto reopened = open();
  EXPECT_TRUE(reopened->info()->usesEncryption());
  EXPECT_FALSE(reopened->info()->hasEncryptionKeyPassword());
  // The created object already had the key in memory; only the reopened one shows that the key
  // file alone is enough.
  expectSameKey(original, reopened->encryptKey());
  EXPECT_EQ(keychain_->lookups, 0);
  EXPECT_TRUE(delegate_->reasons.empty());
}

TEST_F(RepositorySecurityTest, RightPasswordReadsTheKeyBack) {
  std::string password = kPassword;
  CryptoKeyRef original = encryptedArchive(&password)->encryptKey();

  delegate_->answers = {kPassword};
  auto reopened = open();
  EXPECT_TRUE(reopened->info()->hasEncryptionKeyPassword());
  expectSameKey(original, reopened->encryptKey());
  // Reason 0 is the first request, made when no password has been tried yet. The keychain double
  // is empty here, so it contributes no failed attempt.
  EXPECT_EQ(delegate_->reasons, std::vector<int>{0});
  // The key is kept: no second request.
  reopened->encryptKey();
  EXPECT_EQ(delegate_->reasons.size(), 1u);
}

// The key file keeps neither the password nor a fast digest of it: a salted verifier
// made by the slow derivation, whose parameters are recorded.
TEST_F(RepositorySecurityTest, KeyFileHoldsOnlyASlowVerifierOfThePassword) {
  std::string password = kPassword;
  auto security = encryptedArchive(&password);
  std::string text = readFile(keyFile(*security));
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  PlistDictionary keyInfo = *propertyListFromData(PlistData(text.begin(), text.end())).dictionary();
  // With a password, no entry may hold the raw key; the wrapped form is the only one in the file.
  EXPECT_EQ(keyInfo.count("key"), 0u);
  EXPECT_EQ(keyInfo["password.hasher"].stringValue(), RepositorySecurityMaps::kVerifierHasher);
  EXPECT_GE(keyInfo["password.salt"].data()->size(), 16u);
  // The recorded count is the one the fixture set, not the default, which is why readers can open
  // the file without knowing the setting in force when it was written.
  EXPECT_EQ(keyInfo["password.iterations"].intValue(), 1000);
  auto fastDigest = Crypto::sha256(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  // An unsalted SHA-256 of the password would let guesses be tested at the cost of one hash each,
  // so the stored digest must differ from it.
  EXPECT_NE(*keyInfo["password.digest"].data(), fastDigest);

  // The system itself never writes fewer than 600,000 iterations.
  RepositorySecurityMaps::setPasswordIterations(1);
  EXPECT_EQ(RepositorySecurityMaps::passwordIterations(), 600000u);
}

TEST_F(RepositorySecurityTest, ChangedPasswordKeepsTheKey) {
  std::string password = kPassword, newPassword = kOtherPassword;
  auto security = encryptedArchive(&password);
  CryptoKeyRef original = security->encryptKey();
  // Both passwords are passed by pointer since null has a meaning on each side: none given for the
  // old one, no protection for the new one.
  security->changeEncryptionKeyPasswordFrom(&password, &newPassword);

  delegate_->answers = {kOtherPassword};
  // Uses up the only queued answer, which leaves the delegate with nothing for the opens further
  // down.
  expectSameKey(original, open()->encryptKey());

  // The old password no longer opens it.
  EXPECT_EQ(raised([&] { open()->encryptKeyInfoWithPassword(&password); }).reason(), "invalid password/passphrase");
  // Removing the password keeps the key as well.
  open()->changeEncryptionKeyPasswordFrom(&newPassword, nullptr);
  // The answer queue and the keychain are both empty by now, so this succeeds only if the key file
  // no longer needs a password.
  expectSameKey(original, open()->encryptKey());
}

TEST_F(RepositorySecurityTest, RecoveryPassphraseUnlocksAKeyWhosePasswordIsLost) {
  std::string password = kPassword, passphrase = kPassphrase, newPassword = kOtherPassword;
  auto security = encryptedArchive(&password);
  CryptoKeyRef original = security->encryptKey();
  // The current password is needed as well, because the key must be available before a second copy
  // can be wrapped with the passphrase.
  security->setKeyRecoveryPassphrase(passphrase, &password);
  // The recovery copy belongs to the package's security information, so it has to be promoted
  // there before the key file is deleted.
  security->info()->promoteDeferringCleanup(nullptr);
  std::filesystem::remove(keyFile(*security));  // the key file went with the password

  auto recovering = open();
  EXPECT_TRUE(recovering->info()->hasRecoveryKey());
  // Unwraps the recovery copy and writes a key file protected by the new password; the reopen
  // below would fail if the key were only restored in memory.
  recovering->recoverKeyWithPassphrase(passphrase, &newPassword);
  expectSameKey(original, recovering->encryptKey());

  delegate_->answers = {kOtherPassword};
  auto reopened = open();
  expectSameKey(original, reopened->encryptKey());
  EXPECT_TRUE(reopened->info()->hasRecoveryKey());  // the recovery copy stays
}

TEST_F(RepositorySecurityTest, WrongPasswordIsRefusedWithoutTouchingAnyFile) {
  std::string password = kPassword, wrong = "not the password", passphrase = kPassphrase;
  auto security = encryptedArchive(&password);
  security->setKeyRecoveryPassphrase(passphrase, &password);
  security->info()->promoteDeferringCleanup(nullptr);
  // Taken after the recovery copy is promoted, so any later difference comes from the refused
  // attempts.
  auto before = snapshot();

  SharedCaptureLogr log;
  auto reopened = open();
  struct Attempt {
    const char* name;
    std::function<void()> call;
    const char* reason;
  };
  std::string newPassword = kOtherPassword;
  // The calls capture by reference and share one reopened object, so a refused attempt that left
  // something behind would also show in those after it.
  std::vector<Attempt> attempts = {
      {"change", [&] { reopened->changeEncryptionKeyPasswordFrom(&wrong, &newPassword); },
       "invalid password/passphrase"},
      {"change from none", [&] { reopened->changeEncryptionKeyPasswordFrom(nullptr, &newPassword); },
       "invalid password/passphrase (nil)"},
      {"recovery copy", [&] { reopened->setKeyRecoveryPassphrase(passphrase, &wrong); }, "invalid password/passphrase"},
      {"recover", [&] { reopened->recoverKeyWithPassphrase(wrong, &newPassword); }, "invalid password/passphrase"},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    KLException e = raised(attempt.call);
    EXPECT_EQ(e.name(), "Security");
    EXPECT_EQ(e.reason(), attempt.reason);
    // Exception texts can end up in logs or on screen, so not even a wrong guess may appear in
    // them: it may be a near miss or a password used elsewhere.
    EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos);
  }
  // Would carry out any change that a refused attempt had left staged, so the snapshot comparison
  // catches pending changes as well as direct writes.
  reopened->info()->promoteDeferringCleanup(nullptr);
  EXPECT_EQ(snapshot(), before);
  // Log lines may still be on their way when the calls return; without the flush, the search could
  // pass on an incomplete text.
  log.logger()->flushed();
  std::string text = log.logger()->text();
  for (const char* secret : {kPassword, "not the password", kPassphrase, kOtherPassword}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RepositorySecurityTest, RepeatedWrongPasswordsEndWithBadpass) {
  std::string password = kPassword;
  encryptedArchive(&password);
  auto reopened = open();
  // The account name comes from the object itself, so the stale item is stored exactly where the
  // lookup will search for it.
  keychain_->items["Kavrell/" + reopened->keychainAccountNameForType(0)] = {{}, "stale keychain password"};
  // The fourth answer is right and must not be reached: the attempts end after three typed
  // passwords. Were a fourth allowed, the key would open and no exception would be raised.
  delegate_->answers = {"wrong 1", "wrong 2", "wrong 3", kPassword};

  SharedCaptureLogr log;
  KLException e = raised([&] { reopened->encryptKey(); });
  EXPECT_EQ(e.reason(), "invalid password/passphrase");
  EXPECT_EQ(e.details().at(".Explain").stringValue(), "badpass");
  // The message names the key file, so the user can tell which archive's key was refused.
  EXPECT_NE(std::string(e.what()).find(keyFile(*reopened)), std::string::npos);
  // The keychain's password first, then three typed ones: reason 1 after the keychain's, 2 after a typed one.
  EXPECT_EQ(delegate_->reasons, (std::vector<int>{1, 2, 2}));
  log.logger()->flushed();
  EXPECT_EQ(log.logger()->text().find("stale keychain password"), std::string::npos);
  EXPECT_EQ(log.logger()->text().find("wrong 2"), std::string::npos);
}

TEST_F(RepositorySecurityTest, KeychainPasswordOpensWithoutAsking) {
  std::string password = kPassword;
  CryptoKeyRef original = encryptedArchive(&password)->encryptKey();
  auto reopened = open();
  reopened->addPasswordToKeychain(password, 0, {"."});
  // An assertion rather than an expectation, because the next line dereferences the first item and
  // would be undefined on an empty map.
  ASSERT_EQ(keychain_->adds, 1);
  const auto& item = keychain_->items.begin()->second.attributes;
  EXPECT_EQ(item.service, "Kavrell");
  // The account is built from the archive's UUID, not its name or path, so the item can still be
  // found after the package is renamed or moved.
  EXPECT_EQ(item.account, reopened->info()->securityUUID() + "+encrypt");
  EXPECT_EQ(item.label, "Archive");
  EXPECT_EQ(item.description, "archive encryption password");
  EXPECT_EQ(item.comment, packagePath());
  // A second store replaces the password of the same item.
  reopened->addPasswordToKeychain(password, 0, {});
  EXPECT_EQ(keychain_->adds, 1);
  EXPECT_EQ(keychain_->modifies, 1);

  expectSameKey(original, open()->encryptKey());
  // No answer is queued either, so the key can only have come through the keychain item.
  EXPECT_TRUE(delegate_->reasons.empty());
}

TEST_F(RepositorySecurityTest, NoPasswordAnywhereGivesNeedpass) {
  std::string password = kPassword;
  encryptedArchive(&password);
  // The keychain fails, no requester is installed and the delegate's queue is empty, which leaves
  // no source at all. The outcome is "needpass", as distinct from "badpass" where passwords were
  // tried and refused.
  keychain_->failure = KeychainStatus::NotAvailable;
  KLException e = raised([&] { open()->encryptKey(); });
  EXPECT_EQ(e.reason(), "no password");
  EXPECT_EQ(e.details().at(".Explain").stringValue(), "needpass");
}

// With no keychain reachable, the password held by the user's session is asked for
// through the in-process requester; without one the keychain's failure is logged.
TEST_F(RepositorySecurityTest, KeychainMissGoesToTheSessionRequester) {
  std::string password = kPassword;
  CryptoKeyRef original = encryptedArchive(&password)->encryptKey();
  // Set after the archive is made, so the failure affects only the lookups of the objects opened
  // below.
  keychain_->failure = KeychainStatus::NotAvailable;

  auto requester = std::make_shared<RequesterDouble>();
  requester->answer = kPassword;
  auto reopened = open();
  reopened->setPasswordRequester(requester);
  expectSameKey(original, reopened->encryptKey());
  // The requester gets the same account name as the keychain lookup and is asked exactly once for
  // one opening.
  EXPECT_EQ(requester->accounts, std::vector<std::string>{reopened->keychainAccountNameForType(0)});

  SharedCaptureLogr log;
  // A new object without a requester: the failure gives no password instead of an exception, and
  // the log is the only place where the cause can be seen.
  EXPECT_EQ(open()->keychainPasswordForAccountType(0), std::nullopt);
  log.logger()->flushed();
  std::string text = log.logger()->text();
  EXPECT_NE(text.find("could not retrieve password from keychain"), std::string::npos);
  EXPECT_NE(text.find("no keychain in this test"), std::string::npos);
}

// An engine installs its requester for the whole process; an object's own comes first.
TEST_F(RepositorySecurityTest, ASecurityWithoutARequesterAsksTheProcesssOne) {
  std::string password = kPassword;
  CryptoKeyRef original = encryptedArchive(&password)->encryptKey();
  keychain_->failure = KeychainStatus::NotAvailable;
  auto processWide = std::make_shared<RequesterDouble>();
  processWide->answer = kPassword;
  // Outlives this test unless it is cleared, which would let later tests find a password they
  // expect to be missing.
  RepositorySecurity::setProcessPasswordRequester(processWide);
  auto own = std::make_shared<RequesterDouble>();
  own->answer = kPassword;

  expectSameKey(original, open()->encryptKey());
  auto withOwn = open();
  withOwn->setPasswordRequester(own);
  expectSameKey(original, withOwn->encryptKey());
  RepositorySecurity::setProcessPasswordRequester(nullptr);
  // One request each: the first open went to the process-wide requester, and the second was served
  // by its own without asking the other too.
  EXPECT_EQ(processWide->accounts.size(), 1u);
  EXPECT_EQ(own->accounts.size(), 1u);
  // With the process-wide requester cleared, a new object has nobody left to ask, which also shows
  // that the reset took effect.
  EXPECT_EQ(open()->keychainPasswordForAccountType(0), std::nullopt);
}

TEST_F(RepositorySecurityTest, SessionRequesterReadsTheKeychainOfThisProcess) {
  // The requester is handed only an account name and supplies the service "Kavrell" itself; the
  // lookup fails if the two do not join to this key.
  keychain_->items["Kavrell/ABC+encrypt"] = {{}, kPassword};
  SessionKeychainPasswordRequester requester(keychain_);
  EXPECT_EQ(requester.requestKeychainPassword("ABC+encrypt"), std::string(kPassword));
  EXPECT_EQ(requester.requestKeychainPassword("other+encrypt"), std::nullopt);
}

// One row of the parameterised test: name becomes the test's suffix, recovery decides whether a
// recovery copy exists, and explanation is the expected ".Explain" detail.
struct MissingKeyCase {
  const char* name;
  bool recovery;
  const char* explanation;
};

class RepositorySecurityMissingKey : public RepositorySecurityTest,
                                     public ::testing::WithParamInterface<MissingKeyCase> {};

TEST_P(RepositorySecurityMissingKey, GivesMissingkey) {
  std::string password = kPassword, passphrase = kPassphrase;
  auto security = encryptedArchive(&password);
  if (GetParam().recovery) {
    security->setKeyRecoveryPassphrase(passphrase, &password);
    security->info()->promoteDeferringCleanup(nullptr);
  }
  // The promoted security file still says the archive is encrypted, so a missing key file must
  // raise an error and not pass for an archive without a key.
  std::filesystem::remove(keyFile(*security));
  KLException e = raised([&] { open()->encryptKey(); });
  EXPECT_EQ(e.name(), "Security");
  EXPECT_EQ(e.details().at(".Explain").stringValue(), GetParam().explanation);
  // With no key file there is nothing to check a password against, so asking the user would be
  // pointless.
  EXPECT_TRUE(delegate_->reasons.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RepositorySecurityMissingKey,
                         ::testing::Values(MissingKeyCase{"WithoutRecovery", false, "missingkey"},
                                           MissingKeyCase{"WithRecovery", true, "missingkey-recover"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damaged key material is reported as such, not as a wrong password after asking again.
TEST_F(RepositorySecurityTest, DamagedWrappedKeyIsReportedAtOnce) {
  std::string password = kPassword;
  auto security = encryptedArchive(&password);
  std::string path = keyFile(*security);
  std::string text = readFile(path);
  PlistDictionary keyInfo = *propertyListFromData(PlistData(text.begin(), text.end())).dictionary();
  PlistData wrapped = *keyInfo["wrapped"].data();
  // Flips one bit in the middle of the wrapped key. The password's salt, count and verifier stay
  // intact, so the password is still confirmed and only the unwrapping fails.
  wrapped[wrapped.size() / 2] ^= 0x40;
  keyInfo["wrapped"] = wrapped;
  PlistData bytes = dataFromPropertyList(PlistValue(keyInfo), PropertyListFormat::XML);
  testing::writeFile(path, std::string(bytes.begin(), bytes.end()));

  // Two right answers are queued so that a retry would have something to use; the single recorded
  // reason then proves that none was made.
  delegate_->answers = {kPassword, kPassword};
  KLException e = raised([&] { open()->encryptKey(); });
  EXPECT_EQ(e.reason(), "wrapped data is invalid");
  EXPECT_EQ(delegate_->reasons.size(), 1u);
}

TEST_F(RepositorySecurityTest, RemovedKeyFileGoesOnlyWhenTheArchiveSaysSo) {
  std::string passphrase = kPassphrase;
  auto security = encryptedArchive(nullptr);
  security->setKeyRecoveryPassphrase(passphrase, nullptr);
  security->info()->promoteDeferringCleanup(nullptr);
  std::string path = keyFile(*security);

  auto changing = open();
  changing->removeEncryptionKey();
  // The object that made the change reports no key at once, although the files on disk still
  // describe an encrypted archive.
  EXPECT_EQ(changing->encryptKey(), nullptr);
  // Until the changed security file is promoted, the archive still needs its key.
  EXPECT_TRUE(std::filesystem::exists(path));
  // Read straight from disk, past any object that may already hold the staged change, to see the
  // state another open would find.
  std::string promoted = readFile(packagePath() + "/security.plist");
  EXPECT_TRUE((*propertyListFromData(PlistData(promoted.begin(), promoted.end())).dictionary())["encryption"]["data"]
                  .boolValue());
  // The change of the security file and the deletion of the key file belong together: deleting the
  // key earlier would leave an archive marked encrypted with no way to open it if promotion never
  // came.
  changing->info()->promoteDeferringCleanup(nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto reopened = open();
  EXPECT_FALSE(reopened->info()->usesEncryption());
  // The recovery copy has to go too, since it wraps a key the archive no longer uses.
  EXPECT_FALSE(reopened->info()->hasRecoveryKey());
  EXPECT_EQ(reopened->encryptKey(), nullptr);
}

// New keys are 256 bits; a shorter key is refused before any file is written, while an
// archive whose key file holds a 128- or 192-bit key still opens with it.
TEST_F(RepositorySecurityTest, NewKeysAre256BitsAndShorterOnesAreStillRead) {
  // 100 and 512 are no AES key sizes, while 128 and 192 are valid ones that are refused only for
  // new keys. All four must give the same reason.
  for (uint64_t bits : {uint64_t(100), uint64_t(128), uint64_t(192), uint64_t(512)}) {
    // Taken inside the loop, so a file left behind by one length is reported with that length.
    const auto before = snapshot();
    KLException e = raised([&] { open()->installEncryptionKeyWithLength(bits, nullptr); });
    EXPECT_EQ(e.reason(), "unable to generate decryption key") << bits;
    EXPECT_EQ(snapshot(), before) << bits;
  }
  EXPECT_EQ(encryptedArchive(nullptr)->encryptKey()->lengthInBits(), 256u);

  for (size_t length : {CryptoKey::kAES128Length, CryptoKey::kAES192Length}) {
    // Starts again from an empty package, so neither the 256-bit key made above nor that of the
    // previous round can be the one that opens.
    std::filesystem::remove_all(packagePath());
    std::filesystem::create_directories(packagePath());
    CryptoKeyRef key = CryptoKey::makeWithBytes(Crypto::randomBytes(length));
    auto security = open();
    PlistDictionary inner;
    // The map records bits while length is in bytes: 16 is stored as 128 and 24 as 192. A mismatch
    // would be refused when the key is read.
    RepositorySecurityMaps::setEncryptionKey(inner, *key, "key", RepositorySecurityMaps::kAESKeyType, length * 8);
    // Goes around installEncryptionKeyWithLength, which refuses these sizes, by handing over a
    // finished key dictionary.
    security->installEncryptionKeyInfo(inner, nullptr);
    // Installing the key information directly does not replace this step: the package must itself
    // say that its data is encrypted before a reopen looks for the key. The rewrite and promotion
    // below bring it to disk.
    security->info()->mutableSecurityInfo()["encryption"] = PlistDictionary{{"data", true}};
    security->info()->rewriteSecurityInfo();
    security->info()->promoteDeferringCleanup(nullptr);
    expectSameKey(key, open()->encryptKey());
  }
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

// The limit is adjusted by a difference, not set to a value. From any start, -100 stops at 1 and a
// further -1 stays there; +100 then asks for 101 and is cut to the ceiling.
TEST(RepositorySecurityTransforms, LimitStaysBetweenOneAndTheMaximum) {
  int original = RepositorySecurity::maxConcurrentEncryptionTransforms();
  RepositorySecurity::adjustMaxConcurrentEncryptionTransforms(-100);
  EXPECT_EQ(RepositorySecurity::maxConcurrentEncryptionTransforms(), 1);
  EXPECT_EQ(RepositorySecurity::adjustMaxConcurrentEncryptionTransforms(-1), 1);
  EXPECT_EQ(RepositorySecurity::adjustMaxConcurrentEncryptionTransforms(100),
            maxConcurrentEncryptionTransformsCeiling());
  // Restores the process-wide limit by the remaining difference: with an original of 4 and a
  // current limit of 8, the adjustment is -4.
  RepositorySecurity::adjustMaxConcurrentEncryptionTransforms(original -
                                                              RepositorySecurity::maxConcurrentEncryptionTransforms());
  EXPECT_EQ(RepositorySecurity::maxConcurrentEncryptionTransforms(), original);
}

}  // namespace
}  // namespace kavrell
