#include "processing/CatalogProcessor.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/testing/TestSupport.h"
#include "processing/MutationProcessor.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

using testing::ChildProcess;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;
using testing::occurrences;

TEST(CatalogProcessor, WalksSubfoldersBeforeFilesAndRunsEveryHookOfAnEmptyFolder) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"top.txt", "sub/inner.txt", "empty/"});
  auto record = testing::walk(folder.path());
  EXPECT_EQ(record->files, (std::set<std::string>{"top.txt", "sub/inner.txt"}));
  const auto& events = record->events;
  auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  for (const char* folderName : {"sub", "empty"}) {
    EXPECT_LT(at(std::string("begin ") + folderName), at(std::string("end ") + folderName));
    EXPECT_LT(at(std::string("end ") + folderName), at(std::string("finish ") + folderName));
    EXPECT_LT(at(std::string("finish ") + folderName), at("file top.txt"));
  }
  EXPECT_EQ(events.back(), "finish .");
  EXPECT_FALSE(CatalogProcessor::activeProcessor());  // the thread's record is cleared
}

// Failures raised while a folder is walked: file-system failures end only that folder,
// damage and other kinds end the walk, and a folder never stays open.
TEST(CatalogProcessor, SoftFailuresEndTheirFolderAndHardOnesTheWalk) {
  struct Case {
    const char* name;
    KLException failure;
    bool walkEnds;
  };
  const std::vector<Case> cases = {
      {"io", KLException(KLException::IO, "disk said no"), false},
      {"io data bad", KLException(KLException::IO, "bad block").setFlag(".DataBad"), true},
      {"io index bad", KLException(KLException::IO, "bad index").setFlag(".IndexBad"), true},
      {"data", KLException(KLException::Data, "broken record"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    testing::makeTree(folder.path(), {"a/fail.txt", "a/other.txt", "b/1.txt", "c/2.txt"});
    SharedCaptureLogr capture;
    RootPathLogLine::forgetRoots();
    auto record = std::make_shared<testing::WalkRecord>();
    record->root = folder.path();
    record->onFile = [&](const std::string& name) {
      if (name == "a/fail.txt") throw c.failure;
    };
    auto root = std::make_shared<testing::RecordingProcessor>(WBDirectory::directoryWithPath(folder.path()), nullptr,
                                                              record);
    bool raised = false;
    try {
      root->process();
    } catch (const KLException& e) {
      raised = true;
      EXPECT_EQ(e.reason(), c.failure.reason());
    }
    EXPECT_EQ(raised, c.walkEnds);
    // Folder "a" always runs finishProcess after a soft failure; the others are walked
    // only when the walk goes on (their order in the listing is the file system's).
    if (!c.walkEnds) {
      EXPECT_TRUE(record->files.count("b/1.txt") && record->files.count("c/2.txt"));
      EXPECT_NE(std::find(record->events.begin(), record->events.end(), "finish a"), record->events.end());
    }
    std::string log = capture.logger()->text();
    const char* expected = c.walkEnds ? "Could not process folder" : "Stopped processing folder";
    EXPECT_EQ(occurrences(log, expected), 1u) << log;  // logged once, by the folder where it arose
    EXPECT_FALSE(CatalogProcessor::activeProcessor());
  }
}

TEST(CatalogProcessor, ProblemLinesGroupByFolderPath) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"one/two/three/deep.txt", "pair/x.txt", "pair/y.txt"});
  SharedCaptureLogr capture;
  RootPathLogLine::forgetRoots();
  auto record = std::make_shared<testing::WalkRecord>();
  record->root = folder.path();
  record->onFile = [&](const std::string&) {
    Logr::log(kLogCaution, CatalogProcessor::activeGeneralProblemLine(), "odd item");
  };
  auto root =
      std::make_shared<testing::RecordingProcessor>(WBDirectory::directoryWithPath(folder.path()), nullptr, record);
  root->process();
  root.reset();
  std::string log = capture.logger()->text();
  EXPECT_EQ(occurrences(log, "Processing issues"), 1u);
  EXPECT_EQ(occurrences(log, "odd item"), 3u);
  // A single chain is written as one joined line; two items in a folder give a folder line.
  EXPECT_EQ(occurrences(log, " one/two/three/deep.txt ["), 1u) << log;
  EXPECT_EQ(occurrences(log, " pair ["), 1u) << log;
  EXPECT_EQ(occurrences(log, " x.txt ["), 1u) << log;
}

