#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "commands/CaptureCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/WBBookmarkPath.h"
#include "ipc/CommandFollower.h"
#include "platform/FileCalls.h"
#include "platform/testing/ForwardingFileCalls.h"
#include "platform/testing/TestSupport.h"
#include "processing/CaptureSnapshot.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreProcessor.h"
#include "processing/testing/BtrfsImage.h"
#include "processing/testing/ReplayEventSource.h"
#include "processing/testing/RestoreTestSupport.h"
#include "processing/testing/SampleTree.h"
#include "processing/testing/TreeComparison.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/SessionPackage.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::ArchiveCommandTest;
using testing::SampleTree;
using testing::shellOutput;
using testing::TemporaryFolder;
using testing::TreeComparison;

// A layer as the layer index lists it.
struct LayerFacts {
  bool incomplete = false;
  size_t bookmarks = 0;
};

class CaptureCommandTest : public ArchiveCommandTest {
 protected:
  static void SetUpTestSuite() {
    // The captures keep away from the user's library, and each test process has a library
    // of its own: a capture notes its archive in the library's "Recent Captures", which
    // tests running beside this one would overwrite in a shared one. /tmp, where the test
    // folders live, is the machine's temporary folder only below a stand-in root (ctest
    // sets one): its contents are never captured otherwise.
    static TemporaryFolder home("kavrell-capture-home");
    ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    ::setenv("KAVRELL_LOCAL_ROOT", (home.path() + "/local").c_str(), 0);
    ArchiveCommandTest::SetUpTestSuite();
    CaptureCommand::registerInCommandTable();
  }

  void SetUp() override { archive_ = createArchive(); }

  std::string source() const { return folder_.at("source"); }

  std::shared_ptr<CaptureCommand> captureCommand(const std::vector<std::string>& targets) {
    auto command = CaptureCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    for (const auto& target : targets) command->addTargetPath(WBPath::pathWithPath(target));
    // The tests walk the live folders.
    command->setDisableSnapshots(true);
    return command;
  }
  std::optional<KLException> capture(const std::vector<std::string>& targets) {
    return runToEnd(captureCommand(targets), std::chrono::seconds(120));
  }

  // Every file of the archive's package with its bytes.
  std::map<std::string, std::string> archiveFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive_)) {
      if (entry.is_regular_file())
        files[entry.path().lexically_relative(archive_).string()] = testing::readFile(entry.path().string());
    }
    return files;
  }

  std::vector<LayerFacts> layers() const {
    std::vector<LayerFacts> facts;
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(PreparationMode::kRestore);
    for (const auto& layer : package->layerSet()->layers()) {
      auto session = layer->sessionPackage();
      const size_t bookmarks = session && session->eventBookmarks() ? session->eventBookmarks()->size() : 0;
      facts.push_back({layer->incomplete(), bookmarks});
    }
    package->close();
    return facts;
  }

  // Restores the captured folder at `path` as the archive's layers show it into a new
  // folder; answers that folder.
  std::string restoreCaptured(const std::string& path, const std::string& name) {
    const std::string destination = folder_.at(name);
    std::filesystem::create_directories(destination);
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(PreparationMode::kRestore);
    auto root = package->layerSet()->compositeAllLayers();
    auto volumes = root ? root->volumeNodes() : LayerNodeArray{};
    EXPECT_EQ(volumes.size(), 1u);
    auto volume = WBVolumeInfo::volumeInfoForPath(path);
    LayerContainerNodeRef node;
    if (!volumes.empty() && volume)
      node = testing::capturedNodeAt(std::dynamic_pointer_cast<LayerContainerNode>(volumes.front()),
                                     *volume->relativePathOfPath(*WBPath::pathWithPath(path)));
    EXPECT_TRUE(node) << "no captured folder " << path;
    if (node) {
      auto delegate = std::make_shared<testing::CountingDelegate>();
      auto context = std::make_shared<RestoreContext>(delegate, package);
      context->startStats();
      context->createStatusReporters();
      auto processor =
          CatalogProcessor::make<RestoreProcessor>(WBDirectory::directoryWithPath(destination), node, context);
      processor->setDelegate(delegate);
      processor->process();
      EXPECT_EQ(context->stats()->fileFailures() + context->stats()->directoryFailures(), 0u);
    }
    package->close();
    return destination;
  }

  static void expectSameTree(const std::string& expected, const std::string& actual) {
    TreeComparison::Options options;
    options.timeSlackNanos = 1000000000 / 65536 + 1;  // the archive keeps times in 1/65536 s
    const auto differences = TreeComparison::compare(expected, actual, options);
    EXPECT_TRUE(differences.empty()) << TreeComparison::describe(differences);
  }

  bool logHas(const std::string& text) const { return log_.logger()->text().find(text) != std::string::npos; }

  std::string archive_;
};

