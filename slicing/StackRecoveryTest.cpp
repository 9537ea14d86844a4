// A whole stack's life through the commands: a folder container made by the stack
// utility command and connected to a captured archive, the archive's three layers
// cascaded into it, the archive lost, and a new archive at another path rebuilt from the
// stack by the cascade command's revert, each layer recalling equal in every attribute.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Keychain.h"
#include "processing/LeftOutItems.h"
#include "platform/testing/NoKeychain.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryStatus.h"
#include "slicing/CascadeCommand.h"
#include "slicing/StackArchiveRecovery.h"
#include "slicing/StackSecurityCopy.h"
#include "slicing/StackUtilityCommand.h"
#include "slicing/VerifyStackCommand.h"
#include "slicing/testing/S3StackTestSupport.h"
#include "slicing/testing/StackRecoveryFixture.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/StackFileStream.h"
#include "stacks/StackState.h"
#include "stacks/s3/S3Client.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::kStack;

class StackRecoveryTest : public testing::StackRecoveryFixture {
 protected:
  // A new archive rebuilt from the stack at the recovery path, then the revert into it:
  // the revert's failure, if any.
  std::optional<KLException> revertIntoRebuiltArchive(const StackConfiguration& config) {
    fs::remove_all(recoveredPath());
    fs::create_directories(fs::path(recoveredPath()).parent_path());
    StackArchiveRecovery recovery(config.makeContainer());
    EXPECT_EQ(recovery.createArchive(recoveredPath()), archiveID_);
    connect(config, recoveredPath());
    return runToEnd(cascadeOf(recoveredPath(), CascadeCommand::kIntoArchive));
  }
};

TEST_F(StackRecoveryTest, ALostArchiveIsRebuiltAtANewPathFromItsStack) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto config = defineStack();
  auto create = StackUtilityCommand::make();
  create->setConfiguration(config);
  create->setSubCommand(StackUtilityCommand::kCreate);
  ASSERT_EQ(runToEnd(create), std::nullopt);
  connect(*config, archive());

  auto cascade = cascadeOf(archive(), CascadeCommand::kToStack);
  auto cascaded = runToEnd(cascade);
  ASSERT_FALSE(cascaded) << cascaded->what();
  EXPECT_EQ(cascade->chosenGroups().size(), 3u);
  auto container = config->makeContainer();
  auto state = container->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  EXPECT_TRUE(state->incompleteSlices().empty());
  EXPECT_TRUE(fs::exists(stackPath() + "/prefs.plist"));

  // A second cascade finds nothing new to copy.
  auto again = cascadeOf(archive(), CascadeCommand::kToStack);
  ASSERT_EQ(runToEnd(again), std::nullopt);
  EXPECT_TRUE(again->chosenGroups().empty());

  // The archive is lost; a new one elsewhere is connected to the stack and reverted.
  fs::remove_all(archive());
  createRecoveryArchive();
  connect(*config, recoveredPath());
  auto revert = cascadeOf(recoveredPath(), CascadeCommand::kIntoArchive);
  auto reverted = runToEnd(revert);
  ASSERT_FALSE(reverted) << reverted->what();
  for (int layer = 1; layer <= 3; ++layer) {
    const std::string rebuilt = recallFrom(recoveredPath(), "rebuilt-" + std::to_string(layer), layer);
    expectSameTree(original_[size_t(layer - 1)], rebuilt, "layer " + std::to_string(layer));
  }
  EXPECT_FALSE(fs::exists(place_.at("rebuilt-3/source/added.txt")));
  EXPECT_TRUE(fs::exists(place_.at("rebuilt-2/source/added.txt")));
}

