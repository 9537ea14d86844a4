// The archive window's encryption commands: the confirmations and what each answer
// starts, the dialogs and the key file they reach; and the encryption round trip on
// archives the built program made: a key installed with a password and a recovery
// passphrase, its backups, a changed password, the key recovered with the passphrase,
// captures that leave no plaintext, and "Encrypt all data" over an archive that held
// plaintext.
#include "desktop/app/model/RepositoryEncryptionCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/ArchiveCommandSettings.h"
#include "commands/EncryptCommand.h"
#include "commands/testing/StartWithReply.h"
#include "desktop/app/model/ClientModelRegistration.h"
#include "desktop/app/model/RepositoryWindowValidation.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/shell/model/RepositoryEncryptionChecks.h"
#include "desktop/shell/model/RepositoryEncryptionOperations.h"
#include "desktop/shell/model/RepositoryKeyExport.h"
#include "desktop/shell/model/testing/InMemoryKeychain.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using Dialog = RepositoryEncryptionCommands::Dialog;

// Searched for as raw bytes in the archive's files; finding it there means that captured text was
// stored unencrypted.
constexpr const char* kMarker = "KAVRELL-CLIENT-PLAINTEXT-MARKER-4V";

// Connects the commands to recorders: the hooks write what they are asked into the members below,
// and scripted presenters and an in-memory keychain stand in for the user. run_ drives the built
// program, so tests can compare what this process did to an archive with what the program makes of
// it.
class RepositoryEncryptionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerClientModelClasses();
    // Few key derivation rounds keep the password steps quick; the count is stored with
    // the material, so the program reads what this process wrote.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    setAlertPresenter(alerts_);
    setPanelPresenter(panels_);
    Keychain::setDefaultKeychain(keychain_);
    // This process gets the data home that run_ reports, so that both look in the same place for
    // what is kept there.
    dataHome_.emplace("XDG_DATA_HOME", run_.dataHome());
  }
  void TearDown() override {
    // Some tests close a package themselves before this loop, so close has to bear a second call.
    for (auto& package : open_) package->close();
    Keychain::setDefaultKeychain(nullptr);
    // The count is process-wide, so the 1000 from SetUp must not stay in force for later tests.
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
    setPanelPresenter(nullptr);
    setAlertPresenter(nullptr);
  }

  // No window hook is set, so the confirmation sheets begin on a null window. The repository hook
  // reads repository_ when called, which lets a test assign the archive after it has made the
  // commands.
  RepositoryEncryptionCommands commands() {
    RepositoryEncryptionCommands::Hooks hooks;
    hooks.repository = [this] { return repository_; };
    hooks.runDialog = [this](Dialog dialog) { dialogs_.push_back(dialog); };
    hooks.runEncryptCommand = [this](int subcommand) { subcommands_.push_back(subcommand); };
    hooks.revealItems = [this](const std::vector<std::string>& paths) {
      revealed_ = paths;
      return true;
    };
    return RepositoryEncryptionCommands(std::move(hooks));
  }
  // An archive the program made, open as a window keeps it.
  RepositoryPackage::Ref makeArchive(const std::string& name) {
    const std::string path = run_.at(name);
    auto made = run_.run({"create", path});
    EXPECT_TRUE(made.exitedWith(0)) << made.describe();
    auto package = testing::openArchiveForBrowsing(path);
    open_.push_back(package);
    return package;
  }
  // Captures a folder holding the marker (with the password, when there is one).
  void captureMarker(const std::string& archive, const std::optional<std::string>& password) {
    // The counter goes up before use, so the folders are source-1, source-2 and so on, and no
    // capture reuses an earlier source.
    const std::string folder = run_.at("source-" + std::to_string(++captures_));
    std::filesystem::create_directories(folder);
    // Each line ends with the length of the text before it, which makes every line different. The
    // marker has 34 characters, so the first line ends in 0 and is 36 long with its newline, the
    // second ends in 36 and the third in 73. The text stops growing at the first length of 20000
    // or more.
    std::string text;
    while (text.size() < 20000) text += std::string(kMarker) + std::to_string(text.size()) + "\n";
    testing::writeFile(folder + "/marked.txt", text);
    std::vector<std::string> line = {"capture", archive, folder};
    if (password) line.insert(line.end(), {"-p", *password});
    auto captured = run_.run(line);
    // A fatal assertion returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(captured.exitedWith(0)) << captured.describe();
  }
  // Reads every regular file below the archive folder and stops at the first hit. A false answer
  // means something only if the marker could have been there, which is why the plaintext test
  // first expects true.
  bool markerInFiles(const std::string& archive) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive))
      if (entry.is_regular_file() && testing::readFile(entry.path()).find(kMarker) != std::string::npos) return true;
    return false;
  }
  void expectVerifies(const std::string& archive, const std::optional<std::string>& password) {
    std::vector<std::string> line = {"verify", archive};
    if (password) line.insert(line.end(), {"-p", *password});
    auto verified = run_.run(line);
    EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
  }
  EncryptionOperationContext context(const RepositoryPackage::Ref& package) {
    EncryptionOperationContext context;
    // The pointer is raw, so the context does not keep the security object alive; the caller's
    // package has to outlast it.
    context.security = package->security().get();
    context.repositoryPath = package->packageDirectoryPath()->path();
    context.setStashedPassword = [this](const std::optional<std::string>& password) { stash_ = password; };
    // The export really runs and writes files. Its destinations come from the answers queued on
    // panels_, as the round trip test does for its two backups.
    context.runExport = [](const std::string& name, const std::string& keyFile,
                           const std::optional<std::string>& passphrase) {
      RepositoryKeyExport exporter(name, keyFile, passphrase);
      EXPECT_TRUE(exporter.saveEm());
    };
    return context;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat status {};
    // The mask keeps the permission bits together with setuid, setgid and sticky, so comparing
    // with 0600 also rules those out. A missing file gives 0 and fails the same comparison.
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }
  // Starts the command and waits in two stages: up to 240 seconds for its reply, then up to 10
  // seconds for it to count as finished. No value means that it succeeded; otherwise the exception
  // is rebuilt from the data in the reply.
  static std::optional<KLException> runToEnd(const std::shared_ptr<Command>& command) {
    std::future<Command::ExceptionData> answered = testing::startWithReply(command);
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          // The waiting thread has to run the main queue itself, or work posted there during the
          // command would not get done. The one millisecond wait below keeps the loop from
          // spinning.
          drainMainQueue();
          return answered.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
        },
        std::chrono::seconds(240)));
    auto data = answered.get();
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          drainMainQueue();
          return command->finished();
        },
        std::chrono::seconds(10)));
    if (!data) return std::nullopt;
    return exceptionFromData(*data);
  }

  // Declared first and therefore destroyed last, after the environment override and the packages
  // that refer to its folders.
  testing::ProgramRun run_;
  std::optional<testing::ScopedEnvironment> dataHome_;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<testing::ScriptedPanelPresenter> panels_ = std::make_shared<testing::ScriptedPanelPresenter>();
  std::shared_ptr<testing::InMemoryKeychain> keychain_ = std::make_shared<testing::InMemoryKeychain>();
  std::vector<RepositoryPackage::Ref> open_;
  // What the repository hook answers; null until a test assigns it.
  RepositoryPackage::Ref repository_;
  std::vector<Dialog> dialogs_;
  std::vector<int> subcommands_;
  std::vector<std::string> revealed_;
  std::optional<std::string> stash_;
  int captures_ = 0;
};

