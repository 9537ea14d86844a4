// Folder trees captured into an archive and brought back through the restore processors
// alone, into empty folders, then compared item by item with what was captured: bytes,
// kinds, modes, owners, times to the nanosecond, user attributes, access lists, symbolic
// link targets, holes and hard links. Then what a second capture stores: only what
// changed, each layer coming back as it was; a renamed file and a file shifted by one
// inserted byte adding almost no data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>

#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/FileFlags.h"
#include "platform/testing/TestSupport.h"
#include "processing/CaptureProcessor.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreProcessor.h"
#include "processing/RestoreWriteQueue.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/CaptureFixture.h"
#include "processing/testing/SampleTree.h"
#include "processing/testing/TreeComparison.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::CaptureResult;
using testing::SampleTree;
using testing::TemporaryFolder;
using testing::TreeComparison;

constexpr uint64_t kBlock = 32768;

// What a composite of layers holds, file by file: the record number and whether the
// composite shows the file as deleted, by path relative to the captured folder.
struct FileEntry {
  uint32_t record = 0;
  bool deleted = false;
  bool operator==(const FileEntry&) const = default;
};
void PrintTo(const FileEntry& entry, std::ostream* out) {
  *out << "record " << entry.record << (entry.deleted ? " (deleted)" : "");
}
using FileMap = std::map<std::string, FileEntry>;

// The first folder of that name at any depth below `node`.
LayerContainerNodeRef folderNamed(const LayerContainerNodeRef& node, const std::string& name) {
  node->resolvedDetails();  // seeds the children
  for (const auto& child : node->subnodes()->unorderedNodes()) {
    auto folder = std::dynamic_pointer_cast<LayerContainerNode>(child);
    if (!folder) continue;
    if (child->name() == name) return folder;
    if (auto found = folderNamed(folder, name)) return found;
  }
  return nullptr;
}

