// Verification, commit, clean-up and trimming of slices written to a folder container
// on disk, read back by a fresh container as the next command would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/testing/TestSupport.h"
#include "repository/sets/BigPackageSet.h"
#include "slicing/SliceCommit.h"
#include "slicing/SlicePartAssembly.h"
#include "slicing/testing/SlicingTestSupport.h"
#include "slicing/testing/StackFolderTestSupport.h"

namespace kavrell {
namespace {

using testing::raised;
using testing::recordEnvelope;
namespace fs = std::filesystem;

// One part of a written slice: its data records and whether it holds shared data.
struct PartSpec {
  std::vector<uint32_t> numbers;
  bool shared = false;
};

// A delegate whose cancel is set by the test.
class TestDelegate : public ProcessDelegate {
 public:
  bool canceled() override { return cancel; }
  // The exception's name is what verifyNewSlices goes by to tell a cancel from a bad slice.
  void cancelCheckpoint() override {
    if (cancel) throw KLException(KLException::Cancel, "canceled");
  }
  void pauseCheckpoint() override {}
  void cancelOrPauseCheckpoint() override { cancelCheckpoint(); }
  // Counts every call, including one made when no cancel was set.
  void uncancel() override { cancel = false, ++uncancels; }
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() override { return nullptr; }
  std::atomic<bool> cancel{false};
  int uncancels = 0;
};

class SliceCommitting : public ::testing::Test {
 public:
  // Also called again inside a test to start over, so it replaces every member except temp.
  void SetUp() override {
    container = testing::SizedFolderContainer::make(root(), 0);
    container->createContainer();
    state = std::make_shared<StackState>();
    delegate = std::make_shared<TestDelegate>();
  }
  std::string root() const { return temp.path() + "/Layers.klstack"; }
  std::string folderPath(uint32_t session, bool scribble) const {
    std::string name = StackContainer::sliceFolderNameForSession(session);
    return root() + "/" + (scribble ? StackContainerItem::scribbleNameFromName(name) : name);
  }
  // Repository and status are null here, so trimStack skips its status calls.
  SliceWork work() { return SliceWork{nullptr, container, state, testing::kTestStackID, delegate, nullptr}; }

  // Writes a slice of the session with the parts into its scribble or final folder.
  Slice::Ref writeSlice(uint32_t session, bool scribble, const std::vector<PartSpec>& parts) {
    auto slice = std::make_shared<Slice>();
    slice->setSessionNumber(session);
    slice->setIncomplete(scribble);
    StackContainer::FolderRef folder = container->promiseSliceFolderForSession(session);
    if (scribble) folder = std::static_pointer_cast<StackContainerFolder>(folder->promiseScribbleVersion());
    container->createFolder(*folder);
    SlicePartAssembly assembly(SliceWork{nullptr, container, nullptr, "", nullptr, nullptr});
    assembly.beginSlice(slice, folder);
    for (const auto& part : parts) {
      assembly.setPhase(false, part.shared);
      for (uint32_t n : part.numbers) assembly.addPartEnvelope(recordEnvelope(n, 300), n, 1, false);
      // Closing after each spec makes it a part of its own, numbered by position: the second spec
      // lands in 000/01.data.
      assembly.commitPendingEnvelopes(true);
    }
    // The index comes last, when all the parts are known.
    assembly.writeSliceIndex();
    return slice;
  }

  // The state a new command reads from the container.
  std::shared_ptr<StackState> stateOnDisk() {
    // A new container sees only what is on disk, so nothing held in memory by the one under test
    // can hide a mistake.
    return StackURLContainer::make(root(), testing::kTestStackID, testing::kTestArchiveID)->readStackState();
  }

  void flipByte(const std::string& path, std::streamoff offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    char byte = 0;
    file.read(&byte, 1);
    // Flipping one bit always changes the byte, whatever it was.
    byte = char(byte ^ 0x40);
    // The read moved the position, and a file stream needs a seek between reading and writing.
    file.seekp(offset);
    file.write(&byte, 1);
  }

