// An encrypted archive end to end: records stored through the package are encrypted on
// disk, read back with the right password, after a password change and through the
// recovery passphrase; a wrong password opens nothing and changes nothing. Damage or
// tampering never turns it into a plain archive: a lost security file, or a record or
// names envelope stored without encryption, is refused.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <random>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Keychain.h"
#include "platform/testing/NoKeychain.h"
#include "platform/testing/TestSupport.h"
#include "foundation/WBFileContent.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/Envelope.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/DataPackage.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/PromotionJournal.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/ReencodePackageJob.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// Answers with one password, however often it is asked.
class PasswordDelegate : public RepositorySecurityDelegate {
 public:
  explicit PasswordDelegate(std::string password) : password_(std::move(password)) {}
  std::optional<std::string> securityAsksForPassword(RepositorySecurity&, PasswordRequestReason) override {
    ++asked;
    return password_;
  }
  int asked = 0;

 private:
  std::string password_;
};

constexpr const char* kMarker = "KAVRELL-PLAINTEXT-MARKER:";

class RepositoryPackageEncryptionTest : public ::testing::Test {
 protected:
  RepositoryPackageEncryptionTest() : data_("XDG_DATA_HOME", folder_.at("data")) {
    // Few iterations keep the test fast; the material records what it was made with.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(std::make_shared<testing::NoKeychain>());
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    std::string password = kPassword;
    package->security()->installEncryptionKeyWithLength(256, &password);
    package->finish();
    package->close();
  }
  ~RepositoryPackageEncryptionTest() override {
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }

  std::string archivePath() const { return folder_.at("archive"); }
  RepositoryPackage::Ref openWithPassword(const std::string& password, uint64_t mode) {
    delegate_ = std::make_shared<PasswordDelegate>(password);
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->setSecurityDelegate(delegate_);
    package->prepareWithMode(mode);
    return package;
  }
  static std::vector<uint8_t> markedBlock() {
    std::string text;
    while (text.size() < 32 * 1024) text += kMarker + std::to_string(text.size());
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  static std::vector<uint8_t> readBlock(RepositoryPackage& package, uint32_t number) {
    auto record = std::dynamic_pointer_cast<DataPackage>(
        package.packageStore()->packageSource()->package(number, kPackageTypeData));
    if (!record) return {};
    return std::vector<uint8_t>(record->data(), record->data() + record->length());
  }
  uint32_t storeMarkedBlock() {
    auto package = openWithPassword(kPassword, PreparationMode::captureWithDataHash());
    auto block = markedBlock();
    uint32_t number = package->writeData(block.data(), block.size());
    package->finish();
    package->close();
    return number;
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path()))
      // The log goes to the same library folder and grows with every line.
      if (entry.is_regular_file() && entry.path().string().find("/Logs/") == std::string::npos)
        files[entry.path()] = testing::readFile(entry.path());
    return files;
  }

  // Without a file that names the lock: the lock file may appear when opening.
  void expectUnchangedSince(const std::map<std::string, std::string>& before) const {
    auto after = snapshot();
    for (auto& [path, bytes] : after) {
      if (path.find(".owner") != std::string::npos) continue;
      EXPECT_TRUE(before.count(path)) << "new file " << path;
    }
    for (auto& [path, bytes] : before) EXPECT_EQ(after[path], bytes) << path;
  }
  std::string dataFilePath() const { return folder_.at("archive/repository.data"); }
  uint64_t positionOfRecord(uint32_t number) {
    auto package = openWithPassword(kPassword, PreparationMode::kRestore);
    uint64_t position = package->packageIndex()->positionOfPackage(number);
    package->close();
    return position;
  }
  // The flags of the record at a position and, when it has one, its segment's type.
  std::pair<uint16_t, std::optional<uint8_t>> storedForm(uint64_t position) const {
    WBFileContentRef file = WBFileContent::contentOfPath(dataFilePath());
    file->openForReading();
    auto reader = std::make_shared<FileSource>(file)->sourceEnvelopeAt(position)->contentReaderWithDecoder(nullptr);
    reader->readUInt8();
    reader->readUInt8();
    reader->readUInt32();
    const uint16_t flags = reader->readUInt16();
    std::optional<uint8_t> type;
    if (flags & kPackageFlagEncodedSegment) type = reader->readEncodedSegmentInfo().type;
    return {flags, type};
  }
  // Replaces the record at a position with one of the same length, as anyone who can
  // write the file can, without the key: its header (flags as given) and then the body.
  void overwriteRecord(uint64_t position, uint16_t flags, const std::vector<uint8_t>& body) const {
    WBFileContentRef file = WBFileContent::contentOfPath(dataFilePath());
    file->openForUpdating();
    auto original = std::make_shared<FileSource>(file)->sourceEnvelopeAt(position);
    auto header = original->contentReaderWithDecoder(nullptr);
    const uint8_t version = header->readUInt8(), type = header->readUInt8();
    const uint32_t number = header->readUInt32();
    header->close();
    const uint64_t length = original->contentLength();
    FileSink sink(file);
    auto envelope = sink.sinkEnvelopeOfSize(length);
    auto writer = envelope->contentWriterWithEncoder(nullptr);
    writer->writeUInt8(version);
    writer->writeUInt8(type);
    writer->writeUInt32(number);
    writer->writeUInt16(flags);
    std::vector<uint8_t> filled = body;
    filled.resize(size_t(length) - writer->length());
    writer->writeBytes(filled.data(), filled.size());
    writer->close();
    ASSERT_EQ(envelope->contentLength(), length);
    sink.writeEnvelope(*envelope, position);
    file->close();
  }

  static constexpr const char* kPassword = "correct horse battery";
  TemporaryFolder folder_;
  testing::ScopedEnvironment data_;
  std::shared_ptr<PasswordDelegate> delegate_;
};

