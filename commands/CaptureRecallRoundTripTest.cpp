// Folders taken through the commands themselves: created archive, capture command,
// recall and restore commands, with the layers, the deleted items, a cancelled capture
// and the failures of bad input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "commands/testing/CommandRoundTrip.h"
#include "platform/FileCalls.h"

namespace kavrell {
namespace {

using testing::CaptureSetup;
using testing::SampleTree;

// Each test gets its own fixture object and starts by making an archive. It then shapes a source
// folder, runs commands that hand back an optional failure, and compares folder trees or layer
// facts. An empty optional means success, which is why the asserts read ASSERT_FALSE for a good
// run and ASSERT_TRUE for an expected refusal.
class CaptureRecallRoundTripTest : public testing::CommandRoundTripTest {};

TEST_F(CaptureRecallRoundTripTest, EveryKindOfItemComesBackEqualThroughCaptureAndRecall) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  SampleTree tree = makeSampleSource();
  // Giving files away needs root, so an ordinary user runs the same round trip with the owners
  // left as they are. lchown changes the symbolic link itself; chown would follow it and change
  // the target instead.
  if (::geteuid() == 0) {
    // Owners other than the one running the test, so that a recall that drops them shows.
    ASSERT_EQ(::lchown(tree.at(SampleTree::kMidFile).c_str(), 1234, 2345), 0);
    ASSERT_EQ(::lchown(tree.at("folder").c_str(), 4321, 5432), 0);
    ASSERT_EQ(::lchown(tree.at(SampleTree::kSymbolicLink).c_str(), 1234, 2345), 0);
  }

  auto failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  const auto layers = layerFacts();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_FALSE(layers[0].incomplete);

  expectSameTree(source(), recallSource("recalled"), "the recalled folder");
}

// The source folder is overwritten between captures, so each state is copied aside right after its
// capture. Those copies, not the live folder, are what the recalls are compared with.
TEST_F(CaptureRecallRoundTripTest, EachLayerRecallsTheFolderAsItStoodAndDeletedItemsOnlyWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  std::filesystem::create_directories(at("inner"));
  SampleTree::writeFile(at("changed"), SampleTree::patternBytes(70000, 1));
  SampleTree::writeFile(at("inner/deleted"), SampleTree::patternBytes(30000, 2));
  SampleTree::writeFile(at("inner/kept"), SampleTree::patternBytes(5000, 3));
  auto failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  keepCopy(source(), "state-1");

  // Both length and seed change (70000 bytes of seed 1 become 71000 of seed 4), one file is added
  // and one removed. The second layer thus has a change, an addition and a deletion to record.
  SampleTree::writeFile(at("changed"), SampleTree::patternBytes(71000, 4));
  SampleTree::writeFile(at("inner/added"), SampleTree::patternBytes(20000, 5));
  std::filesystem::remove(at("inner/deleted"));
  failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  keepCopy(source(), "state-2");
  ASSERT_EQ(layerFacts().size(), 2u);

  // layers(1, 1) ends the range at the first layer, so the second capture's changes must not show.
  // An end of -1 reaches to the newest layer, here the second.
  expectSameTree(place_.at("state-1"), recallSource("layer-1", layers(1, 1)), "layer 1");
  expectSameTree(place_.at("state-2"), recallSource("newest", layers(1, -1)), "the newest layer");

  // With deleted items the file deleted before the second capture comes back with the
  // bytes it had; everything else is the newest state.
  const std::string withDeleted = recallSource("with-deleted", layers(1, -1), true);
  // Stops here when there is no recalled folder: with an empty prefix the reads below would look
  // for /inner/deleted and the others at the root of the file system.
  ASSERT_FALSE(withDeleted.empty());
  EXPECT_EQ(testing::readFile(withDeleted + "/inner/deleted"), SampleTree::patternBytes(30000, 2));
  EXPECT_EQ(testing::readFile(withDeleted + "/changed"), SampleTree::patternBytes(71000, 4));
  EXPECT_EQ(testing::readFile(withDeleted + "/inner/added"), SampleTree::patternBytes(20000, 5));
  EXPECT_TRUE(logHas("Recall included deleted items"));
}

TEST_F(CaptureRecallRoundTripTest, RestoreInPlaceUndoesAddedRemovedAndChangedItemsAndKeepsFolderTimes) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  // The tree is finished before the times are set, because creating an entry in a folder moves
  // that folder's modification time.
  std::filesystem::create_directories(at("inner/deeper"));
  SampleTree::writeFile(at("inner/missing-later"), SampleTree::patternBytes(40000, 6));
  SampleTree::writeFile(at("inner/deeper/changed-later"), SampleTree::patternBytes(9000, 7));
  SampleTree::writeFile(at("top"), SampleTree::patternBytes(100, 8));
  // Times well in the past: a folder whose time the restore set before writing into it
  // would carry the time of the restore instead.
  for (const char* item : {"inner/missing-later", "inner/deeper/changed-later", "top", "inner/deeper", "inner", ""})
    SampleTree::setTimes(at(item), 1500000000, 123456789);
  auto failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  keepCopy(source(), "captured");