// Cancels the command when a file whose path begins with the prefix is first opened.
class CancelAtOpen : public testing::ForwardingFileCalls {
 public:
  CancelAtOpen(std::shared_ptr<Command> command, std::string prefix)
      : command_(std::move(command)), prefix_(std::move(prefix)) {}
  int open(const char* path, int flags, mode_t mode) override {
    opening(path);
    return real().open(path, flags, mode);
  }
  // The capture opens the files it reads relative to their folder.
  int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) override {
    opening(path);
    return real().openAt(dirfd, name, path, flags, mode);
  }
  void opening(const char* path) {
    if (std::string(path).rfind(prefix_, 0) == 0 && !fired_.exchange(true))
      command_->cancelFrom(Command::kCancelSourceUser);
  }
  bool fired() const { return fired_.load(); }

 private:
  std::shared_ptr<Command> command_;
  std::string prefix_;
  std::atomic<bool> fired_{false};
};

// ---- Options and descriptions ----

TEST_F(CaptureCommandTest, OptionsAndDescriptions) {
  auto made = Command::commandForName("capture");
  ASSERT_TRUE(std::dynamic_pointer_cast<CaptureCommand>(made));

  struct Case {
    std::vector<std::string> targets;
    bool withArchive;
    std::string summary, brief, full;
  };
  const std::string archive = "archive.varnia";
  const std::vector<Case> cases = {
      {{}, false, "something", "Capture items", "Capture items"},
      {{}, true, "something", "Capture to " + archive, "Capture something to " + archive},
      {{"/srv/photos"}, true, "photos", "Capture to " + archive, "Capture photos to " + archive},
      {{"/a", "/b", "/c"}, true, "3 items", "Capture to " + archive, "Capture 3 items to " + archive},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.summary);
    auto command = CaptureCommand::make();
    if (item.withArchive) command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    for (const auto& target : item.targets) command->addTargetPath(WBPath::pathWithPath(target));
    EXPECT_EQ(command->subjectSummary(), item.summary);
    EXPECT_EQ(command->functionalDescriptionBrief(true), item.brief);
    EXPECT_EQ(command->functionalDescriptionBrief(false), item.full);
  }

  auto command = CaptureCommand::make();
  EXPECT_EQ(command->preparationMode(), 0xE24C39E0CULL);
  command->setDeferDeDup(true);
  // The data-hash field (bits 7 to 12) is empty: the hash is not opened at all.
  EXPECT_EQ(command->preparationMode(), 0xE24C3800CULL);
  EXPECT_EQ(command->preparationMode() & 0x1F80, 0u);
  for (const char* operation : {"addTargetPath", "setIgnoreHistory", "setDeferDeDup", "setDisableSnapshots",
                                "setPostVerify", "setRepositoryRef"})
    EXPECT_TRUE(command->supportsOperation(operation)) << operation;
  EXPECT_FALSE(command->supportsOperation("setRecallPath"));

  // A relative target is made absolute where it enters, and its links resolved.
  ::mkdir(folder_.at("real").c_str(), 0755);
  ::symlink(folder_.at("real").c_str(), folder_.at("link").c_str());
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(folder_.path());
  command->addTargetPath(WBPath::pathWithPath("link"));
  command->addTargetPath(WBPath::pathWithPath("missing"));
  std::filesystem::current_path(here);
  ASSERT_EQ(command->captureItemPaths().size(), 2u);
  EXPECT_EQ(command->captureItemPaths()[0]->path(), WBPath::realPath(folder_.at("real"))->path());
  EXPECT_EQ(command->captureItemPaths()[1]->path(), WBPath::realPath(folder_.path())->path() + "/missing");
}

// ---- A capture ----

TEST_F(CaptureCommandTest, CaptureOfATreeMakesOneLayerThatRestoresToTheTree) {
  std::filesystem::create_directories(source());
  SampleTree::build(source());
  const auto before = std::chrono::system_clock::now();
  auto failure = capture({source()});
  ASSERT_FALSE(failure) << failure->what();

  const auto facts = layers();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_FALSE(facts[0].incomplete);
  expectSameTree(source(), restoreCaptured(source(), "restored"));

  auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
  auto status = RepositoryStatus::statusForRepository(*package);
  ASSERT_TRUE(status->lastCaptureDate());
  EXPECT_GE(*status->lastCaptureDate(), before - std::chrono::seconds(1));
  EXPECT_FALSE(status->captureWarning());
  EXPECT_FALSE(status->meanCaptureInterval());  // the first capture has no interval yet
  EXPECT_TRUE(testing::exists(archive_ + "/" + CaptureCommand::kOutlineFileName));

  // Other programs find the archive through its bookmark in "Recent Captures".
  const std::string bookmark =
      KLPath::userKLPreferencesPathToGroup(CaptureCommand::kRecentCapturesGroup)->pathToFile("archive.alias");
  const std::string data = testing::readFile(bookmark);
  auto resolved = bookmarkdata::resolve(PlistData(data.begin(), data.end()));
  ASSERT_TRUE(resolved) << bookmark;
  EXPECT_EQ(resolved->path, WBPath::realPath(archive_)->path());

  EXPECT_TRUE(logHas("Captured "));
  EXPECT_TRUE(logHas("Capture source"));

  // Again, unchanged: the volume's items are taken from the first layer, no file record
  // is written, and the two layers together still hold the whole tree.
  failure = capture({source()});
  ASSERT_FALSE(failure) << failure->what();
  {
    auto reopened = RepositoryPackage::makeWithRepositoryPath(archive_);
    reopened->prepareWithMode(PreparationMode::kRestore);
    ASSERT_EQ(reopened->layerSet()->count(), 2u);
    auto statistics = reopened->layerSet()->layerAtIndex(1)->statistics();
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->filePackageCount(), 0u);
    reopened->close();
  }
  expectSameTree(source(), restoreCaptured(source(), "restored-again"));
  EXPECT_TRUE(RepositoryStatus::statusForRepository(*package)->meanCaptureInterval());
}

