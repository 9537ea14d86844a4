// Kills in the middle of encrypting and decrypting: each round a child process runs the
// encrypt command on a captured archive (encrypting a plain one, decrypting an encrypted
// one) and is killed (SIGKILL) at a random moment. After each kill the archive opens for
// writing with the old encoding or the new one, never a mixture, and its layers recall
// exactly as captured; the next round goes on from whichever it is.
//
// The child is this test program started afresh (see KilledChild), running a disabled
// test that reports through a pipe when it starts and when its command has ended well.
//
// KAVRELL_KILL_LOOPS sets the number of kills (default 4); KAVRELL_KILL_SEED replays the
// kill delays of a run whose seed a failure printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "commands/EncryptCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "foundation/KLPath.h"
#include "platform/testing/TestSupport.h"
#include "processing/testing/KillCampaign.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {
namespace {

using testing::SampleTree;

const char* const kChildArchive = "KAVRELL_ENCRYPT_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_ENCRYPT_KILL_FD";
constexpr char kStarted = 's', kDone = 'd';

class EncryptRoundTripTest : public testing::CommandRoundTripTest {
 protected:
  static bool encrypted(const std::string& archive) {
    return SecurityInfo::makeWithRepositoryDirectory(WBPath::pathWithPath(archive))->usesEncryption();
  }
  // Encrypts a plain archive, decrypts an encrypted one (the key kept without a password).
  static std::optional<KLException> toggle(const std::string& archive) {
    auto command = EncryptCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    command->setSubcommand(encrypted(archive) ? EncryptCommand::kDecrypt : EncryptCommand::kEncrypt);
    return runToEnd(command);
  }
};

class EncryptCommandKillChild : public EncryptRoundTripTest {};

TEST_F(EncryptCommandKillChild, DISABLED_Toggle) {
  const char* archive = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archive || !report) GTEST_SKIP() << "run by EncryptCommandKillTest only";
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = toggle(archive);
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kDone, 1), 1);
}

class EncryptCommandKillTest : public EncryptRoundTripTest {
 protected:
  // Key files of its own, away from the tests that run beside it.
  static void SetUpTestSuite() {
    testing::usePrivateUserLibrary();
    EncryptRoundTripTest::SetUpTestSuite();
  }

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    EncryptRoundTripTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    for (int f = 0; f < 3; ++f) {
      const std::string folder = at("folder-" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int k = 0; k < 20; ++k)
        SampleTree::writeFile(folder + "/small-" + std::to_string(k), SampleTree::patternBytes(900 + 61 * k, f * 100 + k));
    }
    SampleTree::writeFile(at("large"), SampleTree::patternBytes(size_t(3) << 20, 41));
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    keepCopy(source(), "captured");

    // One toggle run to its end by a child: it shows that a child can encrypt, and how
    // long that takes, over which the kills are spread.
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
    ASSERT_TRUE(encrypted(archive()));
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "EncryptCommandKillChild.DISABLED_Toggle",
                                       {{kChildArchive, archive()}, {"XDG_DATA_HOME", testing::dataHomeOfThisProcess()}}, kChildReport);
  }

  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      {
        // A writer's open mends what the kill left.
        auto package = RepositoryPackage::makeWithRepositoryPath(archive());
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        package->close();
      }
      expectSameTree(place_.at("captured"), recallSource("recalled"), "after the kill");
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kDone, "toggle"};
};

TEST_F(EncryptCommandKillTest, KilledEncryptOrDecryptLeavesOneWholeEncoding) {
  kills_.run(4, {}, [this](const std::string& context) { check(context); });
  // Whatever the kills left, a run to the end and a verify complete the round.
  auto failure = toggle(archive());
  ASSERT_FALSE(failure) << failure->what();
  auto verify = VerifyCommand::make();
  verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  failure = runToEnd(verify);
  EXPECT_FALSE(failure) << failure->what();
  expectSameTree(place_.at("captured"), recallSource("recalled"), "after the last run");
}

}  // namespace
}  // namespace kavrell
