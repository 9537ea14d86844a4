// The cascade command's choice and order of slice groups and the work around them, over
// real archives and a real folder container, with the per-group steps recorded.
#include "slicing/CascadeCommand.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "commands/testing/CommandRoundTrip.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackContainer.h"
#include "stacks/testing/SliceTestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// makeStack files the configuration under this identifier and cascade() asks for the same one, so
// a command run before makeStack finds no configuration in the archive.
constexpr const char* kStack = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// Records what the command hands to the steps.
struct StepLog {
  std::vector<std::vector<uint32_t>> transferred;  // upstream sessions of each group
  std::vector<std::vector<uint32_t>> restored;     // downstream sessions of each group
  // Raised once by each run that gets through cascade(); a revert leaves it alone, as does a stack
  // that copies another.
  int scrubs = 0;
  int trims = 0;
  // Set by the first group that replaces and not cleared again, so it speaks for all groups logged
  // in the test.
  bool replaced = false;
};

// The command owns its steps and destroys them before execute() returns. What they saw therefore
// lives in a StepLog shared with the fixture, which the test reads after the run.
class RecordingSteps : public CascadeSteps {
 public:
  explicit RecordingSteps(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
  void transferGroup(SliceGroup& group) override {
    std::vector<uint32_t> sessions;
    for (const auto& item : group.upstreamSlices()) sessions.push_back(item->sessionNumber());
    log_->transferred.push_back(sessions);
    if (group.replace()) log_->replaced = true;
  }
  void restoreGroup(SliceGroup& group) override {
    std::vector<uint32_t> sessions;
    for (const auto& slice : group.downstreamSlices()) sessions.push_back(slice->sessionNumber());
    log_->restored.push_back(sessions);
  }
  // The command asks this after its last transferGroup, so one replacing group anywhere in the run
  // is enough to bring on trimStack.
  bool needsTrimming() const override { return log_->replaced; }
  void scrubScribble() override { ++log_->scrubs; }
  void trimStack() override { ++log_->trims; }

 private:
  std::shared_ptr<StepLog> log_;
};

class CascadeCommandTest : public testing::CommandRoundTripTest {
 protected:
  static void SetUpTestSuite() {
    // This static hides the base class's function of the same name, so the base setup runs only
    // because it is called here.
    testing::CommandRoundTripTest::SetUpTestSuite();
    installStackModelSupport();
  }

  void SetUp() override {
    testing::CommandRoundTripTest::SetUp();
    makeArchive();
  }

  std::string stackPath() const { return place_.at("Shelf.klstack"); }

  // Captures the source folder `count` times, changing a file between captures.
  void captureLayers(int count) {
    for (int i = 0; i < count; ++i) {
      // Each capture finds different contents: "version 0", then "version 1", and so on.
      testing::writeFile(at("file.txt"), "version " + std::to_string(i));
      // A failed ASSERT leaves only this helper, not the test that called it; a test that depends
      // on the number of layers has to check it itself.
      ASSERT_EQ(capture(), std::nullopt);
    }
  }

  // A folder stack of the archive, its container created empty.
  StackConfiguration::Ref makeStack() {
    // The folder exists while the bookmark to it is made and the configuration is written, and is
    // removed again below so that createContainer starts from nothing. fs::remove takes only an
    // empty folder, so nothing may be put in it before then.
    fs::create_directories(stackPath());
    auto config = StackURLConfiguration::makeWithDefaults();
    config->setUUID(kStack);
    config->setName(std::string("Shelf"));
    config->setContainerPath(WBBookmarkPath::makeWithPath(stackPath()));
    const std::string file = archive() + "/" + StackConfiguration::filenameForIdentifier(kStack);
    config->writeToPath(WBPath::pathWithPath(file), true);
    fs::remove(stackPath());
    // Read back from the archive, so the container is made from what was stored, as in a run of
    // the command, and not from the object built above.
    StackConfiguration::Ref saved = StackConfiguration::readFromURL(file, 0);
    container_ = saved->makeContainer();
    // ASSERT macros need a function returning void; this one returns the configuration, so the
    // failure is added by hand.
    if (!container_) ADD_FAILURE() << "the stack makes no container";
    else container_->createContainer();
    return saved;
  }

  // Returns the command ready but not run, so that a test can still set a layer picker or name
  // another stack.
  std::shared_ptr<CascadeCommand> cascade(int32_t direction = CascadeCommand::kToStack) {
    auto command = CascadeCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setStack(std::string(kStack));
    command->setDirection(direction);
    // The lambda holds its own reference to the log. Several commands in one test add to the same
    // log, so expectations at the end cover all of them.
    command->setStepsMaker([log = steps_](const CascadeContext&) { return std::make_unique<RecordingSteps>(log); });
    return command;
  }

