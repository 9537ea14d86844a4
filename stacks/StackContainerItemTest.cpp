// The container's item tree: scribble names, hints, paths, attaching and trimming, on
// a container with no storage behind it.
#include "stacks/StackContainerItem.h"

#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "stacks/StackContainer.h"

namespace kavrell {
namespace {

// The first identity string becomes the root folder's name, which is why the expected paths below
// start with "Stack".
std::shared_ptr<StackContainer> emptyContainer() {
  return std::make_shared<StackContainer>(StackContainerIdentity{"Stack", "stack-id", "archive-id"});
}

TEST(StackContainerItem, ScribbleNames) {
  struct Case {
    const char* name;
    const char* scribble;
  } cases[] = {{"prefs.plist", "prefs_scribble.plist"},
               {"slice_000007", "slice_000007_scribble"},
               {"slice.index", "slice_scribble.index"},
               {".hidden", ".hidden_scribble"}};
  for (const auto& c : cases) {
    EXPECT_EQ(StackContainerItem::scribbleNameFromName(c.name), c.scribble) << c.name;
    EXPECT_FALSE(StackContainerItem::isScribbleName(c.name)) << c.name;
    EXPECT_TRUE(StackContainerItem::isScribbleName(c.scribble)) << c.scribble;
  }
  // The suffix is matched with regard to case.
  EXPECT_FALSE(StackContainerItem::isScribbleName("prefs_Scribble.plist"));
  // The stem ends at the last dot and is "x_scribble.y" here, so the suffix is not at its end.
  EXPECT_FALSE(StackContainerItem::isScribbleName("x_scribble.y.z"));
}

TEST(StackContainerItem, HintsDerivedFromNamesAndBits) {
  auto index = StackContainerFile::make("slice.index");
  auto info = StackContainerFile::make("stack.plist");
  auto part = StackContainerFile::make("00.data");
  EXPECT_TRUE(index->hint(StackContainerFile::kIndexFile));
  EXPECT_TRUE(index->hint(StackContainerFile::kKeepAfterReading));
  EXPECT_TRUE(info->hint(StackContainerFile::kKeepAfterUpload));
  // "00.data" has neither ending that marks an index file, so without bits nothing is derived for
  // it.
  EXPECT_FALSE(part->hint(StackContainerFile::kKeepAfterReading));
  part->addHint(StackContainerFile::kMetadataPart);
  EXPECT_TRUE(part->hint(StackContainerFile::kKeepAfterReading));
  // The metadata bit leads to keeping after reading only; keeping after upload is derived from the
  // index hint alone.
  EXPECT_FALSE(part->hint(StackContainerFile::kKeepAfterUpload));
  // Bit 7 is the highest that the byte holds. Checking bit 6 as well shows that a neighbouring bit
  // is not set along with it.
  part->addHint(7);
  EXPECT_TRUE(part->hint(7));
  EXPECT_FALSE(part->hint(6));
  part->addHint(8);  // no such bit
  EXPECT_FALSE(part->hint(8));
}

TEST(StackContainerItem, UnknownSizePassesAnyCheck) {
  auto file = StackContainerFile::make("00.data");
  file->setSize(10);
  EXPECT_TRUE(file->verifySize(10));
  EXPECT_FALSE(file->verifySize(11));
  // Any negative size counts as unknown, so the check passes whatever size is expected.
  file->setSize(-1);
  EXPECT_TRUE(file->verifySize(12345));
}

TEST(StackContainerItem, PathsAndOwnersThroughTheTree) {
  auto container = emptyContainer();
  auto root = container->packageFolder();
  // Asking for the package folder again must give the same object, or items attached through one
  // call would be missing from the next.
  EXPECT_EQ(root, container->packageFolder());
  auto slice = container->promiseSliceFolderForSession(12);
  auto cluster = slice->promiseSubfolderWithName(StackContainer::clusterFolderNameForPartNumber(123));
  auto part = cluster->promiseSubfileWithName(StackContainer::clusterFileNameForPartNumber(123));
  // Session 12 is padded to six digits, and part 123 is split into folder "001" and file
  // "23.data".
  EXPECT_EQ(part->containerPath(), "Stack/slice_000012/001/23.data");
  EXPECT_EQ(root->containerPath(), "Stack");
  EXPECT_EQ(root->subPath(), "");
  EXPECT_EQ(part->container(), container);
  EXPECT_EQ(part->enclosingFolder(), cluster);
  // Promising a name that is already there returns the existing object and does not replace it.
  EXPECT_EQ(slice->promiseSubfolderWithName("001"), cluster);
  // The loose file's path is just "23.data", while the attached one has the full path from the
  // root, so equal names are not enough.
  EXPECT_TRUE(part->isEqual(*StackContainerFile::make("23.data")) == false);
  // Both directions are checked after this: the item no longer finds a container, and the folder
  // no longer lists the item.
  part->detach();
  EXPECT_EQ(part->container(), nullptr);
  EXPECT_EQ(cluster->fileNamed("23.data"), nullptr);
}

TEST(StackContainerItem, AttachingReplacesTheChildOfTheSameName) {
  auto container = emptyContainer();
  auto root = container->packageFolder();
  auto folder = root->promiseSubfolderWithName("same");
  auto other = root->promiseSubfileWithName("other");
  auto file = StackContainerFile::make("same");
  // Attached directly, since this test is about attachItem() replacing a child of another class.
  // The list must stay at two items, with the file in first place.
  file->attachTo(root);
  auto items = root->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], file);  // in the folder's place
  EXPECT_EQ(items[1], other);
  EXPECT_EQ(root->folderNamed("same"), nullptr);
  EXPECT_EQ(root->fileNamed("same"), file);
}