// ---- Nothing to capture, and bad input ----

// Refused targets leave every file of the archive exactly as it was: no layer, no
// session record, no status change.
TEST_F(CaptureCommandTest, RefusedTargetsWriteNothing) {
  ::symlink(archive_.c_str(), folder_.at("archive-link").c_str());
  struct Case {
    std::vector<std::string> targets;
    std::string name, reason;
  };
  const std::vector<Case> cases = {
      {{folder_.at("missing")}, "Info", "nothing captured"},
      {{folder_.at("missing"), folder_.at("also-missing")}, "Info", "nothing captured"},
      {{archive_}, "Syntax", "capture target lies inside the archive"},
      {{archive_ + "/repository.data"}, "Syntax", "capture target lies inside the archive"},
      {{folder_.at("archive-link")}, "Syntax", "capture target lies inside the archive"},
      {{folder_.path(), archive_}, "Syntax", "capture target lies inside the archive"},
  };
  const auto files = archiveFiles();
  for (const auto& item : cases) {
    SCOPED_TRACE(item.targets.back());
    auto failure = capture(item.targets);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), item.name);
    EXPECT_EQ(failure->reason(), item.reason);
    EXPECT_EQ(archiveFiles(), files);
  }
  EXPECT_TRUE(logHas("ignored; not captured"));
}

TEST_F(CaptureCommandTest, NothingCapturedEndsSoftAndComplete) {
  auto command = captureCommand({folder_.at("missing")});
  auto failure = runToEnd(command);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "nothing captured");
  EXPECT_TRUE(failure->isSoft());
  EXPECT_TRUE(failure->hasFlag(".Null"));
  EXPECT_TRUE(failure->hasFlag(".Complete"));
  EXPECT_TRUE(logHas("Captured 0 items"));
  EXPECT_TRUE(layers().empty());
}

// A cancel before anything was captured (here while the archive is being opened) ends
// as complete and shows no alert.
TEST_F(CaptureCommandTest, CancelBeforeTheFirstVolumeEndsAsNullCapture) {
  std::filesystem::create_directories(source());
  testing::writeFile(source() + "/file", "content");
  auto command = captureCommand({source()});
  CancelAtOpen calls(command, archive_ + "/");
  std::optional<KLException> failure;
  {
    ScopedFileCalls installed(calls);
    failure = runToEnd(command);
  }
  ASSERT_TRUE(calls.fired());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel);
  EXPECT_TRUE(failure->hasFlag(".Null"));
  EXPECT_TRUE(failure->hasFlag(".Complete"));
  EXPECT_EQ(command->exceptionExplanation(), nullptr);
  EXPECT_TRUE(layers().empty());
}

// Cancels the capture the first time its own thread asks whether it was cancelled once
// the capture context stands: past the archive's last cancel checkpoint and before the
// first volume, where a user's interrupt early in the capture lands.
class CancelBeforeTheFirstVolume : public CaptureCommand {
 public:
  CancelBeforeTheFirstVolume() : CaptureCommand(Private{}) {}
  void execute() override {
    commandThread_ = std::this_thread::get_id();
    CaptureCommand::execute();
  }
  bool canceled() override {
    if (std::this_thread::get_id() == commandThread_ && captureContext_ && !fired_.exchange(true))
      cancelFrom(kCancelSourceUser);
    return CaptureCommand::canceled();
  }

 private:
  std::thread::id commandThread_;
  std::atomic<bool> fired_{false};
};

// That cancel ends the capture as a cancel, never as "nothing captured" (a run with
// problems to a script).
TEST_F(CaptureCommandTest, CancelBetweenTheStartAndTheFirstVolumeEndsAsCancel) {
  std::filesystem::create_directories(source());
  testing::writeFile(source() + "/file", "content");
  auto command = std::make_shared<CancelBeforeTheFirstVolume>();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
  command->addTargetPath(WBPath::pathWithPath(source()));
  command->setDisableSnapshots(true);
  const std::optional<KLException> failure = runToEnd(command);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel) << failure->what();
  EXPECT_TRUE(failure->isSoft());
  EXPECT_TRUE(failure->hasFlag(".Null"));
  EXPECT_TRUE(layers().empty());
}

