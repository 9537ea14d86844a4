// Captures of real folders into a real archive, read back record by record: what a first
// capture writes, what a second one inherits or writes again, exclusions and capture
// preferences, hard links, and items that cannot be read.
#include "platform/ItemRemoval.h"
#include "processing/CaptureProcessor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "processing/CaptureCommandServices.h"
#include "status/FileCommandStatus.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureFileReader.h"
#include "processing/EventDirectory.h"
#include "processing/ItemAttributeNames.h"
#include "platform/ExtendedAttributes.h"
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
#include "catalog/layer/testing/LayerNodeTestSupport.h"
#include "repository/sets/PackageNumberSet.h"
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

// A re-capture gives the earlier layer's records back folder by folder: once the walk is
// done no folder of that layer still holds them (else its end would hold the whole
// earlier layer at once).
TEST_F(CaptureProcessorTest, SecondCaptureGivesTheEarlierRecordsBackFolderByFolder) {
  make({"a.txt", "sub/c.txt", "sub/deeper/d.txt", "other/e.txt"});
  capture();
  testing::writeFile(at("sub/deeper/d.txt"), "changed, so the walk reads the history down there");
  auto package = RepositoryPackage::makeWithRepositoryPath(archive());
  package->prepareWithMode(PreparationMode::captureWithDataHash());
  CaptureResult second = testing::captureFolder(package, source());
  ASSERT_TRUE(second.layer);
  const auto layers = package->layerSet()->layers();
  ASSERT_EQ(layers.size(), 2u);
  for (const auto& node : layers[0]->layerRoot()->volumeNodes())
    EXPECT_EQ(testing::nodesHoldingRecords(std::dynamic_pointer_cast<LayerContainerNode>(node)), 0u);
  package->close();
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

// The backup exclusion mark ("false") leaves a file or folder out; any other value, or
// other attributes, keep the item. A file that changes after a capture and is then
// marked is left out of the next one, whether it kept its length or not.
TEST_F(CaptureProcessorTest, ItemsMarkedExcludedFromBackupsAreLeftOut) {
  make({"marked.txt", "kept.txt", "other.txt", "later.txt", "grown.txt", "dir/in.txt"});
  auto mark = [&](const std::string& name, const std::string& value) {
    return setExtendedAttribute(at(name), ItemAttributeNames::kExcludedFromBackup,
                                std::vector<uint8_t>(value.begin(), value.end()));
  };
  int err = mark("marked.txt", "false");
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(err, 0);
  ASSERT_EQ(mark("dir", "false"), 0);
  ASSERT_EQ(mark("kept.txt", "true"), 0);
  ASSERT_EQ(setExtendedAttribute(at("other.txt"), "user.other", {1}), 0);

  CaptureOptions options;
  options.ignoreSystemBackupExclusions = false;
  CaptureResult first = capture(options);
  inspect([&](RepositoryPackage& package) {
    FolderRecord root = folderRecord(package, first.volumeRecord);
    EXPECT_TRUE(root.files.count("x:marked.txt"));
    EXPECT_TRUE(root.files.count("kept.txt"));
    EXPECT_TRUE(root.files.count("other.txt"));
    EXPECT_TRUE(root.files.count("later.txt"));
    auto top = subfolders(volumeNodeOf(first));
    ASSERT_TRUE(top.count("dir"));
    FolderRecord dir = folderRecord(package, top["dir"]->packageNumber());
    EXPECT_TRUE(dir.flags & kItemFlagExcluded);
    EXPECT_TRUE(dir.files.empty());
  });

  // Changed in place at the same length.
  std::string content = testing::readFile(at("later.txt"));
  ASSERT_FALSE(content.empty());
  content[0] = char(content[0] ^ 1);
  testing::writeFile(at("later.txt"), content);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("later.txt").c_str(), times, 0), 0);
  ASSERT_EQ(mark("later.txt", "false"), 0);
  testing::writeFile(at("grown.txt"), testing::readFile(at("grown.txt")) + "more");
  ASSERT_EQ(mark("grown.txt", "false"), 0);
  CaptureResult second = capture(options);
  inspect([&](RepositoryPackage& package) {
    FolderRecord root = folderRecord(package, second.volumeRecord);
    EXPECT_TRUE(root.files.count("x:later.txt"));
    EXPECT_TRUE(root.files.count("x:grown.txt"));
    EXPECT_FALSE(root.files.count("grown.txt"));
  });
}