TEST_F(RepositoryPackageEncryptionTest, StoredDataIsEncryptedOnDiskAndReadsBackWithThePassword) {
  uint32_t number = storeMarkedBlock();
  const std::string data = testing::readFile(folder_.at("archive/repository.data"));
  EXPECT_GT(data.size(), markedBlock().size());
  EXPECT_EQ(data.find(kMarker), std::string::npos);
  auto package = openWithPassword(kPassword, PreparationMode::kRestore);
  EXPECT_EQ(readBlock(*package, number), markedBlock());
  EXPECT_GE(delegate_->asked, 1);
  package->close();
}

TEST_F(RepositoryPackageEncryptionTest, WrongPasswordOpensNothingAndChangesNothing) {
  storeMarkedBlock();
  auto before = snapshot();
  for (uint64_t mode : {uint64_t(PreparationMode::kRestore), PreparationMode::captureWithDataHash()}) {
    SCOPED_TRACE(mode);
    KLException e = testing::raised([&] { openWithPassword("not the password", mode); });
    EXPECT_EQ(e.reason(), "invalid password/passphrase");
    EXPECT_EQ(std::string(e.what()).find("not the password"), std::string::npos);
  }
  auto after = snapshot();
  for (auto& [path, bytes] : before) {
    if (path.find(".owner") != std::string::npos) continue;  // the lock file may appear
    EXPECT_EQ(after[path], bytes) << path;
  }
}

TEST_F(RepositoryPackageEncryptionTest, ChangedPasswordAndRecoveryPassphraseKeepTheDataReadable) {
  uint32_t number = storeMarkedBlock();
  std::string password = kPassword, changed = "a new password", passphrase = "recovery words", lost = "after loss";
  {
    auto package = openWithPassword(kPassword, PreparationMode::captureWithDataHash());
    package->security()->changeEncryptionKeyPasswordFrom(&password, &changed);
    package->security()->setKeyRecoveryPassphrase(passphrase, &changed);
    package->finish();
    package->close();
  }
  {
    auto package = openWithPassword(changed, PreparationMode::kRestore);
    EXPECT_EQ(readBlock(*package, number), markedBlock());
    package->close();
  }
  {
    // The password is lost: the recovery passphrase gives the key a new one.
    delegate_ = std::make_shared<PasswordDelegate>("forgotten");
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->setSecurityDelegate(delegate_);
    package->security()->recoverKeyWithPassphrase(passphrase, &lost);
    package->securityInfo()->promoteDeferringCleanup(nullptr);
  }
  auto package = openWithPassword(lost, PreparationMode::kRestore);
  EXPECT_EQ(readBlock(*package, number), markedBlock());
  package->close();
}

