// The sample tree and the tree comparison checked against each other: a faithful copy
// compares equal, and each kind of change is found, alone, with a line naming it.
#include "processing/testing/TreeComparison.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "processing/testing/SampleTree.h"

namespace kavrell::testing {
namespace {

// The assertion returns from this helper only, so a caller goes on after a failed command, with
// the failure already recorded. The command goes through the shell: callers put paths in single
// quotes, and a path must not contain one.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Puts back the modification times of an item and of its folder when it goes, so that a
// change made through it shows only as the change itself.
class KeptTimes {
 public:
  // The path needs a slash: "copy/folder/x" gives the folder "copy/folder". folder_ is computed
  // from path_, so path_ must stay declared first.
  explicit KeptTimes(std::string path) : path_(std::move(path)), folder_(path_.substr(0, path_.rfind('/'))) {
    ::lstat(path_.c_str(), &item_);
    ::lstat(folder_.c_str(), &parent_);
  }
  ~KeptTimes() {
    struct stat now{};
    // A change may have removed the item; then only the folder's time is put back.
    if (::lstat(path_.c_str(), &now) == 0) SampleTree::setTimes(path_, item_.st_mtim.tv_sec, item_.st_mtim.tv_nsec);
    SampleTree::setTimes(folder_, parent_.st_mtim.tv_sec, parent_.st_mtim.tv_nsec);
  }

 private:
  std::string path_, folder_;
  // Zeroed, so an item that does not exist yet when the times are taken gets time zero afterwards
  // instead of garbage.
  struct stat item_{}, parent_{};
};

class TreeComparisonTest : public ::testing::Test {
 protected:
  // Runs before each test, so no test sees what another did to its tree.
  void SetUp() override {
    ::mkdir(original().c_str(), 0755);
    tree_ = std::make_unique<SampleTree>(SampleTree::build(original()));
  }
  std::string original() const { return folder_.at("original"); }
  // A copy of the sample tree made by cp -a, which keeps everything the comparison sees.
  std::string copy(const std::string& name) {
    const std::string path = folder_.at(name);
    // The target must not exist yet: cp would otherwise put the copy inside it, as path/original.
    // Callers therefore pass a new name each time.
    run("cp -a '" + original() + "' '" + path + "'");
    return path;
  }

