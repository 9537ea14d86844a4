// The built `kavrell` program's verdict on commands that leave items out: a capture that
// cannot read some items, that finds a target missing or that keeps a file which changed
// while it was read, a recall whose items keep the wrong owner, and a restore whose item
// lies below a folder that became a link or went away end with status 4 and name the
// items on standard error below the message; a complete run ends with 0 and says nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileFlags.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The item lines of standard error: every line after the first, without its indent.
std::set<std::string> itemLinesOf(const std::string& err) {
  std::set<std::string> items;
  const std::vector<std::string> lines = linesOf(err);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
    items.insert(lines[i].substr(2));
  }
  return items;
}

std::string firstLineOf(const std::string& err) { return err.substr(0, err.find('\n')); }

void succeed(ProgramRun& run, const std::vector<std::string>& arguments) {
  const ProgramResult result = run.run(arguments);
  ASSERT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
  ASSERT_EQ(result.err, "") << arguments[0];
}

std::string archiveOf(const ProgramRun& run) { return run.at("work/archive.varnia"); }
std::string treeOf(const ProgramRun& run) { return run.at("tree"); }

// A tree the capture reads whole: a file and a folder with a file.
void makeReadableTree(const ProgramRun& run) {
  std::filesystem::create_directories(treeOf(run) + "/sub");
  writeFile(treeOf(run) + "/a.txt", "alpha");
  writeFile(treeOf(run) + "/sub/b.txt", "beta");
}

