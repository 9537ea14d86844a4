// Captures of real folders into a real archive, read back record by record: what a first
// capture writes, what a second one inherits or writes again, exclusions and capture
// preferences, hard links, and items that cannot be read.
#include "processing/CaptureProcessor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "processing/CaptureCommandServices.h"
#include "status/FileCommandStatus.h"
#include "processing/CaptureContext.h"
#include "processing/EventDirectory.h"
#include "processing/PathLogLine.h"
#include "processing/PatternFilterDef.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/CaptureFixture.h"
#include "processing/testing/UnprivilegedChild.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "repository/package/PackageNumberSet.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::CaptureOptions;
using testing::CaptureResult;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// One directory record as read back: its own file records by name (excluded
// placeholders as "x:name"), the records it inherits, its flags.
struct FolderRecord {
  std::string name;
  uint16_t flags = 0;
  bool hasMetadata = false;
  std::map<std::string, uint32_t> files;
  std::set<uint32_t> inheritedFiles;
  std::set<uint32_t> inheritedFolders;
  int64_t aggregateSize = 0;
};

std::set<uint32_t> membersOf(const std::shared_ptr<PackageNumberSet>& set) {
  if (!set) return {};
  auto all = set->allPackages();
  return {all.begin(), all.end()};
}

// Records a capture command's services: the folders whose changes were ignored.
class RecordingCaptureServices : public CaptureCommandServices {
 public:
  void addIgnoredDirectory(const std::shared_ptr<WBDirectory>& directory) override {
    ignored.push_back(directory->name());
  }
  bool logCaptureDecisions() const override { return true; }
  std::vector<std::string> ignored;
};

class CaptureProcessorTest : public testing::CaptureFixture {
 protected:
  void make(const std::vector<std::string>& items) { testing::makeTree(source(), items); }

  // Opens the archive for reading while the callback looks at it.
  template <typename Look>
  void inspect(Look look) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    look(*package);
    package->close();
  }

  static FolderRecord folderRecord(RepositoryPackage& package, uint32_t number) {
    auto record = std::dynamic_pointer_cast<DirectoryPackage>(
        package.packageStore()->package(number, kPackageTypeDirectory));
    EXPECT_TRUE(record) << number;
    FolderRecord folder;
    if (!record) return folder;
    folder.name = record->name();
    folder.flags = record->flags();
    folder.hasMetadata = record->hasMetadata();
    folder.aggregateSize = record->aggregateSize();
    for (uint32_t file : membersOf(record->fileSet())) {
      auto item = fileRecord(package, file);
      folder.files[(item->excluded() ? "x:" : "") + item->name()] = file;
    }
    folder.inheritedFiles = membersOf(record->inheritedFileSet());
    folder.inheritedFolders = membersOf(record->inheritedDirectorySet());
    return folder;
  }

  static std::shared_ptr<FilePackage> fileRecord(RepositoryPackage& package, uint32_t number) {
    return std::dynamic_pointer_cast<FilePackage>(package.packageStore()->package(number, kPackageTypeFile));
  }

  // The record numbers of the subfolders the new layer's tree holds, by name.
  static std::map<std::string, LayerContainerNodeRef> subfolders(const LayerContainerNodeRef& node) {
    std::map<std::string, LayerContainerNodeRef> named;
    for (const auto& child : node->subnodes()->unorderedNodes())
      named[child->name().value_or("?")] = std::dynamic_pointer_cast<LayerContainerNode>(child);
    return named;
  }

  static LayerContainerNodeRef volumeNodeOf(const CaptureResult& result) {
    auto volumes = result.layer->layerRoot()->volumeNodes();
    EXPECT_EQ(volumes.size(), 1u);
    return volumes.empty() ? nullptr : std::dynamic_pointer_cast<LayerContainerNode>(volumes.front());
  }
};

