#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/CaptureCommand.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/WBDirectory.h"
#include "processing/FileSystemEventWatcher.h"
#include "processing/testing/EventTreeTestSupport.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageSink.h"

namespace kavrell {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;
using Strings = std::vector<std::string>;
using testing::ReplayedVolume;

constexpr uint16_t kIncomplete = 0x100;
constexpr uint16_t kDamaged = 0x2;

class HistoryProbe : public CaptureCommand {
 public:
  HistoryProbe() : CaptureCommand(Private{}) {}
  using CaptureCommand::ignoredPaths_;
};

// One earlier layer: its session record's flags and, when `paths` is not empty, a
// bookmark of the replayed device. Paths are relative to the replayed folder.
struct Layer {
  uint16_t flags = 0;
  uint64_t lastEvent = 0;
  Strings paths;
  hours sinceWholeWalk{24};
  Strings ignored;
};

// A capture's view of its volume's history: a replayed device with a "target" folder,
// an archive whose layers carry bookmarks of that device, and a capture command that
// has the archive open and the target resolved.
class CaptureCommandHistoryTest : public testing::ArchiveCommandTest {
 protected:
  void SetUp() override { freshCase("archive"); }
  void TearDown() override { endCase(); }

  // A new device history with an empty "target" folder, and a new archive.
  void freshCase(const std::string& name) {
    endCase();
    replay_.reset();  // its source goes before the next one is installed
    replay_ = std::make_unique<ReplayedVolume>();
    ASSERT_EQ(::mkdir(replay_->folder.at("target").c_str(), 0755), 0);
    archive_ = createArchive(name + ".varnia");
  }
  void endCase() {
    FileSystemEventWatcher::stopAllWatchers();
    if (command_ && command_->repository()) command_->repository()->close();
    command_.reset();
  }

  // A bookmark of the replayed device, made an hour ago.
  std::shared_ptr<FileSystemEventsBookmark> bookmarkOf(const Layer& layer) const {
    auto bookmark = std::make_shared<FileSystemEventsBookmark>(ReplayedVolume::kHistoryUUID, layer.lastEvent,
                                                               eventPaths(layer.paths), system_clock::now() - hours(1));
    bookmark->setDependentDate(system_clock::now() - layer.sinceWholeWalk);
    bookmark->setIgnoredPaths(eventPaths(layer.ignored));
    return bookmark;
  }
  Strings eventPaths(const Strings& paths) const {
    Strings inVolume;
    for (const std::string& path : paths) inVolume.push_back(replay_->eventPath(path));
    return inVolume;
  }

  // Appends the layers, oldest first, each with nothing but its session record.
  void addLayers(const std::vector<Layer>& layers) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    for (const Layer& one : layers) {
      auto layer = LayerSession::make();
      auto references = BigPackageSet::make();
      layer->setPackageReferences(references);
      auto sink = package->packageStore()->packageSink();
      sink->setPackageReferences(references);
      NewSessionPackage record(sink->envelopeSink());
      record.setSessionID(package->layerSet()->makeSessionIdentifier());
      record.setSessionStats(std::make_shared<CaptureStatistics>());
      record.setFlags(one.flags);
      if (!one.paths.empty()) record.addBookmark(bookmarkOf(one));
      package->packageStore()->writePackage(record);
      layer->setSessionPackageNumber(record.number());
      package->layerSet()->addNewLayer(layer);
      sink->setPackageReferences(nullptr);
      package->finish();
    }
    package->close();
  }

  HistoryProbe& openCommand() {
    command_ = std::make_shared<HistoryProbe>();
    command_->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    command_->addTargetPath(WBPath::pathWithPath(replay_->folder.at("target")));
    command_->prepareRepository();
    command_->resolveTargetPaths();
    return *command_;
  }