// A file that cannot be read is a problem of that file alone: the layer is added, the
// status record warns, and the command ends with "problems encountered".
TEST_F(CaptureCommandTest, UnreadableFileEndsWithProblemsAndAWarning) {
  std::filesystem::create_directories(source());
  for (int i = 0; i < 3; ++i)
    testing::writeFile(source() + "/file" + std::to_string(i), SampleTree::patternBytes(9000, uint32_t(i)));
  std::optional<KLException> failure;
  {
    FaultyFileCalls faulty;
    faulty.failReads(source() + "/file1", 0, 9000, EIO);
    ScopedFileCalls installed(faulty);
    failure = capture({source()});
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Info);
  EXPECT_EQ(failure->reason(), "problems encountered");
  EXPECT_TRUE(failure->isSoft());
  EXPECT_TRUE(failure->hasFlag(".Complete"));
  EXPECT_FALSE(failure->hasFlag(".Null"));
  const auto facts = layers();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_FALSE(facts[0].incomplete);
  auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
  auto status = RepositoryStatus::statusForRepository(*package);
  EXPECT_TRUE(status->captureWarning());
  EXPECT_TRUE(status->logLineIdentifier());
  EXPECT_TRUE(status->lastCaptureDate());
}

// ---- Stopped captures ----

// A capture canceled after its volume was walked keeps its layer, marked incomplete and
// without change-history bookmarks, and leaves the status record's capture date alone;
// the next capture succeeds and its layer carries the bookmark.
TEST_F(CaptureCommandTest, CancelDuringTheWalkKeepsAnIncompleteLayerWithoutBookmarks) {
  std::filesystem::create_directories(source());
  for (int i = 0; i < 20; ++i)
    testing::writeFile(source() + "/file" + std::to_string(i), SampleTree::patternBytes(5000, i));
  // A change history for the volume, so that a capture has a bookmark to keep.
  auto events = std::make_shared<testing::ReplayEventSource>();
  events->setHistory(WBVolumeInfo::volumeInfoForPath(source())->path(), "history-of-the-volume");
  events->setCurrentEventId(40);
  const auto previousEvents = FileSystemEventSource::shared();
  FileSystemEventSource::setShared(events);
  struct Restore {
    FileSystemEventSource::Ref source;
    ~Restore() { FileSystemEventSource::setShared(source); }
  } restore{previousEvents};

  auto command = captureCommand({source()});
  CancelAtOpen calls(command, source() + "/");
  std::optional<KLException> failure;
  {
    ScopedFileCalls installed(calls);
    failure = runToEnd(command);
  }
  ASSERT_TRUE(calls.fired());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel);
  EXPECT_FALSE(failure->hasFlag(".Null"));
  auto facts = layers();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_TRUE(facts[0].incomplete);
  EXPECT_EQ(facts[0].bookmarks, 0u);
  auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
  EXPECT_FALSE(RepositoryStatus::statusForRepository(*package)->lastCaptureDate());

  failure = capture({source()});
  ASSERT_FALSE(failure) << failure->what();
  facts = layers();
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_FALSE(facts[1].incomplete);
  EXPECT_EQ(facts[1].bookmarks, 1u);
  expectSameTree(source(), restoreCaptured(source(), "restored"));
}

// A capture whose writes to the archive start failing at any point either ends with its
// layer complete or leaves the archive's layers as they were; the archive always opens,
// and the next capture succeeds.
TEST_F(CaptureCommandTest, FailingWritesNeverLeaveAPartialLayer) {
  std::filesystem::create_directories(source() + "/folder");
  for (int i = 0; i < 6; ++i)
    testing::writeFile(source() + "/folder/file" + std::to_string(i), SampleTree::patternBytes(3000, i));
  ASSERT_FALSE(capture({source()}));
  testing::writeFile(source() + "/changed", "new content");

  // How many writes a capture makes, to choose where they start failing.
  uint64_t total = 0;
  {
    FaultyFileCalls counting;
    ScopedFileCalls installed(counting);
    ASSERT_FALSE(capture({source()}));
    total = counting.writeCount();
  }
  ASSERT_GT(total, 4u);
  size_t expected = layers().size();
  const uint64_t step = std::max<uint64_t>(1, total / 12);
  for (uint64_t nth = 1; nth <= total; nth += step) {
    SCOPED_TRACE("writes fail from " + std::to_string(nth) + " of " + std::to_string(total));
    testing::writeFile(source() + "/changed", "content " + std::to_string(nth));
    std::optional<KLException> failure;
    {
      FaultyFileCalls faulty;
      faulty.failWritesFrom(nth, EIO);
      ScopedFileCalls installed(faulty);
      failure = capture({source()});
    }
    const auto facts = layers();
    ASSERT_TRUE(facts.size() == expected || facts.size() == expected + 1) << facts.size();
    if (facts.size() == expected + 1) {
      // A layer that was added is whole, whatever the end said about its files.
      EXPECT_FALSE(facts.back().incomplete);
      expected = facts.size();
    } else {
      ASSERT_TRUE(failure);
    }
  }
  ASSERT_FALSE(capture({source()}));
  EXPECT_EQ(layers().size(), expected + 1);
  expectSameTree(source(), restoreCaptured(source(), "restored"));
}