  // Adding and removing entries also moves the modification time of "inner", so the restore has to
  // put back the folder's time as well as its contents.
  SampleTree::writeFile(at("inner/extra"), "not in the archive");
  std::filesystem::remove(at("inner/missing-later"));
  SampleTree::writeFile(at("inner/deeper/changed-later"), "other bytes");

  failure = restore({source()}, layers(1, 1));
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_FALSE(std::filesystem::exists(at("inner/extra")));
  expectSameTree(place_.at("captured"), source(), "the folder restored in place");
}

// Cancels the capture at a chosen checkpoint of its own thread once its targets are
// known, that is in the middle of the walk when the tree is large enough.
class CancelDuringWalk : public CaptureCommand {
 public:
  explicit CancelDuringWalk(int after) : CaptureCommand(Private{}), after_(after) {}
  // The thread id is stored before the base command runs, since tick() compares against it at the
  // checkpoints reached from inside that run.
  void execute() override {
    commandThread_ = std::this_thread::get_id();
    CaptureCommand::execute();
  }
  // Ticks before calling the base, so a cancel requested by this tick is already in place when the
  // base checkpoint looks for one.
  void cancelCheckpoint() override {
    tick();
    CaptureCommand::cancelCheckpoint();
  }
  void cancelOrPauseCheckpoint() override {
    tick();
    CaptureCommand::cancelOrPauseCheckpoint();
  }

 private:
  // Counts a checkpoint when it comes from the command's own thread and the targets are known.
  // Checkpoints of other threads or of the setup phase do not move the count, which keeps the
  // cancel point from depending on how threads interleave.
  void tick() {
    if (std::this_thread::get_id() != commandThread_ || captureTargets().empty()) return;
    // The count rises before the test and is compared for equality, so with after_ at 60 the 60th
    // counted checkpoint requests the cancel, once. A value of zero or less would never match.
    if (++seen_ == after_) cancelFrom(1);
  }
  const int after_;
  std::atomic<int> seen_{0};
  // Until execute() sets it, this holds the id of no thread, so an earlier checkpoint cannot
  // match.
  std::thread::id commandThread_;
};

TEST_F(CaptureRecallRoundTripTest, ACancelledCaptureLeavesAnIncompleteLayerAndTheNextCaptureCompletes) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  // 12 folders of 40 files give 480 files, enough for the walk to be still going at the 60th
  // counted checkpoint. Seeds do not repeat: folder 2, file 7 has 307 bytes of seed 207.
  for (int f = 0; f < 12; ++f) {
    const std::string folder = "folder-" + std::to_string(f);
    std::filesystem::create_directories(at(folder));
    for (int k = 0; k < 40; ++k)
      SampleTree::writeFile(at(folder + "/file-" + std::to_string(k)), SampleTree::patternBytes(300 + k, f * 100 + k));
  }

  auto cancelled = std::make_shared<CancelDuringWalk>(60);
  configureCapture(*cancelled, {source()});
  auto failure = runToEnd(cancelled);
  ASSERT_TRUE(failure) << "the capture was not cancelled";
  EXPECT_EQ(failure->name(), "Cancel") << failure->what();
  auto facts = layerFacts();
  ASSERT_EQ(facts.size(), 1u) << "a capture cancelled in its walk keeps its layer";
  EXPECT_TRUE(facts[0].incomplete);

  failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  facts = layerFacts();
  ASSERT_EQ(facts.size(), 2u);
  // The next capture adds a layer of its own; the incomplete one stays listed first and keeps its
  // mark.
  EXPECT_TRUE(facts[0].incomplete);
  EXPECT_FALSE(facts[1].incomplete);
  EXPECT_GT(facts[1].session, facts[0].session);
  expectSameTree(source(), recallSource("after-cancel"), "the folder captured after the cancel");
}