TEST(KavrellProgramExitTest, CapturesThatLeaveItemsOutEndWithStatusFourAndNameThem) {
  struct Case {
    const char* name;
    bool asNobody;  // the super-user reads every item
    // Makes the tree; answers the capture's targets.
    std::function<std::vector<std::string>(const ProgramRun&)> prepare;
    int status;
    const char* firstLine;
    // The item lines, with "{run}" for the run's folder.
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"complete", false,
       [](const ProgramRun& run) {
         makeReadableTree(run);
         return std::vector<std::string>{treeOf(run)};
       },
       0, "", {}},
      {"a target that does not exist", false,
       [](const ProgramRun& run) { return std::vector<std::string>{run.at("none")}; }, 4,
       "* capture process incomplete: nothing captured", {"{run}/none: not found"}},
      {"a missing target beside one that exists", false,
       [](const ProgramRun& run) {
         makeReadableTree(run);
         return std::vector<std::string>{run.at("none"), treeOf(run)};
       },
       4, "* capture process incomplete: problems encountered", {"{run}/none: not found"}},
      {"an unreadable file and folder", true,
       [](const ProgramRun& run) {
         makeReadableTree(run);
         std::filesystem::create_directories(treeOf(run) + "/locked");
         writeFile(treeOf(run) + "/locked/hidden.txt", "hidden");
         writeFile(treeOf(run) + "/secret.txt", "secret");
         ::chmod((treeOf(run) + "/secret.txt").c_str(), 0);
         ::chmod((treeOf(run) + "/locked").c_str(), 0);
         return std::vector<std::string>{treeOf(run)};
       },
       4, "* capture process incomplete: problems encountered",
       {"{run}/tree/secret.txt: cannot open file: Permission denied",
        "{run}/tree/locked: cannot read folder: Permission denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    const std::vector<std::string> targets = c.prepare(run);
    if (c.asNobody) {
      run.setUser(kNobody, kNoGroup);
      run.giveFolderToUser();
    }
    ASSERT_NO_FATAL_FAILURE(succeed(run, {"create", archiveOf(run)}));
    std::vector<std::string> line = {"capture", archiveOf(run)};
    line.insert(line.end(), targets.begin(), targets.end());
    const ProgramResult result = run.run(line);
    ::chmod((treeOf(run) + "/locked").c_str(), 0700);

    EXPECT_TRUE(result.exitedWith(c.status)) << result.describe();
    EXPECT_EQ(firstLineOf(result.err), c.firstLine);
    std::set<std::string> expected;
    for (std::string item : c.items) expected.insert(item.replace(0, 5, run.folder()));
    EXPECT_EQ(itemLinesOf(result.err), expected) << result.err;
    // The log's account of the end gives the reasons, not a program error.
    const std::string log = run.logText();
    EXPECT_EQ(log.find("An internal program error occurred"), std::string::npos) << log;
    if (c.asNobody) {
      EXPECT_NE(log.find("Capture encountered problems"), std::string::npos) << log;
      EXPECT_NE(log.find("Permission denied: 2"), std::string::npos) << log;
    }
  }
}

// Twenty items are named; the rest are counted.
TEST(KavrellProgramExitTest, ItemsPastTheTwentiethAreCounted) {
  ProgramRun run;
  makeReadableTree(run);
  for (int i = 0; i < 23; ++i) {
    const std::string file = treeOf(run) + "/secret-" + std::to_string(i);
    writeFile(file, "secret");
    ::chmod(file.c_str(), 0);
  }
  run.setUser(kNobody, kNoGroup);
  run.giveFolderToUser();
  ASSERT_NO_FATAL_FAILURE(succeed(run, {"create", archiveOf(run)}));
  const ProgramResult result = run.run({"capture", archiveOf(run), treeOf(run)});
  EXPECT_TRUE(result.exitedWith(4)) << result.describe();
  const std::vector<std::string> lines = linesOf(result.err);
  ASSERT_EQ(lines.size(), 22u) << result.err;
  for (size_t i = 1; i <= 20; ++i) {
    EXPECT_NE(lines[i].find(": cannot open file: Permission denied"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[21], "  and 3 more; see the log");
}

// With no retries left, a file that grows while it is read is kept as read and named.
TEST(KavrellProgramExitTest, AFileThatChangesWhileItIsReadIsNamed) {
  ProgramRun run;
  makeReadableTree(run);
  const std::string preferences = run.dataHome() + "/kavrell/Library/Preferences";
  std::filesystem::create_directories(preferences);
  writeFile(preferences + "/com.kavrell.helper.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\"><dict><key>KLRecaptureRetryLimit</key><integer>0</integer></dict></plist>\n");
  // Large enough that reading it lasts many scheduler periods: the writer below then
  // appends while it is read even on a loaded machine.
  const std::string moving = treeOf(run) + "/moving";
  writeFile(moving, std::string(32 << 20, 'm'));
  ASSERT_NO_FATAL_FAILURE(succeed(run, {"create", archiveOf(run)}));

  // The file grows all through the capture.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> appended{0};
  std::thread writer([&] {
    const int fd = ::open(moving.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (fd >= 0 && !stop.load()) {
      if (::write(fd, "x", 1) == 1) appended.fetch_add(1);
    }
    if (fd >= 0) ::close(fd);
  });
  waitUntil([&] { return appended.load() > 0; }, std::chrono::seconds(10));
  const ProgramResult result = run.run({"capture", archiveOf(run), treeOf(run)});
  stop.store(true);
  writer.join();

  EXPECT_TRUE(result.exitedWith(4)) << result.describe();
  EXPECT_EQ(firstLineOf(result.err), "* capture process incomplete: problems encountered");
  EXPECT_EQ(itemLinesOf(result.err),
            std::set<std::string>{moving + ": file length or contents changed during capture"});
}

TEST(KavrellProgramExitTest, RestoresThatSkipItemsEndWithStatusFourAndNameThem) {
  struct Case {
    const char* name;
    // Changes the tree after the capture (its folder "sub" held "b.txt").
    std::function<void(const ProgramRun&)> change;
    int status;
    const char* firstLine;
    std::vector<std::string> items;  // "{run}" for the run's folder
  };
  const Case cases[] = {
      {"the file alone went away", [](const ProgramRun& run) { std::filesystem::remove(treeOf(run) + "/sub/b.txt"); },
       0, "", {}},
      {"its folder became a link",
       [](const ProgramRun& run) {
         std::filesystem::rename(treeOf(run) + "/sub", run.at("elsewhere"));
         std::filesystem::remove(run.at("elsewhere/b.txt"));
         std::filesystem::create_directory_symlink(run.at("elsewhere"), treeOf(run) + "/sub");
       },
       4, "* restore process incomplete: problems encountered",
       {"{run}/tree/sub/b.txt: a folder above it is a symbolic link"}},
      {"its folder went away", [](const ProgramRun& run) { std::filesystem::remove_all(treeOf(run) + "/sub"); }, 4,
       "* restore process incomplete: problems encountered", {"{run}/tree/sub/b.txt: a folder above it is missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    makeReadableTree(run);
    const std::string item = ProgramRun::itemSpecifier(treeOf(run) + "/sub/b.txt");
    ASSERT_NO_FATAL_FAILURE(succeed(run, {"create", archiveOf(run)}));
    ASSERT_NO_FATAL_FAILURE(succeed(run, {"capture", archiveOf(run), treeOf(run)}));
    c.change(run);

    const ProgramResult result = run.run({"restore", archiveOf(run), item});
    EXPECT_TRUE(result.exitedWith(c.status)) << result.describe();
    EXPECT_EQ(firstLineOf(result.err), c.firstLine);
    std::set<std::string> expected;
    for (std::string line : c.items) expected.insert(line.replace(0, 5, run.folder()));
    EXPECT_EQ(itemLinesOf(result.err), expected) << result.err;
    // Nothing is written through the link, and a skipped item is said so in the log.
    EXPECT_FALSE(std::filesystem::exists(run.at("elsewhere/b.txt")));
    if (c.status == 0) {
      EXPECT_EQ(readFile(treeOf(run) + "/sub/b.txt"), "beta");
    } else {
      EXPECT_NE(run.logText().find("Skipped " + treeOf(run) + "/sub/b.txt"), std::string::npos) << run.logText();
    }
  }
}

// Clears the flags of the items when it goes, so that their folder can be removed.
class FlagsClearedAtEnd {
 public:
  explicit FlagsClearedAtEnd(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~FlagsClearedAtEnd() {
    for (const std::string& path : paths_) (void)writeFileFlags(path, 0);
  }
  FlagsClearedAtEnd(const FlagsClearedAtEnd&) = delete;
  FlagsClearedAtEnd& operator=(const FlagsClearedAtEnd&) = delete;

 private:
  std::vector<std::string> paths_;
};

// A folder restored in place ends holding what the layer holds: an immutable file, an
// append-only file and an immutable folder added after the capture go, their flags
// lifted by the super-user; a user who may not lift them is told which items stayed
// (status 4).
TEST(KavrellProgramExitTest, LockedItemsThatDoNotBelongAreDeletedOrNamed) {
  for (const bool asSuperUser : {true, false}) {
    SCOPED_TRACE(asSuperUser ? "as the super-user" : "as another user");
    ProgramRun run;
    makeReadableTree(run);
    if (!asSuperUser) {
      run.setUser(kNobody, kNoGroup);
      run.giveFolderToUser();
    }
    ASSERT_NO_FATAL_FAILURE(succeed(run, {"create", archiveOf(run)}));
    ASSERT_NO_FATAL_FAILURE(succeed(run, {"capture", archiveOf(run), treeOf(run)}));
    const std::string tree = treeOf(run);
    writeFile(tree + "/immutable.txt", "i");
    writeFile(tree + "/append.txt", "a");
    std::filesystem::create_directory(tree + "/locked");
    writeFile(tree + "/locked/inside.txt", "in");
    const std::vector<std::pair<std::string, uint32_t>> locks = {
        {tree + "/immutable.txt", kUFImmutable}, {tree + "/append.txt", kUFAppend}, {tree + "/locked", kUFImmutable}};
    std::vector<std::string> locked;
    for (const auto& [path, flag] : locks) locked.push_back(path);
    FlagsClearedAtEnd clearedAtEnd(locked);
    for (const auto& [path, flag] : locks) {
      if (writeFileFlags(path, flag) != 0) GTEST_SKIP() << "this file system keeps no lock flags";
    }

    const ProgramResult result = run.run({"restore", archiveOf(run), ProgramRun::itemSpecifier(tree)});
    if (asSuperUser) {
      EXPECT_TRUE(result.exitedWith(0)) << result.describe();
      EXPECT_EQ(result.err, "");
      for (const std::string& path : locked) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    } else {
      EXPECT_TRUE(result.exitedWith(4)) << result.describe();
      EXPECT_EQ(firstLineOf(result.err), "* restore process incomplete: problems encountered");
      const std::string reason = ": could not be deleted (Operation not permitted)";
      EXPECT_EQ(itemLinesOf(result.err),
                (std::set<std::string>{tree + "/append.txt" + reason, tree + "/immutable.txt" + reason,
                                       tree + "/locked/inside.txt" + reason}));
    }
    EXPECT_EQ(readFile(tree + "/sub/b.txt"), "beta");
  }
}

// Recalled by another user, the super-user's items come back without their owner.
TEST(KavrellProgramExitTest, ARecallThatCannotSetTheMetadataNamesTheItems) {
  ProgramRun run;
  std::filesystem::create_directories(treeOf(run));
  writeFile(treeOf(run) + "/a.txt", "alpha");
  const std::string item = ProgramRun::itemSpecifier(treeOf(run));
  ASSERT_NO_FATAL_FAILURE(succeed(run, {"create", archiveOf(run)}));
  ASSERT_NO_FATAL_FAILURE(succeed(run, {"capture", archiveOf(run), treeOf(run)}));
  std::filesystem::create_directory(run.at("out"));
  run.setUser(kNobody, kNoGroup);
  run.giveFolderToUser();

  const ProgramResult result = run.run({"recall", archiveOf(run), run.at("out"), item});
  EXPECT_TRUE(result.exitedWith(4)) << result.describe();
  EXPECT_EQ(firstLineOf(result.err), "* recall process incomplete: problems encountered");
  EXPECT_EQ(itemLinesOf(result.err), (std::set<std::string>{run.at("out/tree") + ": metadata could not be set",
                                                             run.at("out/tree/a.txt") + ": metadata could not be set"}));
  EXPECT_EQ(readFile(run.at("out/tree/a.txt")), "alpha");
}

}  // namespace
}  // namespace kavrell::testing