TEST_F(StackRecoveryTest, ABrokenSliceIsRefusedBeforeTheArchiveIsTouched) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto config = defineStack();
  auto create = StackUtilityCommand::make();
  create->setConfiguration(config);
  create->setSubCommand(StackUtilityCommand::kCreate);
  ASSERT_EQ(runToEnd(create), std::nullopt);
  connect(*config, archive());
  ASSERT_EQ(runToEnd(cascadeOf(archive(), CascadeCommand::kToStack)), std::nullopt);

  // The second slice's first part loses its last byte.
  auto state = config->makeContainer()->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  const std::string part = stackPath() + "/" + StackContainer::sliceFolderNameForSession(state->slices()[1]->sessionNumber()) +
                           "/" + StackContainer::clusterFolderNameForPartNumber(0) + "/" +
                           StackContainer::clusterFileNameForPartNumber(0);
  ASSERT_TRUE(fs::exists(part));
  fs::resize_file(part, fs::file_size(part) - 1);

  // Opening for modification counts in the data file's header; the records behind it and
  // the layer index stay as they were.
  auto recordsOf = [](const std::string& bytes) { return bytes.substr(std::min<size_t>(bytes.size(), 48)); };
  const std::string data = testing::readFile(archive() + "/repository.data");
  const std::string index = testing::readFile(archive() + "/layer.index");
  // A broken slice is not even possible to transfer, so forcing does not help.
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "not forced");
    auto revert = cascadeOf(archive(), CascadeCommand::kIntoArchive);
    revert->setLayerPicker(std::make_shared<ArbitraryLayerPicker>(IndexSet{1}));
    revert->setSliceMatchingMode(StackCommand::kMatchExact);
    revert->setForced(forced);
    std::optional<KLException> failure = runToEnd(revert);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->name(), KLException::Syntax);
    EXPECT_EQ(failure->reason(), "unable to transfer slice");
    EXPECT_EQ(failure->details().at("reason").stringValue(), "stack slice is unusable");
    EXPECT_TRUE(recordsOf(testing::readFile(archive() + "/repository.data")) == recordsOf(data));
    EXPECT_TRUE(testing::readFile(archive() + "/layer.index") == index);
  }
}

TEST_F(StackRecoveryTest, ALostSliceIndexIsReportedAndTheArchiveStaysAsItWas) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto config = defineStack();
  ASSERT_NO_FATAL_FAILURE(makeStackOfArchive(config));
  ASSERT_EQ(runToEnd(cascadeOf(archive(), CascadeCommand::kToStack)), std::nullopt);
  auto state = config->makeContainer()->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  const std::string lost = StackContainer::sliceFolderNameForSession(state->slices()[1]->sessionNumber());
  ASSERT_TRUE(fs::remove(stackPath() + "/" + lost + "/slice.index"));

  auto recordsOf = [](const std::string& bytes) { return bytes.substr(std::min<size_t>(bytes.size(), 48)); };
  const std::string data = testing::readFile(archive() + "/repository.data");
  const std::string index = testing::readFile(archive() + "/layer.index");
  testing::SharedCaptureLogr log;
  auto revert = cascadeOf(archive(), CascadeCommand::kIntoArchive);
  revert->setLayerPicker(std::make_shared<ArbitraryLayerPicker>(IndexSet{1}));
  revert->setSliceMatchingMode(StackCommand::kMatchExact);
  std::optional<KLException> failure = runToEnd(revert);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason(), "unable to transfer slice") << failure->what();
  std::string logged;
  for (const auto& line : log.logger()->flushed()) logged += line;
  EXPECT_NE(logged.find("Unreadable stack slice folder"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Offsite.klstack/" + lost), std::string::npos) << logged;
  EXPECT_TRUE(recordsOf(testing::readFile(archive() + "/repository.data")) == recordsOf(data));
  EXPECT_TRUE(testing::readFile(archive() + "/layer.index") == index);

  // The next cascade copies the layer again; the folder and its index agree.
  auto again = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack));
  ASSERT_FALSE(again) << again->what();
  auto mended = config->makeContainer()->readStackState();
  EXPECT_EQ(mended->slices().size(), 3u);
  EXPECT_TRUE(mended->unreadableSliceFolders().empty());
  EXPECT_TRUE(fs::exists(stackPath() + "/" + lost + "/slice.index"));
}

// The password only opens a key; every test of an encrypted archive makes its own.
class EncryptedStackRecoveryTest : public StackRecoveryTest {
 protected:
  void SetUp() override {
    StackRecoveryTest::SetUp();
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(std::make_shared<testing::NoKeychain>());
    password_ = kPassword;
  }
  void TearDown() override {
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
    StackRecoveryTest::TearDown();
  }

};