// Writes to the archive fail from a chosen point of a capture on (as on a failing disk):
// the capture ends with a failure, the layers already there stay listed as they were and
// recall as they stood, no partial layer is listed, and once the disk works again the
// next capture succeeds.
TEST_F(CaptureRecallRoundTripTest, ACaptureThatFailsHardLeavesTheEarlierLayersAndTheNextCaptureSucceeds) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  // Rewrites the same 41 files with content that depends on the round. In round 2, file 3 of
  // folder 1 gets 20302 bytes of seed 2013. The large file keeps its 1 MiB length and changes in
  // content alone.
  auto change = [&](int round) {
    for (int f = 0; f < 4; ++f) {
      const std::string folder = at("folder-" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int k = 0; k < 10; ++k)
        SampleTree::writeFile(folder + "/file-" + std::to_string(k),
                              SampleTree::patternBytes(20000 + 100 * k + round, round * 1000 + f * 10 + k));
    }
    SampleTree::writeFile(at("large"), SampleTree::patternBytes(size_t(1) << 20, 5000 + round));
  };
  change(0);
  auto failure = capture();
  ASSERT_FALSE(failure) << failure->what();

  // Declared before the guard that installs it, so it is destroyed after the guard. The first
  // capture has already run without it.
  FaultyFileCalls faults;
  ScopedFileCalls installed(faults);
  // How many writes a capture of one round's changes makes.
  change(1);
  // The difference of two readings counts this capture alone, whatever was counted earlier.
  const uint64_t before = faults.writeCount();
  failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  const uint64_t writes = faults.writeCount() - before;
  ASSERT_GT(writes, 10u);
  keepCopy(source(), "last-captured");

  // Rounds 0 and 1 are used up above; starting at 2 gives every capture below new content to
  // write.
  int failed = 0, round = 2;
  for (double share : {0.02, 0.25, 0.5, 0.75, 0.98}) {
    SCOPED_TRACE("writes fail from " + std::to_string(share) + " of a capture on");
    const auto layersBefore = layerFacts();
    change(round++);
    // Armed after the source was changed. With 100 measured writes the shares give 2, 25, 50, 75
    // and 98. The product is cut to a whole number, so 40 writes at 0.02 would give 0, which the
    // lower bound lifts to 1.
    faults.failWritesFrom(std::max<uint64_t>(1, uint64_t(share * double(writes))), EIO);
    failure = capture();
    // Cleared at once, because the recalls and the repeated capture below need working writes.
    faults.clearFaults();
    // A capture can also succeed here if it makes fewer writes than the measured one; it then goes
    // straight to the checks at the end of the loop.
    if (failure) {
      ++failed;
      const auto layersAfter = layerFacts();
      if (layersAfter.size() == layersBefore.size() + 1) {
        // The writes failed after the layer's commit point: the layer is whole.
        EXPECT_FALSE(layersAfter.back().incomplete) << failure->what();
        expectSameTree(source(), recallSource("recalled"), "the layer committed before the failure");
        keepCopy(source(), "last-captured");
        continue;
      }
      ASSERT_EQ(layersAfter.size(), layersBefore.size()) << failure->what();
      for (size_t i = 0; i < layersAfter.size(); ++i) {
        EXPECT_EQ(layersAfter[i].session, layersBefore[i].session);
        EXPECT_FALSE(layersAfter[i].incomplete);
      }
      expectSameTree(place_.at("last-captured"), recallSource("recalled"), "the newest layer after the failure");
      // The source still holds this round's changes, so the repeated capture adds the layer the
      // failed one did not. That is why the count below is one higher on this path too.
      failure = capture();
      ASSERT_FALSE(failure) << "the capture after the failure: " << failure->what();
    }
    ASSERT_EQ(layerFacts().size(), layersBefore.size() + 1);
    expectSameTree(source(), recallSource("recalled"), "the newest layer");
    keepCopy(source(), "last-captured");
  }
  // Up to two of the five captures may finish without a failure; more would leave the failure
  // paths hardly tested.
  EXPECT_GE(failed, 3) << "the faults did not land inside the captures";
}