TEST(CatalogProcessor, SkipsOtherDevicesAndMountPointsUnlessAsked) {
  // /proc is a mount point on another device than "/"; walk "/" without descending.
  auto record = std::make_shared<testing::WalkRecord>();
  record->root = "/";
  class TopOnly : public CatalogProcessor {
   public:
    TopOnly(std::shared_ptr<WBDirectory> d, std::shared_ptr<testing::WalkRecord> r)
        : CatalogProcessor(std::move(d), nullptr), record_(std::move(r)) {}
    Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override {
      record_->folders.insert(directory->name());
      return nullptr;
    }
    std::shared_ptr<testing::WalkRecord> record_;
  };
  auto shallow = std::make_shared<TopOnly>(WBDirectory::directoryWithPath("/"), record);
  shallow->process();
  EXPECT_FALSE(record->folders.count("proc"));
  EXPECT_TRUE(record->folders.count("tmp") || record->folders.count("usr"));
  auto deep = std::make_shared<TopOnly>(WBDirectory::directoryWithPath("/"), record);
  deep->setTraverseDevices(true);
  deep->setTraverseMountpoints(true);
  deep->process();
  EXPECT_TRUE(record->folders.count("proc"));
}

// Tests that need a folder the walker cannot read run as an unprivileged user in a
// child process (the super-user reads every folder). Each answers 0 when all held.
int asUnprivilegedUser(const std::string& tree, const std::function<int()>& body) {
  if (geteuid() != 0) return body();
  std::filesystem::path root(tree);
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return 90;
  }
  if (::chown(tree.c_str(), 65534, 65534) != 0) return 91;
  return ChildProcess([&] {
           if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 92;
           return body();
         })
      .wait();
}

TEST(CatalogProcessor, UnreadableAndVanishedFoldersAreLoggedAndTheWalkGoesOn) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"top.txt", "a/1.txt", "locked/secret.txt", "gone/lost.txt", "c/2.txt"});
  ::chmod(folder.at("locked").c_str(), 0);
  int status = asUnprivilegedUser(folder.path(), [&] {
    SharedCaptureLogr capture;
    RootPathLogLine::forgetRoots();
    auto record = std::make_shared<testing::WalkRecord>();
    record->root = folder.path();
    // Removed after its parent listed it, before it is walked.
    record->onFolder = [&](const std::string& name) {
      if (name == "gone") std::filesystem::remove_all(folder.at("gone"));
    };
    auto root =
        std::make_shared<testing::RecordingProcessor>(WBDirectory::directoryWithPath(folder.path()), nullptr, record);
    try {
      root->process();
    } catch (const std::exception&) {
      return 1;  // the walk must not end
    }
    if (record->files != std::set<std::string>{"top.txt", "a/1.txt", "c/2.txt"}) return 2;
    root.reset();
    std::string log = capture.logger()->text();
    if (occurrences(log, "Stopped processing folder") != 2) return 3;
    if (occurrences(log, " locked [") != 1 || occurrences(log, " gone [") != 1) return 4;
    return 0;
  });
  ::chmod(folder.at("locked").c_str(), 0700);
  EXPECT_EQ(status, 0);
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The process's identity is read once per process, so a walk as another user runs in a
// fresh process: this test program again, made unprivileged, running one disabled test
// that reads its folder and case from the environment. Answers the child's status.
int runAsUnprivilegedTest(const std::string& test, const std::string& tree, const std::string& caseName,
                          const std::function<void()>& prepare = {}) {
  std::filesystem::path root(tree);
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return 90;
  }
  if (::chown(tree.c_str(), 65534, 65534) != 0) return 91;
  if (prepare) prepare();
  return ChildProcess([&] {
           if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 92;
           ::setenv("KAVRELL_CHILD_TREE", tree.c_str(), 1);
           ::setenv("KAVRELL_CHILD_CASE", caseName.c_str(), 1);
           std::string filter = "--gtest_filter=" + test;
           ::execl("/proc/self/exe", "processing_tests", filter.c_str(), "--gtest_also_run_disabled_tests",
                   static_cast<char*>(nullptr));
           return 93;
         })
      .wait();
}

struct MutationCase {
  const char* name;
  int cancelAt;        // checkpoint at which the command is cancelled (0: never)
  const char* failAt;  // file whose processing raises a hard failure
  bool walkEnds;
};

const std::vector<MutationCase>& mutationCases() {
  static const std::vector<MutationCase> cases = {
      {"completes", 0, nullptr, false},
      {"cancelled", 4, nullptr, true},
      {"failure", 0, "r/s/t/3.txt", true},
  };
  return cases;
}