void collectFiles(const LayerContainerNodeRef& node, const std::string& path, FileMap& files) {
  auto details = node->resolvedDetails();
  if (details && details->fileList()) {
    for (const auto& file : details->fileList()->unorderedNodes())
      files[path + file->name().value_or("?")] = {file->packageNumber(), file->isDeleted()};
  }
  for (const auto& child : node->subnodes()->unorderedNodes()) {
    if (auto folder = std::dynamic_pointer_cast<LayerContainerNode>(child))
      collectFiles(folder, path + child->name().value_or("?") + "/", files);
  }
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class CaptureRestoreRoundTripTest : public testing::CaptureFixture {
 protected:
  void SetUp() override { makeArchive(0); }

  // A new, empty archive with the duplicate-search level (0 none, 1 aggressive) and an
  // empty source folder, in place of any earlier ones.
  void makeArchive(unsigned searchLevel) {
    std::filesystem::remove_all(archive());
    std::filesystem::remove_all(source());
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->setDopplerSearchLevel(searchLevel);
    package->finish();
    package->close();
    std::filesystem::create_directories(source());
  }

  CaptureResult capture() {
    CaptureResult result = testing::captureFolder(archive(), source());
    EXPECT_TRUE(result.layer);
    EXPECT_FALSE(result.softException) << (result.softException ? result.softException->what() : "");
    EXPECT_EQ(result.statistics->fileFailures() + result.statistics->directoryFailures(), 0u);
    return result;
  }

  // Keeps the source as it stands now (cp -a keeps everything the comparison sees).
  std::string keepState(const std::string& name) {
    const std::string path = folder_.at(name);
    run("cp -a '" + source() + "' '" + path + "'");
    return path;
  }

  // Opens the archive for reading while the callback looks at it.
  template <typename Look>
  void inspect(Look look) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    look(package);
    package->close();
  }

  static LayerContainerNodeRef volumeOf(const std::shared_ptr<LayerRoot>& root) {
    auto volumes = root ? root->volumeNodes() : LayerNodeArray{};
    EXPECT_EQ(volumes.size(), 1u);
    return volumes.empty() ? nullptr : std::dynamic_pointer_cast<LayerContainerNode>(volumes.front());
  }

  // The files of the layers first … last composited (deleted ones shown when asked).
  FileMap filesOf(int64_t first, int64_t last, bool includeDeleted = false) {
    FileMap files;
    inspect([&](const RepositoryPackage::Ref& package) {
      // The nodes hold their root weakly: it must live while they are read.
      auto root = package->layerSet()->compositeLayersFrom(first, last, includeDeleted);
      auto volume = volumeOf(root);
      if (volume) collectFiles(volume, "", files);
    });
    return files;
  }

  // Restores the captured folder as the layers first … last composited show it into a
  // new, empty folder, as a whole-volume restore does; answers the folder.
  std::string restore(int64_t first, int64_t last, const std::string& name) {
    const std::string destination = folder_.at(name);
    std::filesystem::create_directories(destination);
    inspect([&](const RepositoryPackage::Ref& package) {
      auto root = package->layerSet()->compositeLayersFrom(first, last, false);
      auto volume = volumeOf(root);
      ASSERT_TRUE(volume);
      auto context = restoreInto(destination, package, volume);
      EXPECT_EQ(context->stats()->fileFailures() + context->stats()->directoryFailures(), 0u);
      // Each folder gave its records back once it was written: neither the composite
      // nor the layers' own trees still hold them.
      EXPECT_EQ(testing::nodesHoldingRecords(volume), 0u);
      for (const auto& layer : package->layerSet()->layers()) {
        for (const auto& node : layer->layerRoot()->volumeNodes())
          EXPECT_EQ(testing::nodesHoldingRecords(std::dynamic_pointer_cast<LayerContainerNode>(node)), 0u);
      }
    });
    return destination;
  }

  // Walks the restore of `volume` into `destination`; raises what the restore raises.
  static std::shared_ptr<RestoreContext> restoreInto(const std::string& destination, const RepositoryPackage::Ref& package,
                                                     const LayerContainerNodeRef& volume) {
    auto delegate = std::make_shared<testing::CountingDelegate>();
    auto context = std::make_shared<RestoreContext>(delegate, package);
    context->startStats();
    context->createStatusReporters();
    auto processor = CatalogProcessor::make<RestoreProcessor>(WBDirectory::directoryWithPath(destination), volume, context);
    processor->setDelegate(delegate);
    processor->process();
    return context;
  }

  // `groups` folders of `perGroup` folders of two small files each, below the source;
  // answers the leaf folders.
  std::vector<std::string> makeSmallFolders(int groups, int perGroup) {
    std::vector<std::string> leaves;
    for (int g = 0; g < groups; ++g) {
      for (int f = 0; f < perGroup; ++f) {
        const std::string leaf = source() + "/g" + std::to_string(g) + "/f" + std::to_string(f);
        std::filesystem::create_directories(leaf);
        for (int n = 0; n < 2; ++n) {
          testing::writeFile(leaf + "/n" + std::to_string(n), std::string(size_t(500 + 37 * f + n), char('a' + (g + f + n) % 26)));
        }
        leaves.push_back(leaf);
      }
    }
    return leaves;
  }

  // The archive keeps times in steps of 1/65536 second, cutting off the rest.
  static void expectEqualTrees(const std::string& expected, const std::string& restored) {
    TreeComparison::Options options;
    options.timeSlackNanos = 1000000000 / 65536 + 1;
    const auto differences = TreeComparison::compare(expected, restored, options);
    EXPECT_TRUE(differences.empty()) << TreeComparison::describe(differences);
  }

  static ino_t inodeOf(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  }
};

TEST_F(CaptureRestoreRoundTripTest, SampleTreeComesBackEqualIntoAnEmptyFolder) {
  SampleTree tree = SampleTree::build(source());
  capture();
  const std::string restored = restore(0, 0, "restored");
  expectEqualTrees(source(), restored);

  // Spelled out, for the two that a plain copy gets wrong most easily.
  const std::string sparse = restored + "/" + SampleTree::kSparseFile;
  EXPECT_LT(TreeComparison::allocatedBytes(sparse), SampleTree::kSparseHoleSize / 2) << "the hole was filled";
  EXPECT_EQ(inodeOf(restored + "/" + SampleTree::kHardLinkA), inodeOf(restored + "/" + SampleTree::kHardLinkB));
}