TEST_F(CaptureProcessorTest, FirstCaptureWritesARecordForEveryItemAndTheFolderTree) {
  make({"a.txt", "sub/c.txt", "sub/deeper/d.txt", "empty/"});
  testing::writeFile(at("big.bin"), std::string(100000, 'b'));
  ASSERT_EQ(::symlink("a.txt", at("link").c_str()), 0);

  CaptureResult result = capture();
  ASSERT_TRUE(result.layer);
  EXPECT_FALSE(result.softException);
  const auto& stats = *result.statistics;
  EXPECT_EQ(stats.fileCount(), 5u);
  EXPECT_EQ(stats.directoryCount(), 4u);
  EXPECT_EQ(stats.directoryPackageCount(), 4u);
  EXPECT_EQ(stats.itemCount(), 9u);
  EXPECT_EQ(stats.fileFailures() + stats.directoryFailures(), 0u);
  ASSERT_TRUE(result.context->captureStatus());
  EXPECT_EQ(result.context->captureStatus()->itemCount(), 9);

  auto volume = volumeNodeOf(result);
  ASSERT_TRUE(volume);
  auto top = subfolders(volume);
  ASSERT_EQ(top.size(), 2u);
  ASSERT_TRUE(top.count("sub") && top.count("empty"));
  auto below = subfolders(top["sub"]);
  ASSERT_EQ(below.size(), 1u);
  ASSERT_TRUE(below.count("deeper"));

  inspect([&](RepositoryPackage& package) {
    EXPECT_EQ(package.layerSet()->count(), 1u);
    FolderRecord root = folderRecord(package, result.volumeRecord);
    EXPECT_TRUE(root.hasMetadata);
    EXPECT_EQ(root.files.size(), 3u);
    EXPECT_TRUE(root.files.count("a.txt") && root.files.count("big.bin") && root.files.count("link"));
    EXPECT_TRUE(root.inheritedFiles.empty() && root.inheritedFolders.empty());
    // Every file's logical size, the link's target length and the subfolders' files included.
    EXPECT_EQ(root.aggregateSize, 100000 + 5 + 5 + 9 + 16);
    EXPECT_EQ(root.flags & (kItemFlagExcluded | 0x0400), 0);

    auto big = fileRecord(package, root.files["big.bin"]);
    ASSERT_TRUE(big && big->forkWithName(""));
    EXPECT_EQ(big->forkWithName("")->length(), 100000);
    ASSERT_TRUE(big->metadata());
    EXPECT_EQ(big->metadata()->type(), Metadata::kTypeRegular);

    FolderRecord sub = folderRecord(package, top["sub"]->packageNumber());
    EXPECT_EQ(sub.name, "sub");
    EXPECT_EQ(sub.files.size(), 1u);
    EXPECT_TRUE(sub.files.count("c.txt"));
    FolderRecord deeper = folderRecord(package, below["deeper"]->packageNumber());
    EXPECT_TRUE(deeper.files.count("d.txt"));
    FolderRecord empty = folderRecord(package, top["empty"]->packageNumber());
    EXPECT_TRUE(empty.files.empty() && empty.hasMetadata);
  });
}

TEST_F(CaptureProcessorTest, UnchangedSecondCaptureInheritsEverythingAndWritesNoItemRecord) {
  make({"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt", "empty/"});
  CaptureResult first = capture();
  CaptureResult second = capture();
  ASSERT_TRUE(second.layer);
  EXPECT_EQ(second.statistics->fileCount(), 0u);
  EXPECT_EQ(second.statistics->filePackageCount(), 0u);
  // The whole folder was carried over: the new layer's volume is a bare record without
  // metadata, through which the first layer's folder shows.
  EXPECT_EQ(second.statistics->directoryPackageCount(), 1u);
  EXPECT_NE(second.volumeRecord, first.volumeRecord);
  EXPECT_NE(second.sessionNumber, first.sessionNumber);
  inspect([&](RepositoryPackage& package) { EXPECT_EQ(package.layerSet()->count(), 2u); });
}

