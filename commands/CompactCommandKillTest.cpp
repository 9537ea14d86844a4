// Kills in the middle of a compaction: each round starts from the same archive half in
// holes, a child process compacts it and is killed (SIGKILL) at a random moment. After
// each kill the archive opens and every layer recalls as before; the next compaction (the
// next writer) runs to its end, the records are the same and verify passes. Without
// correction codes and at 1:8. A compaction that also erases deleted items is killed the
// same way: each layer then holds its deleted items as before or none of them as after,
// never a mix, and the next compaction ends as one run does.
//
// The child is this test program started afresh (a fork alone would inherit the state of
// the parent's threads), running a disabled test that reports through a pipe when it
// starts and when its compaction has ended well.
//
// KAVRELL_KILL_LOOPS sets the number of kills of each case (default 3, kept short for CI);
// KAVRELL_KILL_SEED replays the kill delays of a run whose seed a failure printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>

#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "commands/MergeCommand.h"
#include "commands/testing/CompactFixture.h"
#include "processing/testing/KillCampaign.h"

namespace kavrell {
namespace {


const char* const kChildArchive = "KAVRELL_COMPACT_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_COMPACT_KILL_FD";
constexpr char kStarted = 's', kCompacted = 'c';

// The child: compacts the archive the environment names.
class CompactCommandKillChild : public testing::ArchiveCommandTest {};

TEST_F(CompactCommandKillChild, DISABLED_Compact) {
  const char* archive = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archive || !report) GTEST_SKIP() << "run by CompactCommandKillTest only";
  const int fd = std::atoi(report);
  auto command = CompactCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = runToEnd(command, std::chrono::seconds(240));
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kCompacted, 1), 1);
}