// Nothing changed: the second layer writes no file record, and the two layers
// composited still hold the whole tree.
// A restore keeps the records of a folder's files for their writing, except in a folder
// of thousands of files: there each record is read again as its file is written, and
// the folder comes back the same either way (links and hard links among its files).
TEST_F(CaptureRestoreRoundTripTest, AWideFolderComesBackEqualWithoutHoldingAllItsRecords) {
  constexpr int kWide = 2100;
  const std::string wide = source() + "/wide";
  std::filesystem::create_directories(wide);
  std::filesystem::create_directories(source() + "/narrow");
  for (int i = 0; i < kWide; ++i) {
    testing::writeFile(wide + "/f" + std::to_string(i), std::string(size_t(i % 97), char('a' + i % 26)));
  }
  testing::writeFile(source() + "/narrow/one", "one");
  std::filesystem::create_symlink("f1", wide + "/link");
  std::filesystem::create_hard_link(wide + "/f2", wide + "/hard");
  capture();

  const bool kept = LayerFileInfo::keepPackages();
  LayerFileInfo::setKeepPackages(true);
  inspect([&](const RepositoryPackage::Ref& package) {
    auto root = package->layerSet()->compositeLayersFrom(0, 0, false);
    auto volume = volumeOf(root);
    ASSERT_TRUE(volume);
    auto entriesHoldingRecords = [&](const std::string& name) {
      auto folder = folderNamed(volume, name);
      EXPECT_TRUE(folder) << name;
      size_t holding = 0;
      if (!folder) return holding;
      for (const auto& node : folder->resolvedDetails()->fileList()->unorderedNodes()) {
        if (std::static_pointer_cast<LayerFileInfo>(node)->filePackage()) ++holding;
      }
      return holding;
    };
    EXPECT_EQ(entriesHoldingRecords("narrow"), 1u);
    EXPECT_EQ(entriesHoldingRecords("wide"), 0u);
  });
  const std::string restored = restore(0, 0, "restored");
  LayerFileInfo::setKeepPackages(kept);
  expectEqualTrees(source(), restored);
  EXPECT_EQ(inodeOf(restored + "/wide/f2"), inodeOf(restored + "/wide/hard"));
}

