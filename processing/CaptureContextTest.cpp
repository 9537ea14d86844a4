/*
 * Checks the capture context against a real archive, real preferences and real files. The first
 * tests cover what a context takes from its surroundings: search level, preferences, session
 * number and status monitor. The others cover the hard-link registry and the deletion of scraped
 * items, where each test scrapes, changes or redirects something, calls removeScrapedItems and
 * then looks at both the disk and the log. The log matters because failures there are never
 * raised. Two tests use bind mounts as volumes and are skipped where mounting is not permitted.
 */
#include "processing/CaptureContext.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "status/FileCommandStatus.h"
#include "status/testing/RecordingStatusMonitor.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "foundation/testing/TestSupport.h"
#include "processing/PathLogLine.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerSet.h"
#include "repository/package/PackageStore.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;

constexpr const char* kHelperDomain = "com.kavrell.helper";

// Sets a helper preference for the life of the object.
class ScopedPreference {
 public:
  // A context reads its preferences only in its constructor, so this object must exist before the
  // context is made.
  ScopedPreference(std::string key, const PlistValue& value) : key_(std::move(key)) {
    WBUserPreferences::sharedPreferences()->setValue(value, key_, kHelperDomain);
  }
  // Writes an empty value, not the earlier one: nesting two of these for the same key would not
  // bring the outer setting back.
  ~ScopedPreference() { WBUserPreferences::sharedPreferences()->setValue(PlistValue(), key_, kHelperDomain); }

 private:
  std::string key_;
};

// Gives each test an archive opened for capture, which the contexts share through package_.
// Contexts are locals of the test body, so they are gone before TearDown closes the archive.
class CaptureContextTest : public testing::ArchiveFixture {
 protected:
  static void SetUpTestSuite() {
    kavrell::testing::usePrivateUserLibrary();  // this suite changes preferences
  }
  void SetUp() override {
    registerLayerCatalog();
    ArchiveFixture::SetUp();
    package_ = openForCapture();
  }
  void TearDown() override {
    package_->close();
    // Scraped items are logged under a root with one fixed key, so roots are dropped here to keep
    // one test's lines out of the next.
    RootPathLogLine::forgetRoots();
  }
  // Without a monitor the context can create no status object, which the session test uses for its
  // silent case.
  std::unique_ptr<CaptureContext> makeContext(std::shared_ptr<CommandStatusMonitoring> monitor = nullptr) {
    return std::make_unique<CaptureContext>(std::make_shared<testing::CountingDelegate>(0, std::move(monitor)), package_);
  }

  RepositoryPackage::Ref package_;
};