TEST(StackContainerItem, ScribbleVersionIsPromisedOnce) {
  auto container = emptyContainer();
  auto prefs = container->packageFolder()->promiseSubfileWithName("prefs.plist");
  auto first = prefs->promiseScribbleVersion();
  auto second = prefs->promiseScribbleVersion();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->name(), "prefs_scribble.plist");
  EXPECT_TRUE(first->isFile());
  // The original and one scribble item: the second promise found the first by name and added
  // nothing.
  EXPECT_EQ(container->packageFolder()->items().size(), 2u);
}

TEST(StackContainerItem, TrimEmptySubfoldersKeepsFoldersWithFiles) {
  auto container = emptyContainer();
  auto root = container->packageFolder();
  // Here "a" holds only "b", so one call has to remove both, the inner one first. "c" must survive
  // because of its file.
  root->promiseSubfolderWithName("a")->promiseSubfolderWithName("b");
  auto kept = root->promiseSubfolderWithName("c");
  kept->promiseSubfileWithName("f");
  EXPECT_FALSE(root->trimEmptySubfolders());
  ASSERT_EQ(root->items().size(), 1u);
  EXPECT_EQ(root->items()[0], kept);
  // With its file gone "c" is empty as well, so the second trim detaches it and reports the root
  // as empty.
  kept->fileNamed("f")->detach();
  EXPECT_TRUE(root->trimEmptySubfolders());
  EXPECT_TRUE(root->items().empty());
}

TEST(StackContainerItem, MovingInTheTreeRenamesAndRelocates) {
  auto container = emptyContainer();
  auto root = container->packageFolder();
  // Promising the scribble version puts a second folder, "slice_000003_scribble", beside
  // "slice_000003" in the root.
  auto scribble = container->promiseSliceFolderForSession(3)->promiseScribbleVersion();
  // A null folder leaves the item in the root and only the name changes. That name is taken, so
  // the two children become one.
  auto moved = container->moveItem(scribble, nullptr, std::string("slice_000003"));
  EXPECT_EQ(moved->name(), "slice_000003");
  ASSERT_EQ(root->items().size(), 1u);  // the scribble took the complete folder's place
  EXPECT_EQ(root->items()[0], scribble);
  auto elsewhere = root->promiseSubfolderWithName("elsewhere");
  // Without a new name the item keeps its own and only its folder changes.
  container->moveItem(scribble, elsewhere, std::nullopt);
  EXPECT_EQ(scribble->containerPath(), "Stack/elsewhere/slice_000003");
}

TEST(StackContainer, AuthenticationAnswersYesOnTheMainQueue) {
  auto container = emptyContainer();
  // The optional tells "not called yet" from an answer of false; the first check below tests only
  // whether it holds a value.
  std::optional<bool> answer;
  bool onMain = false;
  container->authenticate([&](bool success, PlistValue object) {
    answer = success && object.isNone();
    onMain = DispatchQueue::main().isCurrent();
    // Stopping from inside the callback lets the run below return once the answer has arrived.
    stopMainQueue();
  });
  EXPECT_FALSE(answer);  // never called before the caller returns
  runMainQueueUntilStopped();
  EXPECT_EQ(answer, true);
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace kavrell
