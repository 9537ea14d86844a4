#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Dispatch.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/ScribbleFileController.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool volumeClones(const std::string& path) {
  try {
    return WBVolumeInfo::volumeInfoForPath(path)->hasFileCloning();
  } catch (const KLException&) {
    return false;
  }
}

void writeThrough(const WBFileContentRef& content, const std::string& text) {
  if (!content->isOpen()) content->openForUpdating();
  content->setEof(0);
  content->writeAtPosition(0, text.data(), text.size());
}

ScribbleFileControllerRef controllerIn(const TemporaryFolder& folder, const std::string& name = "file.index") {
  return ScribbleFileController::make(name, WBPath::pathWithPath(folder.path()));
}

// A content with one companion file (name + ".sum"), as the data file has its checksums.
class PairedContent : public WBFileContent {
 public:
  explicit PairedContent(WBPathRef path)
      : WBFileContent(path), companion_(WBFileContent::contentOfPath(path->cPath() + ".sum")) {}
  ~PairedContent() override { companion_->closeLogging(kLogDebug, std::nullopt); }
  std::vector<WBFileContentRef> companionContent() const override { return {companion_}; }
  WBFileContentRef cloneAtPath(WBPathRef path) const override { return std::make_shared<PairedContent>(path); }
  const WBFileContentRef& companion() const { return companion_; }

 private:
  WBFileContentRef companion_;
};

class PairedDelegate : public ScribbleFileDelegate {
 public:
  WBFileContentRef contentForPath(const WBPathRef& path) override { return std::make_shared<PairedContent>(path); }
  void scribbleWillWrite(ScribbleFileController&) override { ++willWrite; }
  int willWrite = 0;
};

// Records which paths were synced (fsync or fdatasync), in order.
class SyncRecordingCalls : public FaultyFileCalls {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    int fd = FaultyFileCalls::open(path, flags, mode);
    if (fd >= 0) paths[fd] = path;
    return fd;
  }
  int fsync(int fd) override {
    synced.push_back(paths[fd]);
    return FaultyFileCalls::fsync(fd);
  }
  int fdatasync(int fd) override {
    synced.push_back(paths[fd]);
    return FaultyFileCalls::fdatasync(fd);
  }
  std::map<int, std::string> paths;
  std::vector<std::string> synced;
};

TEST(ScribbleFileController, NamesInsertTheSuffixBeforeTheLastExtension) {
  struct Case {
    const char* name;
    const char* suffix;
    const char* expected;
  };
  for (const Case& c : {Case{"package.index", "_scribble", "package_scribble.index"},
                        Case{"sequence", "_scribble", "sequence_scribble"},
                        Case{"a.b.data", "_scribble", "a.b_scribble.data"},
                        Case{"hash.index", "_adjunct", "hash_adjunct.index"},
                        Case{"hash_adjunct.index", "_scribble", "hash_adjunct_scribble.index"}}) {
    EXPECT_EQ(ScribbleFileController::nameWithSuffix(c.name, c.suffix), c.expected);
  }
  TemporaryFolder folder;
  auto controller = controllerIn(folder, "hash.index");
  EXPECT_EQ(controller->scribblePath()->cPath(), folder.at("hash_scribble.index"));
  EXPECT_EQ(controller->adjunctController()->primaryPath()->cPath(), folder.at("hash_adjunct.index"));
}

TEST(ScribbleFileController, NoCopyFileExistsUnderItsNameOnlyAfterPromotion) {
  TemporaryFolder folder;
  auto controller = controllerIn(folder);
  controller->setNoCopy(true);
  EXPECT_EQ(controller->cost(), 0);
  writeThrough(controller->writableContent(), "fresh");
  controller->close();
  EXPECT_FALSE(exists(folder.at("file.index")));
  EXPECT_EQ(readFile(folder.at("file_scribble.index")), "fresh");
  controller->promoteDeferringCleanup(nullptr);
  EXPECT_EQ(readFile(folder.at("file.index")), "fresh");
  EXPECT_FALSE(exists(folder.at("file_scribble.index")));
}

TEST(ScribbleFileController, CopyIsWrittenAndExchangedIntoPlace) {
  TemporaryFolder folder;
  writeFile(folder.at("file.index"), "old content");
  auto controller = controllerIn(folder);
  controller->readableContent();  // starts the background copy
  EXPECT_TRUE(controller->scribbleCopyStarted());
  const WBFileContentRef& scribble = controller->writableContent();
  EXPECT_TRUE(controller->scribbleCopyFinished());
  EXPECT_TRUE(controller->writeCommitted());
  EXPECT_EQ(scribble->path(), folder.at("file_scribble.index"));
  EXPECT_EQ(readFile(folder.at("file_scribble.index")), "old content");
  scribble->openForUpdating();
  scribble->writeAtPosition(11, "+new", 4);
  controller->close();
  EXPECT_EQ(readFile(folder.at("file.index")), "old content");

  DispatchQueue cleanup = DispatchQueue::serial("scribble.cleanup.test");
  controller->promoteDeferringCleanup(&cleanup);
  EXPECT_EQ(readFile(folder.at("file.index")), "old content+new");
  cleanup.sync([] {});
  EXPECT_FALSE(exists(folder.at("file_scribble.index")));
}

