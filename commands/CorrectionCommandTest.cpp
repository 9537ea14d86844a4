// The correction command on archives captured by the capture command: inflating to 1:8
// and recalling through damage the new codes mend, deflating, an inflate stopped by damage
// beyond the old codes, inflates killed at random moments (KAVRELL_KILL_LOOPS kills,
// default 3; KAVRELL_KILL_SEED replays a run), stopped before each file call of their
// commit, or failing once the commit's journal is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "commands/CorrectionCodeStaging.h"
#include "commands/CorrectionCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "platform/FileCalls.h"
#include "processing/testing/KillCampaign.h"
#include "repository/io/CorrectionLevels.h"

namespace kavrell {
namespace {

using testing::SampleTree;

// Level 4: 16 data blocks of 8 KiB and 2 code blocks per stripe, the ratio 1:8.
constexpr int64_t kOneToEight = 4;
constexpr uint64_t kStripe = 0x20000;
const char* const kChildArchive = "KAVRELL_CORRECTION_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_CORRECTION_KILL_FD";
const char* const kChildStopCall = "KAVRELL_CORRECTION_STOP_CALL";
constexpr char kStarted = 's', kInflated = 'i';

// File name -> length and a digest of the bytes.
using FileBytes = std::map<std::string, std::pair<size_t, size_t>>;

class CorrectionCommandTest : public testing::CommandRoundTripTest {
 protected:
  static std::optional<KLException> runCorrection(const std::string& archive, int64_t level) {
    auto command = CorrectionCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    command->setVersion(0);
    command->setConfigurationIndex(uint64_t(level));
    return runToEnd(command);
  }
  std::optional<KLException> verify() {
    auto command = VerifyCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    return runToEnd(command);
  }

  // An archive at the level (0: without codes) holding two layers of a few MiB.
  void makeCapturedArchive(int64_t level) {
    PlistDictionary settings;
    if (level != 0) {
      settings[RepositoryPackage::kCorrectionCodeSchemeKey] = PlistValue(int64_t(0));
      settings[RepositoryPackage::kCorrectionCodeLevelKey] = PlistValue(level);
    }
    auto package = CreateRepositoryCommand::createPackageAtPath(archive(), settings);
    package->finish();
    package->close();
    for (int k = 0; k < 30; ++k)
      SampleTree::writeFile(at("small-" + std::to_string(k)), SampleTree::patternBytes(900 + 77 * k, k));
    SampleTree::writeFile(at("large"), SampleTree::patternBytes(size_t(3) << 20, 91));
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    SampleTree::writeFile(at("later"), SampleTree::patternBytes(size_t(1) << 20, 92));
    failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    keepCopy(source(), "captured");
  }

  std::string packageFile(const std::string& name) const { return archive() + "/" + name; }
  static std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The settings and every companion of the data file, with their bytes.
  FileBytes codesAndSettings() const {
    FileBytes files;
    for (const auto& entry : std::filesystem::directory_iterator(archive())) {
      const std::string name = entry.path().filename().string();
      if (name == RepositoryPackage::kSettingsFileName || (name.rfind("repository", 0) == 0 && name != "repository.data"))
      {
        const std::string bytes = bytesOf(entry.path().string());
        files[name] = {bytes.size(), std::hash<std::string>()(bytes)};
      }
    }
    return files;
  }
  std::set<std::string> stagedLeftovers() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(archive())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(CorrectionCodeStaging::kStagedPrefix, 0) == 0) names.insert(name);
    }
    return names;
  }
  std::optional<int64_t> settingLevel() const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->loadSettings();
    auto level = package->settingForKey(RepositoryPackage::kCorrectionCodeLevelKey);
    if (!level || !level->isNumber()) return std::nullopt;
    return level->intValue();
  }
  // The names of the code files of the level.
  static std::set<std::string> codeFileNames(int64_t level) {
    std::set<std::string> names;
    const auto configuration = CorrectionConfigurationForLevel(0, level);
    for (uint32_t i = 0; configuration && i < configuration->codeCount; ++i)
      names.insert(CorrectionCodeFileName("repository", *configuration, i));
    return names;
  }
  std::set<std::string> codeFilesPresent() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(archive())) {
      const std::string name = entry.path().filename().string();
      if (name.find("reed_sol") != std::string::npos && name.find("checksum32") == std::string::npos) names.insert(name);
    }
    return names;
  }
  void flipDataByte(uint64_t position) const {
    const int fd = ::open(packageFile("repository.data").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, off_t(position)), 1);
    byte ^= 0x5A;
    ASSERT_EQ(::pwrite(fd, &byte, 1, off_t(position)), 1);
    ::close(fd);
  }
  void expectRecalledAsCaptured(const std::string& what) {
    expectSameTree(place_.at("captured"), recallSource("recalled", layers(1, 2)), what);
  }
};