TEST_F(CaptureProcessorTest, ChangedAddedAndDeletedFilesAreWrittenAndTheRestInherited) {
  make({"a.txt", "b.txt", "same.txt", "sub/c.txt", "sub/keep.txt", "sub/deeper/d.txt", "empty/"});
  CaptureResult first = capture();
  FolderRecord before, subBefore;
  uint32_t deeperRecord = 0, emptyRecord = 0;
  auto firstTop = subfolders(volumeNodeOf(first));
  deeperRecord = subfolders(firstTop["sub"])["deeper"]->packageNumber();
  emptyRecord = firstTop["empty"]->packageNumber();
  inspect([&](RepositoryPackage& package) {
    before = folderRecord(package, first.volumeRecord);
    subBefore = folderRecord(package, firstTop["sub"]->packageNumber());
  });

  testing::writeFile(at("a.txt"), "a longer content");  // size changed
  testing::writeFile(at("same.txt"), "SAME.txt");         // same size, new content
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("same.txt").c_str(), later, 0), 0);
  testing::writeFile(at("new.txt"), "new");
  std::filesystem::remove(at("sub/c.txt"));

  CaptureResult second = capture();
  EXPECT_EQ(second.statistics->fileCount(), 3u);
  EXPECT_EQ(second.statistics->directoryPackageCount(), 2u);  // the top folder and sub
  auto top = subfolders(volumeNodeOf(second));
  ASSERT_EQ(top.size(), 1u);  // only sub was written again; empty is inherited
  ASSERT_TRUE(top.count("sub"));
  EXPECT_TRUE(top["sub"]->subnodes()->count() == 0);  // deeper is inherited, not a node

  inspect([&](RepositoryPackage& package) {
    FolderRecord root = folderRecord(package, second.volumeRecord);
    EXPECT_EQ(root.files.size(), 3u);
    EXPECT_TRUE(root.files.count("a.txt") && root.files.count("same.txt") && root.files.count("new.txt"));
    EXPECT_EQ(root.inheritedFiles, std::set<uint32_t>{before.files["b.txt"]});
    EXPECT_EQ(root.inheritedFolders, std::set<uint32_t>{emptyRecord});
    FolderRecord sub = folderRecord(package, top["sub"]->packageNumber());
    EXPECT_TRUE(sub.files.empty());
    EXPECT_EQ(sub.inheritedFiles, std::set<uint32_t>{subBefore.files["keep.txt"]});
    EXPECT_EQ(sub.inheritedFolders, std::set<uint32_t>{deeperRecord});
  });
}

TEST_F(CaptureProcessorTest, ExcludedItemsBecomePlaceholdersThatLaterCapturesInherit) {
  make({"keep.txt", "skip.tmp", "pref.txt", "inner/x.txt", "inner/y.log", "inner/" + std::string(CaptureProcessor::kExclusionFileName),
        "gone/z.txt", "hollow/h1.txt", "hollow/deep/h2.txt"});
  testing::writeFile(at("inner/") + CaptureProcessor::kExclusionFileName, "//*.log\n");
  FileCapturePreferences exclude;
  exclude.option = FileCapturePreferences::kExclude;
  exclude.setPreferencesAtPath(*WBPath::pathWithPath(at("pref.txt")));
  exclude.setPreferencesAtPath(*WBPath::pathWithPath(at("gone")));
  FileCapturePreferences hollow;
  hollow.option = FileCapturePreferences::kExcludeContents;
  hollow.setPreferencesAtPath(*WBPath::pathWithPath(at("hollow")));

  CaptureOptions options;
  auto tmp = PatternFilterDef::filterDefFromString("//*.tmp/+", std::nullopt);
  ASSERT_TRUE(tmp);
  options.filter = NotFilter::filterInverting(tmp->filter());
  SharedCaptureLogr log;
  RootPathLogLine::forgetRoots();
  CaptureResult first = capture(options);
  EXPECT_EQ(occurrences(log.logger()->text(), "Excluded items"), 1u);

  auto top = subfolders(volumeNodeOf(first));
  ASSERT_TRUE(top.count("gone") && top.count("hollow") && top.count("inner"));
  inspect([&](RepositoryPackage& package) {
    FolderRecord root = folderRecord(package, first.volumeRecord);
    EXPECT_TRUE(root.files.count("keep.txt"));
    EXPECT_TRUE(root.files.count("x:skip.tmp"));
    EXPECT_TRUE(root.files.count("x:pref.txt"));
    EXPECT_FALSE(fileRecord(package, root.files["x:pref.txt"])->metadata());
    FolderRecord gone = folderRecord(package, top["gone"]->packageNumber());
    EXPECT_TRUE(gone.flags & kItemFlagExcluded);
    EXPECT_TRUE(gone.files.empty());
    FolderRecord inner = folderRecord(package, top["inner"]->packageNumber());
    EXPECT_TRUE(inner.files.count("x.txt"));
    EXPECT_TRUE(inner.files.count("x:y.log"));
    // Excluding a folder's contents keeps the folder with its metadata, and every item in
    // it is a placeholder.
    FolderRecord hollowed = folderRecord(package, top["hollow"]->packageNumber());
    EXPECT_TRUE(hollowed.hasMetadata);
    EXPECT_FALSE(hollowed.flags & kItemFlagExcluded);
    EXPECT_TRUE(hollowed.files.count("x:h1.txt"));
    auto inside = subfolders(top["hollow"]);
    ASSERT_TRUE(inside.count("deep"));
    EXPECT_TRUE(folderRecord(package, inside["deep"]->packageNumber()).flags & kItemFlagExcluded);
  });

  // Nothing changed: the placeholders are inherited, nothing is written again.
  CaptureResult second = capture(options);
  EXPECT_EQ(second.statistics->fileCount(), 0u);
  EXPECT_EQ(second.statistics->directoryPackageCount(), 1u);  // the bare volume record
  EXPECT_NE(second.volumeRecord, first.volumeRecord);
}