// A capture whose data file never syncs fails (the tool's status says so) and adds no
// layer, even when the pages the failed syncs could not write are lost; the layer
// before it restores as it did, and the next capture succeeds.
TEST_F(CaptureCommandTest, FailedSyncsOfTheDataFileFailTheCaptureAndKeepTheLayers) {
  std::filesystem::create_directories(source() + "/folder");
  for (int i = 0; i < 4; ++i)
    testing::writeFile(source() + "/folder/file" + std::to_string(i), SampleTree::patternBytes(3000, i));
  ASSERT_FALSE(capture({source()}));
  const std::string first = restoreCaptured(source(), "first");
  testing::writeFile(source() + "/changed", SampleTree::patternBytes(5000, 9));

  std::optional<KLException> failure;
  {
    FaultyFileCalls faulty;
    faulty.failSyncs(archive_ + "/" + PackageStore::kFileName, EIO);
    ScopedFileCalls installed(faulty);
    failure = capture({source()});
    faulty.powerCut();
  }
  ASSERT_TRUE(failure) << "the capture succeeded without syncing its data";
  EXPECT_EQ(CommandFollower::exitStatusFor(failure), 2) << failure->what();
  EXPECT_EQ(layers().size(), 1u);
  expectSameTree(first, restoreCaptured(source(), "after"));

  ASSERT_FALSE(capture({source()}));
  EXPECT_EQ(layers().size(), 2u);
  expectSameTree(source(), restoreCaptured(source(), "restored"));
}

// A full disk met at any write of a capture (and full from then on) leaves an archive that
// verifies: with the capture's layer whole, or as it was before.
TEST_F(CaptureCommandTest, FullDiskAtAnyWriteLeavesAnArchiveThatVerifies) {
  std::filesystem::create_directories(source() + "/folder");
  for (int i = 0; i < 4; ++i)
    testing::writeFile(source() + "/folder/file" + std::to_string(i), SampleTree::patternBytes(20000, i));
  ASSERT_FALSE(capture({source()}));
  testing::writeFile(source() + "/changed", SampleTree::patternBytes(30000, 9));
  const std::string before = folder_.at("before.varnia");
  std::filesystem::copy(archive_, before, std::filesystem::copy_options::recursive);
  uint64_t total = 0;
  {
    FaultyFileCalls counting;
    ScopedFileCalls installed(counting);
    ASSERT_FALSE(capture({source()}));
    total = counting.writeCount();
  }
  for (uint64_t nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE("disk full from write " + std::to_string(nth) + " of " + std::to_string(total));
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(before, archive_, std::filesystem::copy_options::recursive);
    {
      FaultyFileCalls faulty;
      faulty.failWritesFrom(nth, ENOSPC);
      ScopedFileCalls installed(faulty);
      (void)capture({source()});
    }
    auto verify = VerifyCommand::make();
    verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    const auto verified = runToEnd(verify, std::chrono::seconds(120));
    ASSERT_FALSE(verified) << verified->what();
    const size_t count = layers().size();
    ASSERT_TRUE(count == 1 || count == 2) << count;
    if (count == 2) {
      EXPECT_FALSE(layers().back().incomplete);
    }
  }
}

// A full disk met while the outline is written: the capture fails naming the outline file
// and the system's reason, as the archive's other writers do; its layer is committed.
TEST_F(CaptureCommandTest, FailedOutlineWriteNamesTheFileAndTheReason) {
  std::filesystem::create_directories(source());
  testing::writeFile(source() + "/file", SampleTree::patternBytes(3000, 1));
  ASSERT_FALSE(capture({source()}));
  testing::writeFile(source() + "/changed", SampleTree::patternBytes(5000, 9));
  const std::string outline = archive_ + "/" + CaptureCommand::kOutlineFileName;
  std::optional<KLException> failure;
  {
    FaultyFileCalls faulty;
    faulty.failSyncs(outline, ENOSPC);
    ScopedFileCalls installed(faulty);
    failure = capture({source()});
  }
  ASSERT_TRUE(failure) << "the outline's failed write went unreported";
  // The reason is what the user reads.
  const std::string text = failure->reason();
  EXPECT_NE(text.find(outline), std::string::npos) << failure->what();
  EXPECT_NE(text.find(std::strerror(ENOSPC)), std::string::npos) << failure->what();
  EXPECT_EQ(layers().size(), 2u);
}

// ---- Through a snapshot (a loop-mounted btrfs image; root and mkfs.btrfs needed) ----

