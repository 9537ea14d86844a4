// Kills in the middle of an erase: each round a child process erases a folder and a
// large file from a fresh copy of a four-layer archive and is killed (SIGKILL) at a
// random moment. After each kill the archive opens for writing and every layer recalls
// either as captured or as erased, all layers alike (never a mix); the next writer (the
// erase again, or a capture) ends well and the archive verifies. Once without
// correction codes and once at 1:8.
//
// The child is this test program started afresh (see KilledChild), running a disabled
// test that reports through a pipe when it starts and when its erase has ended well.
//
// KAVRELL_KILL_LOOPS sets the number of kills (default 3 each); KAVRELL_KILL_SEED replays
// the kill delays of a run whose seed a failure printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "commands/testing/EraseFixture.h"
#include "processing/testing/KillCampaign.h"

namespace kavrell {
namespace {

using testing::SampleTree;

const char* const kChildArchive = "KAVRELL_ERASE_KILL_ARCHIVE";
const char* const kChildSource = "KAVRELL_ERASE_KILL_SOURCE";
const char* const kChildReport = "KAVRELL_ERASE_KILL_FD";
constexpr char kStarted = 's', kErased = 'e';
const std::vector<std::string> kErasedItems = {"folder-0", "large"};

class EraseRoundTripTest : public testing::EraseTest {
 protected:
  static std::optional<KLException> eraseIn(const std::string& archive, const std::string& source) {
    std::vector<std::shared_ptr<const FullyQualifiedIdentifier>> items;
    for (const auto& name : kErasedItems) items.push_back(itemAtPath(source + "/" + name));
    return erase(archive, items);
  }
};

class DeleteItemCommandKillChild : public EraseRoundTripTest {};

TEST_F(DeleteItemCommandKillChild, DISABLED_Erase) {
  const char* archive = std::getenv(kChildArchive);
  const char* source = std::getenv(kChildSource);
  const char* report = std::getenv(kChildReport);
  if (!archive || !source || !report) GTEST_SKIP() << "run by DeleteItemCommandKillTest only";
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = eraseIn(archive, source);
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kErased, 1), 1);
}

class DeleteItemCommandKillTest : public EraseRoundTripTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    EraseRoundTripTest::SetUp();
  }

  // Four captures of a tree where a third of the files change each time; with codes of
  // the level when it is not 0.
  void prepare(int64_t codeLevel) {
    if (codeLevel == 0) {
      ASSERT_NO_FATAL_FAILURE(makeArchive());
    } else {
      PlistDictionary settings;
      settings[RepositoryPackage::kCorrectionCodeSchemeKey] = PlistValue(int64_t(0));
      settings[RepositoryPackage::kCorrectionCodeLevelKey] = PlistValue(codeLevel);
      auto package = CreateRepositoryCommand::createPackageAtPath(archive(), settings);
      package->finish();
      package->close();
    }
    for (int state = 1; state <= 4; ++state) {
      for (int f = 0; f < 4; ++f) {
        const std::string folder = at("folder-" + std::to_string(f));
        std::filesystem::create_directories(folder + "/inner");
        for (int k = 0; k < 16; ++k) {
          if ((k + f + state) % 3 != 0) continue;
          const std::string name = (k % 4 == 0 ? "/inner/small-" : "/small-") + std::to_string(k);
          SampleTree::writeFile(folder + name, SampleTree::patternBytes(700 + 53 * k + state, f * 100 + k + 1000 * state));
        }
      }
      if (state == 3) std::filesystem::remove_all(at("folder-1"));
      SampleTree::writeFile(at("large"), SampleTree::patternBytes(size_t(1 + state) << 19, 77 + state));
      ASSERT_NO_FATAL_FAILURE(captureState(state));
    }
    keepCopy(archive(), "captured");
    for (int state = 1; state <= 4; ++state) {
      before_.push_back(place_.at("state-" + std::to_string(state)));
      after_.push_back(stateWithout(state, kErasedItems));
    }

    // One erase to its end by a child: it shows that a child can erase, and how long an
    // erase takes, over which the kills are spread.
    restoreCapturedArchive();
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
    ASSERT_NO_FATAL_FAILURE(expectLayersRecallAs(after_, "erased by the child"));
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "DeleteItemCommandKillChild.DISABLED_Erase",
                                       {{kChildArchive, archive()}, {kChildSource, source()}}, kChildReport);
  }

  void restoreCapturedArchive() {
    std::filesystem::remove_all(archive());
    keepCopy(place_.at("captured"), "archive.varnia");
  }

  // Whether every layer recalls as the folders given.
  bool layersRecallAs(const std::vector<std::string>& folders) {
    for (size_t k = 0; k < folders.size(); ++k) {
      const std::string recalled = recallSource("recalled", layers(1, int64_t(k + 1)));
      if (recalled.empty() || !differences(folders[k], recalled).empty()) return false;
    }
    return true;
  }

  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive());
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        package->close();
      }
      ASSERT_EQ(layerFacts().size(), 4u);
      if (layersRecallAs(before_)) {
        auto failure = eraseIn(archive(), source());
        ASSERT_FALSE(failure) << failure->what();
      } else {
        ASSERT_NO_FATAL_FAILURE(expectLayersRecallAs(after_, "neither as captured nor as erased"));
        auto failure = capture();
        ASSERT_FALSE(failure) << failure->what();
      }
      expectVerifiesWithTrueSizes("after the next writer");
      expectSameTree(after_[0], recallSource("recalled", layers(1, 1)), "after the next writer");
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  void killRounds(const std::string& name) {
    kills_.run(3, [this] { restoreCapturedArchive(); }, [this](const std::string& context) { check(context); }, name);
  }

  std::vector<std::string> before_, after_;
  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kErased, "erase"};
};

TEST_F(DeleteItemCommandKillTest, KilledEraseLeavesEveryLayerAsBeforeOrAsAfterWithoutCodes) {
  ASSERT_NO_FATAL_FAILURE(prepare(0));
  killRounds("without codes");
}

TEST_F(DeleteItemCommandKillTest, KilledEraseLeavesEveryLayerAsBeforeOrAsAfterAtOneToEight) {
  ASSERT_NO_FATAL_FAILURE(prepare(4));
  killRounds("1:8");
}

}  // namespace
}  // namespace kavrell