// Runs both actions with both answers and checks the wording of the sheet as well as what was
// started, since the accepting button must also be the first one.
TEST_F(RepositoryEncryptionCommandsTest, ConfirmationsStartTheirSubcommandOnlyWhenAccepted) {
  struct Case {
    const char* action;
    const char* answer;
    std::string message, informativeStart, firstButton;
    // An empty list means that the answer must start nothing.
    std::vector<int> started;
  };
  const Case cases[] = {
      {"encryptArchive:", "Encrypt", "Encrypt all data", "Encrypt any previously captured plaintext data", "Encrypt",
       {EncryptCommand::kEncrypt}},
      {"encryptArchive:", "Cancel", "Encrypt all data", "Encrypt any previously captured plaintext data", "Encrypt", {}},
      {"decryptArchive:", "Decrypt", "Decrypt archive", "Decrypt all archive data and remove the encryption key",
       "Decrypt", {EncryptCommand::kDecrypt}},
      {"decryptArchive:", "Cancel", "Decrypt archive", "Decrypt all archive data and remove the encryption key",
       "Decrypt", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.answer);
    subcommands_.clear();
    // A new presenter for each case keeps the alert count at one and leaves no answer over from
    // the case before.
    alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
    setAlertPresenter(alerts_);
    alerts_->answerWithButton(c.answer);
    auto window = commands();
    EXPECT_TRUE(window.perform(c.action));
    ASSERT_EQ(alerts_->shown().size(), 1u);
    const AlertRequest alert = alerts_->shown()[0];
    EXPECT_EQ(alert.messageText, c.message);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(alert.informativeText.rfind(c.informativeStart, 0), 0u) << alert.informativeText;
    EXPECT_NE(alert.informativeText.find("This action cannot be interrupted."), std::string::npos);
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, c.firstButton);
    EXPECT_EQ(alert.buttons[1].title, "Cancel");
    EXPECT_EQ(subcommands_, c.started);
    EXPECT_TRUE(alerts_->unmatchedTitles().empty());
  }
}