TEST_F(EncryptedStackRecoveryTest, AnEncryptedArchiveIsRebuiltOnlyWithItsPassword) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  ASSERT_FALSE(filesHoldingMarker(source()).empty());
  auto config = defineStack();
  ASSERT_NO_FATAL_FAILURE(makeStackOfArchive(config));
  auto cascaded = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack));
  ASSERT_FALSE(cascaded) << cascaded->what();

  // The stack holds the wrapped key and none of the archive's plaintext.
  EXPECT_TRUE(filesHoldingMarker(stackPath()).empty());
  auto container = config->makeContainer();
  std::optional<PlistDictionary> security = StackSecurityCopy::read(*container);
  ASSERT_TRUE(security.has_value());
  EXPECT_TRUE(StackSecurityCopy::usesEncryption(*security));
  ASSERT_TRUE(security->count(StackSecurityCopy::kKeyFileEntry));
  for (const auto& [name, value] : *security->at(StackSecurityCopy::kKeyFileEntry).dictionary()) {
    EXPECT_NE(name.substr(0, 4), "key.") << name;
    EXPECT_NE(name, "key");
  }
  for (const char* secret : {kPassword, kPassphrase}) {
    PlistDictionary key = StackSecurityCopy::unlock(*security, std::string(secret));
    EXPECT_TRUE(key.count("key")) << secret;
    RepositorySecurity::wipeKeyInfo(key);
  }

  // Archive and key file are lost together.
  const std::string keyFile = SecurityInfo::infoForRepositoryPath(archive())->encryptKeyFilePath();
  ASSERT_TRUE(fs::exists(keyFile));
  fs::remove_all(archive());
  fs::remove(keyFile);

  // Without the password, or with a wrong one, nothing is made.
  fs::create_directories(fs::path(recoveredPath()).parent_path());
  const std::vector<std::pair<std::optional<std::string>, std::string>> refusals = {
      {std::nullopt, "missing encryption key"}, {std::string("wrong password"), "invalid password/passphrase"}};
  for (const auto& [secret, reason] : refusals) {
    SCOPED_TRACE(reason);
    StackArchiveRecovery recovery(config->makeContainer());
    recovery.setSecret(secret);
    try {
      recovery.createArchive(recoveredPath());
      ADD_FAILURE() << "recovered without the password";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Security);
      EXPECT_EQ(e.reason(), reason);
    }
    EXPECT_FALSE(fs::exists(recoveredPath()));
    EXPECT_FALSE(fs::exists(keyFile));
  }

  // Nor onto an existing path, even with the password.
  fs::create_directories(recoveredPath());
  std::ofstream(recoveredPath() + "/mine.txt") << "the user's";
  {
    StackArchiveRecovery onto(config->makeContainer());
    onto.setSecret(std::string(kPassword));
    try {
      onto.createArchive(recoveredPath());
      ADD_FAILURE() << "recovered onto an existing path";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "archive already exists");
    }
    EXPECT_EQ(testing::readFile(recoveredPath() + "/mine.txt"), "the user's");
    EXPECT_EQ(std::distance(fs::directory_iterator(recoveredPath()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(keyFile));
  }
  fs::remove_all(recoveredPath());

  StackArchiveRecovery recovery(config->makeContainer());
  recovery.setSecret(std::string(kPassword));
  EXPECT_EQ(recovery.createArchive(recoveredPath()), archiveID_);
  connect(*config, recoveredPath());
  auto reverted = runToEnd(cascadeOf(recoveredPath(), CascadeCommand::kIntoArchive));
  ASSERT_FALSE(reverted) << reverted->what();
  for (int layer = 1; layer <= 3; ++layer) {
    const std::string rebuilt = recallFrom(recoveredPath(), "rebuilt-" + std::to_string(layer), layer);
    expectSameTree(original_[size_t(layer - 1)], rebuilt, "layer " + std::to_string(layer));
  }
  EXPECT_TRUE(filesHoldingMarker(stackPath()).empty());
}

