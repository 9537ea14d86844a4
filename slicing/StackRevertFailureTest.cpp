// A revert over several slice groups that does not reach its end: each finished group
// stays committed in the archive, which opens and verifies as the last finished group
// left it, and the revert can be run again for the rest. Failures by a damaged slice of
// a later group and by a slice folder that goes away while its group is restored (into a
// new archive, and forced over the live archive's own layers), and kills (SIGKILL) at
// random moments of a revert into a new archive.
//
// The kill child is this test program started afresh (see KilledChild), running a
// disabled test that reverts the archive its environment names. KAVRELL_KILL_LOOPS sets
// the number of kills; KAVRELL_KILL_SEED replays the kill delays a failure printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "commands/VerifyCommand.h"
#include "platform/FileCalls.h"
#include "processing/testing/KillCampaign.h"
#include "slicing/CascadeCommand.h"
#include "slicing/testing/StackRecoveryFixture.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

const char* const kChildArchive = "KAVRELL_REVERT_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_REVERT_KILL_FD";
constexpr char kStarted = 's', kReverted = 'r';

class StackRevertTest : public testing::StackRecoveryFixture {
 protected:
  // The archive's three layers cascaded into a new folder stack.
  void makeCascadedStack() {
    ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
    config_ = defineStack();
    ASSERT_NO_FATAL_FAILURE(makeStackOfArchive(config_));
    auto cascaded = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack));
    ASSERT_FALSE(cascaded) << cascaded->what();
    slices_ = config_->makeContainer()->readStackState()->slices();
    ASSERT_EQ(slices_.size(), 3u);
  }

  // The archive is lost; an empty one at another path is connected to the stack.
  void loseTheArchive() {
    fs::remove_all(archive());
    createRecoveryArchive();
    connect(*config_, recoveredPath());
  }

  std::string sliceFolder(size_t slice) const {
    return stackPath() + "/" + StackContainer::sliceFolderNameForSession(slices_[slice]->sessionNumber());
  }

  // The largest part file of a slice: data records.
  std::string largestPart(size_t slice) const {
    std::string largest;
    for (const auto& entry : fs::recursive_directory_iterator(sliceFolder(slice))) {
      if (entry.path().extension() != ".data") continue;
      if (largest.empty() || entry.file_size() > fs::file_size(largest)) largest = entry.path();
    }
    return largest;
  }

  std::optional<KLException> revert(const std::string& archivePath, std::optional<IndexSet> picked = std::nullopt,
                                    bool forced = false) {
    auto command = cascadeOf(archivePath, CascadeCommand::kIntoArchive);
    if (picked) {
      command->setLayerPicker(std::make_shared<ArbitraryLayerPicker>(*picked));
      command->setSliceMatchingMode(StackCommand::kMatchExact);
    }
    command->setForced(forced);
    return runToEnd(command);
  }

  size_t layerCount(const std::string& archivePath) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath);
    package->prepareWithMode(PreparationMode::kRestore);
    const size_t count = package->layerSet()->layers().size();
    package->close();
    return count;
  }

  // The archive verifies, and its layers are the first `count` captured ones, each
  // recalling as captured.
  void expectFirstLayers(const std::string& archivePath, size_t count, const std::string& when) {
    SCOPED_TRACE(when);
    auto verify = VerifyCommand::make();
    verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archivePath));
    auto failure = runToEnd(verify);
    EXPECT_FALSE(failure) << "verify: " << failure->what();
    ASSERT_EQ(layerCount(archivePath), count);
    for (size_t layer = 1; layer <= count; ++layer) {
      const std::string name = "recalled-" + std::to_string(++recalls_);
      expectSameTree(original_[layer - 1], recallFrom(archivePath, name, int(layer)), "layer " + std::to_string(layer));
      fs::remove_all(place_.at(name));
    }
  }

  std::shared_ptr<StackURLConfiguration> config_;
  std::vector<Slice::Ref> slices_;
  int recalls_ = 0;
};

// A slice's folder that goes away once the revert has read it through (as a server
// that stops answering): every open of one of its files after the first fails.
class VanishingSliceFolder : public RealFileCalls {
 public:
  explicit VanishingSliceFolder(const std::string& folder) : folder_(folder + "/") {}
  int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) override {
    if (std::string(path).rfind(folder_, 0) == 0) {
      std::lock_guard<std::mutex> hold(lock_);
      if (!opened_.insert(path).second) {
        errno = EIO;
        return -1;
      }
    }
    return FileCalls::openAt(dirfd, name, path, flags, mode);
  }

 private:
  const std::string folder_;
  std::mutex lock_;
  std::set<std::string> opened_;
};

enum class Fault { FlippedByte, FolderGoneAfterCheck };

struct FailedRevert {
  const char* name;
  Fault fault;
  bool intoNewArchive;            // else over the live archive's own layers, forced
  size_t slice;                   // the slice the fault hits
  size_t layersKept;              // the layers the failed revert leaves
  std::optional<IndexSet> rerun;  // the second revert's layers (none: the slice is whole again)
};