// Every record body of an encrypted archive is stored as an encrypted segment, also the
// bare length of a zero run or of an unallocated record and a body too short to
// compress, so a reader can refuse any body that is not.
TEST_F(RepositoryPackageEncryptionTest, EveryRecordBodyIsStoredEncrypted) {
  const std::vector<uint8_t> zeros(4096, 0), tiny{'a', 'b', 'c'};
  uint32_t zeroRun = 0, small = 0, unallocated = 0;
  {
    auto package = openWithPassword(kPassword, PreparationMode::captureWithDataHash());
    zeroRun = package->writeData(zeros.data(), zeros.size());
    small = package->writeData(tiny.data(), tiny.size());
    NewDataPackage record(package->packageStore()->packageSink()->envelopeSink());
    record.setUnallocatedLength(8192);
    package->packageStore()->writePackage(record);
    unallocated = record.number();
    package->finish();
    package->close();
  }
  for (uint32_t number : {zeroRun, small, unallocated, storeMarkedBlock()}) {
    auto [flags, type] = storedForm(positionOfRecord(number));
    EXPECT_TRUE(flags & kPackageFlagEncodedSegment) << number;
    EXPECT_TRUE(type && segmentIsEncrypted(*type)) << number;
  }
  auto package = openWithPassword(kPassword, PreparationMode::kRestore);
  EXPECT_EQ(readBlock(*package, zeroRun), zeros);
  EXPECT_EQ(readBlock(*package, small), tiny);
  EXPECT_EQ(readBlock(*package, unallocated), std::vector<uint8_t>(8192, 0));
  package->close();
}

// The header of a record is plain and its checksum needs no key: a record rewritten
// with its body in the clear must not read back as the archive's data.
TEST_F(RepositoryPackageEncryptionTest, RecordStoredWithoutEncryptionIsRefused) {
  const uint32_t number = storeMarkedBlock();
  const uint64_t position = positionOfRecord(number);
  const std::vector<uint8_t> forged(100, 'F');
  // A bare segment header (type 0): the forged bytes follow as they are.
  std::vector<uint8_t> plainSegment(2 + forged.size(), 'F');
  plainSegment[0] = plainSegment[1] = 0;
  struct Case {
    const char* name;
    uint16_t flags;
    std::vector<uint8_t> body;
  };
  for (const Case& c : {Case{"flag cleared, body plain", 0, forged},
                        Case{"plain segment", kPackageFlagEncodedSegment, plainSegment}}) {
    SCOPED_TRACE(c.name);
    overwriteRecord(position, c.flags, c.body);
    auto package = openWithPassword(kPassword, PreparationMode::kRestore);
    KLException e = testing::raised([&] { readBlock(*package, number); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    // Nor is it copied on (and so encrypted) when records are moved.
    auto envelope = package->packageStore()->packageSource()->envelopeNumber(number);
    EXPECT_TRUE(testing::raised([&] { NewClonedPackage clone(*envelope, nullptr); }).hasFlag(".DataBad"));
    package->close();
  }
}

// Names are kept encrypted too: a names index written in the clear is not read.
TEST_F(RepositoryPackageEncryptionTest, NamesStoredWithoutEncryptionAreRefused) {
  auto writeName = [&](uint32_t package, const std::string& name, std::shared_ptr<ByteStreamCoder> coder) {
    auto archive = openWithPassword(kPassword, PreparationMode::captureWithDataHash());
    // The names are read before the coder is replaced (the read uses the archive's).
    archive->packageNames()->waitUntilNamesRead();
    if (coder) archive->packageNames()->setByteStreamCoder(std::move(coder));
    archive->packageNames()->addPackage(package, name);
    archive->finish();
    archive->close();
  };
  auto readName = [&](uint32_t package, bool& incomplete) {
    // A capture is an action that reads the names.
    auto archive = openWithPassword(kPassword, PreparationMode::captureWithDataHash());
    archive->packageNames()->waitUntilNamesRead();
    incomplete = archive->packageNames()->namesIncomplete();
    auto name = archive->packageNames()->nameOfPackage(package);
    archive->close();
    return name;
  };
  bool incomplete = true;
  writeName(5, "Secret plans.txt", nullptr);
  EXPECT_EQ(readName(5, incomplete), "Secret plans.txt");
  EXPECT_FALSE(incomplete);
  EXPECT_EQ(testing::readFile(folder_.at("archive/filename.index")).find("Secret plans"), std::string::npos);

  // The same index rewritten by a writer without the key.
  writeName(6, "Forged.txt", std::make_shared<ByteStreamCoder>());
  EXPECT_NE(testing::readFile(folder_.at("archive/filename.index")).find("Forged"), std::string::npos);
  EXPECT_EQ(readName(6, incomplete), std::nullopt);
  EXPECT_TRUE(incomplete);
}

// The security file is promoted with the files it describes: a commit a kill left half
// promoted moves it into place with the others at the next open, also when the security
// file was looked at before; without such a commit a left-over copy is dropped.
TEST_F(RepositoryPackageEncryptionTest, SecurityFileCopyFollowsTheInterruptedCommitOnly) {
  const std::string primary = folder_.at("archive/security.plist");
  const std::string scribble = folder_.at("archive/security_scribble.plist");
  const std::string before = testing::readFile(primary);
  std::string changed = before;
  const size_t at = changed.find("256-bit AES");
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 3, "128");
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "no journal");
    testing::writeFile(scribble, changed);
    if (journal) {
      auto bytes = PromotionJournal::encode(
          {{PromotionStep::Kind::MoveScribble, SecurityInfo::kSecurityFileName, "security_scribble.plist"}});
      testing::writeFile(folder_.at("archive/promotion.journal"), std::string(bytes.begin(), bytes.end()));
    }
    delegate_ = std::make_shared<PasswordDelegate>(kPassword);
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->setSecurityDelegate(delegate_);
    package->securityInfo();
    EXPECT_EQ(std::filesystem::exists(scribble), journal);
    package->prepareWithMode(PreparationMode::kRestore);
    package->close();
    EXPECT_EQ(testing::readFile(primary), journal ? changed : before);
    EXPECT_FALSE(std::filesystem::exists(scribble));
    EXPECT_FALSE(std::filesystem::exists(folder_.at("archive/promotion.journal")));
  }
}

