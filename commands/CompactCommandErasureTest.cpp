// The erasing stage of compaction: deleted items whose retention has run out leave the
// archive (their bytes too), those inside it stay, a setting turns the stage off, and a
// volume no longer captured leaves every layer (a layer left without owner goes). Every
// case ends with verify passing and the layers recalling as before. The choice of layers
// and of expired volumes is checked on its own against the boundary dates.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "commands/CompactCommand.h"
#include "commands/MergeCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "foundation/CalendarDate.h"
#include "foundation/Logr.h"
#include "processing/testing/SampleTree.h"

namespace kavrell {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::SampleTree;
using testing::ScopedHelperPreference;

// ---- Which layers and volumes are due ----

TEST(CompactErasureChoice, DueLayersFollowTheMarkAndTheRetentionCutOff) {
  // The base date is an arbitrary instant, because the rows below depend only on the distances
  // between the dates. The four layers lie ten seconds apart, which leaves room to place a mark or
  // a cut-off between two of them.
  const PlistDate t = PlistDate(seconds(1'800'000'000));
  const std::vector<std::optional<PlistDate>> dated = {t, t + seconds(10), t + seconds(20), t + seconds(30)};
  struct Case {
    const char* name;
    std::vector<std::optional<PlistDate>> dates;
    std::optional<PlistDate> mark;
    std::optional<PlistDate> cutOff;
    // The expected range is half-open and counts layers from 0: with four layers, 0 and 4 mean all
    // of them, and an equal first and last means none.
    size_t first, last;
  };
  // The mark sets the start and the cut-off sets the end. A mark of t + 8 s clears layers dated up
  // to t + 10 s, so the range starts at index 2; a mark of t + 7 s reaches only t + 9 s, so the
  // layer at t + 10 s is due and the range starts at 1. The cut-off is inclusive: t + 10 s takes
  // indexes 0 and 1. With mark t + 8 s and cut-off t + 25 s only the layer at t + 20 s remains,
  // giving 2 to 3.
  const std::vector<Case> cases = {
      {"no layers", {}, std::nullopt, std::nullopt, 0, 0},
      {"no mark, no retention: every layer", dated, std::nullopt, std::nullopt, 0, 4},
      {"a layer at the mark + 2 s counts as cleared", dated, t + seconds(8), std::nullopt, 2, 4},
      {"a layer just past the mark + 2 s is due", dated, t + seconds(7), std::nullopt, 1, 4},
      {"every layer cleared", dated, t + seconds(40), std::nullopt, 4, 4},
      {"layers up to the cut-off are due", dated, std::nullopt, t + seconds(10), 0, 2},
      {"all past the cut-off", dated, std::nullopt, t + seconds(60), 0, 4},
      {"none past the cut-off", dated, std::nullopt, t - seconds(1), 0, 0},
      {"mark and cut-off together", dated, t + seconds(8), t + seconds(25), 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both date lists are the same here, so these rows check the boundaries and not what happens
    // when the two lists differ.
    const auto due = CompactCommand::dueLayers(c.dates, c.dates, c.mark, c.cutOff);
    EXPECT_EQ(due.first, c.first);
    EXPECT_EQ(due.last, c.last);
  }
}

TEST(CompactErasureChoice, VolumesExpireOnlyBeforeTheCutOffFromTheNewestCapture) {
  const PlistDate newest = PlistDate(seconds(1'800'000'000));
  // The expected cut-offs come from the same kind of calendar offset, so the rows pin which side
  // of the boundary a capture falls on, not the length of a month.
  const PlistDate cutOff18 = dateOffsetBy(newest, 18, true, 4);
  const PlistDate cutOff999 = dateOffsetBy(newest, 999, true, 4);
  struct Case {
    const char* name;
    std::vector<PlistDate> captures;
    int64_t count;
    unsigned scale;
    // These are indexes into the captures of the row, not dates.
    std::vector<size_t> expired;
  };
  // The period is measured back from the newest capture in the list, not from the current time. In
  // the minutes row, a capture 60 seconds older than the newest lies exactly on the cut-off and
  // stays, while the one 61 seconds older expires, hence index 2.
  const std::vector<Case> cases = {
      {"18 months: exactly at the cut-off stays, a second earlier goes",
       {newest, cutOff18, cutOff18 - seconds(1)}, 18, 4, {2}},
      {"period 0: nothing expires", {newest, newest - hours(24 * 365 * 50)}, 0, 4, {}},
      {"5000 months count as 999", {newest, cutOff999, cutOff999 - seconds(1)}, 5000, 4, {2}},
      {"minutes", {newest, newest - seconds(60), newest - seconds(61)}, 1, 0, {2}},
      {"no capture", {}, 18, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompactCommand::expiredCaptures(c.captures, c.count, c.scale), c.expired);
  }
}

// ---- On archives the capture command filled ----

class CompactErasureTest : public testing::CommandRoundTripTest {
 protected:
  static void SetUpTestSuite() {
    CommandRoundTripTest::SetUpTestSuite();
    testing::usePrivateUserLibrary();  // this suite changes preferences
    CompactCommand::registerInCommandTable();
  }
  void TearDown() override {
    // The clock override is static and would outlive the test. A failed ASSERT leaves a test body
    // before its own reset, so it is cleared here as well.
    RepositoryPackage::setClockForTesting(nullptr);
    CommandRoundTripTest::TearDown();
  }

  // Gives 200 distinct lines, from marker-0 to marker-199, so that a search for one of them, such
  // as marker-7, can tell whether the content is still in the data file.
  static std::string marked(const std::string& marker) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += marker + "-" + std::to_string(i) + "\n";
    return text;
  }
  void write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
    SampleTree::writeFile(at(name), bytes);
  }
  void captureAndKeep(std::vector<std::string> targets = {}) {
    auto failure = capture(std::move(targets));
    ASSERT_FALSE(failure) << failure->what();
  }

  // Four layers; layers 2-3 merged keeping what was deleted in them: the file "c" and the
  // folder "gone" are deleted items of the merged layer.
  void captureWithDeletedItems() {
    // Layer 1 holds "a" and "keep/k", layer 2 adds "c" and "gone", layer 3 no longer has them, and
    // layer 4 adds "d". Merging 2 and 3 leaves three layers, and the merged one is the new layer
    // 2, where the tests look for the deleted items.
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    write("a", SampleTree::patternBytes(30000, 1));
    write("keep/k", SampleTree::patternBytes(9000, 2));
    captureAndKeep();
    write("c", marked("DELETEDFILEMARK"));
    write("gone/x", marked("GONEFOLDERMARK"));
    captureAndKeep();
    std::filesystem::remove(at("c"));
    std::filesystem::remove_all(at("gone"));
    write("a", SampleTree::patternBytes(31000, 3));
    captureAndKeep();
    write("d", SampleTree::patternBytes(4000, 4));
    captureAndKeep();
    auto merge = MergeCommand::make();
    merge->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    merge->setLayerPicker(layers(2, 3));
    // The date lies a year back, well before the deletions made just above, so the merge retains
    // them instead of dropping them.
    merge->setRetainDeletedItemsDate(PlistDate(std::chrono::system_clock::now() - hours(24 * 365)));
    auto failure = runToEnd(merge);
    ASSERT_FALSE(failure) << failure->what();
    ASSERT_TRUE(recalledHas("c", 2)) << "the merged layer keeps the deleted file";
    ASSERT_TRUE(recalledHas("gone/x", 2)) << "the merged layer keeps the deleted folder";
  }

  // Without a duration the key is set to no value, which stands for no retention; the scale is
  // written either way. The tests here use scale 0 for minutes, 2 for days, 4 for months and 5 for
  // years.
  void setRetention(std::optional<int64_t> duration, int64_t scale) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    package->setSetting(duration ? std::optional<PlistValue>(PlistValue(int64_t(*duration))) : std::nullopt,
                        RepositoryPackage::kRetainDeletedItemsDurationKey);
    package->setSetting(PlistValue(scale), RepositoryPackage::kRetainDeletedItemsScaleKey);
    package->finish();
    package->close();
  }

  // A test may pass its own command, such as one with preset expired volumes; the repository is
  // set here in both cases. The failure is handed back so that the caller decides whether to stop.
  std::optional<KLException> compact(std::shared_ptr<CompactCommand> command = nullptr) {
    if (!command) command = CompactCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    return runToEnd(command);
  }
  void expectVerifies() {
    auto verify = VerifyCommand::make();
    verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    auto failure = runToEnd(verify);
    EXPECT_FALSE(failure) << failure->what();
  }
  // Recalls a single layer with its deleted items included. An empty path from the recall counts
  // as not having the item.
  bool recalledHas(const std::string& name, int64_t layer) {
    const std::string copy = recallSource("with-deleted", layers(layer, layer), true);
    return !copy.empty() && std::filesystem::exists(copy + "/" + name);
  }
  // Every layer's recall (without deleted items), as a listing of names and bytes.
  std::vector<std::map<std::string, std::string>> recallEveryLayer() {
    std::vector<std::map<std::string, std::string>> recalled;
    // Layers are numbered from 1, while the returned list starts at 0: layer k ends up at index k
    // - 1. The bytes are read into memory, so the next recall can use the same folder name.
    for (size_t k = 1; k <= layerFacts().size(); ++k) {
      const std::string copy = recallSource("recalled", layers(int64_t(k), int64_t(k)));
      std::map<std::string, std::string> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(copy)) {
        // Only regular files enter the listing, so a folder that is empty does not show up in a
        // comparison.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Paths are relative to the recalled copy, which lets listings from before and after a
        // compaction be compared directly.
        files[std::filesystem::relative(entry.path(), copy).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      recalled.push_back(files);
    }
    return recalled;
  }
  size_t logLength() { return log_.logger()->text().size(); }
  // The log keeps growing over the cases of a test. Searching from a length taken earlier keeps a
  // message of a previous case from counting for this one.
  bool loggedSince(size_t offset, const std::string& text) {
    return log_.logger()->text().find(text, offset) != std::string::npos;
  }
  // Searches the raw bytes of the whole file, including space that no longer belongs to a record.
  // Text that is merely unreferenced is still found, so a miss means that the bytes themselves are
  // gone.
  bool dataFileHas(const std::string& text) const {
    std::ifstream in(archive() + "/repository.data", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(text) != std::string::npos;
  }
  std::optional<PlistValue> setting(const std::string& key) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    auto value = package->settingForKey(key);
    package->close();
    return value;
  }
};

TEST_F(CompactErasureTest, DeletedItemsLeaveOnlyOnceTheirRetentionHasRunOut) {
  ASSERT_NO_FATAL_FAILURE(captureWithDeletedItems());
  // Each case compacts the archive, so each starts again from this copy taken before the first
  // one.
  keepCopy(archive(), "archive-copy");
  struct Case {
    const char* name;
    std::optional<int64_t> duration;  // units of the scale
    int64_t scale;
    int64_t clockDays;  // "today" moved on by this
    bool erasing;       // the stage runs
    // Differs from the field above in the first case: the stage runs there, but nothing is old
    // enough to erase.
    bool erased;
  };
  const std::vector<Case> cases = {
      {"retention of five years: inside it", 5, 5, 0, true, false},
      {"retention of a day, three days later: past it", 1, 2, 3, true, true},
      {"no retention: erased at once", std::nullopt, 2, 0, true, true},
      {"the stage turned off", std::nullopt, 2, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(archive());
    keepCopy(place_.at("archive-copy"), "archive.varnia");
    setRetention(c.duration, c.scale);
    // The instant is computed once and captured by value, so the package sees the same "today"
    // throughout the case. With a retention of one day and the clock three days ahead, items
    // deleted moments ago are past their retention.
    const auto later = std::chrono::system_clock::now() + hours(24 * c.clockDays);
    RepositoryPackage::setClockForTesting([later] { return later; });
    const auto before = recallEveryLayer();
    // The later search for the marker proves something only if the text can be found before the
    // compaction.
    ASSERT_TRUE(dataFileHas("DELETEDFILEMARK-7")) << "the marker is stored as it is";

    const size_t logged = logLength();
    // The optional holds the changed preference until the end of the iteration, so it covers the
    // compaction and is undone before the next case.
    std::optional<ScopedHelperPreference> off;
    if (!c.erasing) off.emplace(CompactCommand::kErasesExpiredDeletedItemsKey, PlistValue(false));
    auto failure = compact();
    ASSERT_FALSE(failure) << failure->what();

    EXPECT_EQ(recallEveryLayer(), before);
    EXPECT_EQ(layerFacts().size(), 3u);
    EXPECT_EQ(recalledHas("c", 2), !c.erased);
    EXPECT_EQ(recalledHas("gone/x", 2), !c.erased);
    EXPECT_EQ(dataFileHas("DELETEDFILEMARK-7"), !c.erased);
    EXPECT_EQ(dataFileHas("GONEFOLDERMARK-7"), !c.erased);
    EXPECT_EQ(loggedSince(logged, "Erased deleted items from layer 2"), c.erasing && c.erased);
    // The mark is expected only where layers were erased. Under the five-year retention no layer
    // is due, so the stage runs without leaving one.
    EXPECT_EQ(setting(RepositoryPackage::kNoDeletedItemsBeforeKey).has_value(), c.erasing && c.erased);
    expectVerifies();
    // The next case writes its retention settings before it sets a clock of its own, so the moved
    // one must not last until then.
    RepositoryPackage::setClockForTesting(nullptr);
  }
}

// A compaction whose expired volumes are the ones given (the expiry itself is checked
// against its boundary dates above).
class ExpiringCompactCommand : public CompactCommand {
 public:
  // The volumes are set during construction, before the command can run. Passing the key type
  // directly allows std::make_shared on this class, without the factory of the base class.
  explicit ExpiringCompactCommand(VolumeSet volumes) : CompactCommand(Private{}) {
    setExpiredUncapturedVolumes(std::move(volumes));
  }
};

TEST_F(CompactErasureTest, AVolumeNoLongerCapturedLeavesEveryLayerAndALayerWithoutOwnerGoes) {
  // A second volume: a folder in the memory file system.
  const std::string other = "/dev/shm/kavrell-erasure-" + std::to_string(::getpid());
  std::filesystem::remove_all(other);
  // The error code overload keeps a system without this folder from throwing, so the test can be
  // skipped instead.
  std::error_code made;
  std::filesystem::create_directories(other, made);
  auto volume = WBVolumeInfo::volumeInfoForPath(other);
  auto home = WBVolumeInfo::volumeInfoForPath(source());
  // Both folders must lie on different volumes; on the same one, expiring the other volume would
  // take the source with it.
  if (made || !volume || !home || volume->path() == home->path()) GTEST_SKIP() << "no second volume to capture";
  struct Cleanup {
    std::string path;
    // Runs on every way out of the test from here on, a failed ASSERT included. The error is
    // ignored because a destructor must not throw.
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{other};
  SampleTree::writeFile(other + "/v", marked("OTHERVOLUMEMARK"));

  ASSERT_NO_FATAL_FAILURE(makeArchive());
  write("a", SampleTree::patternBytes(20000, 5));
  captureAndKeep({other});          // layer 1: the other volume alone
  captureAndKeep({source(), other});  // layer 2: both
  // Taken before "b" is written, so it matches the source as layer 2 captured it.
  keepCopy(source(), "state-2");
  write("b", SampleTree::patternBytes(7000, 6));
  captureAndKeep();  // layer 3: the source's volume alone
  keepCopy(source(), "state-3");

  CompactCommand::VolumeSet expired;
  {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    // Layer 1 was captured from the other volume alone, so its volume nodes yield exactly the
    // identifier to expire.
    auto first = package->layerSet()->layerAtIndex(0);
    first->growStumps();
    for (const auto& node : first->layerRoot()->volumeNodes()) {
      if (auto v = std::dynamic_pointer_cast<LayerVolumeNode>(node)) expired.push_back(v->volumeID());
    }
    package->close();
  }
  ASSERT_EQ(expired.size(), 1u);
  ASSERT_TRUE(dataFileHas("OTHERVOLUMEMARK-7"));

  auto failure = compact(std::make_shared<ExpiringCompactCommand>(expired));
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_TRUE(logHas("Deleted layer 1"));
  // The remaining layers move down by one: the old layer 2 is now 1 and the old layer 3 is now 2,
  // which the ranges below rely on.
  ASSERT_EQ(layerFacts().size(), 2u);
  // A layer's items are those of the composite up to it; they are the source as it was
  // captured (recalled before, the other volume of the first layer stood in the way).
  expectSameTree(place_.at("state-2"), recallSource("after-2", layers(1, 1)), "old layer 2");
  expectSameTree(place_.at("state-3"), recallSource("after-3", layers(1, 2)), "old layer 3");
  // Layers 1 and 2 both captured this volume, so the text disappears only if it has left the
  // surviving layer too.
  EXPECT_FALSE(dataFileHas("OTHERVOLUMEMARK-7"));
  // The last layer processed stayed: its date is the mark.
  EXPECT_TRUE(setting(RepositoryPackage::kNoDeletedItemsBeforeKey));
  expectVerifies();
}

}  // namespace
}  // namespace kavrell