TEST(ScribbleFileController, ReflectedPrimaryDisappearsWhenNothingWasWritten) {
  TemporaryFolder folder;
  writeFile(folder.at("settings.plist"), "settings");
  auto controller = controllerIn(folder, "settings.plist");
  controller->setNoCopy(true);
  controller->setReflectScribble(true);
  controller->sanitize();
  controller->promoteDeferringCleanup(nullptr);
  EXPECT_FALSE(exists(folder.at("settings.plist")));
  EXPECT_FALSE(exists(folder.at("settings_scribble.plist")));
}

TEST(ScribbleFileController, LeftoverScribbleOfADeadWriterIsDeletedNotPromoted) {
  // Through the journal's plan and through a direct promotion alike.
  for (bool planned : {true, false}) {
    SCOPED_TRACE(planned);
    TemporaryFolder folder;
    writeFile(folder.at("file.index"), "committed");
    writeFile(folder.at("file_scribble.index"), "left by a killed writer");
    writeFile(folder.at("file_adjunct_scribble.index"), "left by a killed writer");
    auto controller = controllerIn(folder);
    controller->setLazy(true);
    controller->adjunctController([](ScribbleFileController& adjunct) { adjunct.setNoCopy(true); });
    controller->readableContent();  // read, never written: no copy of its own
    controller->close();
    if (planned) {
      std::vector<PromotionStep> steps;
      controller->planPromotion(steps);
      EXPECT_TRUE(steps.empty());
    } else {
      controller->promoteDeferringCleanup(nullptr);
    }
    EXPECT_EQ(readFile(folder.at("file.index")), "committed");
    EXPECT_FALSE(exists(folder.at("file_adjunct.index")));
    EXPECT_FALSE(exists(folder.at("file_scribble.index")));
    EXPECT_FALSE(exists(folder.at("file_adjunct_scribble.index")));
  }
}

TEST(ScribbleFileController, OverBudgetWritesGoToThePrimary) {
  TemporaryFolder folder;
  writeFile(folder.at("repository.data"), std::string(20000, 'd'));
  auto controller = controllerIn(folder, "repository.data");
  controller->setBudget(1);
  if (volumeClones(folder.path())) {
    EXPECT_EQ(controller->cost(), 1);
    EXPECT_TRUE(controller->scribbling());
    return;
  }
  EXPECT_GT(controller->cost(), 1);
  EXPECT_FALSE(controller->scribbling());
  const WBFileContentRef& content = controller->writableContent();
  EXPECT_EQ(content->path(), folder.at("repository.data"));
  content->openForUpdating();
  content->writeAtPosition(0, "X", 1);
  controller->close();
  controller->promoteDeferringCleanup(nullptr);
  EXPECT_FALSE(exists(folder.at("repository_scribble.data")));
  EXPECT_EQ(readFile(folder.at("repository.data"))[0], 'X');
}

TEST(ScribbleFileController, ReadOnlyControllerNeverScribbles) {
  TemporaryFolder folder;
  writeFile(folder.at("file.index"), "x");
  auto controller = controllerIn(folder);
  controller->setReadOnly(true);
  controller->readableContent();
  EXPECT_FALSE(controller->scribbleCopyStarted());
  EXPECT_FALSE(controller->writeReady());
  EXPECT_EQ(controller->writableContent()->path(), folder.at("file.index"));
  EXPECT_TRUE(controller->childController("_child")->readOnly());
}

TEST(ScribbleFileController, ChildrenFollowTheirParent) {
  TemporaryFolder folder;
  auto controller = controllerIn(folder, "hash.index");
  int configured = 0;
  auto child = controller->childController("_pending_1", [&](ScribbleFileController& c) {
    ++configured;
    c.setNoCopy(true);
  });
  EXPECT_EQ(controller->childController("_pending_1", [&](ScribbleFileController&) { ++configured; }), child);
  EXPECT_EQ(configured, 1);

  writeThrough(child->writableContent(), "pending");
  child->close();
  controller->sanitize();
  EXPECT_FALSE(exists(folder.at("hash_pending_1_scribble.index")));

  // A parent that starts afresh clears its children's scribbles: it starts first.
  controller->setNoCopy(true);
  writeThrough(controller->writableContent(), "hash");
  writeThrough(child->writableContent(), "pending again");
  controller->close();
  controller->promoteDeferringCleanup(nullptr);
  EXPECT_EQ(readFile(folder.at("hash.index")), "hash");
  EXPECT_EQ(readFile(folder.at("hash_pending_1.index")), "pending again");

  controller->deleteAll();
  EXPECT_FALSE(exists(folder.at("hash.index")));
  EXPECT_FALSE(exists(folder.at("hash_pending_1.index")));
}