// A re-capture takes an unchanged file's earlier record as proof that it still has no
// extended attributes. Wherever that proof does not hold, the marks and preferences found
// now decide, under the settings of this capture: a preference kept from a capture that
// ignored it, a mark added since, a marked file renamed onto an unmarked one.
TEST_F(CaptureProcessorTest, RecaptureHonoursMarksAndSettingsOfItsOwnTime) {
  make({"pref.txt", "plain.txt", "later.txt", "onto.txt", "mover.txt"});
  auto mark = [&](const std::string& name) {
    return setExtendedAttribute(at(name), ItemAttributeNames::kExcludedFromBackup, {'f', 'a', 'l', 's', 'e'});
  };
  int err = mark("mover.txt");
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(err, 0);
  FileCapturePreferences exclude;
  exclude.option = FileCapturePreferences::kExclude;
  exclude.setPreferencesAtPath(*WBPath::pathWithPath(at("pref.txt")));
  auto ignoreExcludedItems = [&](bool ignore) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    package->setSetting(PlistValue(ignore), "IgnoreExcludedItems");
    package->finish();
    package->close();
  };

  ignoreExcludedItems(true);
  CaptureOptions options;
  options.ignoreSystemBackupExclusions = true;
  CaptureResult first = capture(options);
  FolderRecord before;
  inspect([&](RepositoryPackage& package) { before = folderRecord(package, first.volumeRecord); });
  for (const char* name : {"pref.txt", "plain.txt", "later.txt", "onto.txt", "mover.txt"}) {
    EXPECT_TRUE(before.files.count(name)) << name;
  }

  ASSERT_EQ(mark("later.txt"), 0);
  ASSERT_EQ(rename(at("mover.txt").c_str(), at("onto.txt").c_str()), 0);
  ignoreExcludedItems(false);
  options.ignoreSystemBackupExclusions = false;
  CaptureResult second = capture(options);
  inspect([&](RepositoryPackage& package) {
    FolderRecord root = folderRecord(package, second.volumeRecord);
    for (const char* name : {"pref.txt", "later.txt", "onto.txt"}) {
      EXPECT_TRUE(root.files.count(std::string("x:") + name)) << name;
    }
    EXPECT_FALSE(root.files.count("plain.txt"));
    EXPECT_TRUE(root.inheritedFiles.count(before.files["plain.txt"]));
  });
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


// ---- Items that change under the capture ----