  // Writes a slice index into a new folder of the container (a scribble one for an
  // incomplete slice).
  void writeSlice(const Slice::Ref& slice) {
    auto writer = container_;
    StackContainer::FolderRef folder = writer->promiseSliceFolderForSession(slice->sessionNumber());
    // The switch to the scribble version comes before createFolder, so an incomplete slice leaves
    // no folder under the finished name.
    if (slice->incomplete()) folder = std::static_pointer_cast<StackContainerFolder>(folder->promiseScribbleVersion());
    writer->createFolder(*folder);
    writer->writeSliceObjects(slice->asObjects(), folder);
  }

  bool logged(const std::string& text) {
    // Finds the text anywhere in a line, so a heading and the path logged under it can be looked
    // for separately.
    for (const std::string& line : log_.logger()->flushed()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<StepLog> steps_ = std::make_shared<StepLog>();
  StackContainer::Ref container_;
};

TEST_F(CascadeCommandTest, NewLayersGoOldestFirstAndTheSnapshotFollows) {
  captureLayers(3);
  makeStack();
  const auto layers = layerFacts();
  ASSERT_EQ(layers.size(), 3u);
  auto command = cascade();
  // No configuration is loaded before the run, so the description falls back to "stack"; after the
  // run it has the name "Shelf".
  EXPECT_EQ(command->functionalDescriptionBrief(false), "Cascade slices to stack");
  ASSERT_EQ(runToEnd(command), std::nullopt);
  EXPECT_EQ(steps_->transferred, (std::vector<std::vector<uint32_t>>{
                                     {layers[0].session}, {layers[1].session}, {layers[2].session}}));
  EXPECT_TRUE(steps_->restored.empty());
  EXPECT_EQ(steps_->scrubs, 1);
  // None of these groups replaces anything, so needsTrimming stays false.
  EXPECT_EQ(steps_->trims, 0);
  // commitPreferences writes the snapshot, and only when at least one group was chosen.
  EXPECT_TRUE(fs::exists(stackPath() + "/prefs.plist"));
  EXPECT_EQ(command->functionalDescriptionBrief(false), "Cascade slices to Shelf");
  // Every record is in the data hash: the archive is only read.
  EXPECT_EQ(command->preparationMode(), CascadeCommand::kReadMode);
}

TEST_F(CascadeCommandTest, DeferredDeDuplicationIsCompletedFirst) {
  testing::writeFile(at("file.txt"), "deferred");
  testing::CaptureSetup deferred;
  deferred.deferDeDup = true;
  ASSERT_EQ(capture({}, deferred), std::nullopt);
  testing::DataRecordCounts counts;
  int64_t unhashed = 0;
  dataRecords(counts, unhashed);
  // Guards the setup: with nothing unhashed the command would open the archive in kReadMode and
  // never reach deDuplicate.
  ASSERT_GT(unhashed, 0);
  makeStack();
  auto command = cascade();
  ASSERT_EQ(runToEnd(command), std::nullopt);
  // archiveHasUnhashedData picked this mode before the archive opened. Only a writable archive is
  // de-duplicated in analyze(), and without that cascade() would throw kNotDeDuplicated.
  EXPECT_EQ(command->preparationMode(), CascadeCommand::kModifyMode);
  EXPECT_EQ(steps_->transferred.size(), 1u);
  dataRecords(counts, unhashed);
  EXPECT_EQ(unhashed, 0);
}

TEST_F(CascadeCommandTest, NothingChosenStillClearsDetritusAndKeepsResumableSlices) {
  captureLayers(1);
  makeStack();
  // Session 6 gets a scribble folder with a slice index, so the stack state lists it as incomplete
  // and removeDetritus keeps it for resuming.
  auto resumable = testing::sliceOf(6, {}, true);
  writeSlice(resumable);
  // Session 5 gets only an empty folder with a scribble name. No incomplete slice in the state
  // answers to it, so it counts as left over.
  const std::string abandoned = StackContainerItem::scribbleNameFromName(StackContainer::sliceFolderNameForSession(5));
  fs::create_directories(stackPath() + "/" + abandoned);

  auto command = cascade();
  // A picker with an empty set is not the same as no picker: it chooses no layers, where a null
  // picker would leave the choice to the slicer.
  command->setLayerPicker(std::make_shared<ArbitraryLayerPicker>(IndexSet{}));
  ASSERT_EQ(runToEnd(command), std::nullopt);
  EXPECT_TRUE(steps_->transferred.empty());
  EXPECT_FALSE(fs::exists(stackPath() + "/" + abandoned));
  EXPECT_TRUE(fs::exists(stackPath() + "/" +
                         StackContainerItem::scribbleNameFromName(StackContainer::sliceFolderNameForSession(6))));
  EXPECT_FALSE(fs::exists(stackPath() + "/prefs.plist"));
  EXPECT_TRUE(logged("Deleted stack detritus"));
  EXPECT_TRUE(logged(abandoned));
}

TEST_F(CascadeCommandTest, RevertRestoresTheSlicesTheArchiveLacks) {
  captureLayers(1);
  makeStack();
  // Two slices newer than the archive's only layer: one group of the stack's side alone.
  const auto now = std::chrono::system_clock::now();
  std::optional<PlistDate> previous;
  for (uint32_t session : {40u, 41u}) {
    auto slice = testing::sliceOf(session);
    // Slice 41 names slice 40's session date as its antecedent, which links the two into one
    // chain.
    if (previous) slice->setAntecedentDate(*previous);
    // Session 40 is dated 40 days from now and session 41 a day later, both well after the layer
    // just captured.
    previous = now + std::chrono::hours(24 * session);
    slice->setSessionDate(*previous);
    slice->setCreationDate(now + std::chrono::hours(24 * session + 1));
    writeSlice(slice);
  }
  auto command = cascade(CascadeCommand::kIntoArchive);
  // The recorder rebuilds no layers, yet no failure is reported: layersLeftInTheStack counts the
  // sessions of chosen groups as present.
  ASSERT_EQ(runToEnd(command), std::nullopt);
  EXPECT_EQ(command->functionalDescriptionBrief(false), "Revert slices from Shelf");
  EXPECT_TRUE(steps_->transferred.empty());
  EXPECT_EQ(steps_->restored, (std::vector<std::vector<uint32_t>>{{40, 41}}));
  EXPECT_EQ(command->preparationMode(), CascadeCommand::kRevertMode);
  EXPECT_EQ(steps_->scrubs, 0);
}

TEST_F(CascadeCommandTest, AStackCopyingAnotherStackTransfersNothing) {
  captureLayers(2);
  makeStack();
  constexpr const char* kCopy = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const std::string copyPath = place_.at("Copy.klstack");
  // The copy's container must carry this archive's identifier, or opening it fails as in
  // FailuresBeforeAnyTransfer.
  auto archiveID = RepositoryPathReference::referenceToPath(archive())->repositoryUUID();
  ASSERT_TRUE(archiveID.has_value());
  StackURLContainer::make(copyPath, kCopy, *archiveID)->createContainer();
  auto copy = StackURLConfiguration::makeWithDefaults();
  copy->setUUID(kCopy);
  // The upstream identifier alone makes execute() skip analyze() and the steps. For a revert,
  // copiesAnotherStack reads it from the file before the archive opens and picks kReadMode over
  // kRevertMode.
  copy->setUpstreamStackID(std::string(kStack));
  copy->setContainerPath(WBBookmarkPath::makeWithPath(copyPath));
  copy->writeToPath(WBPath::pathWithPath(archive() + "/" + StackConfiguration::filenameForIdentifier(kCopy)), true);

  for (int32_t direction : {CascadeCommand::kToStack, CascadeCommand::kIntoArchive}) {
    auto command = cascade(direction);
    command->setStack(std::string(kCopy));
    ASSERT_EQ(runToEnd(command), std::nullopt);
    EXPECT_EQ(command->preparationMode(), CascadeCommand::kReadMode);
  }
  EXPECT_TRUE(steps_->transferred.empty());
  EXPECT_TRUE(steps_->restored.empty());
  // A cascade scrubs even with no group chosen, so zero shows that cascade() was not entered at
  // all.
  EXPECT_EQ(steps_->scrubs, 0);
}

TEST_F(CascadeCommandTest, FailuresBeforeAnyTransfer) {
  captureLayers(1);
  // No stack of that identifier in the archive.
  std::optional<KLException> missing = runToEnd(cascade());
  ASSERT_TRUE(missing.has_value());
  // Thrown by openArchive, before any container is touched.
  EXPECT_EQ(missing->reason(), StackCommand::kStackNotDefined);

  // Another archive's container at the stack's place.
  makeStack();
  // The configuration in the archive still points to this path, so the next run opens the foreign
  // container: right stack identifier, wrong archive.
  fs::remove_all(stackPath());
  auto foreign = StackURLContainer::make(stackPath(), kStack, "11111111-2222-4333-8444-555555555555");
  foreign->createContainer();
  std::optional<KLException> wrong = runToEnd(cascade());
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->reason(), "wrong archive identifier");
  EXPECT_TRUE(steps_->transferred.empty());
}

}  // namespace
}  // namespace kavrell