// Goes through the actions that do not ask first. The dialog actions need no archive; revealing
// and removing the key work on one that has a recovery key installed.
TEST_F(RepositoryEncryptionCommandsTest, DialogsKeyFileAndRecoveryKeyReachTheirArchive) {
  auto window = commands();
  for (const char* action : {"installEncryptionKey:", "changeEncryptionKeyPassword:", "installRecoveryKey:"})
    EXPECT_TRUE(window.perform(action)) << action;
  EXPECT_EQ(dialogs_, (std::vector<Dialog>{Dialog::InstallKey, Dialog::ChangePassword, Dialog::InstallRecovery}));
  EXPECT_FALSE(window.perform("verifyRepository:"));

  // Assigned after the commands were made; their hook picks it up on the next call.
  repository_ = makeArchive("R.varnia");
  ASSERT_EQ(RepositoryEncryptionOperations::installKey(context(repository_), {256, std::nullopt, "words", false}),
            kModalResponseContinue);
  // The info is looked up by the archive's path instead of through the open package, before and
  // after the removal, so the check does not rest on the package's own view.
  ASSERT_TRUE(SecurityInfo::infoForRepositoryPath(run_.at("R.varnia"))->hasRecoveryKey());
  EXPECT_TRUE(window.perform("revealEncryptionKeyFile:"));
  EXPECT_EQ(revealed_, (std::vector<std::string>{repository_->securityInfo()->encryptKeyFilePath()}));
  EXPECT_TRUE(window.perform("removeRecoverykey:"));
  EXPECT_FALSE(SecurityInfo::infoForRepositoryPath(run_.at("R.varnia"))->hasRecoveryKey()) << "removed for good";
  // A failed removal would have shown an alert too, so an empty list also shows that no error was
  // reported.
  EXPECT_TRUE(alerts_->shown().empty()) << "removing does not ask";
}