TEST_F(CorrectionCommandTest, InflateToOneEightMendsDamageWithinReachAndDeflateRemovesTheCodes) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive(0));
  auto failure = runCorrection(archive(), kOneToEight);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(settingLevel(), kOneToEight);
  EXPECT_EQ(codeFilesPresent(), codeFileNames(kOneToEight));
  EXPECT_TRUE(stagedLeftovers().empty());
  failure = verify();
  EXPECT_FALSE(failure) << failure->what();

  // Two blocks of one stripe and one of another: as much as two code blocks mend.
  const uint64_t eof = std::filesystem::file_size(packageFile("repository.data"));
  ASSERT_GT(eof, 12 * kStripe);
  for (uint64_t position : {5 * kStripe + 3 * 0x2000 + 100, 5 * kStripe + 11 * 0x2000 + 7, 9 * kStripe + 0x2000 + 1})
    flipDataByte(position);
  expectRecalledAsCaptured("recalled through the new codes");

  // Codes that had to mend damage are not taken away.
  const FileBytes before = codesAndSettings();
  failure = runCorrection(archive(), 0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Data) << failure->what();
  EXPECT_EQ(codesAndSettings(), before);
  EXPECT_TRUE(stagedLeftovers().empty());
}

TEST_F(CorrectionCommandTest, DeflateRemovesEveryCompanionAndTheArchiveStillVerifies) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive(1));
  ASSERT_EQ(codeFilesPresent(), codeFileNames(1));
  // Changing the level replaces the companions of the old level with those of the new.
  auto failure = runCorrection(archive(), 8);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(codeFilesPresent(), codeFileNames(8));
  EXPECT_FALSE(std::filesystem::exists(packageFile("repository_4k.checksum32")));
  EXPECT_TRUE(std::filesystem::exists(packageFile("repository_16k.checksum32")));
  // The same level again makes the codes afresh and leaves nothing staged behind.
  failure = runCorrection(archive(), 8);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(codeFilesPresent(), codeFileNames(8));
  EXPECT_TRUE(stagedLeftovers().empty());

  failure = runCorrection(archive(), 0);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(settingLevel(), 0);
  EXPECT_TRUE(codeFilesPresent().empty());
  for (const auto& [name, bytes] : codesAndSettings()) EXPECT_EQ(name, RepositoryPackage::kSettingsFileName);
  failure = verify();
  EXPECT_FALSE(failure) << failure->what();
  expectRecalledAsCaptured("recalled after deflate");
}

TEST_F(CorrectionCommandTest, InflateOverDamageBeyondTheOldCodesFailsAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive(1));
  // Level 1 mends one 4 KiB block per stripe; two are beyond it.
  flipDataByte(7 * kStripe + 2 * 0x1000 + 10);
  flipDataByte(7 * kStripe + 20 * 0x1000 + 10);
  const FileBytes before = codesAndSettings();
  auto failure = runCorrection(archive(), kOneToEight);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Data) << failure->what();
  EXPECT_EQ(codesAndSettings(), before);
  EXPECT_TRUE(stagedLeftovers().empty());
  EXPECT_EQ(settingLevel(), 1);
}

TEST_F(CorrectionCommandTest, UnknownLevelIsRefusedBeforeTheArchiveIsOpened) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive(0));
  const FileBytes before = codesAndSettings();
  auto failure = runCorrection(archive(), 33);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Syntax);
  EXPECT_EQ(codesAndSettings(), before);
}

// ---- Kills ----

class CorrectionCommandKillChild : public CorrectionCommandTest {};

TEST_F(CorrectionCommandKillChild, DISABLED_Inflate) {
  const char* archive = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archive || !report) GTEST_SKIP() << "run by the kill and stop tests only";
  // Stopped before a chosen mutating call on the archive's files, where one is named.
  FaultyFileCalls calls;
  calls.watchFolder(archive);
  if (const char* stop = std::getenv(kChildStopCall))
    calls.stopBeforeMutatingCall(std::strtoull(stop, nullptr, 10), FaultyFileCalls::CallStop::Kill);
  ScopedFileCalls installed(calls);
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = runCorrection(archive, kOneToEight);
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kInflated, 1), 1);
}