TEST_F(CaptureRecallRoundTripTest, BadRecallAndRestoreRequestsFailWithTheirReasons) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  SampleTree::writeFile(place_.at("source/file"), "bytes");
  auto failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  SampleTree::writeFile(place_.at("plain-file"), "a file, not a folder");
  std::filesystem::create_directories(place_.at("empty"));

  struct Case {
    const char* what;
    std::function<std::optional<KLException>()> run;
    const char* reason;
  };
  // The archive has a single layer, so index 5 selects nothing. The reason expected for that
  // speaks of the number of ranges, not of a missing layer.
  const std::vector<Case> cases = {
      {"recall into a file", [&] { return recall(place_.at("plain-file"), {source()}); }, "recall path is not a folder"},
      {"recall into a missing folder", [&] { return recall(place_.at("missing"), {source()}); },
       "recall path is not a folder"},
      {"recall of a missing item", [&] { return recall(place_.at("empty"), {at("no-such-item")}); },
       "item not found in selected layer"},
      {"recall of a missing layer", [&] { return recall(place_.at("empty"), {source()}, layerIndexes({5})); },
       "invalid number of layer ranges; recall must specify exactly one range"},
      {"restore of a missing item", [&] { return restore({at("no-such-item")}, layers(1, 1)); },
       "item not found in selected layer"},
      {"restore of a missing layer", [&] { return restore({source()}, layerIndexes({5})); },
       "invalid number of layer ranges; restore must specify exactly one range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.run();
    // Must be an assert: the next line dereferences the optional.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason(), c.reason) << result->what();
  }
  // Nothing was written by the failed requests.
  EXPECT_TRUE(std::filesystem::is_empty(place_.at("empty")));
  EXPECT_EQ(testing::readFile(place_.at("plain-file")), "a file, not a folder");
  EXPECT_EQ(testing::readFile(at("file")), "bytes");
}

TEST_F(CaptureRecallRoundTripTest, CapturesOfMissingPathsOrOfTheArchiveItselfAreRefusedAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  SampleTree::writeFile(at("file"), "bytes");
  auto failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  const auto layersBefore = layerFacts();
  // Takes the first regular file the iterator meets. The order is unspecified, so the case must
  // hold for whichever file that is.
  std::string insideArchive;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(archive())) {
    if (entry.is_regular_file()) {
      insideArchive = entry.path().string();
      break;
    }
  }
  ASSERT_FALSE(insideArchive.empty());

  struct Case {
    const char* what;
    std::string target;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a missing path", at("no-such-item"), "nothing captured"},
      {"the archive", archive(), "capture target lies inside the archive"},
      {"a file inside the archive", insideArchive, "capture target lies inside the archive"},
  };
  for (const auto& [what, target, reason] : cases) {
    SCOPED_TRACE(what);
    // Taken anew for each case, so a changed archive is blamed on the request that changed it.
    const auto before = archiveFiles();
    auto refused = capture({target});
    ASSERT_TRUE(refused) << "the capture was not refused";
    EXPECT_EQ(refused->reason(), reason) << refused->what();
    EXPECT_TRUE(archiveFiles() == before) << "the archive's files changed: " << refused->what();
    // The layer count from before the loop serves all cases, since none of them may add a layer.
    const auto after = layerFacts();
    ASSERT_EQ(after.size(), layersBefore.size());
  }
}

}  // namespace
}  // namespace kavrell