const std::vector<std::pair<std::string, mode_t>>& mutationModes() {
  static const std::vector<std::pair<std::string, mode_t>> modes = {
      {"r", 0555}, {"r/s", 0500}, {"r/s/t", 0550}, {"r/u", 0755}, {"r/u/v", 0511}};
  return modes;
}

// A mutation walk widens the folders it may not modify and puts every mode back on
// every way out: a normal end, a cancellation mid-walk and a hard failure.
TEST(MutationProcessor, PutsEveryFolderModeBackOnEveryWayOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to run the walk as another user";
  for (const auto& c : mutationCases()) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    testing::makeTree(folder.path(), {"r/1.txt", "r/s/2.txt", "r/s/t/3.txt", "r/u/4.txt", "r/u/v/5.txt"});
    int status = runAsUnprivilegedTest("ChildWalk.DISABLED_MutationWalk", folder.path(), c.name);
    EXPECT_EQ(status, 0);
  }
}

TEST(ChildWalk, DISABLED_MutationWalk) {
  const char* tree = std::getenv("KAVRELL_CHILD_TREE");
  const char* caseName = std::getenv("KAVRELL_CHILD_CASE");
  ASSERT_TRUE(tree && caseName);
  const MutationCase* found = nullptr;
  for (const auto& c : mutationCases()) {
    if (std::string(c.name) == caseName) found = &c;
  }
  ASSERT_TRUE(found);
  const MutationCase& c = *found;
  std::string root = std::string(tree) + "/r";
  for (auto it = mutationModes().rbegin(); it != mutationModes().rend(); ++it) {
    ::chmod((std::string(tree) + "/" + it->first).c_str(), it->second);
  }
  SharedCaptureLogr capture;
  auto record = std::make_shared<testing::WalkRecord>();
  record->root = root;
  bool widened = true;
  int filesSeen = 0;
  record->onFile = [&](const std::string& name) {
    ++filesSeen;
    std::string parent = std::filesystem::path(root + "/" + name).parent_path();
    widened = widened && (modeOf(parent) & 0700) == 0700;
    if (c.failAt && "r/" + name == c.failAt) throw KLException(KLException::Data, "record damaged");
  };
  auto delegate = std::make_shared<testing::CountingDelegate>(c.cancelAt);
  auto walker =
      std::make_shared<testing::RecordingMutationProcessor>(WBDirectory::directoryWithPath(root), nullptr, record);
  walker->setDelegate(delegate);
  bool raised = false;
  try {
    walker->process();
  } catch (const KLException&) {
    raised = true;
  }
  EXPECT_EQ(raised, c.walkEnds);
  EXPECT_GT(filesSeen, 0);
  EXPECT_TRUE(widened);  // the walk did open the folders it needed
  for (const auto& [path, mode] : mutationModes()) {
    EXPECT_EQ(modeOf(std::string(tree) + "/" + path), mode) << path;
  }
}

TEST(MutationProcessor, RefusesFoldersOfAnotherOwnerWithoutAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a folder owned by another user";
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"theirs/f.txt", "mine/g.txt"});
  std::string theirs = folder.at("theirs");
  int status = runAsUnprivilegedTest("ChildWalk.DISABLED_ForeignFolder", folder.path(), "foreign", [&] {
    ::chown(theirs.c_str(), 0, 0);
    ::chmod(theirs.c_str(), 0555);
  });
  EXPECT_EQ(status, 0);
}

TEST(ChildWalk, DISABLED_ForeignFolder) {
  const char* tree = std::getenv("KAVRELL_CHILD_TREE");
  ASSERT_TRUE(tree);
  SharedCaptureLogr capture;
  RootPathLogLine::forgetRoots();
  auto record = std::make_shared<testing::WalkRecord>();
  record->root = tree;
  // The folder belongs to the super-user (the test made it so) and is not writable.
  struct stat info {};
  ::stat((std::string(tree) + "/theirs").c_str(), &info);
  ASSERT_EQ(info.st_uid, 0u);
  auto walker =
      std::make_shared<testing::RecordingMutationProcessor>(WBDirectory::directoryWithPath(tree), nullptr, record);
  walker->process();
  EXPECT_EQ(record->files, std::set<std::string>{"mine/g.txt"});
  walker.reset();
  EXPECT_EQ(occurrences(capture.logger()->text(), "read+write+search permissions not available"), 1u);
}

}  // namespace
}  // namespace kavrell
