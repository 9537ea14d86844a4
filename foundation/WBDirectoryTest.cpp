/*
 * Exercises folder objects: listing, flushing, sorting, iterator invalidation, path registration,
 * containment and subfolder creation. Tests that touch the disk fill a temporary folder with plain
 * system calls and compare what the object reports with the names written, with lstat or with an
 * expected error. The order of steps matters, because a listing once read is kept: a file made
 * after the read stays unseen until a flush.
 */
#include "foundation/WBDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// Gives the names in chain order, reading the listing if needed, so that two calls can show
// whether a sort changed the order.
std::vector<std::string> names(WBDirectory& directory) {
  std::vector<std::string> out;
  for (auto entry = directory.firstObject(); entry; entry = entry->nextObj()) out.push_back(entry->name());
  return out;
}

TEST(WBDirectoryListing, OddNamesAndAttributes) {
  TemporaryFolder dir("wbdir");
  // Holds "café" both with one composed character and with a combining accent. They are different
  // byte strings, so names that were normalised on the way would merge or fail to be found.
  std::map<std::string, int32_t> expected = {
      {std::string("bad\xff\xfe-utf8"), kVReg}, {"new\nline", kVReg},       {"-dash", kVDir},
      {std::string(255, 'L'), kVReg},           {"caf\xc3\xa9", kVReg},     {"cafe\xcc\x81", kVReg},
      {"link", kVLnk},                          {"fifo", kVFifo},
  };
  for (const auto& [name, type] : expected) {
    std::string path = dir.at(name);
    // Each file contains its own name, so its logical size must equal the length of the name.
    if (type == kVReg) writeFile(path, name);
    if (type == kVDir) mkdir(path.c_str(), 0700);
    if (type == kVLnk) symlink("-dash", path.c_str());
    if (type == kVFifo) mkfifo(path.c_str(), 0600);
  }
  // Enough entries to need several batches of the listing buffer.
  for (int i = 0; i < 300; ++i) writeFile(dir.at(std::string(100, 'f') + std::to_string(i)), "");

  auto folder = WBDirectory::directoryWithPath(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->count(), expected.size() + 300);  // counted before the read
  // The count must come from the names alone, without building the entry objects.
  EXPECT_FALSE(folder->isListingRead());
  std::set<std::string> seen;
  for (auto entry = folder->firstObject(); entry; entry = entry->nextObj()) {
    seen.insert(entry->name());
    // Entries find their folder through the path objects, so this must be the very same object.
    EXPECT_EQ(entry->livingParent(), folder);
    struct stat st;
    ASSERT_EQ(lstat(entry->path().c_str(), &st), 0) << entry->path();  // the raw name reaches the item
    EXPECT_EQ(entry->localIdentifier(), st.st_ino);
    auto known = expected.find(entry->name());
    if (known == expected.end()) continue;
    EXPECT_EQ(entry->type(), known->second) << entry->name();
    if (entry->isRegularFile()) {
      EXPECT_EQ(entry->asRegularFile()->logicalSize(), entry->name().size());
    }
  }
  EXPECT_EQ(seen.size(), expected.size() + 300);
  for (const auto& item : expected) EXPECT_TRUE(seen.count(item.first)) << item.first;
  EXPECT_TRUE(folder->isListingRead());
  // This count comes from the objects made by the read and must agree with the earlier count of
  // names: 8 + 300.
  EXPECT_EQ(folder->count(), expected.size() + 300);

  EXPECT_EQ(folder->firstDirectory()->name(), "-dash");
  EXPECT_FALSE(folder->firstDirectory()->nextDirectory());
  EXPECT_TRUE(folder->subdirectoryMatchingName("-dash"));
  // The link points to a folder but is not followed, so it is no subfolder.
  EXPECT_FALSE(folder->subdirectoryMatchingName("link"));
  EXPECT_EQ(folder->objectMatchingCName("cafe\xcc\x81")->name(), "cafe\xcc\x81");
  // The listing has no such entry, so the path is looked up on disk, and the result is an object
  // that says it does not exist, not null.
  auto missing = folder->infoForName("missing");
  EXPECT_FALSE(missing->exists());
  int contentFiles = 0;
  for (auto e = folder->firstContentFile(); e; e = e->nextContentFile()) ++contentFiles;
  // Five of the named items are regular files and one is the link, which makes six; the folder and
  // the fifo are left out.
  EXPECT_EQ(contentFiles, 6 + 300);  // regular files and the link
  EXPECT_EQ(folder->firstDirectory()->displayPath().substr(0, 1), "/");
}