// The files of many small folders are written side by side while the walk goes on, in
// more folders than wait at once; each folder still gets its own mode and dates after
// everything inside it, read-only folders and the folders holding them included.
TEST_F(CaptureRestoreRoundTripTest, ManySmallFoldersComeBackWithTheirModesAndDatesSetLast) {
  constexpr int kGroups = 12;
  constexpr int kPerGroup = 25;
  static_assert(kGroups * (kPerGroup + 1) > int(RestoreWriteQueue::kFoldersWaiting));
  const std::vector<std::string> leaves = makeSmallFolders(kGroups, kPerGroup);
  auto age = [](const std::string& path, time_t seconds, mode_t mode) {
    const timespec times[2] = {{seconds, 0}, {seconds + 1, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  for (size_t i = 0; i < leaves.size(); ++i) age(leaves[i], time_t(1000000000 + 3600 * i), i % 7 == 0 ? 0555 : 0750);
  for (int g = 0; g < kGroups; ++g) age(source() + "/g" + std::to_string(g), time_t(900000000 + 60 * g), g % 4 == 0 ? 0555 : 0710);
  capture();
  const std::string restored = restore(0, 0, "restored");
  expectEqualTrees(source(), restored);
  run("chmod -R u+rwX '" + source() + "' '" + restored + "'");
}

// A full disk met by a worker in any folder fails the restore naming the file; every file
// left under its own name is complete and no temporary one remains.
TEST_F(CaptureRestoreRoundTripTest, AFullDiskInAnyFolderFailsTheRestoreNamingTheFileAndLeavesNoPartOfIt) {
  makeSmallFolders(6, 20);
  capture();
  const std::string destination = folder_.at("restored");
  std::filesystem::create_directories(destination);
  KLException failure("none", "none");
  inspect([&](const RepositoryPackage::Ref& package) {
    auto root = package->layerSet()->compositeLayersFrom(0, 0, false);
    auto volume = volumeOf(root);
    ASSERT_TRUE(volume);
    FaultyFileCalls calls;
    ScopedFileCalls installed(calls);
    calls.failWritesFrom(100, ENOSPC);  // some dozens of files in, in whatever order the workers go
    failure = testing::raised([&] { restoreInto(destination, package, volume); });
  });
  EXPECT_EQ(failure.name(), KLException::DiskFull) << failure.what();
  const auto named = failure.details().find("Path");
  ASSERT_NE(named, failure.details().end()) << failure.what();
  const std::string path = named->second.stringValue();
  ASSERT_EQ(path.rfind(destination + "/", 0), 0u) << path;
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file that failed is not there";
  EXPECT_TRUE(std::filesystem::is_regular_file(source() + path.substr(destination.size()))) << path << " names a captured file";
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(destination)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string relative = entry.path().string().substr(destination.size());
    const std::string original = source() + relative;
    ASSERT_TRUE(std::filesystem::exists(original)) << relative << ": no temporary file is left";
    EXPECT_EQ(testing::readFile(entry.path().string()), testing::readFile(original)) << relative << " is complete";
  }
  EXPECT_GT(files, 0u);
  EXPECT_LT(files, 240u);
}

TEST_F(CaptureRestoreRoundTripTest, UnchangedSecondCaptureComesBackWhole) {
  SampleTree::build(source());
  capture();
  CaptureResult second = capture();
  EXPECT_EQ(second.statistics->filePackageCount(), 0u);
  EXPECT_EQ(filesOf(0, 1), filesOf(0, 0));
  expectEqualTrees(source(), restore(0, 1, "restored"));
}

TEST_F(CaptureRestoreRoundTripTest, SecondCaptureStoresOnlyWhatChangedAndEachLayerComesBackAsItWas) {
  SampleTree::build(source());
  capture();
  const std::string firstState = keepState("first-state");
  const FileMap firstFiles = filesOf(0, 0);

  const std::string changed = SampleTree::kMidFile, added = "folder/added", deleted = SampleTree::kPrivateFile;
  SampleTree::writeFile(at(changed), SampleTree::patternBytes(SampleTree::kMidFileSize + 1, 99));
  SampleTree::writeFile(at(added), "a file of the second layer\n");
  ASSERT_EQ(::unlink(at(deleted).c_str()), 0);
  CaptureResult second = capture();
  const std::string secondState = keepState("second-state");

  // Two file records (the changed and the added file), two folder records (the top
  // folder and the folder that gained a file); everything else inherited.
  EXPECT_EQ(second.statistics->filePackageCount(), 2u);
  EXPECT_EQ(second.statistics->directoryPackageCount(), 2u);
  const FileMap secondFiles = filesOf(0, 1);
  for (const auto& [path, entry] : firstFiles) {
    SCOPED_TRACE(TreeComparison::printable(path));
    if (path == deleted) {
      EXPECT_FALSE(secondFiles.count(path));
    } else if (path == changed) {
      ASSERT_TRUE(secondFiles.count(path));
      EXPECT_NE(secondFiles.at(path).record, entry.record);
    } else {
      EXPECT_EQ(secondFiles.count(path) ? secondFiles.at(path) : FileEntry{}, entry) << "not inherited";
    }
  }
  ASSERT_TRUE(secondFiles.count(added));
  EXPECT_EQ(secondFiles.size(), firstFiles.size());

  // With deleted items shown, the composite keeps the deleted file, marked so.
  const FileMap withDeleted = filesOf(0, 1, true);
  ASSERT_TRUE(withDeleted.count(deleted));
  EXPECT_TRUE(withDeleted.at(deleted).deleted);
  EXPECT_FALSE(withDeleted.at(changed).deleted);

  expectEqualTrees(firstState, restore(0, 0, "first-restored"));
  expectEqualTrees(secondState, restore(0, 1, "second-restored"));
}

// A re-capture takes a file whose size and times match its earlier record as unchanged
// without listing its attributes: every change of attributes, access list, mode, owner
// or flags moves the change time, so such a file is captured again and comes back with
// the change; a file that was only read (its access time alone moved) is not read again.
TEST_F(CaptureRestoreRoundTripTest, MetadataChangesAreCapturedAgainAndReadsAlone) {
  struct MetadataChange {
    const char* file;
    std::function<int(const std::string& path)> apply;  // 0, or the errno that skips the case
  };
  auto errorOr = [](int result) { return result == 0 ? 0 : errno; };
  const std::vector<MetadataChange> changes = {
      {"attribute", [&](const std::string& path) {
         return errorOr(::lsetxattr(path.c_str(), "user.kavrell.test", "new", 3, 0));
       }},
      {"access-list", [&](const std::string& path) {
         acl_t acl = ::acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
         const int result = errorOr(::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl));
         ::acl_free(acl);
         return result;
       }},
      {"mode", [&](const std::string& path) { return errorOr(::chmod(path.c_str(), 0600)); }},
      {"owner", [&](const std::string& path) { return ::geteuid() == 0 ? errorOr(::lchown(path.c_str(), 65534, 65534)) : EPERM; }},
      {"flags", [&](const std::string& path) { return writeFileFlags(path, kUFNoDump); }},
  };
  for (const auto& change : changes) SampleTree::writeFile(at(change.file), std::string("the file ") + change.file + "\n");
  SampleTree::writeFile(at("read-only-since"), "a file that is only read between the captures\n");
  // An access time well before the modification time, so that a read moves it.
  struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("read-only-since").c_str(), times, 0), 0);
  capture();
  const FileMap firstFiles = filesOf(0, 0);

  std::vector<std::string> changed;
  for (const auto& change : changes) {
    if (int err = change.apply(at(change.file)); err == 0) {
      changed.push_back(change.file);
    } else {
      std::printf("%s left unchanged here: %s\n", change.file, std::strerror(err));
    }
  }
  struct stat before{};
  ASSERT_EQ(::stat(at("read-only-since").c_str(), &before), 0);
  run("cat '" + at("read-only-since") + "' > /dev/null");
  struct stat after{};
  ASSERT_EQ(::stat(at("read-only-since").c_str(), &after), 0);
  const bool accessTimeMoved = after.st_atim.tv_sec != before.st_atim.tv_sec;
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  CaptureResult second = capture();
  // Only the changed files have records of their own; the file only read is inherited.
  EXPECT_EQ(second.statistics->filePackageCount(), changed.size());
  const FileMap secondFiles = filesOf(0, 1);
  for (const auto& file : changed) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(secondFiles.count(file));
    EXPECT_NE(secondFiles.at(file).record, firstFiles.at(file).record);
  }
  if (!accessTimeMoved) std::printf("the file system kept the access time: the read-only case shows nothing\n");
  EXPECT_EQ(secondFiles.at("read-only-since"), firstFiles.at("read-only-since"));

  const std::string restored = restore(0, 1, "restored");
  expectEqualTrees(source(), restored);
  if (std::find(changed.begin(), changed.end(), "flags") != changed.end()) {
    uint32_t flags = 0;
    ASSERT_EQ(readFileFlags(restored + "/flags", flags), 0);
    EXPECT_TRUE(flags & kUFNoDump);
  }
}