TEST(ScribbleFileController, CompanionFilesArePromotedFileByFile) {
  TemporaryFolder folder;
  writeFile(folder.at("repository.data"), "data v1");
  writeFile(folder.at("repository.data.sum"), "sum v1");
  auto delegate = std::make_shared<PairedDelegate>();
  auto controller = controllerIn(folder, "repository.data");
  controller->setDelegate(delegate);
  auto scribble = std::dynamic_pointer_cast<PairedContent>(controller->writableContent());
  ASSERT_TRUE(scribble);
  EXPECT_EQ(delegate->willWrite, 1);
  EXPECT_EQ(readFile(folder.at("repository_scribble.data.sum")), "sum v1");
  writeThrough(scribble, "data v2");
  writeThrough(scribble->companion(), "sum v2");
  controller->close();
  scribble->companion()->close();
  controller->promoteDeferringCleanup(nullptr);
  EXPECT_EQ(readFile(folder.at("repository.data")), "data v2");
  EXPECT_EQ(readFile(folder.at("repository.data.sum")), "sum v2");
  EXPECT_FALSE(exists(folder.at("repository_scribble.data")));
  EXPECT_FALSE(exists(folder.at("repository_scribble.data.sum")));
}

TEST(ScribbleFileController, PromotionSyncsTheCopyBeforeAndTheFolderAfter) {
  TemporaryFolder folder;
  writeFile(folder.at("file.index"), "old");
  SyncRecordingCalls calls;
  ScopedFileCalls scoped(calls);
  auto controller = controllerIn(folder);
  writeThrough(controller->writableContent(), "new and longer");
  controller->close();
  controller->promoteDeferringCleanup(nullptr);
  ASSERT_EQ(calls.synced.size(), 2u);
  EXPECT_EQ(calls.synced[0], folder.at("file_scribble.index"));
  EXPECT_EQ(calls.synced[1], folder.path());

  // A power cut now keeps the promoted file whole.
  calls.powerCut();
  EXPECT_EQ(readFile(folder.at("file.index")), "new and longer");
}

TEST(ScribbleFileController, PowerCutAroundPromotionLeavesOneWholeFile) {
  for (const char* point : {"scribble.promote.begin", "scribble.promote.file", "scribble.promote.end"}) {
    TemporaryFolder folder;
    writeFile(folder.at("file.index"), "old");
    FaultyFileCalls calls;
    ScopedFileCalls scoped(calls);
    auto controller = controllerIn(folder);
    writeThrough(controller->writableContent(), "new");
    controller->close();
    calls.stopAt(point, FaultyFileCalls::StopAction::Throw);
    EXPECT_THROW(controller->promoteDeferringCleanup(nullptr), FaultInjected);
    calls.powerCut();
    std::string content = readFile(folder.at("file.index"));
    EXPECT_TRUE(content == "old" || content == "new") << point << ": '" << content << "'";
    if (std::string(point) != "scribble.promote.begin") {
      EXPECT_EQ(content, "new") << point;
    }
  }
}

TEST(ScribbleFileController, KilledDuringPromotionLeavesOneWholeFile) {
  TemporaryFolder folder;
  writeFile(folder.at("file.index"), std::string(4096, 'o'));
  int status = runInChild([&] {
    FaultyFileCalls calls;
    ScopedFileCalls scoped(calls);
    auto controller = controllerIn(folder);
    controller->setNoCopy(true);  // no background copy: its queue's thread is the parent's
    writeThrough(controller->writableContent(), std::string(5000, 'n'));
    controller->close();
    calls.stopAt("scribble.promote.file", FaultyFileCalls::StopAction::Kill);
    controller->promoteDeferringCleanup(nullptr);
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readFile(folder.at("file.index")), std::string(5000, 'n'));
  // The old file waits under the scribble name; the next run sanitises it.
  auto next = controllerIn(folder);
  next->setNoCopy(true);
  next->writableContent();
  EXPECT_FALSE(exists(folder.at("file_scribble.index")));
}

}  // namespace
}  // namespace kavrell
