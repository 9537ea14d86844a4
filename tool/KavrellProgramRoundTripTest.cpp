// The built `kavrell` program backs a real tree up and brings it back, as a user runs it:
// create, two captures with a change between them, the list of layers and of items, a
// recall of each layer into an empty folder and a restore in place of the first layer.
// The sample tree holds every kind of item a capture must carry (sparse file, links,
// attributes, access lists, names that are not UTF-8, a deep folder chain).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ItemRemoval.h"
#include "processing/testing/SampleTree.h"
#include "processing/testing/TreeComparison.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// Modification times come back exact to the archive's 1/65,536 of a second.
TreeComparison::Options storeTimes() {
  TreeComparison::Options options;
  options.timeSlackNanos = 1000000000 / 65536 + 1;
  return options;
}

// A chain of folders made one name at a time: its full path may exceed PATH_MAX.
class FolderChain {
 public:
  FolderChain(const std::string& top, int depth) : top_(top) {
    for (int level = 0; level < depth; ++level) names_.push_back(std::string(199, char('a' + level % 26)) + "d");
  }

  // Makes the chain with a file of the given text at its bottom.
  void make(const std::string& text) const {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << top_;
    for (const auto& name : names_) {
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      fd = descend(fd, name);
      ASSERT_GE(fd, 0);
    }
    const int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, text.data(), text.size()), ssize_t(text.size()));
    ::close(file);
  }

  // The text of the file at the bottom of the chain under another top folder.
  std::string bottomTextUnder(const std::string& top) const {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& name : names_) fd = fd < 0 ? fd : descend(fd, name);
    if (fd < 0) return "<no chain>";
    const int file = ::openat(fd, "deep.txt", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    if (file < 0) return "<no file>";
    char buffer[256];
    const ssize_t length = ::read(file, buffer, sizeof buffer);
    ::close(file);
    return std::string(buffer, size_t(std::max<ssize_t>(length, 0)));
  }

  size_t pathLength() const { return top_.size() + names_.size() * 201 + 9; }

  // Removes the chain under a top folder (by descriptor: rm -r by path cannot reach its bottom).
  void removeUnder(const std::string& top) const { removeItemBeneath(top, names_.front()); }

 private:
  static int descend(int fd, const std::string& name) {
    const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    return below;
  }

  std::string top_;
  std::vector<std::string> names_;
};

class KavrellProgramRoundTripTest : public ::testing::Test {
 protected:
  std::string archive() const { return run_.at("work/archive.varnia"); }
  std::string tree() const { return run_.at("tree"); }

  ProgramResult kavrell(const std::vector<std::string>& arguments) { return run_.run(arguments); }

  // Runs a command line that must succeed quietly.
  void succeed(const std::vector<std::string>& arguments) {
    const ProgramResult result = kavrell(arguments);
    ASSERT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
    EXPECT_EQ(result.err, "") << arguments[0];
  }

  // Recalls the tree as the layers pick it (all of them, composed newest first, when
  // none are named) into a new folder; answers the recalled tree.
  std::string recall(const std::string& layers, const std::string& folder) {
    std::filesystem::create_directory(run_.at(folder));
    std::vector<std::string> line = {"recall", archive(), run_.at(folder), ProgramRun::itemSpecifier(tree())};
    if (!layers.empty()) line.insert(line.end(), {"--layers", layers});
    succeed(line);
    return run_.at(folder) + "/tree";
  }

  static void expectSameTree(const std::string& expected, const std::string& actual) {
    const auto differences = TreeComparison::compare(expected, actual, storeTimes());
    EXPECT_TRUE(differences.empty()) << actual << "\n" << TreeComparison::describe(differences);
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramRoundTripTest, CapturesTwiceAndBringsEachLayerBack) {
  std::filesystem::create_directory(tree());
  const SampleTree sample = SampleTree::build(tree());
  succeed({"create", archive()});
  succeed({"capture", archive(), tree()});
  const std::string first = recall("1-1", "first");
  expectSameTree(tree(), first);

  // A changed file, a removed one and a new one.
  SampleTree::writeFile(sample.at(SampleTree::kMidFile), SampleTree::patternBytes(150000, 7));
  ASSERT_EQ(::unlink(sample.at(SampleTree::kEmptyFile).c_str()), 0);
  SampleTree::writeFile(sample.at("folder/added-later"), "written after the first capture");
  succeed({"capture", archive(), tree()});

  const ProgramResult layers = kavrell({"list", archive(), "layers"});
  ASSERT_TRUE(layers.exitedWith(0)) << layers.describe();
  EXPECT_EQ(layers.out.rfind("2 layers\n", 0), 0u) << layers.out;
  EXPECT_NE(layers.out.find("Layer"), std::string::npos) << layers.out;

  const ProgramResult items = kavrell({"list", archive(), ProgramRun::itemSpecifier(tree())});
  ASSERT_TRUE(items.exitedWith(0)) << items.describe();
  for (const char* name : {SampleTree::kMidFile, SampleTree::kSparseFile, SampleTree::kSymbolicLink, "folder"}) {
    EXPECT_NE(items.out.find(name), std::string::npos) << name << "\n" << items.out;
  }
  EXPECT_EQ(items.out.find(SampleTree::kEmptyFile + std::string("\n")), std::string::npos) << items.out;

  expectSameTree(tree(), recall("", "newest"));
  expectSameTree(tree(), recall("1-2", "both"));
  // The first layer is still the tree as it was, with the removed file and without the new one.
  expectSameTree(first, recall("1-1", "first-again"));

  // Restored in place, the tree becomes the first layer again: the new file goes.
  succeed({"restore", archive(), "--layers", "1-1", ProgramRun::itemSpecifier(tree())});
  expectSameTree(first, tree());
}

TEST_F(KavrellProgramRoundTripTest, PathsLongerThanThePathLimitComeBack) {
  std::filesystem::create_directory(tree());
  const FolderChain chain(tree(), 30);
  ASSERT_NO_FATAL_FAILURE(chain.make("deep data"));
  ASSERT_GT(chain.pathLength(), 6000u);
  succeed({"create", archive()});
  succeed({"capture", archive(), tree()});
  const std::string recalled = recall("", "recalled");
  EXPECT_EQ(chain.bottomTextUnder(recalled), "deep data");
  chain.removeUnder(recalled);
  chain.removeUnder(tree());
}

TEST_F(KavrellProgramRoundTripTest, ListsTheItemsOfTheArchiveInBothStyles) {
  std::filesystem::create_directories(tree() + "/docs");
  SampleTree::writeFile(tree() + "/docs/letter.txt", "dear reader");
  SampleTree::writeFile(tree() + "/notes.txt", std::string(4096, 'n'));
  succeed({"create", archive()});
  succeed({"capture", archive(), tree()});
  const std::string item = ProgramRun::itemSpecifier(tree());

  const ProgramResult list = kavrell({"list", archive(), item});
  ASSERT_TRUE(list.exitedWith(0)) << list.describe();
  EXPECT_NE(list.out.find("2 items"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Display Name"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("notes.txt"), std::string::npos) << list.out;

  const ProgramResult ls = kavrell({"ls", archive(), item, "--depth", "1"});
  ASSERT_TRUE(ls.exitedWith(0)) << ls.describe();
  for (const char* text : {"Type", "Access", "Owner", "Name", "letter.txt", "4096"}) {
    EXPECT_NE(ls.out.find(text), std::string::npos) << text << "\n" << ls.out;
  }
}

}  // namespace
}  // namespace kavrell::testing
