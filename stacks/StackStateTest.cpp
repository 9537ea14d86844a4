// The stack state: filing slices by session number on their side, its object lists
// (written, read back, refused), older cache files, keyed coding, and a state file
// written and read back through the object stream.
#include "stacks/StackState.h"

#include <gtest/gtest.h>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/io/ObjectBatch.h"
#include "stacks/testing/SliceTestSupport.h"

namespace kavrell {
namespace {

using testing::partOf;
using testing::sliceOf;

// Keeps the order of the slices, so a comparison checks both which slices came back and that they
// ascend.
std::vector<uint32_t> numbersOf(const std::vector<Slice::Ref>& slices) {
  std::vector<uint32_t> numbers;
  for (const auto& slice : slices) numbers.push_back(slice->sessionNumber());
  return numbers;
}

// Even an empty state must write one object, because stateFromObjects refuses an empty list.
TEST(StackStateTest, EmptyStateWritesOnlyItself) {
  StackState state;
  EXPECT_TRUE(state.slices().empty());
  EXPECT_TRUE(state.incompleteSlices().empty());
  EXPECT_EQ(state.physicalSize(), 0);
  EXPECT_EQ(state.asObjects().size(), 1u);
}

TEST(StackStateTest, SidesKeepOneSliceEachPerSessionNumber) {
  StackState state;
  auto complete = sliceOf(3, {partOf(1, {1})});
  auto replacement = sliceOf(3, {partOf(1, {2}), partOf(1, {4})}, true);
  // Added as 9, 3, 3, 1, the complete slices must come back as 1, 3, 9. The two slices numbered 3
  // differ in their incomplete flag, so neither replaces the other.
  state.addSlices({sliceOf(9), complete, replacement, sliceOf(1)});
  EXPECT_EQ(numbersOf(state.slices()), (std::vector<uint32_t>{1, 3, 9}));
  EXPECT_EQ(state.incompleteSliceForSessionNumber(3), replacement);
  EXPECT_EQ(state.sliceForSessionNumber(3), complete);
  EXPECT_EQ(state.physicalSize(), 300);
  auto newer = sliceOf(3);
  state.addSlice(newer);
  EXPECT_EQ(state.sliceForSessionNumber(3), newer);
  // The state now holds newer under 3, no longer complete. Removal goes by session number and not
  // by object, so passing the replaced slice still clears 3 on both sides.
  state.removeSlices({complete});
  EXPECT_EQ(state.sliceForSessionNumber(3), nullptr);
  EXPECT_EQ(state.incompleteSliceForSessionNumber(3), nullptr);
  EXPECT_EQ(state.sliceForSessionNumber(4), nullptr);
}

TEST(StackStateTest, SlicesRelativeToASessionNumber) {
  StackState state;
  // Number 5 is filed as incomplete, so no case may return it: 4 with order 1 gives 6 alone, and 5
  // with order 0 gives nothing.
  state.addSlices({sliceOf(2), sliceOf(4), sliceOf(6), sliceOf(5, {}, true)});
  struct Case {
    uint32_t number;
    int order;
    std::vector<uint32_t> expected;
  };
  // A number need not be filed to be compared with: 0 has all three complete slices above it.
  // Orders 2 and -2 give an empty list, not an error.
  const Case cases[] = {
      {4, 1, {6}}, {4, -1, {2}}, {4, 0, {4}}, {5, 0, {}}, {2, -1, {}}, {0, 1, {2, 4, 6}}, {4, 2, {}}, {4, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " order " + std::to_string(c.order));
    EXPECT_EQ(numbersOf(state.slicesRelativeToSessionNumber(c.number, c.order)), c.expected);
  }
}

TEST(StackStateTest, ObjectListsRebuildSlicesWithTheirParts) {
  auto a = sliceOf(1);
  auto b = sliceOf(2, {}, true);
  // Position alone ties a part to its slice: both parts stand between a and b, so a gets two and b
  // none.
  StackState::Objects objects{std::make_shared<StackState>(), a, std::make_shared<SlicePart>(),
                              std::make_shared<SlicePart>(), b};
  auto state = StackState::stateFromObjects(objects);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sliceForSessionNumber(1)->parts().size(), 2u);
  EXPECT_EQ(state->incompleteSliceForSessionNumber(2)->parts().size(), 0u);