TEST_F(CaptureContextTest, EachSearchLevelTakesItsScheduleRow) {
  struct Case {
    unsigned level;
    CaptureContext::ScanSchedule schedule;
  } cases[] = {
      {0, {0, 0, 0, 0, 0}},
      {1, {1, 0, 0, 0, 0}},
      {2, {60, 10, -30, -90, -2}},
      {3, {20, 10, -70, -150, -3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Set on the archive before the context exists; the context still shows the zero schedule
    // until it loads the properties.
    package_->setDopplerSearchLevel(c.level);
    auto context = makeContext();
    EXPECT_EQ(context->scanSchedule(), CaptureContext::ScanSchedule{});  // nothing before the archive is read
    context->loadPropertiesFromRepository();
    EXPECT_EQ(context->dopplerSearchLevel(), int32_t(c.level));
    EXPECT_EQ(context->scanSchedule(), c.schedule);
    // The budget is separate from the schedule, and loading a level leaves it at 0.
    EXPECT_EQ(context->scanBudget(), 0);
  }
  // An unknown level falls to the default branch and gets the all-zero row.
  EXPECT_EQ(CaptureContext::scheduleForLevel(7), CaptureContext::ScanSchedule{});
}

TEST_F(CaptureContextTest, DisplayInfoIsReusedForTheConfiguredAgeOnly) {
  struct Case {
    const char* name;
    PlistValue setting;
    std::optional<double> hours;  // none: never reused
  } cases[] = {
      {"default", PlistValue(), 168},
      {"zero", PlistValue(0.0), std::nullopt},
      {"a day", PlistValue(24.0), 24},
      {"beyond the limit", PlistValue(100000.0), 4368},
      {"negative", PlistValue(-5.0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPreference setting(CaptureContext::kCaptureReusesDisplayInfoAgeKey, c.setting);
    // The constructor reads the clock somewhere between these two readings, so the cutoff must lie
    // between before - age and after - age. This gives an exact check without a tolerance.
    auto before = std::chrono::system_clock::now();
    auto context = makeContext();
    auto after = std::chrono::system_clock::now();
    if (!c.hours) {
      EXPECT_FALSE(context->reuseDisplayInfoDate());
      continue;
    }
    ASSERT_TRUE(context->reuseDisplayInfoDate());
    auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*c.hours * 3600));
    EXPECT_GE(*context->reuseDisplayInfoDate(), before - age);
    EXPECT_LE(*context->reuseDisplayInfoDate(), after - age);
  }
}

TEST_F(CaptureContextTest, ProgressPreferencesAreReadAtCreation) {
  // Made before either preference is set, so it shows the defaults.
  auto plain = makeContext();
  EXPECT_FALSE(plain->monitorOpaqueFolders());
  EXPECT_FALSE(plain->monitorInvisibleFolders());
  ScopedPreference opaque(CaptureContext::kMonitorOpaqueFolderProgressKey, PlistValue(true));
  ScopedPreference invisible(CaptureContext::kMonitorInvisibleFolderProgressKey, PlistValue(true));
  auto monitoring = makeContext();
  EXPECT_TRUE(monitoring->monitorOpaqueFolders());
  EXPECT_TRUE(monitoring->monitorInvisibleFolders());
}

TEST_F(CaptureContextTest, TheNewSessionIsTheLayerSetsNextAndTheDataFilesLastSession) {
  auto monitor = std::make_shared<RecordingStatusMonitor>();
  auto context = makeContext(monitor);
  // No layer is written in this test, so the layer set gives the same number each time it is
  // asked: here, on the first sessionID() and in newSession().
  SessionIdentifier expected = package_->layerSet()->makeSessionIdentifier();
  EXPECT_EQ(context->sessionID().number(), expected.number());  // made on first use
  context->newSession();
  EXPECT_EQ(context->sessionID().number(), expected.number());
  EXPECT_EQ(package_->packageStore()->legacyLastSession(), expected.number());

  context->startStats();
  auto first = context->sessionStats();
  ASSERT_TRUE(first);
  // Marks the first object, so that a second startStats() that reused it would show 3 instead of
  // 0.
  first->setIconCount(3);
  context->startStats();
  ASSERT_TRUE(context->sessionStats());
  EXPECT_NE(context->sessionStats(), first);
  EXPECT_EQ(context->sessionStats()->iconCount(), 0u);

  context->createStatusReporters();
  ASSERT_TRUE(context->captureStatus());
  EXPECT_EQ(context->captureStatus()->taskDescription(), "Capturing");
  auto silent = makeContext();
  silent->createStatusReporters();
  EXPECT_FALSE(silent->captureStatus());
}

TEST_F(CaptureContextTest, HardLinksAreKnownByDeviceAndInodeUntilTheVolumeIsDone) {
  auto context = makeContext();
  context->registerFilePackage(11, /*device*/ 1, /*inode*/ 500);
  // The same inode number on another device is another file, so both entries must live side by
  // side.
  context->registerFilePackage(22, /*device*/ 2, /*inode*/ 500);
  EXPECT_EQ(context->packageNumberForINode(1, 500), 11u);
  EXPECT_EQ(context->packageNumberForINode(2, 500), 22u);
  EXPECT_EQ(context->packageNumberForINode(3, 500), 0u);
  context->registerFilePackage(33, 1, 500);  // replaces
  EXPECT_EQ(context->packageNumberForINode(1, 500), 33u);

  TemporaryFolder folder("context-links");
  testing::writeFile(folder.at("file"), "x");
  // Both names now share one device and inode, so a package registered through "file" must be
  // found through "second".
  ASSERT_EQ(link(folder.at("file").c_str(), folder.at("second").c_str()), 0);
  auto file = WBFileInfo::infoForPath(folder.at("file"));
  auto second = WBFileInfo::infoForPath(folder.at("second"));
  auto directory = WBFileInfo::infoForPath(folder.path());
  context->registerFilePackage(44, *file);
  EXPECT_EQ(context->packageNumberForItem(*second), 44u);
  context->registerFilePackage(55, *directory);  // folders never count as hard-linked
  EXPECT_EQ(context->packageNumberForItem(*directory), 0u);
  // Looks up by raw numbers, which bypasses the folder test in packageNumberForItem and so proves
  // that registering the folder stored nothing.
  EXPECT_EQ(context->packageNumberForINode(directory->deviceID(), directory->localIdentifier()), 0u);

  context->resetInodeRegistry();
  EXPECT_EQ(context->registeredINodeCount(), 0u);
  EXPECT_EQ(context->packageNumberForINode(2, 500), 0u);
  // Checks an entry that was registered through a live item, after the one registered by plain
  // numbers.
  EXPECT_EQ(context->packageNumberForItem(*second), 0u);
}

// Scraped items on the live volume: deleted only when unchanged; the others stay.
TEST_F(CaptureContextTest, ScrapedItemsAreDeletedOnlyWhenUnchangedSinceTheCapture) {
  TemporaryFolder folder("context-scrape");
  testing::makeTree(folder.path(), {"same.txt", "tree/a.txt", "tree/sub/b.txt", "touched.txt", "retyped",
                                    "gone.txt", "linked.txt"});
  auto context = makeContext();
  std::vector<WBFileInfo::Ref> scraped;
  // "tree" is scraped as a folder, so its files and subfolder have to go with it.
  for (const char* name : {"same.txt", "tree", "touched.txt", "retyped", "gone.txt", "linked.txt"}) {
    scraped.push_back(WBFileInfo::infoForPath(folder.at(name)));
    context->scrape(scraped.back());
  }
  std::this_thread::sleep_for(20ms);  // so that a change gets a later change time
  // Changes neither content nor type, only the attribute-change time, which is enough to keep the
  // file.
  ASSERT_EQ(chmod(folder.at("touched.txt").c_str(), 0600), 0);
  // A folder now stands where a file was captured; it must survive although the path is the same.
  fs::remove(folder.at("retyped"));
  fs::create_directory(folder.at("retyped"));
  fs::remove(folder.at("gone.txt"));
  // A new link to a file changes its change time: the scraped item was changed.
  ASSERT_EQ(link(folder.at("linked.txt").c_str(), folder.at("extra-link").c_str()), 0);
  // The capture may let go of what it read; the comparison still uses the captured state.
  for (const auto& item : scraped) item->flushAttributes();

  // Must be in place before the removal, since its log is the only sign of why an item was kept.
  SharedCaptureLogr capture;
  context->removeScrapedItems();
  EXPECT_EQ(context->scrapedItemCount(), 0u);
  EXPECT_FALSE(testing::exists(folder.at("same.txt")));
  EXPECT_FALSE(testing::exists(folder.at("tree")));
  EXPECT_TRUE(testing::exists(folder.at("touched.txt")));
  EXPECT_TRUE(testing::exists(folder.at("retyped")));
  EXPECT_TRUE(testing::exists(folder.at("linked.txt")));
  std::string log = capture.logger()->text();
  EXPECT_NE(log.find("Scraped items"), std::string::npos) << log;
  size_t kept = 0;
  for (size_t at = log.find("Item changed during capture; was not deleted"); at != std::string::npos;
       at = log.find("Item changed during capture; was not deleted", at + 1)) {
    ++kept;
  }
  // The three are touched.txt, retyped and linked.txt; gone.txt adds none because it returns
  // before any line is made.
  EXPECT_EQ(kept, 3u) << log;
  EXPECT_EQ(log.find("gone.txt"), std::string::npos) << "a vanished item is skipped silently\n" << log;
  // Keeping a changed item is an ordinary outcome and must not be logged as a failure.
  EXPECT_EQ(log.find("scrape failed"), std::string::npos) << log;
}

TEST_F(CaptureContextTest, AScrapedPathThroughALinkedFolderIsNotFollowed) {
  TemporaryFolder folder("context-scrape-link");
  TemporaryFolder outside("context-scrape-outside");
  testing::makeTree(outside.path(), {"dir/precious.txt"});
  // The link lies inside the path, not at its end: "link" leads to the outside folder that holds
  // precious.txt.
  fs::create_directory_symlink(outside.at("dir"), folder.at("link"));
  auto context = makeContext();
  // Captured through the link: the live item is the same inode, so it counts as unchanged.
  context->scrape(WBFileInfo::infoForPath(folder.at("link/precious.txt")));
  SharedCaptureLogr capture;
  context->removeScrapedItems();
  EXPECT_TRUE(testing::exists(outside.at("dir/precious.txt")));
  // The link itself must stay too: the whole deletion is refused, not shortened to the link.
  EXPECT_TRUE(testing::exists(folder.at("link")));
  // Shows that the deletion was tried and refused; a silent return for a missing item would also
  // have left the file in place.
  EXPECT_NE(capture.logger()->text().find("scrape failed"), std::string::npos) << capture.logger()->text();
}

// A bind mount of the same folder, made read-only, stands in for a snapshot: the scraped
// item is deleted through the original volume at its volume-relative path.
TEST_F(CaptureContextTest, AnItemScrapedFromASnapshotIsDeletedFromTheLiveVolume) {
  TemporaryFolder folder("context-scrape-snap");
  fs::create_directory(folder.at("live"));
  fs::create_directory(folder.at("snap"));
  testing::makeTree(folder.at("live"), {"docs/old.txt", "docs/keep.txt"});
  // Binding the folder onto itself makes it a mount of its own, so paths are relative to "live"
  // and not to the file system around it.
  if (mount(folder.at("live").c_str(), folder.at("live").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot make mounts here";
  }
  // Locals are destroyed in reverse order: first the snapshot mount, then the live one, and the
  // temporary folder last, when nothing is mounted in it any more. MNT_DETACH lets the unmount
  // succeed even while something still uses the mount.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } liveMount{folder.at("live")};
  ASSERT_EQ(mount(folder.at("live").c_str(), folder.at("snap").c_str(), nullptr, MS_BIND, nullptr), 0);
  Unmount snapMount{folder.at("snap")};
  // Linux ignores the read-only flag when a bind mount is first made, so a remount is needed.
  // After it, a deletion through "snap" would fail, so success proves that the live path was used.
  ASSERT_EQ(mount(nullptr, folder.at("snap").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

  auto context = makeContext();
  // Both mounts show the same inode, so type and change time match and the item counts as
  // unchanged.
  context->setOriginalVolume(WBVolumeInfo::volumeInfoForPath(folder.at("live")));
  auto captured = WBFileInfo::infoForPath(folder.at("snap/docs/old.txt"));
  // Guards the setup: with any other relative path the lookup below the live root would miss the
  // file, and nothing would be deleted.
  ASSERT_EQ(captured->volumeRelativePath(), "docs/old.txt");
  context->scrape(captured);
  SharedCaptureLogr capture;
  context->removeScrapedItems();
  EXPECT_FALSE(testing::exists(folder.at("live/docs/old.txt"))) << capture.logger()->text();
  // The neighbour in the same folder shows that only the named item was removed.
  EXPECT_TRUE(testing::exists(folder.at("live/docs/keep.txt")));
  EXPECT_EQ(capture.logger()->text().find("scrape failed"), std::string::npos) << capture.logger()->text();
}

TEST_F(CaptureContextTest, AVolumesRootFolderIsNeverDeleted) {
  TemporaryFolder folder("context-scrape-root");
  testing::makeTree(folder.path(), {"volume/data.txt"});
  const std::string volume = folder.at("volume");
  // The folder has to be a mount point, as only then is it the root folder of a volume.
  if (mount(volume.c_str(), volume.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot make mounts here";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } mounted{volume};
  auto context = makeContext();
  auto root = WBVolumeInfo::volumeInfoForPath(volume)->rootDirectory();
  // The empty path is what matters here: it has no components, so checkRelativePath throws before
  // the live item is even looked up.
  ASSERT_EQ(root->volumeRelativePath(), "");
  context->scrape(root);
  SharedCaptureLogr capture;
  context->removeScrapedItems();
  EXPECT_TRUE(testing::exists(folder.at("volume/data.txt"))) << capture.logger()->text();
  // The refusal reaches the log as a failure, and removeScrapedItems itself does not throw.
  EXPECT_NE(capture.logger()->text().find("scrape failed"), std::string::npos) << capture.logger()->text();
}

}  // namespace
}  // namespace kavrell