// Opens a pipe's writing end on a thread of its own and closes it at once: a reader that
// opened the pipe blocking is let go (it reads an end of file) instead of hanging the test.
class PipeWatchdog {
 public:
  explicit PipeWatchdog(std::string path) : path_(std::move(path)) {
    writer_ = std::thread([this] {
      int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
  }
  // Lets the writer go when nothing read the pipe.
  ~PipeWatchdog() {
    int release = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (release >= 0) ::close(release);
  }

 private:
  std::string path_;
  std::thread writer_;
};

TEST_F(CaptureProcessorTest, FileReplacedBetweenListingAndReadIsNotRead) {
  make({"keep.txt"});
  const std::string secret = folder_.at("secret");
  testing::writeFile(secret, "the secret of someone else");
  testing::writeFile(folder_.at("other"), "another file moved in place");
  for (const char* name : {"pipe", "link", "moved"}) testing::writeFile(at(name), "the user's own data");
  std::unique_ptr<PipeWatchdog> watchdog;
  CaptureFileReader::setOpenHook([&](const WBFileInfo& file, unsigned) {
    const std::string path = file.cPath();
    if (file.name() == "pipe") {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      watchdog = std::make_unique<PipeWatchdog>(path);
    } else if (file.name() == "link") {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
    } else if (file.name() == "moved") {
      ASSERT_EQ(::rename(folder_.at("other").c_str(), path.c_str()), 0);
    }
  });
  SharedCaptureLogr log;
  CaptureResult result = capture();
  CaptureFileReader::setOpenHook(nullptr);
  watchdog.reset();
  ASSERT_TRUE(result.layer);
  EXPECT_EQ(result.statistics->fileFailures(), 3u);
  log.logger()->flushed();
  EXPECT_EQ(occurrences(log.logger()->text(), "file was replaced during capture"), 3u) << log.logger()->text();
  inspect([&](RepositoryPackage& package) {
    FolderRecord root = folderRecord(package, result.volumeRecord);
    EXPECT_EQ(root.files.size(), 1u);
    EXPECT_TRUE(root.files.count("keep.txt"));
  });
}

// The exclusion pattern file of a folder is read like a captured file: a link, a pipe or
// a file over the limit is refused with a Caution, and its patterns exclude nothing.
TEST_F(CaptureProcessorTest, ExclusionPatternFileIsReadOnlyFromASmallRegularFile) {
  const std::string patterns = folder_.at("patterns");
  testing::writeFile(patterns, "//*.tmp\n");
  const std::string pipe = folder_.at("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  PipeWatchdog watchdog(pipe);
  const std::string name = CaptureProcessor::kExclusionFileName;
  make({"linked/skip.tmp", "piped/skip.tmp", "large/skip.tmp", "small/skip.tmp"});
  ASSERT_EQ(::symlink(patterns.c_str(), at("linked/" + name).c_str()), 0);
  ASSERT_EQ(::symlink(pipe.c_str(), at("piped/" + name).c_str()), 0);
  testing::writeFile(at("large/" + name), "//*.tmp\n" + std::string(PatternFilterDef::kMostPatternFileBytes, '\n'));
  testing::writeFile(at("small/" + name), "//*.tmp\n" + std::string(PatternFilterDef::kMostPatternFileBytes - 8, '\n'));

  SharedCaptureLogr log;
  CaptureResult result = capture();
  ASSERT_TRUE(result.layer);
  log.logger()->flushed();
  EXPECT_EQ(occurrences(log.logger()->text(), "unable to read capture exclusions"), 3u) << log.logger()->text();
  auto top = subfolders(volumeNodeOf(result));
  inspect([&](RepositoryPackage& package) {
    for (const char* refused : {"linked", "piped", "large"}) {
      ASSERT_TRUE(top.count(refused)) << refused;
      EXPECT_TRUE(folderRecord(package, top[refused]->packageNumber()).files.count("skip.tmp")) << refused;
    }
    ASSERT_TRUE(top.count("small"));
    EXPECT_TRUE(folderRecord(package, top["small"]->packageNumber()).files.count("x:skip.tmp"));
  });
}

// A file system that updates access times on reads (relatime does when the access time
// is not after the modification time) shows whether a capture touched them.
TEST_F(CaptureProcessorTest, CaptureLeavesAccessTimesAlone) {
  const timespec old = {1000000000, 0};
  auto age = [&](const std::string& path) {
    timespec times[2] = {old, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  auto accessed = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_atim.tv_sec;
  };
  testing::writeFile(folder_.at("probe"), "probe");
  age(folder_.at("probe"));
  testing::readFile(folder_.at("probe"));
  if (accessed(folder_.at("probe")) == old.tv_sec) GTEST_SKIP() << "the file system keeps no access times";

  make({"a.txt", "sub/c.txt"});
  testing::writeFile(at("big.bin"), std::string(3 << 20, 'b'));  // read ahead by the ring
  const std::vector<std::string> items = {at("a.txt"), at("big.bin"), at("sub/c.txt"), at("sub")};
  for (const auto& item : items) age(item);
  CaptureResult result = capture();
  ASSERT_TRUE(result.layer);
  EXPECT_EQ(result.statistics->fileCount(), 3u);
  for (const auto& item : items) EXPECT_EQ(accessed(item), old.tv_sec) << item;
}

// ---- The unchanged-item rule ----

// A file whose size, dates and change time match its earlier record is inherited without
// its attributes being read again; that is sound only because every change of attributes,
// access list, mode, owner or flags moves the change time. Each row changes one of them
// (and nothing else) between two captures and expects the file captured again; a read
// that only moves the access time leaves it inherited.
struct UnchangedItemRow {
  const char* name;
  bool captured;  // whether the second capture writes the file again
  // Makes the change; answers an empty text, or why this system cannot make it.
  std::string (*change)(const std::string& path);
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

const UnchangedItemRow kUnchangedItemRows[] = {
    {"ExtendedAttribute", true,
     [](const std::string& path) -> std::string {
       int err = setExtendedAttribute(path, "user.kavrell.rule", {1});
       if (err == ENOTSUP || err == EOPNOTSUPP) return "no user extended attributes here";
       return err == 0 ? "" : "setxattr failed";
     }},
    {"AccessControlList", true,
     [](const std::string& path) -> std::string {
       // The mask and the other entries keep the mode bits as they were: only the list changes.
       acl_t acl = ::acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::r--");
       const int result = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
       const int err = errno;
       ::acl_free(acl);
       if (result != 0 && (err == ENOTSUP || err == EOPNOTSUPP)) return "no access control lists here";
       return result == 0 ? "" : errnoText("acl_set_file");
     }},
    {"Mode", true,
     [](const std::string& path) -> std::string {
       return ::chmod(path.c_str(), 0600) == 0 ? "" : errnoText("chmod");
     }},
    {"Owner", true,
     [](const std::string& path) -> std::string {
       if (::geteuid() != 0) return "changing an owner needs root";
       return ::chown(path.c_str(), 65534, uid_t(-1)) == 0 ? "" : errnoText("chown");
     }},
    {"Flags", true,
     [](const std::string& path) -> std::string {
       int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
       if (fd < 0) return errnoText("open");
       unsigned flags = 0;
       int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
       if (result == 0) {
         flags |= FS_NODUMP_FL;
         result = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
       }
       ::close(fd);
       return result == 0 ? "" : "the file system refuses inode flags (" + errnoText("FS_IOC_SETFLAGS") + ")";
     }},
    {"AccessTimeOnly", false,
     [](const std::string& path) -> std::string {
       struct stat before {};
       ::lstat(path.c_str(), &before);
       testing::readFile(path);
       struct stat after {};
       ::lstat(path.c_str(), &after);
       if (after.st_atim.tv_sec == before.st_atim.tv_sec && after.st_atim.tv_nsec == before.st_atim.tv_nsec)
         return "the file system keeps no access times";
       return "";
     }},
};

class UnchangedItemRuleTest : public CaptureProcessorTest, public ::testing::WithParamInterface<UnchangedItemRow> {
 protected:
  // Waits until the file system's clock has passed the item's change time, so that a
  // change made now shows in it (the clock moves in ticks of a few milliseconds).
  void waitForChangeTimePast(const std::string& path) {
    struct stat item {};
    ASSERT_EQ(::lstat(path.c_str(), &item), 0);
    const std::string probe = folder_.at("clock");
    testing::writeFile(probe, "tick");
    for (int tries = 0; tries < 10000; ++tries) {
      ASSERT_EQ(::chmod(probe.c_str(), 0644), 0);
      struct stat now {};
      ASSERT_EQ(::lstat(probe.c_str(), &now), 0);
      if (now.st_ctim.tv_sec > item.st_ctim.tv_sec ||
          (now.st_ctim.tv_sec == item.st_ctim.tv_sec && now.st_ctim.tv_nsec > item.st_ctim.tv_nsec))
        return;
      struct timespec pause = {0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
    FAIL() << "the file system's clock did not move";
  }
};

TEST_P(UnchangedItemRuleTest, OnlyAChangeThatMovesTheChangeTimeCapturesTheFileAgain) {
  const UnchangedItemRow& row = GetParam();
  make({"item.txt", "other.txt"});
  // An access time older than the modification time is moved by the next read.
  const timespec old[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("item.txt").c_str(), old, 0), 0);
  ASSERT_EQ(::chmod(at("item.txt").c_str(), 0644), 0);
  CaptureResult first = capture();
  ASSERT_TRUE(first.layer);
  FolderRecord before;
  inspect([&](RepositoryPackage& package) { before = folderRecord(package, first.volumeRecord); });
  ASSERT_TRUE(before.files.count("item.txt"));

  waitForChangeTimePast(at("item.txt"));
  if (const std::string refused = row.change(at("item.txt")); !refused.empty()) GTEST_SKIP() << refused;
  CaptureResult second = capture();
  ASSERT_TRUE(second.layer);
  EXPECT_EQ(second.statistics->filePackageCount(), row.captured ? 1u : 0u);
  if (row.captured) {
    inspect([&](RepositoryPackage& package) {
      FolderRecord root = folderRecord(package, second.volumeRecord);
      EXPECT_TRUE(root.files.count("item.txt"));
      EXPECT_FALSE(root.inheritedFiles.count(before.files["item.txt"]));
      EXPECT_TRUE(root.inheritedFiles.count(before.files["other.txt"]));
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, UnchangedItemRuleTest, ::testing::ValuesIn(kUnchangedItemRows),
                         [](const ::testing::TestParamInfo<UnchangedItemRow>& info) { return info.param.name; });

// ---- Paths longer than PATH_MAX ----

TEST_F(CaptureProcessorTest, ItemsBelowAPathLongerThanPathMaxAreCaptured) {
  // 30 folders of 200-byte names: the deepest file lies more than 6,000 bytes down.
  constexpr int kDepth = 30;
  std::vector<std::string> names;
  for (int level = 0; level < kDepth; ++level) names.push_back(std::string(199, 'a' + level % 26) + "d");
  int fd = ::open(source().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto writeAt = [](int folder, const char* name, const std::string& text) {
    int file = ::openat(folder, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, text.data(), text.size()), ssize_t(text.size()));
    ::close(file);
  };
  std::string path = source();
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(fd, names[level].c_str(), 0755), 0);
    int below = ::openat(fd, names[level].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(below, 0);
    fd = below;
    path += "/" + names[level];
    if (level == kDepth / 2) writeAt(fd, "middle.txt", "middle");
  }
  writeAt(fd, "deep.txt", "deep data");
  ASSERT_EQ(::symlinkat("deep.txt", fd, "deep.link"), 0);
  ::close(fd);
  ASSERT_GT(path.size() + 10, 6000u);

  SharedCaptureLogr log;
  CaptureResult result = capture();
  ASSERT_TRUE(result.layer);
  EXPECT_FALSE(result.softException);
  log.logger()->flushed();
  EXPECT_EQ(result.statistics->fileFailures() + result.statistics->directoryFailures(), 0u) << log.logger()->text();
  EXPECT_EQ(result.statistics->fileCount(), 3u);
  EXPECT_EQ(result.statistics->directoryCount(), uint64_t(kDepth + 1));

  std::vector<uint32_t> chain;
  LayerContainerNodeRef node = volumeNodeOf(result);
  for (int level = 0; level < kDepth && node; ++level) {
    auto below = subfolders(node);
    ASSERT_EQ(below.size(), 1u) << level;
    ASSERT_TRUE(below.count(names[level])) << level;
    node = below[names[level]];
    chain.push_back(node->packageNumber());
  }
  ASSERT_EQ(chain.size(), size_t(kDepth));
  inspect([&](RepositoryPackage& package) {
    FolderRecord middle = folderRecord(package, chain[kDepth / 2]);
    EXPECT_TRUE(middle.files.count("middle.txt"));
    FolderRecord deepest = folderRecord(package, chain.back());
    ASSERT_TRUE(deepest.files.count("deep.txt") && deepest.files.count("deep.link"));
    EXPECT_TRUE(deepest.hasMetadata);
    auto deep = fileRecord(package, deepest.files["deep.txt"]);
    ASSERT_TRUE(deep && deep->forkWithName("") && deep->metadata());
    EXPECT_EQ(deep->forkWithName("")->length(), 9);
    auto link = fileRecord(package, deepest.files["deep.link"]);
    ASSERT_TRUE(link && link->forkWithName(""));
    EXPECT_EQ(link->forkWithName("")->length(), 8);
  });

  // Removed by descriptor: the paths are too long for anything else.
  EXPECT_EQ(removeItemBeneath(source(), names[0]), 0);
}

}  // namespace
}  // namespace kavrell