// Inflates from level 1 stopped part way by a child's death, and what they leave.
class CorrectionCommandStopTest : public CorrectionCommandTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    CorrectionCommandTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeCapturedArchive(1));
    original_ = codesAndSettings();
    keepCopy(archive(), "original.varnia");
  }

  void restoreOriginal() {
    std::filesystem::remove_all(archive());
    const std::string command = "cp -a '" + place_.at("original.varnia") + "' '" + archive() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // A child inflating the archive; with a call number, killed right before that mutating
  // call on the archive's files.
  testing::KilledChild startChild(std::optional<uint64_t> stopCall = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> environment{{kChildArchive, archive()}};
    if (stopCall) environment.emplace_back(kChildStopCall, std::to_string(*stopCall));
    return testing::KilledChild::start("commands_tests", "CorrectionCommandKillChild.DISABLED_Inflate", environment,
                                       kChildReport);
  }

  // After a kill the archive has the old codes and settings byte for byte, or the new
  // ones whole; it opens for writing and recalls as captured.
  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      // Before anything opens the archive for writing (which rewrites the data file's
      // header, and so its first page's checksum and codes).
      auto level = settingLevel();
      ASSERT_TRUE(level == 1 || level == kOneToEight) << (level ? *level : -1);
      // A commit killed after its journal was written is finished by the next open.
      const bool committing = std::filesystem::exists(packageFile(PromotionJournal::kFileName));
      if (level == 1 && !committing) {
        EXPECT_EQ(codesAndSettings(), original_);
      }
      {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive());
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        package->close();
      }
      // An interrupted commit is finished by that open.
      level = settingLevel();
      if (level == kOneToEight) {
        EXPECT_EQ(codeFilesPresent(), codeFileNames(kOneToEight));
        auto failure = verify();
        EXPECT_FALSE(failure) << failure->what();
      }
      expectRecalledAsCaptured("recalled after the kill");
      // The next inflate ends as an uninterrupted one does.
      auto failure = runCorrection(archive(), kOneToEight);
      ASSERT_FALSE(failure) << failure->what();
      EXPECT_TRUE(stagedLeftovers().empty());
      EXPECT_EQ(codeFilesPresent(), codeFileNames(kOneToEight));
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  FileBytes original_;
};

class CorrectionCommandKillTest : public CorrectionCommandStopTest {
 protected:
  void SetUp() override {
    CorrectionCommandStopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // One inflate run to its end by a child gives the length over which the kills spread.
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
    ASSERT_EQ(settingLevel(), kOneToEight);
  }

  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kInflated, "inflate"};
};

TEST_F(CorrectionCommandKillTest, KilledInflateLeavesTheOldCodesOrTheNewOnesWhole) {
  kills_.run(3, [this] { restoreOriginal(); }, [this](const std::string& context) { check(context); });
}

// Every stop from the promotion journal's writing to the end of the commit, one by one:
// the moments a random kill seldom hits.
TEST_F(CorrectionCommandStopTest, StopAtEachCommitStepLeavesTheOldCodesOrTheNewOnesWhole) {
  std::vector<FaultyFileCalls::MutatingCall> recorded;
  {
    FaultyFileCalls calls;
    calls.watchFolder(archive());
    calls.recordMutatingCalls();
    ScopedFileCalls installed(calls);
    auto failure = runCorrection(archive(), kOneToEight);
    ASSERT_FALSE(failure) << failure->what();
    recorded = calls.recordedCalls();
  }
  const auto journal = std::find_if(recorded.begin(), recorded.end(), [](const FaultyFileCalls::MutatingCall& call) {
    return call.path.ends_with(PromotionJournal::kWritingName);
  });
  ASSERT_NE(journal, recorded.end());
  for (uint64_t call = uint64_t(journal - recorded.begin()) + 1; call <= recorded.size(); ++call) {
    restoreOriginal();
    auto child = startChild(call);
    const int status = child.reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "call " << call << ": status " << status;
    check("stopped before call " + std::to_string(call) + " of " + std::to_string(recorded.size()));
    if (HasFailure()) break;
  }
}

// A commit that fails once its journal is in place is finished by the next open: nothing
// the journal names may be deleted on the way out.
TEST_F(CorrectionCommandStopTest, FailureAfterTheJournalIsWrittenLeavesTheCommitToTheNextOpen) {
  {
    FaultyFileCalls calls;
    calls.stopAt("promotion.journal.written", FaultyFileCalls::StopAction::Throw);
    ScopedFileCalls installed(calls);
    EXPECT_TRUE(runCorrection(archive(), kOneToEight));
  }
  ASSERT_TRUE(std::filesystem::exists(packageFile(PromotionJournal::kFileName)));
  check("failed after the journal was written");
  EXPECT_EQ(settingLevel(), kOneToEight);
}

}  // namespace
}  // namespace kavrell