void PrintTo(const FailedRevert& c, std::ostream* os) { *os << c.name; }

class StackRevertFailureTest : public StackRevertTest, public ::testing::WithParamInterface<FailedRevert> {};

// New layers go oldest first, replaced ones newest first: the group of the slice the
// fault hits comes after a finished one either way. A folder gone after the check
// fails the group once its archive side is erased and some of its records written.
INSTANTIATE_TEST_SUITE_P(
    Cases, StackRevertFailureTest,
    ::testing::Values(
        FailedRevert{"FlippedByteInTheNewestSliceIntoANewArchive", Fault::FlippedByte, true, 2, 2, std::nullopt},
        FailedRevert{"FlippedByteInTheOldestSliceOverTheLiveArchiveLeftOut", Fault::FlippedByte, false, 0, 3,
                     IndexSet{1, 2}},
        FailedRevert{"MiddleSliceGoneIntoANewArchive", Fault::FolderGoneAfterCheck, true, 1, 1, std::nullopt},
        FailedRevert{"MiddleSliceGoneOverTheLiveArchive", Fault::FolderGoneAfterCheck, false, 1, 3, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(StackRevertFailureTest, FinishedGroupsStayCommittedAndTheRevertRunsAgain) {
  const FailedRevert& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(makeCascadedStack());
  if (c.intoNewArchive) loseTheArchive();
  const std::string target = c.intoNewArchive ? recoveredPath() : archive();
  const std::optional<IndexSet> everyLayer = c.intoNewArchive ? std::nullopt : std::optional<IndexSet>(IndexSet{0, 1, 2});
  const std::string part = largestPart(c.slice);
  ASSERT_FALSE(part.empty());
  const std::string intact = testing::readFile(part);

  std::optional<KLException> failure;
  if (c.fault == Fault::FlippedByte) {
    std::string flipped = intact;
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x10);
    std::ofstream(part, std::ios::binary | std::ios::trunc) << flipped;
    failure = revert(target, everyLayer, !c.intoNewArchive);
    EXPECT_EQ(failure ? failure->name() : "", KLException::Data);
  } else {
    VanishingSliceFolder vanishing(sliceFolder(c.slice));
    ScopedFileCalls installed(vanishing);
    failure = revert(target, everyLayer, !c.intoNewArchive);
  }
  ASSERT_TRUE(failure) << "the revert succeeded";
  EXPECT_NE(std::string(failure->what()).find(StackContainer::sliceFolderNameForSession(slices_[c.slice]->sessionNumber())),
            std::string::npos)
      << failure->what();
  ASSERT_NO_FATAL_FAILURE(expectFirstLayers(target, c.layersKept, "after the failed revert"));

  if (!c.rerun) std::ofstream(part, std::ios::binary | std::ios::trunc) << intact;
  auto again = revert(target, c.rerun ? c.rerun : everyLayer, !c.intoNewArchive);
  ASSERT_FALSE(again) << again->what();
  ASSERT_NO_FATAL_FAILURE(expectFirstLayers(target, 3, "after the revert ran again"));
}

// ---- Kills ----

class StackRevertKillChild : public StackRevertTest {};

TEST_F(StackRevertKillChild, DISABLED_Revert) {
  const char* archivePath = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archivePath || !report) GTEST_SKIP() << "run by StackRevertKillTest only";
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = revert(archivePath);
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kReverted, 1), 1);
}

class StackRevertKillTest : public StackRevertTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    StackRevertTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeCascadedStack());
    loseTheArchive();
    keepCopy(recoveredPath(), "empty-recovery");
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
  }

  testing::KilledChild startChild() {
    // The child's own folders go with this test's.
    return testing::KilledChild::start("slicing_tests", "StackRevertKillChild.DISABLED_Revert",
                                       {{kChildArchive, recoveredPath()}, {"KAVRELL_ROUND_TRIP_DIR", place_.at("children")}},
                                       kChildReport);
  }

  void restoreEmptyArchive() {
    fs::remove_all(recoveredPath());
    const std::string command = "cp -a '" + place_.at("empty-recovery") + "' '" + recoveredPath() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      // Readers, verify first among them, see the last committed group.
      const size_t kept = layerCount(recoveredPath());
      ASSERT_LE(kept, 3u);
      ASSERT_NO_FATAL_FAILURE(expectFirstLayers(recoveredPath(), kept, "after the kill"));
      auto again = revert(recoveredPath());
      ASSERT_FALSE(again) << again->what();
      ASSERT_NO_FATAL_FAILURE(expectFirstLayers(recoveredPath(), 3, "after the revert ran again"));
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kReverted, "revert"};
};

TEST_F(StackRevertKillTest, AKilledRevertKeepsFinishedGroupsAndRunsAgain) {
  kills_.run(4, [this] { restoreEmptyArchive(); }, [this](const std::string& context) { check(context); });
}

}  // namespace
}  // namespace kavrell