TEST_F(CaptureProcessorTest, IgnoreExcludedItemsCapturesWhatOnlyThisArchiveWouldExclude) {
  make({"plain.txt", "everywhere.txt"});
  FileCapturePreferences plain;
  plain.option = FileCapturePreferences::kExclude;
  plain.setPreferencesAtPath(*WBPath::pathWithPath(at("plain.txt")));
  FileCapturePreferences everywhere = plain;
  everywhere.allArchives = true;
  everywhere.setPreferencesAtPath(*WBPath::pathWithPath(at("everywhere.txt")));
  {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    package->setSetting(PlistValue(true), "IgnoreExcludedItems");
    package->finish();
    package->close();
  }
  CaptureResult result = capture();
  inspect([&](RepositoryPackage& package) {
    FolderRecord root = folderRecord(package, result.volumeRecord);
    EXPECT_TRUE(root.files.count("plain.txt"));
    EXPECT_TRUE(root.files.count("x:everywhere.txt"));
  });
}

TEST_F(CaptureProcessorTest, IgnoredChangesInheritTheEarlierRecordAndAreReported) {
  make({"busy.txt", "calm.txt", "work/w.txt"});
  FileCapturePreferences ignore;
  ignore.option = FileCapturePreferences::kIgnoreChanges;
  ignore.ignoreScale = 2;  // days
  ignore.ignoreDuration = 7;
  ignore.setPreferencesAtPath(*WBPath::pathWithPath(at("busy.txt")));
  ignore.setPreferencesAtPath(*WBPath::pathWithPath(at("work")));
  CaptureResult first = capture();
  FolderRecord before;
  inspect([&](RepositoryPackage& package) { before = folderRecord(package, first.volumeRecord); });

  testing::writeFile(at("busy.txt"), "changed and longer");
  testing::writeFile(at("work/w.txt"), "changed and longer");
  testing::writeFile(at("calm.txt"), "changed and longer");
  auto services = std::make_shared<RecordingCaptureServices>();
  CaptureOptions options;
  options.command = services;
  SharedCaptureLogr log;
  CaptureResult second = capture(options);
  EXPECT_EQ(occurrences(log.logger()->text(), "Capture Decision; ignoring changes in file busy.txt"), 1u);
  EXPECT_EQ(second.statistics->itemsIgnored(), 2u);
  EXPECT_EQ(second.statistics->fileCount(), 1u);  // calm.txt
  EXPECT_EQ(services->ignored.size(), 2u);
  inspect([&](RepositoryPackage& package) {
    FolderRecord root = folderRecord(package, second.volumeRecord);
    EXPECT_TRUE(root.files.count("calm.txt"));
    EXPECT_TRUE(root.inheritedFiles.count(before.files["busy.txt"]));
    EXPECT_EQ(root.inheritedFolders.size(), 1u);  // work, carried over unread
  });
}