class CaptureThroughSnapshotTest : public CaptureCommandTest {
 protected:
  void SetUp() override {
    CaptureCommandTest::SetUp();
    std::filesystem::create_directories(mountBase_);
    CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{mountBase_});
    const std::string why = testing::mountBtrfsImage(folder_.at("btrfs.img"), volumePath_);
    if (!why.empty()) GTEST_SKIP() << why;
    mounted_ = true;
    volume_ = WBVolumeInfo::volumeInfoForPath(volumePath_);
    ASSERT_TRUE(volume_ && volume_->hasSnapshots());
  }
  void TearDown() override {
    if (mounted_) ::umount2(volumePath_.c_str(), MNT_DETACH);
    CaptureSnapshot::setMountBaseDirectoriesForTesting(std::nullopt);
  }

  std::optional<KLException> captureWithSnapshots(const std::string& target) {
    auto command = captureCommand({target});
    command->setDisableSnapshots(false);
    return runToEnd(command, std::chrono::seconds(120));
  }
  // The snapshots of this program still on the volume.
  std::vector<std::string> captureSnapshotsLeft() const {
    std::vector<std::string> names;
    if (auto list = volume_->snapshotsInfo()) {
      for (const auto& entry : *list) {
        const std::string name = entry["name"].stringValue();
        if (name.rfind(CaptureCommand::kSnapshotPrefix, 0) == 0) names.push_back(name);
      }
    }
    return names;
  }
  // Whether anything is still mounted below the snapshot mount base.
  bool mountedBelowBase() const {
    const std::string base = WBPath::realPath(mountBase_)->path() + "/";
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
      if (line.find(" " + base) != std::string::npos) return true;
    return false;
  }

  std::string mountBase_ = folder_.at("mounts");
  std::string volumePath_ = folder_.at("volume");
  bool mounted_ = false;
  WBVolumeInfoRef volume_;
};

// Rewrites a live file when the capture first opens a file below the folder (where the
// snapshot is mounted), so that what the capture stores tells which copy it read.
class ChangeLiveFileAtOpen : public testing::ForwardingFileCalls {
 public:
  ChangeLiveFileAtOpen(std::string prefix, std::string liveFile)
      : prefix_(std::move(prefix)), liveFile_(std::move(liveFile)) {}
  int open(const char* path, int flags, mode_t mode) override {
    opening(path);
    return real().open(path, flags, mode);
  }
  // The capture opens the files it reads relative to their folder.
  int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) override {
    opening(path);
    return real().openAt(dirfd, name, path, flags, mode);
  }
  void opening(const char* path) {
    if (std::string(path).rfind(prefix_, 0) == 0 && !fired_.exchange(true)) testing::writeFile(liveFile_, "after!");
  }
  bool fired() const { return fired_.load(); }

 private:
  std::string prefix_;
  std::string liveFile_;
  std::atomic<bool> fired_{false};
};

// A target below the top of a volume is captured from the volume's frozen image: the
// items are those of the moment the snapshot was taken, and the snapshot is given back
// on every way out: after a capture that succeeds and after one that fails hard in the
// middle, no snapshot of this program is left on the volume and nothing stays mounted.
TEST_F(CaptureThroughSnapshotTest, ATargetIsReadFromTheSnapshotWhichIsGivenBack) {
  const std::string target = volumePath_ + "/source";
  std::filesystem::create_directories(target + "/tree");
  SampleTree::build(target + "/tree");
  testing::writeFile(target + "/note.txt", "before");
  {
    ChangeLiveFileAtOpen calls(WBPath::realPath(mountBase_)->path() + "/", target + "/note.txt");
    ScopedFileCalls installed(calls);
    auto failure = captureWithSnapshots(target);
    ASSERT_FALSE(failure) << failure->what();
    EXPECT_TRUE(calls.fired()) << "nothing was read from the snapshot";
  }
  EXPECT_EQ(layers().size(), 1u);
  const std::string restored = restoreCaptured(target, "restored");
  expectSameTree(target + "/tree", restored + "/tree");
  EXPECT_EQ(testing::readFile(restored + "/note.txt"), "before");
  EXPECT_EQ(captureSnapshotsLeft(), std::vector<std::string>{});
  EXPECT_FALSE(mountedBelowBase());

  testing::writeFile(target + "/changed", SampleTree::patternBytes(20000, 7));
  uint64_t total = 0;
  {
    FaultyFileCalls counting;
    ScopedFileCalls installed(counting);
    ASSERT_FALSE(captureWithSnapshots(target));
    total = counting.writeCount();
  }
  testing::writeFile(target + "/changed", SampleTree::patternBytes(20000, 8));
  {
    FaultyFileCalls faulty;
    faulty.failWritesFrom(total / 2, EIO);
    ScopedFileCalls installed(faulty);
    EXPECT_TRUE(captureWithSnapshots(target));
  }
  EXPECT_EQ(layers().size(), 2u);
  EXPECT_EQ(captureSnapshotsLeft(), std::vector<std::string>{});
  EXPECT_FALSE(mountedBelowBase());
}