TEST_F(RepositoryEncryptionCommandsTest, EncryptionRoundTripOnTheProgramsArchives) {
  // Install: 256 bits, a password, a recovery passphrase; both backups saved.
  auto package = makeArchive("A.varnia");
  const std::string archive = run_.at("A.varnia");
  EXPECT_FALSE(ArchiveValidationOf(package).holdsRecords) << "a new archive takes its key in the client";
  // The answers are used in order: the key backup is saved first, the passphrase second. Swapping
  // these two lines would put each backup under the other's name and break the content checks
  // below.
  panels_->answerWithPaths({run_.at("key-backup.plist")});
  panels_->answerWithPaths({run_.at("passphrase.txt")});
  ASSERT_EQ(RepositoryEncryptionOperations::installKey(context(package), {256, "first password", "recovery words", false}),
            kModalResponseContinue);
  // Kept as a string because the package is closed before the file is removed further down.
  const std::string keyFile = package->securityInfo()->encryptKeyFilePath();
  EXPECT_EQ(stash_, "first password");
  EXPECT_EQ(modeOf(run_.at("key-backup.plist")), 0600u);
  EXPECT_EQ(modeOf(run_.at("passphrase.txt")), 0600u);
  // The backup must equal the key file byte for byte, whereas the passphrase file holds just the
  // passphrase, without even a newline.
  EXPECT_EQ(testing::readFile(run_.at("key-backup.plist")), testing::readFile(keyFile));
  EXPECT_EQ(testing::readFile(run_.at("passphrase.txt")), "recovery words");
  EXPECT_TRUE(SecurityInfo::infoForRepositoryPath(archive)->allDataEncrypted());

  // Change the password; the program then opens the archive with the new one only.
  ASSERT_EQ(RepositoryEncryptionOperations::changePassword(context(package), "first password", "second password", false),
            kModalResponseContinue);
  package->close();
  expectVerifies(archive, "second password");
  // The old password has to stop working, not merely be joined by the new one.
  EXPECT_FALSE(run_.run({"verify", archive, "-p", "first password"}).exitedWith(0));

  // The key file is lost: the passphrase recovers it under a new password.
  std::filesystem::remove(keyFile);
  // Shows that the loss is real: without the key file even the current password no longer opens
  // the archive, so the success after recovery must come from the passphrase.
  EXPECT_FALSE(run_.run({"verify", archive, "-p", "second password"}).exitedWith(0));
  // Made from the path without being opened for browsing, and not added to open_, so TearDown does
  // not close it; it is released below before the program captures into the archive.
  auto lost = RepositoryPackage::makeWithRepositoryPath(archive);
  ASSERT_EQ(RepositoryEncryptionOperations::recoverKey(context(lost), "recovery words", "third password", false),
            kModalResponseContinue);
  lost.reset();

  // Reopened, the archive takes a capture that leaves no plaintext behind.
  ASSERT_NO_FATAL_FAILURE(captureMarker(archive, "third password"));
  EXPECT_FALSE(markerInFiles(archive));
  expectVerifies(archive, "third password");
  EXPECT_TRUE(alerts_->shown().empty());
}

// A key is not put over plaintext in the client (the archive's readers would refuse
// it): the archive is encrypted as a whole by "Encrypt all data".
TEST_F(RepositoryEncryptionCommandsTest, EncryptAllDataLeavesNoPlaintextOfACapturedMarker) {
  makeArchive("P.varnia")->close();  // the program's capture waits for a browsing client
  const std::string archive = run_.at("P.varnia");
  ASSERT_NO_FATAL_FAILURE(captureMarker(archive, std::nullopt));
  // Opened only after the capture, and added to open_ because this path bypasses makeArchive.
  repository_ = testing::openArchiveForBrowsing(archive);
  open_.push_back(repository_);
  ASSERT_TRUE(markerInFiles(archive)) << "the marker must be there to be missed";
  EXPECT_TRUE(ArchiveValidationOf(repository_).holdsRecords);
  // Installing a key over records asks first, and Cancel must end it with the abort response. The
  // two checks that follow show that the archive is unchanged: still in plaintext and still
  // verifiable without a password.
  alerts_->answerWithButton("Cancel");
  EXPECT_EQ(RepositoryEncryptionOperations::installKey(context(repository_), {256, "pw", std::nullopt, false}),
            kModalResponseAbort);
  EXPECT_TRUE(markerInFiles(archive));
  expectVerifies(archive, std::nullopt);

  alerts_->answerWithButton("Encrypt");
  // The hook only records the subcommand here; no command runs until the test starts one itself
  // below.
  commands().perform("encryptArchive:");
  ASSERT_EQ(subcommands_.size(), 1u);
  // The command the window starts, set up through the same settings an engine applies.
  for (auto& open : open_) open->close();
  EncryptCommand::setReservedCapacityShareForTesting(0);
  auto encrypt = EncryptCommand::make();
  LocalArchiveCommandSettings settings(*encrypt);
  settings.setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  // Uses the recorded number rather than the constant, so the test covers the way from the button
  // to the command's effect.
  settings.setSubcommand(subcommands_[0]);
  auto failure = runToEnd(encrypt);
  // Put back before the assertion below, which would leave the test at once on failure and keep
  // the changed share for later tests.
  EncryptCommand::setReservedCapacityShareForTesting(EncryptCommand::kReservedCapacityShare);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_FALSE(markerInFiles(archive));
  EXPECT_TRUE(SecurityInfo::infoForRepositoryPath(archive)->allDataEncrypted());
  // No password is passed: the "pw" of the cancelled install never took effect.
  expectVerifies(archive, std::nullopt);
}

}  // namespace
}  // namespace kavrell