// Of two links to one inode, the one met second names the first one's record: in
// another folder, and in the same folder (where the first one's record is still pending).
TEST_F(CaptureProcessorTest, HardLinksOfOneInodeNameTheFirstLinksRecord) {
  for (const auto& [original, alias] : {std::pair{"one/original.txt", "two/alias.txt"},
                                        std::pair{"same/original.txt", "same/alias.txt"}}) {
    SCOPED_TRACE(alias);
    make({original, "two/"});
    ASSERT_EQ(::link(at(original).c_str(), at(alias).c_str()), 0);
  }
  CaptureResult result = capture();
  auto top = subfolders(volumeNodeOf(result));
  inspect([&](RepositoryPackage& package) {
    auto recordOf = [&](const std::string& path) {
      auto slash = path.find('/');
      return folderRecord(package, top[path.substr(0, slash)]->packageNumber()).files[path.substr(slash + 1)];
    };
    for (const auto& [original, alias] : {std::pair{"one/original.txt", "two/alias.txt"},
                                          std::pair{"same/original.txt", "same/alias.txt"}}) {
      SCOPED_TRACE(alias);
      const uint32_t first = recordOf(original), second = recordOf(alias);
      auto a = fileRecord(package, first), b = fileRecord(package, second);
      ASSERT_TRUE(a && b);
      EXPECT_TRUE(a->metadata()->isHardLink() && b->metadata()->isHardLink());
      // Whichever came first holds the data; the other names its record.
      const uint32_t aNames = a->metadata()->hardLinkPackage(), bNames = b->metadata()->hardLinkPackage();
      EXPECT_TRUE((aNames == 0 && bNames == first) || (bNames == 0 && aNames == second)) << aNames << " " << bNames;
    }
  });
}

// With a change history, a folder in which nothing changed has its subfolders inherited
// unread: a change the history did not report stays unseen; without one it is found.
TEST_F(CaptureProcessorTest, HistoryWithoutChangesBelowAFolderInheritsItsSubfoldersUnread) {
  struct Case {
    const char* name;
    bool history;
    uint32_t filesWritten;
  };
  for (const Case& c : {Case{"history", true, 1}, Case{"no history", false, 2}}) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();
    const std::string tree = folder.at("source");
    testing::makeTree(tree, {"a.txt", "busy/b.txt", "quiet/q.txt", "quiet/inner/i.txt"});
    testing::captureFolder(folder.at("archive"), tree);

    testing::writeFile(tree + "/busy/b.txt", "reported change");
    testing::writeFile(tree + "/quiet/inner/i.txt", "unreported change");
    CaptureOptions options;
    if (c.history) {
      auto root = EventDirectory::make("");
      root->insertSubdirectory(EventDirectory::make("busy", 0x1000));
      options.configureProcessor = [root](CaptureProcessor& processor) { processor.setEventDirectory(root); };
    }
    CaptureResult second = testing::captureFolder(folder.at("archive"), tree, options);
    EXPECT_EQ(second.statistics->fileCount(), c.filesWritten);
  }
}

TEST_F(CaptureProcessorTest, ItemsToScrapeAreCapturedAndHandedOverForDeletion) {
  make({"keep.txt", "drop.txt", "outbox/o.txt", "outbox/sub/s.txt"});
  FileCapturePreferences item;
  item.option = FileCapturePreferences::kScrape;
  item.scrapeImmediately = true;
  item.setPreferencesAtPath(*WBPath::pathWithPath(at("drop.txt")));
  FileCapturePreferences contents = item;
  contents.option = FileCapturePreferences::kScrapeContents;
  contents.setPreferencesAtPath(*WBPath::pathWithPath(at("outbox")));

  CaptureOptions options;
  options.removeScrapedItems = false;
  CaptureResult result = capture(options);
  EXPECT_EQ(result.statistics->fileCount(), 4u);
  EXPECT_EQ(result.context->scrapedItemCount(), 3u);  // drop.txt, outbox/o.txt, outbox/sub
  inspect([&](RepositoryPackage& package) {
    EXPECT_TRUE(folderRecord(package, result.volumeRecord).files.count("drop.txt"));
  });
}