  TemporaryFolder folder_;
  std::unique_ptr<SampleTree> tree_;
};

TEST_F(TreeComparisonTest, SampleTreeHoldsEveryKindOfItem) {
  const SampleTree& tree = *tree_;
  struct stat a{}, b{}, sparse{}, mid{};
  ASSERT_EQ(::lstat(tree.at(SampleTree::kHardLinkA).c_str(), &a), 0);
  ASSERT_EQ(::lstat(tree.at(SampleTree::kHardLinkB).c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(::lstat(tree.at(SampleTree::kSparseFile).c_str(), &sparse), 0);
  EXPECT_EQ(uint64_t(sparse.st_size), SampleTree::kSparseHeadSize + SampleTree::kSparseHoleSize + SampleTree::kSparseTailSize);
  // The hole must take no blocks: the allocation stays under 4 MiB (4 << 20 = 4194304 bytes)
  // although the size above counts the hole in full.
  EXPECT_LT(TreeComparison::allocatedBytes(tree.at(SampleTree::kSparseFile)), uint64_t(4) << 20);
  ASSERT_EQ(::lstat(tree.at(SampleTree::kMidFile).c_str(), &mid), 0);
  EXPECT_EQ(uint64_t(mid.st_size), SampleTree::kMidFileSize);
  // With a time of whole seconds, a copy that drops the nanoseconds would go unnoticed.
  EXPECT_NE(mid.st_mtim.tv_nsec, 0);
  EXPECT_EQ(readFile(tree.at(SampleTree::kEmptyFile)), "");

  // readlink writes no terminating zero; the zeroed buffer and the one byte held back supply it.
  char target[64] = {};
  ASSERT_GT(::readlink(tree.at(SampleTree::kSymbolicLink).c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, SampleTree::kMidFile);

  char value[64] = {};
  EXPECT_EQ(::lgetxattr(tree.at(SampleTree::kAttributesFile).c_str(), "user.kavrell.binary", value, sizeof value), 8);
  struct stat priv{};
  ASSERT_EQ(::lstat(tree.at(SampleTree::kPrivateFile).c_str(), &priv), 0);
  // The mask drops the file type, which st_mode holds above the permission bits.
  EXPECT_EQ(priv.st_mode & 07777, 0640u);
  EXPECT_NE(readFile(tree.at(SampleTree::invalidUTF8File())), "");
  EXPECT_NE(readFile(tree.at(SampleTree::deepestFolder() + "/leaf")), "");
  if (tree.hasAccessList()) {
    acl_t acl = ::acl_get_file(tree.at(SampleTree::kAccessListFile).c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(acl, nullptr);
    int entries = 0;
    acl_entry_t entry;
    // acl_get_entry answers 1 while there is an entry, 0 at the end and -1 on failure, so the loop
    // also stops on an error and the count below then fails.
    for (int id = ACL_FIRST_ENTRY; ::acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) ++entries;
    ::acl_free(acl);
    // Owner, group and others make three entries, which a plain mode has too; a named entry and
    // the mask it requires make five.
    EXPECT_EQ(entries, 5);
  }
}

TEST_F(TreeComparisonTest, ACopyThatKeepsEverythingComparesEqual) {
  const std::string copied = copy("copy");
  const auto differences = TreeComparison::compare(original(), copied);
  EXPECT_TRUE(differences.empty()) << TreeComparison::describe(differences);
}

struct Change {
  const char* name;
  std::string item;  // relative to the copy's root
  std::function<void(const std::string& path)> make;
  // A part of the line is enough, since the test searches for it.
  std::string expected;  // found in the one line the comparison answers
  bool needsAccessList = false;
  bool needsRoot = false;
  bool keepTimes = true;  // false when the change is the time itself
};

// Flips all bits of one byte in place, so the byte differs whatever it was (0x41 becomes 0xBE) and
// the length stays. The offset must lie inside the file, or pread answers 0.
void overwriteByte(const std::string& path, off_t at) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char byte = 0;
  EXPECT_EQ(::pread(fd, &byte, 1, at), 1);
  byte = char(~byte);
  EXPECT_EQ(::pwrite(fd, &byte, 1, at), 1);
  ::close(fd);
}

std::vector<Change> changes() {
  const std::string mid = SampleTree::kMidFile;
  return {
      {"one byte", mid, [](const std::string& p) { overwriteByte(p, 77777); }, "bytes differ at offset 77777"},
      {"a byte of a name that is not UTF-8", SampleTree::invalidUTF8File(), [](const std::string& p) { overwriteByte(p, 0); },
       "odd-\\xc3(-folder/bad-\\xff\\xfe-name: bytes differ at offset 0"},
      {"length", mid, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 99999), 0); }, "size 100000 vs 99999"},
      {"mode", SampleTree::kPrivateFile, [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, "mode 0640 vs 0600"},
      {"one nanosecond", mid,
       [](const std::string& p) {
         struct stat info{};
         ::lstat(p.c_str(), &info);
         // The remainder keeps the nanoseconds in range: 999999999 becomes 0 in the same second,
         // which is still a different time.
         SampleTree::setTimes(p, info.st_mtim.tv_sec, (info.st_mtim.tv_nsec + 1) % 1000000000);
       },
       "modified", false, false, false},
      {"attribute value", SampleTree::kAttributesFile,
       [](const std::string& p) { ASSERT_EQ(::lsetxattr(p.c_str(), "user.kavrell.note", "other", 5, 0), 0); },
       "attribute user.kavrell.note differs"},
      {"attribute removed", "folder", [](const std::string& p) { ASSERT_EQ(::lremovexattr(p.c_str(), "user.kavrell.folder"), 0); },
       "folder: attribute user.kavrell.folder only on the left"},
      {"link target", SampleTree::kSymbolicLink,
       [](const std::string& p) {
         KeptTimes kept(p);
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink("empty", p.c_str()), 0);
       },
       "link target hundred-thousand vs empty"},
      {"hole filled", SampleTree::kSparseFile,
       [](const std::string& p) {
         // Writes the hole out as real zero blocks and moves the result over the item, so bytes
         // and size stay equal and only the allocation grows.
         run("cp -p --sparse=never '" + p + "' '" + p + ".full' && mv '" + p + ".full' '" + p + "'");
       },
       "allocated bytes"},
      {"hard link broken", SampleTree::kHardLinkB,
       [](const std::string& p) { run("cp -p '" + p + "' '" + p + ".single' && mv '" + p + ".single' '" + p + "'"); },
       "hard links {folder/hard-b, hard-a} vs {folder/hard-b}"},
      {"access list removed", SampleTree::kAccessListFile,
       [](const std::string& p) {
         // Only the three base entries remain, equal to mode 0644. The mode must read 0644 before
         // the change too, or a mode line would join the expected one.
         acl_t acl = ::acl_from_text("u::rw-,g::r--,o::---");
         ASSERT_EQ(::acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl), 0);
         ::acl_free(acl);
       },
       "access list [", true},
      {"owner", SampleTree::kEmptyFile, [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0); },
       "owner 0:0 vs 65534:65534", false, true},
      {"file removed", SampleTree::deepestFolder() + "/leaf", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       "l40/leaf: only on the left"},
      {"file added", "folder/new",
       [](const std::string& p) { SampleTree::writeFile(p, "new"); }, "folder/new: only on the right"},
  };
}

TEST_F(TreeComparisonTest, EachChangeIsFoundAloneWithALineNamingIt) {
  int index = 0;
  for (const auto& change : changes()) {
    SCOPED_TRACE(change.name);
    if ((change.needsAccessList && !tree_->hasAccessList()) || (change.needsRoot && ::geteuid() != 0)) continue;
    const std::string copied = copy("change-" + std::to_string(index++));
    if (change.keepTimes) {
      // The inner scope matters: the times go back when kept is destroyed, which must happen
      // before the comparison. Otherwise writing to a file, or adding or removing an entry in its
      // folder, would add a line about a modification time.
      KeptTimes kept(copied + "/" + change.item);
      change.make(copied + "/" + change.item);
    } else {
      change.make(copied + "/" + change.item);
    }
    const auto differences = TreeComparison::compare(original(), copied);
    // Exactly one line shows that the change has no side effects in the report. A wrong count ends
    // the whole test here, so the later changes are not tried.
    ASSERT_EQ(differences.size(), 1u) << TreeComparison::describe(differences);
    EXPECT_NE(differences[0].find(change.expected), std::string::npos) << differences[0];
  }
}

}  // namespace
}  // namespace kavrell::testing
