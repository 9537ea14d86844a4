// The hand-over of listings read ahead: what the capture gets, what it must list itself.
#include "processing/CaptureListingHandOff.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrell {
namespace {

CaptureListingHandOff::Folder folder(uint64_t inode, long modified = 1, long changed = 1) {
  CaptureListingHandOff::Folder made;
  made.device = 7;
  made.inode = inode;
  made.modified = {modified, 0};
  made.changed = {changed, 0};
  return made;
}

WBDirectory::Listing listing(size_t entries) {
  WBDirectory::Listing made(entries);
  for (size_t i = 0; i < entries; ++i) made[i].name = "f" + std::to_string(i);
  return made;
}

TEST(CaptureListingHandOff, TheCaptureTakesACurrentListingOnce) {
  CaptureListingHandOff handOff;
  handOff.offer(folder(1), listing(3));
  auto taken = handOff.take(folder(1));
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 3u);
  EXPECT_EQ((*taken)[2].name, "f2");
  EXPECT_FALSE(handOff.take(folder(1)));
  EXPECT_EQ(handOff.entriesHeld(), 0u);
}

// A folder whose entries came or went since the estimate read it shows new times: the
// capture lists it again rather than miss or invent an item.
TEST(CaptureListingHandOff, AListingOfAFolderChangedSinceIsNotTaken) {
  struct Case {
    const char* name;
    CaptureListingHandOff::Folder now;
  };
  const Case cases[] = {{"modified", folder(1, 2, 1)}, {"changed", folder(1, 1, 2)}, {"other folder", folder(2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureListingHandOff handOff;
    handOff.offer(folder(1), listing(2));
    EXPECT_FALSE(handOff.take(c.now));
  }
}

TEST(CaptureListingHandOff, NothingIsHeldForFoldersPassedOrPastTheBound) {
  CaptureListingHandOff handOff;
  // Entered before the estimate got there, and passed without entering.
  EXPECT_FALSE(handOff.take(folder(1)));
  handOff.discard(7, 2);
  handOff.offer(folder(1), listing(2));
  handOff.offer(folder(2), listing(2));
  EXPECT_EQ(handOff.entriesHeld(), 0u);

  handOff.offer(folder(3), listing(CaptureListingHandOff::kMostEntriesHeld - 1));
  handOff.offer(folder(4), listing(2));
  EXPECT_EQ(handOff.entriesHeld(), CaptureListingHandOff::kMostEntriesHeld - 1);
  EXPECT_FALSE(handOff.take(folder(4)));
  // Passing a held folder gives its room back.
  handOff.discard(7, 3);
  EXPECT_EQ(handOff.entriesHeld(), 0u);
}

TEST(CaptureListingHandOff, ClosingDropsWhatIsHeldAndRefusesMore) {
  CaptureListingHandOff handOff;
  handOff.offer(folder(1), listing(2));
  handOff.close();
  EXPECT_FALSE(handOff.isOpen());
  EXPECT_EQ(handOff.entriesHeld(), 0u);
  handOff.offer(folder(2), listing(2));
  EXPECT_FALSE(handOff.take(folder(1)));
  EXPECT_FALSE(handOff.take(folder(2)));
}

}  // namespace
}  // namespace kavrell