// Items the capture cannot read: the second capture runs as an unprivileged user (the
// super-user reads everything) in a fresh process, which owns the tree and the archive.
// The unreadable folder and the file that cannot be read both keep their earlier records
// (left out, they would read as deleted, and a restore of the layer would remove them).
TEST_F(CaptureProcessorTest, UnreadableItemsAreLoggedAndCountedAndTheLayerStillCommits) {
  make({"fine.txt", "secret.txt", "locked/hidden.txt", "open/o.txt"});
  if (geteuid() == 0) {
    ASSERT_EQ(testing::giveToUnprivilegedUser(folder_.path()), 0);
  }
  CaptureResult first = capture();
  if (geteuid() == 0) {
    ASSERT_EQ(testing::giveToUnprivilegedUser(archive()), 0);
  }
  const uint32_t lockedRecord = subfolders(volumeNodeOf(first))["locked"]->packageNumber();
  // A new content that must be read (a change of the mode alone reuses the stored data).
  testing::writeFile(at("secret.txt"), "a longer secret");
  ::chmod(at("secret.txt").c_str(), 0);
  ::chmod(at("locked").c_str(), 0);
  int status = testing::runTestInFreshProcess("CaptureChild.DISABLED_UnreadableItems", folder_.path());
  ::chmod(at("locked").c_str(), 0700);
  EXPECT_EQ(status, 0);
  inspect([&](RepositoryPackage& package) {
    ASSERT_EQ(package.layerSet()->count(), 2u);
    auto second = package.layerSet()->layerAtIndex(1);
    second->growStumps();
    auto volumes = second->layerRoot()->volumeNodes();
    ASSERT_EQ(volumes.size(), 1u);
    // The newest state still holds the file and the folder as they were captured before.
    auto composite = package.layerSet()->compositeAllLayers();
    ASSERT_TRUE(composite);
    auto compositeVolumes = composite->volumeNodes();
    ASSERT_EQ(compositeVolumes.size(), 1u);
    auto newestVolume = std::dynamic_pointer_cast<LayerContainerNode>(compositeVolumes.front());
    auto details = newestVolume->resolvedDetails();
    ASSERT_TRUE(details && details->fileList());
    std::map<std::string, uint32_t> newest;
    for (const auto& child : details->fileList()->alphabeticalNodes())
      newest[child->name().value_or("?")] = child->packageNumber();
    for (const auto& child : newestVolume->subnodes()->alphabeticalNodes())
      newest[child->name().value_or("?")] = child->packageNumber();
    EXPECT_EQ(newest["secret.txt"], folderRecord(package, first.volumeRecord).files["secret.txt"]);
    EXPECT_NE(newest["secret.txt"], 0u);
    EXPECT_EQ(newest["locked"], lockedRecord);
  });
}

// The child of the test above.
TEST(CaptureChild, DISABLED_UnreadableItems) {
  const char* tree = ::getenv("KAVRELL_CHILD_TREE");
  ASSERT_TRUE(tree);
  registerLayerCatalog();
  SharedCaptureLogr log;
  CaptureResult result = testing::captureFolder(std::string(tree) + "/archive", std::string(tree) + "/source");
  ASSERT_TRUE(result.layer);
  EXPECT_EQ(result.statistics->fileFailures(), 1u);
  EXPECT_EQ(result.statistics->directoryFailures(), 1u);
  EXPECT_EQ(result.statistics->fileCount(), 0u);  // the rest is unchanged
  const std::string text = log.logger()->text();
  EXPECT_EQ(occurrences(text, "Could not capture file"), 1u) << text;
  EXPECT_EQ(occurrences(text, "Kept the file as it was captured before"), 1u) << text;
  EXPECT_EQ(occurrences(text, "Stopped processing folder"), 1u) << text;
  EXPECT_NE(text.find("secret.txt"), std::string::npos);
  EXPECT_NE(text.find("locked"), std::string::npos);
}

}  // namespace
}  // namespace kavrell