  // The log written since `from` lines, run together.
  std::string logSince(size_t from) {
    std::string text;
    const Strings lines = log_.logger()->flushed();
    for (size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
  }

  std::unique_ptr<ReplayedVolume> replay_;
  std::string archive_;
  std::shared_ptr<HistoryProbe> command_;
};

// Which earlier bookmark a capture builds on: the changes after it are collected and the
// new bookmark continues its chain; without one the volume is walked whole (its root
// marked for a full scan) and the new bookmark stands alone.
TEST_F(CaptureCommandHistoryTest, OnlyATrustworthyBookmarkIsBuiltOn) {
  const Strings target = {"target/"};
  struct Case {
    const char* what;
    std::vector<Layer> layers;  // oldest first
    const char* message;
    std::vector<uint64_t> starts;  // the streams' start identifiers; none: walked whole
  };
  const char* kNoBookmark = "Previous layer had no bookmark; performing deep scan";
  const char* kIgnored = "Filesystem change history ignored";
  const char* kLocating = "Locating changes since";
  const std::vector<Case> cases = {
      {"first capture", {}, kNoBookmark, {}},
      {"last layer incomplete", {{0, 3, target}, {kIncomplete, 4, target}}, kIgnored, {}},
      {"last layer damaged", {{0, 3, target}, {kDamaged, 4, target}}, kIgnored, {}},
      {"newest layer's bookmark", {{0, 3, target}, {0, 4, target}}, kLocating, {4}},
      {"older bookmark below a layer without one", {{0, 3, target}, {0}}, kLocating, {3}},
      {"older bookmark below one for other folders", {{0, 3, {""}}, {0, 4, {"other/"}}}, kLocating, {3}},
      {"target not watched before", {{0, 3, {"other/"}}}, kNoBookmark, {}},
      {"history reset ends the search", {{0, 3, target}, {0, 100, target}}, kNoBookmark, {}},
      {"whole walk seven days ago", {{0, 3, target, hours(7 * 24)}}, "Filesystem change history expired", {}},
      {"whole walk six days ago", {{0, 3, target, hours(6 * 24)}}, kLocating, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshCase(c.what);
    addLayers(c.layers);
    replay_->record(0, "target/changed/", 5);
    replay_->source->setCurrentEventId(10);
    HistoryProbe& command = openCommand();
    const size_t logBefore = log_.logger()->flushed().size();

    auto watcher = command.configuredWatcherForVolume(replay_->volume);

    ASSERT_TRUE(watcher);
    auto bookmark = command.bookmarkForConfiguredWatcher(*watcher);
    ASSERT_TRUE(bookmark);
    const std::string log = logSince(logBefore);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(replay_->source->startIdentifiers(), c.starts);
    const bool builtOn = !c.starts.empty();
    EXPECT_EQ(bookmark->isDependent(), builtOn);
    EXPECT_EQ(bookmark->paths(), eventPaths(target));
    EXPECT_EQ(watcher->rootDirectory()->mustScanSubdirectories(), !builtOn);
    auto changed = replay_->node(watcher->rootDirectory(), "target/changed");
    EXPECT_EQ(changed && changed->event(), builtOn);
  }
}

// Folders whose changes the last capture ignored are looked up in the older layers'
// histories through a joined watcher; what no trusted older history covers is walked whole.
TEST_F(CaptureCommandHistoryTest, IgnoredFoldersAreLookedUpFurtherBackOrWalkedWhole) {
  const Strings target = {"target/"};
  struct Case {
    const char* what;
    Layer older;
    bool deepScan;
  };
  const std::vector<Case> cases = {
      {"older layer covers the folder", {0, 2, target}, false},
      {"older layer ignored it too", {0, 2, target, hours(24), {"target/ignored/"}}, true},
      {"older layer's chain expired", {0, 2, target, hours(8 * 24)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshCase(c.what);
    addLayers({c.older, {0, 6, target, hours(24), {"target/ignored/"}}});
    // Before the newest bookmark in the ignored folder, after it elsewhere.
    replay_->record(0, "target/ignored/", 4);
    replay_->record(0, "target/fresh/", 8);
    replay_->source->setCurrentEventId(10);
    HistoryProbe& command = openCommand();
    const size_t logBefore = log_.logger()->flushed().size();

    auto watcher = command.configuredWatcherForVolume(replay_->volume);

    ASSERT_TRUE(watcher);
    const std::string log = logSince(logBefore);
    EXPECT_EQ(log.find("Deep scanning ignored folders") != std::string::npos, c.deepScan) << log;
    EXPECT_EQ(log.find("Locating previously ignored changes since") != std::string::npos, !c.deepScan) << log;
    const std::vector<uint64_t> starts = c.deepScan ? std::vector<uint64_t>{6} : std::vector<uint64_t>{2, 6};
    EXPECT_EQ(replay_->source->startIdentifiers(), starts);
    auto ignored = replay_->node(watcher->rootDirectory(), "target/ignored");
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->event());
    EXPECT_EQ(ignored->mustScanSubdirectories(), c.deepScan);
    auto fresh = replay_->node(watcher->rootDirectory(), "target/fresh");
    EXPECT_TRUE(fresh && fresh->event());
    EXPECT_TRUE(command.bookmarkForConfiguredWatcher(*watcher)->isDependent());
  }
}

// The capture and the estimate both ask: the first configures, the other waits and gets
// the same watcher and bookmark; the history is read once.
TEST_F(CaptureCommandHistoryTest, AWatcherIsConfiguredOncePerCapture) {
  addLayers({{0, 3, {"target/"}}});
  replay_->record(0, "target/changed/", 5);
  HistoryProbe& command = openCommand();

  auto other = std::async(std::launch::async, [&] { return command.configuredWatcherForVolume(replay_->volume); });
  auto first = command.configuredWatcherForVolume(replay_->volume);
  auto second = other.get();

  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(replay_->source->streamsStarted(), 1);
  EXPECT_EQ(command.bookmarkForConfiguredWatcher(*first), command.bookmarkForConfiguredWatcher(*second));
}

// Two captures through the command: the first walks the volume whole and stores a
// bookmark of its own; the second builds on it and reads only the folders the history
// reports changed (a folder without events keeps its subfolders from the first layer
// unread, so a change in them without an event is, as designed, not seen), and its
// bookmark continues the first one's chain.
TEST_F(CaptureCommandHistoryTest, ASecondCaptureWalksOnlyWhatTheHistoryReportsChanged) {
  CaptureCommand::registerInCommandTable();
  // The captures keep away from the user's library, and /tmp, where the test folders live,
  // is the machine's temporary folder only below a stand-in root.
  static testing::TemporaryFolder home("kavrell-history-home");
  ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 0);
  ::setenv("KAVRELL_LOCAL_ROOT", (home.path() + "/local").c_str(), 0);
  for (const char* folder : {"target/evented", "target/quiet", "target/quiet/deeper"})
    ASSERT_EQ(::mkdir(replay_->folder.at(folder).c_str(), 0755), 0);
  testing::writeFile(replay_->folder.at("target/evented/file"), "first");
  testing::writeFile(replay_->folder.at("target/quiet/deeper/file"), "first");
  replay_->source->setCurrentEventId(10);
  auto capture = [&] {
    auto command = CaptureCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    command->addTargetPath(WBPath::pathWithPath(replay_->folder.at("target")));
    command->setDisableSnapshots(true);
    return runToEnd(command, std::chrono::seconds(120));
  };

  auto failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  testing::writeFile(replay_->folder.at("target/evented/file"), "second, longer");
  testing::writeFile(replay_->folder.at("target/quiet/deeper/file"), "second, unseen");
  replay_->record(0, "target/evented/", 11);
  failure = capture();
  ASSERT_FALSE(failure) << failure->what();

  auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
  package->prepareWithMode(PreparationMode::kRestore);
  auto layers = package->layerSet()->layers();
  ASSERT_EQ(layers.size(), 2u);
  auto first = layers[0]->sessionPackage()->eventBookmarkForVolumeUUID(ReplayedVolume::kHistoryUUID);
  auto second = layers[1]->sessionPackage()->eventBookmarkForVolumeUUID(ReplayedVolume::kHistoryUUID);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->isDependent());
  EXPECT_TRUE(second->isDependent());
  ASSERT_TRUE(second->dependentDate() && first->timestamp());
  EXPECT_LT(std::chrono::abs(*second->dependentDate() - *first->timestamp()), std::chrono::milliseconds(1));
  EXPECT_EQ(second->lastEvent(), 11u);
  auto stats = std::dynamic_pointer_cast<const CaptureStatistics>(layers[1]->statistics());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->logicalData(), int64_t(std::string("second, longer").size()));
  package->close();
}

// A volume whose device keeps no history has no watcher: nothing is configured.
TEST_F(CaptureCommandHistoryTest, NoWatcherWithoutHistory) {
  FileSystemEventSource::setShared(nullptr);
  HistoryProbe& command = openCommand();
  EXPECT_FALSE(command.configuredWatcherForVolume(replay_->volume));
}

// Folders whose changes the walk ignored are kept relative to their volume.
TEST_F(CaptureCommandHistoryTest, IgnoredFoldersAreKeptRelativeToTheirVolume) {
  ASSERT_EQ(::mkdir(replay_->folder.at("target/skip").c_str(), 0755), 0);
  HistoryProbe command;
  command.addIgnoredDirectory(WBDirectory::directoryWithPath(replay_->folder.at("target/skip")));
  command.addIgnoredDirectory(nullptr);
  EXPECT_EQ(command.ignoredPaths_, (Strings{replay_->eventPath("target/skip")}));
}

}  // namespace
}  // namespace kavrell