  ::kavrell::testing::TemporaryFolder temp;
  std::shared_ptr<testing::SizedFolderContainer> container;
  std::shared_ptr<StackState> state;
  std::shared_ptr<TestDelegate> delegate;
};

// Session 6 is both replaced and new: the folders of 4 and 5 are deleted, while the scribble
// folder of 6 takes the final name, bringing records 40, 50 and 60 where only 60 was.
TEST_F(SliceCommitting, ANewSliceTakesThePlaceOfTheFoldersItReplaces) {
  std::vector<Slice::Ref> old;
  for (uint32_t session : {4u, 5u, 6u}) old.push_back(writeSlice(session, false, {{{session * 10}}}));
  state->addSlices(old);
  Slice::Ref fresh = writeSlice(6, true, {{{40, 50, 60}}});
  state->addSlice(std::make_shared<Slice>(*fresh));  // as the container listed it, partial

  SliceCommit(work()).commitSlices({fresh}, old);

  EXPECT_FALSE(fs::exists(folderPath(4, false)));
  EXPECT_FALSE(fs::exists(folderPath(5, false)));
  EXPECT_FALSE(fs::exists(folderPath(6, true)));
  EXPECT_FALSE(fresh->incomplete());
  auto onDisk = stateOnDisk();
  ASSERT_EQ(onDisk->slices().size(), 1u);
  EXPECT_TRUE(onDisk->slices()[0]->isEqual(*fresh));
  EXPECT_TRUE(onDisk->incompleteSlices().empty());
  ASSERT_EQ(state->slices().size(), 1u);
  // The state must hold the very object passed in, not the partial copy added above.
  EXPECT_EQ(state->slices()[0], fresh);
  EXPECT_TRUE(state->incompleteSlices().empty());
}

// The middle one of three slices is damaged, to show that the neighbours on both sides keep their
// folders.
TEST_F(SliceCommitting, AnAlteredSliceFailsVerificationAndOnlyItsFolderIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(SliceCommitting&, const Slice::Ref&)> damage;
    // Null where the wording of the failure is left open; then only the name Data is checked.
    const char* reason;
  };
  // The second case changes just the slice in memory, after its index was written, so the records
  // are sound and the comparison alone fails.
  const std::vector<Case> cases = {
      {"flipped byte in a part",
       [](SliceCommitting& t, const Slice::Ref&) { t.flipByte(t.folderPath(2, true) + "/000/00.data", 60); },
       nullptr},
      {"index differs from the slice in memory",
       [](SliceCommitting&, const Slice::Ref& slice) { slice->setSliceGeneration(9); },
       "written slice info doesn't match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders of the previous case would otherwise still be there and mix with the new slices.
    fs::remove_all(root());
    SetUp();
    std::vector<Slice::Ref> slices;
    for (uint32_t session : {1u, 2u, 3u}) slices.push_back(writeSlice(session, true, {{{session, session + 10}}}));
    c.damage(*this, slices[1]);
    KLException e = raised([&] { SliceCommit(work()).verifyNewSlices(slices); });
    EXPECT_EQ(e.name(), KLException::Data);
    if (c.reason) {
      EXPECT_EQ(e.reason(), c.reason);
    }
    EXPECT_TRUE(fs::exists(folderPath(1, true)));
    EXPECT_FALSE(fs::exists(folderPath(2, true)));
    EXPECT_TRUE(fs::exists(folderPath(3, true)));
  }
}

TEST_F(SliceCommitting, SoundSlicesPassVerificationAndACancelIsWithdrawnForTheCommit) {
  std::vector<Slice::Ref> slices;
  for (uint32_t session : {1u, 2u}) slices.push_back(writeSlice(session, true, {{{session, 7}}, {{session + 20}}}));
  SliceCommit(work()).verifyNewSlices(slices);
  // The withdrawal follows every verification that ends without a failure, even when no cancel was
  // set.
  EXPECT_EQ(delegate->uncancels, 1);
  delegate->cancel = true;
  SliceCommit(work()).verifyNewSlices(slices);  // canceled before it starts: nothing read
  // Still set, because the early return comes before the withdrawal.
  EXPECT_TRUE(delegate->cancel);
}

// None of these slices is added to the state: the scribble folders are found by listing the
// container.
TEST_F(SliceCommitting, ScrubbingRemovesScribbleFoldersOnly) {
  writeSlice(1, false, {{{1}}});
  writeSlice(2, true, {{{2}}});
  writeSlice(3, true, {{{3}}});
  SliceCommit(work()).scrubScribble();
  EXPECT_TRUE(fs::exists(folderPath(1, false)));
  EXPECT_FALSE(fs::exists(folderPath(2, true)));
  EXPECT_FALSE(fs::exists(folderPath(3, true)));
}

TEST_F(SliceCommitting, TrimmingDropsSharedPartsNoLaterSliceNeedsAndKeepsThePlaceOfMiddleOnes) {
  // Slice 2: its data, then shared parts for {2}, {1} and {3}; slice 3 needs only 1.
  Slice::Ref second = writeSlice(2, false, {{{10, 11}}, {{2}, true}, {{1}, true}, {{3}, true}});
  Slice::Ref third = writeSlice(3, false, {{{20}}});
  third->setSharedPackageSet(testing::numbers({1}));
  // The shared set was changed after writeSlice, so the index is written again to bring the disk
  // in line with it.
  container->writeSliceObjects(third->asObjects(), container->folderForSlice(3, false));
  state->addSlices({second, third});

  // Slice 3 leaves needed = {1}. In slice 2 the parts at positions 1 and 3 are marked and their
  // files removed; then the one at 3 leaves the list, while the one at 1 stays so that 02.data
  // keeps its number.
  SliceCommit(work()).trimStack();

  const std::string parts = folderPath(2, false) + "/000/";
  EXPECT_TRUE(fs::exists(parts + "00.data"));
  EXPECT_FALSE(fs::exists(parts + "01.data"));  // trimmed in the middle: no file, keeps its place
  EXPECT_TRUE(fs::exists(parts + "02.data"));   // still needed
  EXPECT_FALSE(fs::exists(parts + "03.data"));  // trimmed at the end: gone from the list
  auto onDisk = stateOnDisk();
  EXPECT_TRUE(onDisk->unreadableSliceFolders().empty());
  Slice::Ref read = onDisk->sliceForSessionNumber(2);
  ASSERT_TRUE(read);
  // Four parts were written, and only the last has left the list.
  ASSERT_EQ(read->parts().size(), 3u);
  EXPECT_TRUE(read->parts()[1]->trimmed());
  EXPECT_FALSE(read->parts()[2]->trimmed());
  // A trimmed part without a file must not count as damage.
  EXPECT_TRUE(read->damagedParts().empty());
  EXPECT_FALSE(read->sliceBroken());
}

TEST_F(SliceCommitting, TrimmingRefusesWhileASliceFolderCannotBeRead) {
  Slice::Ref second = writeSlice(2, false, {{{10}}, {{2}, true}});
  writeSlice(3, false, {{{20}}});
  // Without its index the folder is still found but cannot be read, which is the condition for the
  // refusal.
  fs::remove(folderPath(3, false) + "/slice.index");
  state = stateOnDisk();
  ASSERT_EQ(state->unreadableSliceFolders().size(), 1u);
  EXPECT_EQ(raised([&] { SliceCommit(work()).trimStack(); }).reason(), SliceCommit::kUnreadableSlices);
  // Without the refusal this part would go, since no readable slice needs package 2.
  EXPECT_TRUE(fs::exists(folderPath(2, false) + "/000/01.data"));
}

}  // namespace
}  // namespace kavrell