TEST(WBDirectoryListing, EmptyUnopenableAndFlushed) {
  TemporaryFolder dir("wbdir");
  mkdir(dir.at("empty").c_str(), 0755);
  symlink(dir.at("empty").c_str(), dir.at("link").c_str());
  auto empty = WBDirectory::directoryWithPath(dir.at("empty"));
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_FALSE(empty->firstObject());
  EXPECT_TRUE(empty->isListingRead());

  // A folder object whose path is a symbolic link lists as empty and stays unread.
  auto throughLink = WBDirectory::make(WBPath::pathWithPath(dir.at("link")));
  // Written after the first object read its empty listing and before the link is tried. The target
  // is thus no longer empty, and an empty result through the link can only come from the refused
  // open.
  writeFile(dir.at("empty/new"), "x");
  EXPECT_FALSE(throughLink->firstObject());
  EXPECT_FALSE(throughLink->isListingRead());

  EXPECT_FALSE(empty->firstObject());  // kept listing
  // Only dropping the kept listing makes the new file visible.
  empty->flushDirectoryContents();
  ASSERT_TRUE(empty->firstObject());
  EXPECT_EQ(empty->firstObject()->name(), "new");
}

TEST(WBDirectoryListing, SortIsStableAndNumeric) {
  TemporaryFolder dir("wbdir");
  for (const char* name : {"file10", "file2", "File1", "b", "B", "a"}) writeFile(dir.at(name), "");
  auto folder = WBDirectory::directoryWithPath(dir.path());
  auto listed = names(*folder);
  // A comparison that calls everything equal shows stability on its own: no entry may move.
  folder->resortUsing([](const WBFileInfo&, const WBFileInfo&) { return 0; });
  EXPECT_EQ(names(*folder), listed);  // all equal: order kept

  folder->sort();
  EXPECT_TRUE(folder->isListingSorted());
  auto sorted = names(*folder);
  ASSERT_EQ(sorted.size(), 6u);
  EXPECT_EQ(sorted[0], "a");
  auto position = [&](const std::string& n) { return std::find(sorted.begin(), sorted.end(), n) - sorted.begin(); };
  EXPECT_LT(position("File1"), position("file2"));
  // Plain text order would put "file10" first, since '1' sorts before '2'; the comparison must
  // take the digits as the numbers 2 and 10.
  EXPECT_LT(position("file2"), position("file10"));
  // "b" and "B" compare equal: they keep their listing order.
  auto listedB = std::find(listed.begin(), listed.end(), "b") < std::find(listed.begin(), listed.end(), "B");
  // The file system decides the listing order of these two, so the expectation is taken from the
  // listing and not fixed.
  EXPECT_EQ(position("b") < position("B"), listedB);

  auto one = WBDirectory::directoryWithPath(dir.path());
  // Flushing a listing that was not read changes nothing, and the count then comes from the names.
  one->flushDirectoryContents();
  EXPECT_EQ(one->count(), 6u);
}

TEST(WBDirectoryListing, EnumerationDetectsMutation) {
  TemporaryFolder dir("wbdir");
  for (const char* name : {"a", "b", "c"}) writeFile(dir.at(name), "");
  auto folder = WBDirectory::directoryWithPath(dir.path());
  int seen = 0;
  // The loop ends when the current entry becomes null, which equals the default-made end iterator.
  for (const auto& entry : *folder) seen += entry ? 1 : 0;
  EXPECT_EQ(seen, 3);
  auto mutate = [&](const std::function<void()>& change) {
    // The iterator must start before the change, so that it remembers the older generation.
    auto it = folder->begin();
    change();
    EXPECT_THROW(++it, KLException);
  };
  mutate([&] { folder->resortUsing([](const WBFileInfo& a, const WBFileInfo& b) { return b.compareNames(a); }); });
  // The listing has been read again by begin(), so the flush has something to drop and raises the
  // generation.
  mutate([&] { folder->flushDirectoryContents(); });
}