// A security file lost or damaged must not turn the archive into a plain one (the next
// capture would store its data in the clear): the open is refused as damage and no
// file is changed.
struct LostSecurityCase {
  const char* name;
  bool withRecord;  // the data file holds an encrypted record
  std::string from, to;  // the security file's text replaced; empty: the file deleted
  const char* reason;
};

class LostSecurityFile : public RepositoryPackageEncryptionTest,
                         public ::testing::WithParamInterface<LostSecurityCase> {};

TEST_P(LostSecurityFile, IsRefusedAsDamageAndNothingIsWritten) {
  const LostSecurityCase& c = GetParam();
  if (c.withRecord) storeMarkedBlock();
  const std::string securityFile = folder_.at("archive/security.plist");
  if (c.from.empty()) {
    ASSERT_TRUE(std::filesystem::remove(securityFile));
  } else {
    std::string text = testing::readFile(securityFile);
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    testing::writeFile(securityFile, text.replace(at, c.from.size(), c.to));
  }
  const auto before = snapshot();
  for (uint64_t mode : {PreparationMode::captureWithDataHash(), uint64_t(PreparationMode::kRestore)}) {
    SCOPED_TRACE(mode);
    KLException e = testing::raised([&] { openWithPassword(kPassword, mode); });
    EXPECT_EQ(e.reason(), c.reason);
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
  expectUnchangedSince(before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostSecurityFile,
    ::testing::Values(
        LostSecurityCase{"Deleted", true, "", "", "security file of an encrypted archive is missing or damaged"},
        LostSecurityCase{"EncryptionKeyDamaged", false, "<key>encryption</key>", "<key>encryptiom</key>",
                         "security file of an encrypted archive is missing or damaged"},
        LostSecurityCase{"DataKeyDamaged", true, "<key>data</key>", "<key>dat@</key>",
                         "security file of an encrypted archive is missing or damaged"},
        LostSecurityCase{"ValueDamaged", true, "<true/>", "<trux/>", "failed to read security file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrell
