// What a capture leaves out of every walk (the special items), and which exclusion
// definition it reads from the archive.
#include <gtest/gtest.h>

#include "commands/CaptureCommand.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/WBVolumeInfo.h"
#include "processing/ExcludeALaCarteFilterDef.h"
#include "processing/FilterDefinition.h"
#include "processing/testing/RestoreTestSupport.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"

namespace kavrell {
namespace {

using testing::makeTree;
using testing::ScopedEnvironment;

// A capture command with an archive open by the test.
class ExclusionsProbe : public CaptureCommand {
 public:
  ExclusionsProbe() : CaptureCommand(Private{}) {}
  using RepositoryCommand::setRepository;
  void setTargets(const std::vector<std::string>& paths) {
    captureTargets_.clear();
    for (const auto& path : paths) captureTargets_.push_back(WBFileInfo::infoForPath(path));
  }
};

class CaptureExclusionsTest : public testing::ArchiveCommandTest {
 protected:
  void TearDown() override {
    CaptureSnapshot::setMountBaseDirectoriesForTesting(std::nullopt);
    if (package_) package_->close();
  }

  std::shared_ptr<ExclusionsProbe> commandWithArchive(const std::string& archivePath) {
    package_ = RepositoryPackage::makeWithRepositoryPath(archivePath);
    package_->prepareWithMode(PreparationMode::captureWithDataHash());
    auto command = std::make_shared<ExclusionsProbe>();
    command->setRepository(package_);
    return command;
  }

  size_t unreadableLines() {
    std::string all;
    for (const auto& line : log_.logger()->flushed()) all += line;
    return testing::occurrences(all, "Archive exclusion settings unreadable");
  }

  RepositoryPackage::Ref package_;
};

// A stand-in system root holds every special place, with an item inside each, beside
// ordinary items; the archive itself and stack containers lie among the user's files.
TEST_F(CaptureExclusionsTest, SpecialItemsLeaveTheirContentsOutAndKeepTheFolders) {
  const std::string root = folder_.at("root");
  makeTree(root, {"proc/1/status", "sys/kernel/notes", "dev/null", "run/lock/pid", "tmp/scratch", "var/tmp/left",
                  "mnt/disk/data", "media/usb/photo", "lost+found/#1234", "home/ann/notes.txt",
                  "home/ann/deep/er/old.klstack", "home/ann/cloud.klstack/part", "home/ann/tmp/mine",
                  "home/ann/proc/mine", "home/ann/lost+found/mine", "var/log/syslog", "var/lib/snaps/keep",
                  "var/lib/snaps/.com.kavrell.snap/0/etc/passwd"});
  ScopedEnvironment local("KAVRELL_LOCAL_ROOT", root);
  CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{root + "/var/lib/snaps"});
  auto package = CreateRepositoryCommand::createPackageAtPath(root + "/home/ann/archive.varnia", std::nullopt);
  package->finish();
  package->close();
  auto command = commandWithArchive(root + "/home/ann/archive.varnia");

  auto volume = WBVolumeInfo::volumeInfoForPath(root);
  auto seen = testing::walk(root, command->excludeSpecialItemsFilterOnVolume(volume));

  struct Case {
    const char* item;
    bool folder;
    bool captured;
  };
  const Case cases[] = {
      {"proc", true, true},
      {"proc/1", true, false},
      {"proc/1/status", false, false},
      {"sys", true, true},
      {"sys/kernel/notes", false, false},
      {"dev", true, true},
      {"dev/null", false, false},
      {"run", true, true},
      {"run/lock/pid", false, false},
      {"tmp", true, true},
      {"tmp/scratch", false, false},
      {"var/tmp", true, true},
      {"var/tmp/left", false, false},
      {"mnt", true, true},
      {"mnt/disk/data", false, false},
      {"media", true, true},
      {"media/usb/photo", false, false},
      {"lost+found", true, false},
      {"lost+found/#1234", false, false},
      {"home/ann/notes.txt", false, true},
      {"home/ann/deep/er/old.klstack", false, false},
      {"home/ann/cloud.klstack", true, false},
      {"home/ann/cloud.klstack/part", false, false},
      // Only the places themselves: the same names elsewhere are ordinary items.
      {"home/ann/tmp/mine", false, true},
      {"home/ann/proc/mine", false, true},
      {"home/ann/lost+found/mine", false, true},
      // The archive being captured is never captured into itself.
      {"home/ann/archive.varnia", true, false},
      {"home/ann/archive.varnia/settings.plist", false, false},
      // The backup system's own exclusion list is a choice, not a special item.
      {"var/log/syslog", false, true},
      {"var/lib/snaps/keep", false, true},
      {"var/lib/snaps/.com.kavrell.snap", true, false},
      {"var/lib/snaps/.com.kavrell.snap/0/etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    const auto& set = c.folder ? seen->folders : seen->files;
    EXPECT_EQ(set.count(c.item), c.captured ? 1u : 0u) << c.item;
  }
}

// A target the user named inside a special place is captured as asked; the other
// special places keep their contents out.
TEST_F(CaptureExclusionsTest, ATargetInsideASpecialPlaceIsCapturedAsAsked) {
  const std::string root = folder_.at("root");
  makeTree(root, {"tmp/mine/notes.txt", "tmp/other", "var/tmp/left", "lost+found/kept/x"});
  ScopedEnvironment local("KAVRELL_LOCAL_ROOT", root);
  CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{});
  auto command = commandWithArchive(createArchive());
  auto volume = WBVolumeInfo::volumeInfoForPath(root);

  // What the capture applies: the special items and the exclusion choices together.
  auto captureFilter = [&] {
    auto both = AndFilter::filter();
    both->addFilter(command->excludeSpecialItemsFilterOnVolume(volume));
    both->addFilter(command->excludeFilterDefinition()->filter());
    return both->optimized();
  };
  command->setTargets({root + "/tmp/mine", root + "/lost+found/kept"});
  auto seen = testing::walk(root, captureFilter());
  EXPECT_EQ(seen->files.count("tmp/mine/notes.txt"), 1u);
  EXPECT_EQ(seen->files.count("lost+found/kept/x"), 1u);
  EXPECT_EQ(seen->files.count("var/tmp/left"), 0u);

  command->setTargets({root + "/var"});
  seen = testing::walk(root, captureFilter());
  EXPECT_EQ(seen->files.count("tmp/mine/notes.txt"), 0u);
  EXPECT_EQ(seen->files.count("var/tmp/left"), 0u);
}

// The folder that holds the volume's snapshots is left out at the top of the captured
// volume, wherever that volume is mounted.
TEST_F(CaptureExclusionsTest, TheVolumesSnapshotFolderIsLeftOut) {
  const std::string top = folder_.at("volume");
  makeTree(top, {".kavrell-snapshots/com.kavrell.capture.1.2/etc/passwd", "data/.kavrell-snapshots/kept"});
  ScopedEnvironment local("KAVRELL_LOCAL_ROOT", folder_.at("absent-root"));
  CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{});
  auto command = commandWithArchive(createArchive());
  // A stand-in volume mounted at the folder.
  MountEntry mount;
  mount.mountPoint = top;
  mount.root = "/";
  mount.fsType = WBVolumeInfo::volumeInfoForPath(top)->cFilesystemType();
  mount.source = "stand-in";
  mount.mountOptions = "rw";
  auto volume = WBVolumeInfo::makeWithMount(mount);
  auto seen = testing::walk(top, command->excludeSpecialItemsFilterOnVolume(volume));
  EXPECT_EQ(seen->folders.count(".kavrell-snapshots"), 0u);
  EXPECT_EQ(seen->files.count(".kavrell-snapshots/com.kavrell.capture.1.2/etc/passwd"), 0u);
  EXPECT_EQ(seen->files.count("data/.kavrell-snapshots/kept"), 1u);
}

TEST_F(CaptureExclusionsTest, MissingSpecialPlacesLeaveEverythingIn) {
  // Nothing of the stand-in root exists; the archive is not on the walked tree.
  const std::string root = folder_.at("empty-root");
  makeTree(root, {"data/tmp/file", "data/proc/x"});
  ScopedEnvironment local("KAVRELL_LOCAL_ROOT", root + "/absent");
  CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{});
  auto command = commandWithArchive(createArchive());
  auto filter = command->excludeSpecialItemsFilterOnVolume(WBVolumeInfo::volumeInfoForPath(root));
  auto seen = testing::walk(root + "/data", filter);
  EXPECT_EQ(seen->files, (std::set<std::string>{"tmp/file", "proc/x"}));
}

TEST_F(CaptureExclusionsTest, ExclusionDefinitionComesFromTheArchiveOrTheDefault) {
  FilterDefinition::registerArchivedClasses();
  ExcludeALaCarteFilterDef stored;
  stored.setFilter(ExcludeALaCarteFilterDef::kTrash, true);

  struct Case {
    const char* name;
    std::optional<PlistValue> setting;
    std::set<std::string> choices;
    bool logged;
  };
  auto defaults = ExcludeALaCarteFilterDef::defaultFilterDef()->filters();
  const Case cases[] = {
      {"none", std::nullopt, defaults, false},
      {"stored", PlistValue(FilterDefinition::archivedData(stored)), {ExcludeALaCarteFilterDef::kTrash}, false},
      {"damaged", PlistValue(PlistData{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}),
       defaults, true},
      {"another kind", PlistValue(std::string("trash")), defaults, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = createArchive(std::string(c.name) + ".varnia");
    {
      auto package = RepositoryPackage::makeWithRepositoryPath(path);
      package->prepareWithMode(PreparationMode::captureWithDataHash());
      package->setSetting(c.setting, CaptureCommand::kExcludeFilterSetting);
      package->finish();
      package->close();
    }
    const size_t before = unreadableLines();
    auto command = commandWithArchive(path);
    auto definition = command->excludeFilterDefinition();
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->filters(), c.choices);
    EXPECT_EQ(unreadableLines() - before, c.logged ? 1u : 0u);
    package_->close();
    package_ = nullptr;
  }
}

// The whole command: an archive that lies inside the captured folder, and stack
// containers there, are left out of the layer; the rest is captured.
TEST_F(CaptureExclusionsTest, ACaptureNeverTakesItsOwnArchiveNorStackContainers) {
  // /tmp, where the test folders live, holds special items only below a stand-in root.
  ScopedEnvironment data("XDG_DATA_HOME", folder_.at("data"));
  ScopedEnvironment local("KAVRELL_LOCAL_ROOT", folder_.at("local"));
  const std::string source = folder_.at("source");
  makeTree(source, {"notes.txt", "keep/a.txt", "stack.klstack/part", "deep/old.klstack"});
  const std::string archive = source + "/archive.varnia";
  auto created = CreateRepositoryCommand::createPackageAtPath(archive, std::nullopt);
  created->finish();
  created->close();

  auto command = CaptureCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  command->addTargetPath(WBPath::pathWithPath(source));
  command->setDisableSnapshots(true);
  auto failure = runToEnd(command, std::chrono::seconds(120));
  ASSERT_FALSE(failure) << failure->what();

  auto package = RepositoryPackage::makeWithRepositoryPath(archive);
  package->prepareWithMode(PreparationMode::kRestore);
  ASSERT_EQ(package->layerSet()->count(), 1u);
  auto session = package->layerSet()->layers().front()->sessionPackage();
  ASSERT_TRUE(session && session->sessionStats());
  EXPECT_EQ(session->sessionStats()->fileCount(), 2u);  // notes.txt, keep/a.txt
  auto root = package->layerSet()->compositeAllLayers();
  auto volumes = root->volumeNodes();
  ASSERT_EQ(volumes.size(), 1u);
  auto volumeNode = std::dynamic_pointer_cast<LayerContainerNode>(volumes.front());
  const std::string sourceOnVolume = *WBVolumeInfo::volumeInfoForPath(source)->relativePathOfPath(*WBPath::pathWithPath(source));
  auto top = testing::capturedNodeAt(volumeNode, sourceOnVolume);
  ASSERT_TRUE(top) << sourceOnVolume;
  top->resolvedDetails();  // reads the folder record, which lists the subfolders
  // A folder the filter leaves out stays in the layer as an excluded placeholder.
  auto captured = [&](const char* name) {
    auto node = std::dynamic_pointer_cast<LayerContainerNode>(top->subnodes()->nodeMatchingName(name));
    auto details = node ? node->resolvedDetails() : nullptr;
    return details && !details->excluded();
  };
  EXPECT_TRUE(captured("keep"));
  EXPECT_TRUE(captured("deep"));
  EXPECT_FALSE(captured("archive.varnia"));
  EXPECT_FALSE(captured("stack.klstack"));
  package->close();
}

}  // namespace
}  // namespace kavrell