// A damaged slice index hides the slice from the stack's state; a revert of the whole
// stack must not end as a success with the layers from that slice on missing.
TEST_F(StackRecoveryTest, ARevertThatCannotBringBackEveryLayerNamesWhatItLeft) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto config = defineStack();
  ASSERT_NO_FATAL_FAILURE(makeStackOfArchive(config));
  ASSERT_EQ(runToEnd(cascadeOf(archive(), CascadeCommand::kToStack)), std::nullopt);
  auto state = config->makeContainer()->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  std::vector<std::string> folders;
  for (const auto& slice : state->slices()) {
    folders.push_back(StackContainer::sliceFolderNameForSession(slice->sessionNumber()));
  }
  const std::string pristine = place_.at("pristine.klstack");
  fs::copy(stackPath(), pristine, fs::copy_options::recursive);
  fs::remove_all(archive());

  for (size_t damaged = 0; damaged < folders.size(); ++damaged) {
    SCOPED_TRACE("slice index of " + folders[damaged] + " flipped");
    fs::remove_all(stackPath());
    fs::copy(pristine, stackPath(), fs::copy_options::recursive);
    const std::string index = stackPath() + "/" + folders[damaged] + "/slice.index";
    std::string bytes = testing::readFile(index);
    ASSERT_GT(bytes.size(), 40u);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;

    std::optional<KLException> failure = revertIntoRebuiltArchive(*config);
    ASSERT_TRUE(failure.has_value()) << "a revert that left layers in the stack ended as a success";
    EXPECT_NE(failure->description().find(folders[damaged]), std::string::npos) << failure->description();
    bool named = false;
    for (const auto& item : LeftOutItems::named(*failure)) named |= item.path.find(folders[damaged]) != std::string::npos;
    EXPECT_TRUE(named) << failure->description();
    // Layers restored before the damaged slice are whole: the failure is then soft.
    EXPECT_EQ(failure->isSoft(), damaged > 0) << failure->description();
    for (size_t layer = 1; layer <= damaged; ++layer) {
      const std::string name = "partial-" + std::to_string(damaged) + "-" + std::to_string(layer);
      expectSameTree(original_[layer - 1], recallFrom(recoveredPath(), name, int(layer)), name);
    }
  }
}

// An S3 slice whose index object was deleted: it counts as unreadable, as in a folder,
// so the audit names it and a revert ends naming what it left, also for the last slice.
TEST_F(StackRecoveryTest, AnS3SliceWhoseIndexWasDeletedIsReportedByTheAuditAndTheRevert) {
  KAVRELL_SKIP_WITHOUT_S3RVER();
  S3TestServer server;
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto reference = RepositoryPathReference::referenceToPath(archive());
  archiveID_ = reference->repositoryUUID().value_or("");
  auto config = testing::s3TestStackConfiguration(reference, kStack, "Offsite", server.endpoint());
  ASSERT_NO_FATAL_FAILURE(makeStackOfArchive(config));
  ASSERT_EQ(runToEnd(cascadeOf(archive(), CascadeCommand::kToStack)), std::nullopt);
  const std::vector<Slice::Ref> slices = config->makeContainer()->readStackState()->slices();
  ASSERT_EQ(slices.size(), 3u);

  S3Client client(server.clientConfig());
  auto audit = [&](const std::string& archivePath) {
    auto command = VerifyStackCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archivePath));
    command->setStack(std::string(kStack));
    command->setVerificationLevel(1);
    return runToEnd(command);
  };
  for (size_t damaged : {1u, 2u}) {
    const uint32_t session = slices[damaged]->sessionNumber();
    const std::string folder = "Offsite.klstack/" + StackContainer::sliceFolderNameForSession(session);
    SCOPED_TRACE(folder);
    const PlistData index = config->makeContainer()
                                ->folderForSlice(session, false)
                                ->fileNamed(StackContainer::kSliceIndexName)
                                ->startReading()
                                ->readRemaining();
    client.deleteObjects({folder + "/slice.index"});

    std::optional<KLException> audited = audit(archive());
    ASSERT_TRUE(audited.has_value()) << "the audit passed over a slice without its index";
    EXPECT_EQ(audited->reason(), VerifyStackCommand::kUnreadableSlices);
    EXPECT_NE(audited->description().find(folder), std::string::npos) << audited->description();

    std::optional<KLException> failure = revertIntoRebuiltArchive(*config);
    ASSERT_TRUE(failure.has_value()) << "a revert that left layers in the stack ended as a success";
    EXPECT_NE(failure->description().find(folder), std::string::npos) << failure->description();
    EXPECT_TRUE(failure->isSoft()) << failure->description();

    client.putObject(folder + "/slice.index", {std::span<const uint8_t>(index.data(), index.size())});
    ASSERT_EQ(audit(archive()), std::nullopt);
  }
}