  class Stranger : public ReadableContent {};
  // In order: no first object, a slice where the state belongs, a part before any slice, an object
  // of a foreign class, and a second state.
  const StackState::Objects refused[] = {
      {},
      {a},
      {std::make_shared<StackState>(), std::make_shared<SlicePart>()},
      {std::make_shared<StackState>(), a, std::make_shared<Stranger>()},
      {std::make_shared<StackState>(), a, std::make_shared<StackState>()},
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    KLException e = testing::raised([&] { StackState::stateFromObjects(refused[i]); });
    EXPECT_EQ(e.name(), KLException::Data);
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
}

// Writes an object list to a scratch file and reads it back as a state; both helpers use the same
// path and start at position 0.
class StackStateFileTest : public ::testing::Test {
 protected:
  void write(const std::vector<std::shared_ptr<WritableContent>>& objects) {
    WBFileContentRef file = WBFileContent::contentOfPath(path_);
    file->openForUpdating();
    auto sink = std::make_shared<FileSink>(file);
    writeSomeObjects(*sink, objects, 0);
    file->close();
  }
  StackState::Ref read() {
    // The object stream needs the class table to rebuild stored objects, so it is filled before
    // the file is read.
    StackState::registerObjectClasses();
    WBFileContentRef file = WBFileContent::contentOfPath(path_);
    file->openForReading();
    auto source = std::make_shared<FileSource>(file);
    auto state = StackState::stateFromObjects(readSomeObjectsAtPosition(*source, 0));
    file->close();
    return state;
  }

  // Must stay declared before path_: members are initialized in declaration order, and path_ takes
  // its value from folder_.
  testing::TemporaryFolder folder_;
  std::string path_ = folder_.at("state.index");
};

TEST_F(StackStateFileTest, StateFileRoundTrips) {
  StackState state;
  auto shared = sliceOf(1, {partOf(1, {1, 2, 3}), partOf(3, {4})});
  auto later = sliceOf(2, {partOf(1, {5})});
  later->setSharedPackageSet(testing::setOf({1}));
  later->setSpecialDates({{"del", testing::dayDate(30)}});
  // Slice 3 is incomplete, which leaves two complete slices to compare below. Both states list
  // them by ascending session number, so equal indexes mean the same slice.
  state.addSlices({shared, later, sliceOf(3, {partOf(6, {9})}, true)});
  write(state.asObjects());
  auto back = read();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->slices().size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(back->slices()[i]->isEqual(*state.slices()[i])) << i;
  EXPECT_TRUE(back->incompleteSlices()[0]->isEqual(*state.incompleteSlices()[0]));
  EXPECT_EQ(back->slices()[1]->specialDates(), later->specialDates());
  EXPECT_TRUE(back->slices()[1]->completePackageSet()->containsPackage(1));
  EXPECT_EQ(back->physicalSize(), state.physicalSize());
}

// The entries of the state files of earlier versions: u8 version 1, u32 length, bytes.
class EarlierEntry : public WritableContent {
 public:
  explicit EarlierEntry(PlistData bytes) : bytes_(std::move(bytes)) {}
  // One version byte and four length bytes precede the data: 2 bytes of data make 7, 3000 make
  // 3005.
  uint64_t sizeEstimate() const override { return 5 + bytes_.size(); }
  void assembleContents(ByteStreamWriter& writer) override {
    writer.writeUInt8(1);
    writer.writeUInt32(uint32_t(bytes_.size()));
    writer.writeBytes(bytes_.data(), bytes_.size());
  }

 private:
  PlistData bytes_;
};

TEST_F(StackStateFileTest, AnEarlierStateFileReadsAsNoState) {
  StackState::registerObjectClasses();
  // Written under the earlier class name; read back by the state's own reader.
  auto reader = ObjectBatchClasses::classNamed(StackState::kOlderEntryClassName);
  ASSERT_TRUE(reader);
  // Ties the older name to EarlierEntry for writing but keeps the registered make function, so
  // reading still goes through the state's own code. It needs the registration above, and the one
  // in read does not undo it, since that runs once per process.
  ObjectBatchClasses::registerClass(StackState::kOlderEntryClassName, typeid(EarlierEntry), reader->make);
  write({std::make_shared<EarlierEntry>(PlistData{1, 2}), std::make_shared<EarlierEntry>(PlistData(3000, 7))});
  EXPECT_EQ(read(), nullptr);
}

TEST(StackStateKeyedTest, KeyedCodingCarriesBothSides) {
  StackState::registerForKeyedCoding();
  StackState state;
  // Session number 4 is on both sides at once; each side has a dictionary of its own, so the equal
  // keys do not collide.
  state.addSlices({sliceOf(4, {partOf(1, {1})}), sliceOf(4, {}, true), sliceOf(8)});
  PlistValue decoded =
      archivedObjectOfClass(dataForRootObject(PlistValue(PlistObjectRef(std::make_shared<StackState>(state))), true),
                            StackState::kClassName);
  auto back = std::dynamic_pointer_cast<const StackState>(*decoded.object());
  ASSERT_TRUE(back);
  EXPECT_EQ(numbersOf(back->slices()), (std::vector<uint32_t>{4, 8}));
  EXPECT_EQ(numbersOf(back->incompleteSlices()), (std::vector<uint32_t>{4}));
  EXPECT_TRUE(back->sliceForSessionNumber(4)->isEqual(*state.sliceForSessionNumber(4)));
}

}  // namespace
}  // namespace kavrell