// The volume's top is walked whole from the snapshot: the layer holds the volume as it
// was when the snapshot was taken.
TEST_F(CaptureThroughSnapshotTest, TheTopOfAVolumeIsReadWholeFromTheSnapshot) {
  std::filesystem::create_directories(volumePath_ + "/tree");
  SampleTree::build(volumePath_ + "/tree");
  testing::writeFile(volumePath_ + "/note.txt", "before");
  {
    ChangeLiveFileAtOpen calls(WBPath::realPath(mountBase_)->path() + "/", volumePath_ + "/note.txt");
    ScopedFileCalls installed(calls);
    auto failure = captureWithSnapshots(volumePath_);
    ASSERT_FALSE(failure) << failure->what();
    EXPECT_TRUE(calls.fired()) << "nothing was read from the snapshot";
  }
  const std::string restored = restoreCaptured(volumePath_, "restored");
  expectSameTree(volumePath_ + "/tree", restored + "/tree");
  EXPECT_EQ(testing::readFile(restored + "/note.txt"), "before");
  EXPECT_EQ(captureSnapshotsLeft(), std::vector<std::string>{});
  EXPECT_FALSE(mountedBelowBase());
}

// A second capture reads a new snapshot, mounted where the first one was: it recalls
// equal to the tree as it was changed in between, not to the first snapshot's.
TEST_F(CaptureThroughSnapshotTest, EachCaptureReadsItsOwnSnapshotAtTheSamePoint) {
  const std::string target = volumePath_ + "/source";
  std::filesystem::create_directories(target + "/tree/deeper/still");
  SampleTree::build(target + "/tree");
  testing::writeFile(target + "/tree/deeper/still/note.txt", "first");
  ASSERT_FALSE(captureWithSnapshots(target));
  std::filesystem::remove_all(target + "/tree/deeper/still");
  testing::writeFile(target + "/tree/deeper/new.txt", "second");
  testing::writeFile(target + "/tree/late.bin", SampleTree::patternBytes(70000, 3));
  ASSERT_FALSE(captureWithSnapshots(target));
  EXPECT_EQ(layers().size(), 2u);
  const std::string restored = restoreCaptured(target, "restored");
  expectSameTree(target + "/tree", restored + "/tree");
  EXPECT_EQ(captureSnapshotsLeft(), std::vector<std::string>{});
}

// ---- A volume replaced at the same point between two captures ----

// A loop device over an image file, with an ext4 file system made anew on demand (each
// with a UUID of its own, on the same device and so the same device number).
class LoopVolume {
 public:
  explicit LoopVolume(const std::string& image) {
    if (::geteuid() != 0) {
      why_ = "needs root to attach a loop device";
      return;
    }
    if (!shellOutput("truncate -s 32M '" + image + "'")) {
      why_ = "cannot make an image file";
      return;
    }
    device_ = shellOutput("losetup --find --show '" + image + "' 2>/dev/null").value_or("");
    if (device_.empty()) why_ = "no loop device can be attached";
  }
  ~LoopVolume() {
    unmount();
    if (!device_.empty()) shellOutput("losetup -d '" + device_ + "'");
  }
  const std::string& whyNot() const { return why_; }

  // A new file system mounted at the point; answers its UUID (upper case), empty on failure.
  std::string mountNew(const std::string& point) {
    unmount();
    if (!shellOutput("mkfs.ext4 -q -F '" + device_ + "' >/dev/null 2>&1")) return "";
    if (::mount(device_.c_str(), point.c_str(), "ext4", 0, nullptr) != 0) return "";
    point_ = point;
    std::string uuid = shellOutput("blkid -p -s UUID -o value '" + device_ + "'").value_or("");
    for (char& c : uuid) c = char(std::toupper(static_cast<unsigned char>(c)));
    return uuid;
  }
  void unmount() {
    if (!point_.empty()) ::umount2(point_.c_str(), 0);
    point_.clear();
  }

 private:
  std::string device_, point_, why_;
};

// The volume of the second capture is the file system mounted then, though it has the
// device number, the device and the mount point of the first: the capture does not take
// it for the volume it kept the facts of.
TEST_F(CaptureCommandTest, AVolumeReplacedAtTheSamePointIsCapturedAsTheNewOne) {
  LoopVolume loop(folder_.at("ext4.img"));
  if (!loop.whyNot().empty()) GTEST_SKIP() << loop.whyNot();
  const std::string point = folder_.at("point");
  std::filesystem::create_directories(point);
  std::vector<std::string> uuids;
  for (const char* content : {"first volume", "second volume"}) {
    const std::string uuid = loop.mountNew(point);
    if (uuid.empty()) GTEST_SKIP() << "cannot make and mount an ext4 file system";
    uuids.push_back(uuid);
    testing::writeFile(point + "/note.txt", content);
    ASSERT_FALSE(capture({point}));
    loop.unmount();
  }
  ASSERT_NE(uuids[0], uuids[1]);
  auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
  package->prepareWithMode(PreparationMode::kRestore);
  std::vector<std::string> captured;
  for (const auto& layer : package->layerSet()->layers()) {
    auto volumes = layer->layerRoot()->volumeNodes();
    ASSERT_EQ(volumes.size(), 1u);
    auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(volumes.front());
    ASSERT_TRUE(volume && volume->volumeID());
    captured.push_back(volume->volumeID()->UUID().value_or(""));
  }
  package->close();
  EXPECT_EQ(captured, uuids);
}