// A recovery drill: the stack rebuilds a copy while the original archive is still there.
// The original keeps its identifier and its stack; the copy is the one that separates.
TEST_F(StackRecoveryTest, ARecoveryDrillLeavesTheOriginalPairedWithItsStack) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto config = defineStack();
  ASSERT_NO_FATAL_FAILURE(makeStackOfArchive(config));
  ASSERT_EQ(runToEnd(cascadeOf(archive(), CascadeCommand::kToStack)), std::nullopt);

  fs::create_directories(fs::path(recoveredPath()).parent_path());
  StackArchiveRecovery recovery(config->makeContainer());
  ASSERT_EQ(recovery.createArchive(recoveredPath()), archiveID_);
  connect(*config, recoveredPath());
  auto reverted = runToEnd(cascadeOf(recoveredPath(), CascadeCommand::kIntoArchive));
  ASSERT_FALSE(reverted) << reverted->what();
  expectSameTree(original_[2], recallFrom(recoveredPath(), "drill-3", 3), "drill");

  std::ofstream(at("after-drill.txt")) << "fourth layer";
  ASSERT_NO_FATAL_FAILURE(captureWithPassword());
  EXPECT_EQ(RepositoryStatus::storedUUIDForRepositoryURL(archive()), archiveID_);
  auto cascaded = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack));
  EXPECT_FALSE(cascaded) << cascaded->what();

  // The copy's next capture gives it an identifier of its own; the stack is not its own.
  auto copyCapture = captureCommand({source()});
  copyCapture->setRepositoryRef(RepositoryPathReference::referenceToPath(recoveredPath()));
  auto captured = runToEnd(copyCapture);
  ASSERT_FALSE(captured) << captured->what();
  EXPECT_NE(RepositoryStatus::storedUUIDForRepositoryURL(recoveredPath()), archiveID_);
  EXPECT_TRUE(runToEnd(cascadeOf(recoveredPath(), CascadeCommand::kToStack)).has_value());
  fs::remove_all(recoveredPath());
  auto again = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack));
  EXPECT_FALSE(again) << again->what();
  EXPECT_EQ(RepositoryStatus::storedUUIDForRepositoryURL(archive()), archiveID_);
}

// Two cascades into one stack would build the same scribble slice: the second is refused
// at once while the first holds the stack, and leaves nothing behind.
TEST_F(StackRecoveryTest, ASecondCascadeIntoAStackInUseIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto config = defineStack();
  ASSERT_NO_FATAL_FAILURE(makeStackOfArchive(config));
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(stackPath())) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  {
    auto holder = config->makeContainer();
    holder->beginSession();
    holder->claimExclusiveUse();
    std::optional<KLException> refused = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->reason(), StackContainer::kStackInUse);
    EXPECT_EQ(listing(), before);
    holder->endSession();
  }

  // Two at once from two threads: each ends whole or refused, and the stack holds every
  // layer once, with no scribble left.
  std::optional<KLException> first, second;
  std::thread other([&] { second = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack)); });
  first = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack));
  other.join();
  for (const auto* outcome : {&first, &second}) {
    if (*outcome) {
      EXPECT_EQ((*outcome)->reason(), StackContainer::kStackInUse) << (*outcome)->what();
    }
  }
  EXPECT_FALSE(first && second);
  auto state = config->makeContainer()->readStackState();
  EXPECT_EQ(state->slices().size(), 3u);
  for (const auto& name : listing()) EXPECT_EQ(name.find("_scribble"), std::string::npos) << name;
}

}  // namespace
}  // namespace kavrell