// A 10 MiB file of new data, captured once; then the change; then the second capture.
struct BigFileChange {
  const char* name;
  unsigned searchLevel;                      // the archive's duplicate-search level (0 none, 1 aggressive)
  std::function<void(const std::string& source)> change;
  int64_t mostPhysical, leastPhysical;       // bounds of the data the second capture adds
};

TEST_F(CaptureRestoreRoundTripTest, MovedDataIsFoundAgainInsteadOfStored) {
  constexpr uint64_t kSize = uint64_t(10) << 20;
  const std::string original = SampleTree::patternBytes(kSize, 5);
  const BigFileChange cases[] = {
      {"renamed", 0,
       [](const std::string& source) {
         ASSERT_EQ(::rename((source + "/big").c_str(), (source + "/renamed").c_str()), 0);
       },
       64 * 1024, 0},
      // One small block with the byte; every old block found one byte further on.
      {"one byte inserted at the start, aggressive search", 1,
       [&](const std::string& source) { SampleTree::writeFile(source + "/big", "X" + original); }, 64 * 1024, 0},
      // Without the search every shifted block is new: the bound above means something.
      {"one byte inserted at the start, no search", 0,
       [&](const std::string& source) { SampleTree::writeFile(source + "/big", "X" + original); }, INT64_MAX,
       int64_t(kSize) - int64_t(kBlock)},
  };
  int index = 0;
  for (const auto& change : cases) {
    SCOPED_TRACE(change.name);
    makeArchive(change.searchLevel);
    SampleTree::writeFile(at("big"), original);
    SampleTree::writeFile(at("small"), "unchanged\n");
    CaptureResult first = capture();
    EXPECT_GE(first.statistics->physicalData(), int64_t(kSize));

    change.change(source());
    CaptureResult second = capture();
    EXPECT_LE(second.statistics->physicalData(), change.mostPhysical);
    EXPECT_GE(second.statistics->physicalData(), change.leastPhysical);
    if (change.mostPhysical < int64_t(kSize)) {
      EXPECT_GE(second.statistics->duplicateData(), int64_t(kSize - kBlock));
    }
    expectEqualTrees(source(), restore(0, 1, "restored-" + std::to_string(index++)));
  }
}

}  // namespace
}  // namespace kavrell