class CompactCommandKillTest : public testing::CompactTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    CompactTest::SetUp();
  }

  // The archive every round starts from, and one compaction of it run to its end by a
  // child: how long it takes, over which the kills are spread.
  void prepare(int64_t codeLevel) {
    freshArchive(codeLevel);
    captureLayersAndDropEveryOther(8);
    setCompactCompressionLevel(3);
    auto failure = collectGarbage();
    ASSERT_FALSE(failure) << failure->description();
    records_ = assigned();
    recalled_ = recallEveryLayer();
    snapshotArchive();
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
  }

  // Layers with files dropped between them; layers 2-4 merged keeping what was deleted
  // in them, which the compaction erases (the archive keeps no deleted items).
  void prepareErasing(int64_t codeLevel) {
    freshArchive(codeLevel);
    captureLayersAndDropEveryOther(4);
    for (int layer = 0; layer < 4; ++layer) {
      writeFile("gone-" + std::to_string(layer) + "/x", noise(30000, uint32_t(500 + layer)));
      writeFile("c" + std::to_string(layer), text(40000, uint32_t(600 + layer)));
      if (layer > 0) {
        std::filesystem::remove_all(at("gone-" + std::to_string(layer - 1)));
        std::filesystem::remove(at("c" + std::to_string(layer - 1)));
      }
      captureSource();
    }
    auto merge = MergeCommand::make();
    merge->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    merge->setLayerPicker(NumberedLayerPicker::layerPickerWithLayerNumber(3, 5));
    merge->setRetainDeletedItemsDate(PlistDate(std::chrono::system_clock::now() - std::chrono::hours(24 * 365)));
    auto failure = runToEnd(merge, std::chrono::seconds(240));
    ASSERT_FALSE(failure) << failure->description();
    setCompactCompressionLevel(3);
    recalled_ = recallEveryLayer();
    itemsBefore_ = itemsWithDeleted();
    snapshotArchive();
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
    records_ = assigned();
    itemsAfter_ = itemsWithDeleted();
    ASSERT_NE(itemsAfter_, itemsBefore_) << "the compaction erases deleted items";
    EXPECT_EQ(recallEveryLayer(), recalled_);
  }

  // The items of each layer, deleted ones included (and marked so).
  std::vector<std::set<std::string>> itemsWithDeleted() {
    std::vector<std::set<std::string>> layers;
    inspect([&](const RepositoryPackage::Ref& package) {
      auto layerSet = package->layerSet();
      for (size_t i = 0; i < layerSet->count(); ++i) {
        std::set<std::string> names;
        if (auto root = layerSet->compositeLayersFrom(int64_t(i), int64_t(i), true)) collectItems(root, "", names);
        layers.push_back(std::move(names));
      }
    });
    return layers;
  }
  static void collectItems(const std::shared_ptr<LayerContainerNode>& node, const std::string& path,
                           std::set<std::string>& names) {
    auto name = [](const LayerNodeRef& item) {
      return item->name().value_or("?") + (item->isDeleted() ? " (deleted)" : "");
    };
    if (auto details = node->resolvedDetails()) {
      if (auto files = details->fileList()) {
        for (const auto& file : files->unorderedNodes()) names.insert(path + "/" + name(file));
      }
    }
    auto subnodes = node->subnodes();
    if (!subnodes) return;
    for (const auto& child : subnodes->unorderedNodes()) {
      auto container = std::dynamic_pointer_cast<LayerContainerNode>(child);
      if (!container) continue;
      names.insert(path + "/" + name(child));
      collectItems(container, path + "/" + child->name().value_or("?"), names);
    }
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "CompactCommandKillChild.DISABLED_Compact",
                                       {{kChildArchive, archive_}}, kChildReport);
  }

  // After a kill: the archive opens and recalls as before; the next compaction ends well,
  // with the same records, and the archive verifies.
  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      EXPECT_EQ(recallEveryLayer(), recalled_);
      if (!itemsAfter_.empty()) {
        const auto items = itemsWithDeleted();
        EXPECT_TRUE(items == itemsBefore_ || items == itemsAfter_) << "deleted items half erased";
        if (items == itemsBefore_) ++killedBeforeErasing_;
      }
      auto failure = compact();
      ASSERT_FALSE(failure) << failure->description();
      EXPECT_EQ(assigned(), records_);
      EXPECT_EQ(recallEveryLayer(), recalled_);
      if (!itemsAfter_.empty()) {
        EXPECT_EQ(itemsWithDeleted(), itemsAfter_);
      }
      failure = verify();
      EXPECT_FALSE(failure) << failure->description();
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  void killRounds(const std::string& name) {
    kills_.run(3, [this] { restoreSnapshot({}); }, [this](const std::string& context) { check(context); }, name);
    if (!itemsAfter_.empty()) std::cout << name << ": " << killedBeforeErasing_ << " kills left the deleted items as they were\n";
    killedBeforeErasing_ = 0;
  }

  std::map<uint32_t, uint32_t> records_;
  std::vector<std::map<std::string, std::string>> recalled_;
  std::vector<std::set<std::string>> itemsBefore_, itemsAfter_;
  int killedBeforeErasing_ = 0;
  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kCompacted, "compact"};
};

TEST_F(CompactCommandKillTest, KilledCompactionLeavesAWorkingArchiveWithoutCodes) {
  prepare(0);
  killRounds("without codes");
}

TEST_F(CompactCommandKillTest, KilledCompactionLeavesAWorkingArchiveAtOneToEight) {
  prepare(4);
  killRounds("1:8");
}

TEST_F(CompactCommandKillTest, KilledErasingCompactionLeavesDeletedItemsAllOrNone) {
  for (int64_t codeLevel : {0, 4}) {
    const std::string name = codeLevel ? "erasing, 1:8" : "erasing, without codes";
    ASSERT_NO_FATAL_FAILURE(prepareErasing(codeLevel));
    killRounds(name);
    if (HasFailure()) return;
    std::filesystem::remove_all(folder_.at("snapshot"));
  }
}

}  // namespace
}  // namespace kavrell