TEST(WBDirectoryListing, RegistrationOnPathObjects) {
  TemporaryFolder dir("wbdir");
  mkdir(dir.at("sub").c_str(), 0755);
  auto path = WBPath::pathWithPath(dir.path());
  auto first = WBDirectory::make(path);
  EXPECT_EQ(path->directoryInfo(), first);
  EXPECT_EQ(path->fileInfo(), first);
  auto second = WBDirectory::make(path);  // a second folder object gets its own path copy
  EXPECT_NE(second->pathObject(), path);
  EXPECT_EQ(path->directoryInfo(), first);
  // The path object does not own its folder: once the last outside reference goes, the
  // registration reads as empty.
  first.reset();
  EXPECT_FALSE(path->directoryInfo());

  // The path is free again, so this folder registers on it directly instead of on a copy.
  auto folder = WBDirectory::make(path);
  auto sub = folder->subdirectoryMatchingName("sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->livingParent(), folder);
  EXPECT_EQ(sub->parentDirectoryInfo(), folder);
  EXPECT_EQ(sub->pathObject()->parent(), folder->pathObject());
}

TEST(WBDirectoryRelations, ContainsFile) {
  // Containment compares path text, so these items need not exist on disk.
  auto make = [](const char* p) { return WBFileInfo::makeForType(kVReg, WBPath::pathWithPath(p)); };
  auto a = WBDirectory::make(WBPath::pathWithPath("/a"));
  auto root = WBDirectory::make(WBPath::pathWithPath("/"));
  EXPECT_TRUE(a->containsFile(*make("/a/b")));
  EXPECT_FALSE(a->containsFile(*make("/ab")));
  EXPECT_FALSE(a->containsFile(*make("/a")));
  EXPECT_TRUE(root->containsFile(*make("/a")));
  EXPECT_FALSE(root->containsFile(*make("/")));
  // The root is examined for real here, and being a mount point it has no parent and calls itself
  // a volume.
  EXPECT_TRUE(root->isMountPoint());
  EXPECT_EQ(root->logTypeDescription(), "volume");
  EXPECT_FALSE(root->parentDirectoryInfo());
}

TEST(WBDirectoryCreation, SubfoldersAndFailures) {
  TemporaryFolder dir("wbdir");
  auto folder = WBDirectory::directoryWithPath(dir.path());
  auto sub = folder->createSubdirectoryWithName("made", 0750);
  ASSERT_TRUE(sub);
  struct stat st;
  ASSERT_EQ(stat(dir.at("made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(sub->logTypeDescription(), "folder");

  struct Case {
    std::string name;
    int err;
  } failures[] = {{"made", EEXIST}, {"../escape", EINVAL}, {"a/b", EINVAL}, {"..", EINVAL}};
  // "made" exists from the step above, so mkdir itself reports EEXIST; the other names are turned
  // down with EINVAL before mkdir is called.
  for (const auto& c : failures) {
    try {
      folder->createSubdirectoryWithName(c.name, 0700);
      ADD_FAILURE() << c.name;
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "could not create directory");
      EXPECT_EQ(e.details().at("POSIXErr").intValue(), c.err) << c.name;
      EXPECT_EQ(e.details().at("mode").intValue(), 0700);
    }
  }
  // Confirms that the rejected name left nothing behind in the parent folder.
  EXPECT_NE(access((dir.path() + "/../escape").c_str(), F_OK), 0);

  auto unique = folder->createUniqueSubdirectoryWithPrefix("tmp", std::string("x"), 0700);
  EXPECT_TRUE(hexNamed(unique->name(), "tmp.", ".x")) << unique->name();
  auto plain = folder->createUniqueSubdirectoryWithPrefix("tmp", std::nullopt, 0700);
  EXPECT_TRUE(hexNamed(plain->name(), "tmp.", "")) << plain->name();

  auto inMissing = WBDirectory::make(WBPath::pathWithPath(dir.at("missing")));
  // The parent folder is missing, so the error is not EEXIST and must leave the retry loop instead
  // of repeating forever.
  EXPECT_THROW(inMissing->createUniqueSubdirectoryWithPrefix("tmp", std::nullopt, 0700), KLException);
}

}  // namespace
}  // namespace kavrell