// ---- The completion's rules ----

// "CompactFirstPosition" marks where records written less compressed than a compact
// would write them begin: a capture only ever lowers it, and leaves it alone when it
// compresses as much as a compact would.
TEST_F(CaptureCommandTest, CompactFirstPositionOnlyMovesDown) {
  std::filesystem::create_directories(source());
  struct Case {
    int64_t captureLevel, compactLevel;
    std::optional<int64_t> stored;
    const char* expect;  // "kept", "set" (lower than any earlier value)
  };
  const int64_t high = int64_t(1) << 40;
  const std::vector<Case> cases = {
      {0, 5, std::nullopt, "set"},  {0, 5, high, "set"},  {0, 5, 10, "kept"},
      {5, 5, std::nullopt, "kept"}, {5, 5, high, "kept"},
  };
  int round = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(round);
    testing::writeFile(source() + "/file", SampleTree::patternBytes(20000, uint32_t(++round)));
    {
      auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
      package->prepareWithMode(PreparationMode::captureWithDataHash());
      package->setCaptureCompressionLevel(item.captureLevel);
      package->setCompactCompressionLevel(item.compactLevel);
      package->setSetting(item.stored ? std::optional<PlistValue>(PlistValue(*item.stored)) : std::nullopt,
                          CaptureCommand::kCompactFirstPositionSetting);
      package->finish();
      package->close();
    }
    ASSERT_FALSE(capture({source()}));
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(PreparationMode::kRestore);
    auto after = package->settingForKey(CaptureCommand::kCompactFirstPositionSetting);
    package->close();
    if (std::string(item.expect) == "kept") {
      EXPECT_EQ(after ? std::optional<int64_t>(after->intValue()) : std::nullopt, item.stored);
    } else {
      ASSERT_TRUE(after);
      EXPECT_GT(after->intValue(), 0);
      EXPECT_LT(after->intValue(), high);
    }
  }
}

TEST(CaptureCommandSummaryTest, HeadLineNamesItemsSizeAndADuplicateShareAboveOnePercent) {
  struct Case {
    uint32_t items;
    int64_t logical, duplicate;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "Captured 0 items, " + stringWithReadableSize(0)},
      {1, 1000, 0, "Captured 1 item, " + stringWithReadableSize(1000)},
      {2, 1000, 10, "Captured 2 items, " + stringWithReadableSize(1000)},                      // exactly 1%: no suffix
      {2, 1000, 15, "Captured 2 items, " + stringWithReadableSize(1000) + " (2% duplicate)"},  // 1.5% rounds up
      {3, 1000, 994, "Captured 3 items, " + stringWithReadableSize(1000) + " (99% duplicate)"},
      {3, 0, 50, "Captured 3 items, " + stringWithReadableSize(0)},  // nothing captured: no share
  };
  for (const auto& item : cases)
    EXPECT_EQ(CaptureCommand::summaryHeadLine(item.items, item.logical, item.duplicate), item.expected);
}

TEST_F(CaptureCommandTest, StatusRecordWeighsTheMeanIntervalFourToOne) {
  auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
  auto status = RepositoryStatus::statusForRepository(*package);
  status->setLogLineIdentifier(std::string("1.2.3"));
  const PlistDate start = std::chrono::system_clock::now();
  struct Step {
    std::chrono::seconds after;
    std::optional<double> mean;
  };
  const std::vector<Step> steps = {
      {std::chrono::seconds(0), std::nullopt},  // first capture: no interval yet
      {std::chrono::seconds(100), 100.0},       // second: the interval itself
      {std::chrono::seconds(300), 120.0},       // (100 * 4 + 200) / 5
      {std::chrono::seconds(400), 116.0},       // (120 * 4 + 100) / 5
  };
  for (const auto& step : steps) {
    CaptureCommand::noteCaptureTime(*status, start + step.after);
    EXPECT_EQ(status->lastCaptureDate(), start + step.after);
    EXPECT_EQ(status->meanCaptureInterval(), step.mean) << step.after.count();
    EXPECT_FALSE(status->logLineIdentifier());
  }
  // A stored mean of 0 counts as the interval.
  status->setMeanCaptureInterval(0.0);
  CaptureCommand::noteCaptureTime(*status, start + std::chrono::seconds(450));
  EXPECT_EQ(status->meanCaptureInterval(), 50.0);
}

}  // namespace
}  // namespace kavrell
