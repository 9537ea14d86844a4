// Sizes of live folders, live paths and identifiers, and aggregate sizes of layer nodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"
#include "desktop/browser/model/DirectorySizes.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "desktop/browser/model/LayerContainerAggregateSize.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
using testing::writeFile;

TEST(DirectorySizesTest, FolderSumsWithAndWithoutSubfolders) {
  TemporaryFolder folder;
  writeFile(folder.at("ten"), std::string(10, 'a'));
  writeFile(folder.at("twenty"), std::string(20, 'b'));
  std::filesystem::create_directories(folder.at("sub/deeper"));
  writeFile(folder.at("sub/five"), std::string(5, 'c'));
  writeFile(folder.at("sub/deeper/one"), "d");
  ASSERT_EQ(::symlink("twenty", folder.at("sub/link").c_str()), 0);  // counts as 6 bytes, not 20

  auto directory = WBDirectory::directoryWithPath(folder.path());
  ASSERT_TRUE(directory);
  // The folder's own files give 10 + 20 = 30. Below it the subfolders add 5, 1 and the link's 6,
  // which makes 42; the folders themselves add nothing.
  EXPECT_EQ(logicalSizeIncludingSubdirectories(*directory, false), 30u);
  EXPECT_EQ(logicalSizeIncludingSubdirectories(*directory, true), 42u);
  EXPECT_EQ(aggregateLogicalSize(*directory), 42u);
  // Allocated sizes depend on the file system's blocks, so only their order is checked, not a
  // number.
  EXPECT_GE(allocatedSizeIncludingSubdirectories(*directory, true),
            allocatedSizeIncludingSubdirectories(*directory, false));

  // get() blocks this thread until the block has set the value. A completion that had to be
  // delivered on this thread would therefore hang the test. The promises are locals captured by
  // reference, and waiting also keeps them alive until the value is there.
  std::promise<uint64_t> logical;
  calculateLogicalSizeWithCompletionBlock(directory, [&](uint64_t size) { logical.set_value(size); });
  EXPECT_EQ(logical.get_future().get(), 42u);
  std::promise<uint64_t> allocated;
  calculateAllocatedSizeWithCompletionBlock(directory, [&](uint64_t size) { allocated.set_value(size); });
  EXPECT_EQ(allocated.get_future().get(), aggregateAllocatedSize(*directory));
}

TEST(DirectorySizesTest, ItemKindsAnswerTheirOwnAggregateSizes) {
  TemporaryFolder folder;
  writeFile(folder.at("file"), std::string(100, 'x'));
  ASSERT_EQ(::symlink("file", folder.at("link").c_str()), 0);
  auto file = WBFileInfo::infoForPath(folder.at("file"));
  EXPECT_EQ(aggregateLogicalSize(*file), 100u);
  // Compared with the file's own physical size, since 100 bytes of content may occupy any number
  // of blocks.
  EXPECT_EQ(aggregateAllocatedSize(*file), file->asRegularFile()->physicalSize());
  auto link = WBFileInfo::infoForPath(folder.at("link"));
  ASSERT_TRUE(link->isSymbolicLink());
  EXPECT_EQ(aggregateLogicalSize(*link), 4u);  // the link itself: "file"
  // A missing path still gives an info object, which is dereferenced below; it reports that
  // nothing exists there and counts as 0 bytes.
  auto missing = WBFileInfo::infoForPath(folder.at("missing"));
  ASSERT_FALSE(missing->exists());
  EXPECT_EQ(aggregateLogicalSize(*missing), 0u);
  EXPECT_EQ(aggregateAllocatedSize(*missing), 0u);
}

class IdentifierPathTest : public ::testing::Test {
 protected:
  // The volume of the temporary folder, the only one the resolver knows.
  VolumeResolver resolver() const {
    // The volume is looked up once, when the resolver is made, and captured by value. Each call
    // then matches the identifier against that single candidate.
    return [volume = WBVolumeInfo::volumeInfoForPath(base())](const VolumeIdentifier& id) {
      return id.closestOnlineVolume({volume});
    };
  }
  // Resolves links in the temporary folder's path, so expected strings must be built from base()
  // and not from folder_.path().
  std::string base() const { return WBPath::realPath(folder_.path())->cPath(); }
  FullyQualifiedIdentifierRef identifierOf(const std::string& path) const {
    return fullyQualifiedIdentifierWithPath(path, ClientIdentifier::installationClient());
  }

  TemporaryFolder folder_;
};

TEST_F(IdentifierPathTest, LivePathRoundTripsThroughItsIdentifier) {
  writeFile(base() + "/notes.txt", "n");
  auto identifier = identifierOf(base() + "/notes.txt");
  ASSERT_TRUE(identifier);
  auto volume = WBVolumeInfo::volumeInfoForPath(base());
  // Owner, volume, then one name per component below the mount point.
  PlistArray expected{PlistObjectRef(ClientIdentifier::installationClient()),
                      PlistObjectRef(VolumeIdentifier::makeWithVolume(*volume))};
  for (const auto& part : std::filesystem::path(base() + "/notes.txt").lexically_relative(volume->path()))
    if (part != ".") expected.push_back(part.string());
  EXPECT_EQ(identifier->identifiers(), expected);
  EXPECT_EQ(fileSystemPath(*identifier, resolver()), base() + "/notes.txt");
  auto info = fileInfo(*identifier, resolver());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isRegularFile());
  // The owner stands for nothing; the volume for its mount point.
  EXPECT_EQ(fileSystemRepresentation(*identifier->fullyQualifiedIdentifierOfLength(1), resolver()), std::nullopt);
  EXPECT_EQ(fileSystemRepresentation(*identifier->fullyQualifiedIdentifierOfVolume(), resolver()), volume->path());
  // Relative and untidy paths enter made absolute.
  std::string cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is changed only around the one call
  // that needs it. It is restored before the next ASSERT, which would leave the test early on
  // failure.
  std::filesystem::current_path(base());
  // No folder named sub exists here, so the ".." must be tidied away without relying on sub being
  // on disk.
  auto relative = identifierOf("./sub/../notes.txt");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->isEqual(*identifier));
}

TEST_F(IdentifierPathTest, NamesThatLeadElsewhereGiveNoPath) {
  auto folder = identifierOf(base());
  ASSERT_TRUE(folder);
  // Each name is paired with whether it may stand as one path component. Three dots are an
  // ordinary name, unlike one or two. The last entry passes its length explicitly, because a plain
  // literal would end at the null byte and become "x", which is acceptable.
  const std::pair<std::string, bool> names[] = {
      {"plain name", true}, {".hidden", true}, {"...", true},      {"", false},
      {".", false},          {"..", false},     {"a/b", false},     {"/etc", false},
      {std::string("x\0y", 3), false},
  };
  for (const auto& [name, safe] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(isSafeItemName(name), safe);
    auto leaf = folder->fullyQualifiedIdentifierByAppendingIdentifier(name);
    // A plain name below the tested one shows that a single bad component spoils the whole path,
    // not only a path that ends in it.
    auto below = leaf->fullyQualifiedIdentifierByAppendingIdentifier("child");
    if (safe) {
      // None of these items is created on disk, so a path is built from the names alone, whether
      // or not the item exists.
      EXPECT_EQ(fileSystemPath(*leaf, resolver()), base() + "/" + name);
      EXPECT_EQ(fileSystemPath(*below, resolver()), base() + "/" + name + "/child");
    } else {
      EXPECT_EQ(fileSystemRepresentation(*leaf, resolver()), std::nullopt);
      EXPECT_EQ(fileSystemPath(*leaf, resolver()), std::nullopt);
      EXPECT_EQ(fileSystemPath(*below, resolver()), std::nullopt);
      EXPECT_EQ(fileInfo(*below, resolver()), nullptr);
    }
  }
}

TEST_F(IdentifierPathTest, ItemsOfAVolumeNotMountedHaveNoPath) {
  auto identifier = identifierOf(base());
  ASSERT_TRUE(identifier);
  // The identifier was made from a mounted volume, and only this resolver denies it. A null volume
  // must therefore be enough to end the lookup without a path.
  VolumeResolver none = [](const VolumeIdentifier&) { return std::shared_ptr<WBVolumeInfo>(); };
  EXPECT_EQ(fileSystemPath(*identifier, none), std::nullopt);
  EXPECT_EQ(fileInfo(*identifier, none), nullptr);
  // A volume known only by name is no mounted volume either.
  auto named = FullyQualifiedIdentifier::makeWithIdentifierArray(
      {PlistObjectRef(ClientIdentifier::make("host", 7)), PlistObjectRef(VolumeIdentifier::makeWithName("Gone")),
       "Users", "bob"});
  EXPECT_EQ(fileSystemPath(*named, none), std::nullopt);
}

// Folder details whose sizes a test sets.
class SizedDetails : public testing::ScriptedDetails {
 public:
  bool knowsAggregateSize() override { return knows; }
  int64_t aggregateSize() override { return recorded; }
  // Kept apart from the recorded size: this one covers the folder's own files, while the recorded
  // one stands for everything below the folder as well.
  int64_t aggregateSizeOfFiles() override { return files; }
  bool knows = false;
  int64_t recorded = 0;
  int64_t files = 0;
};

// Passing nullopt for recorded makes a folder that does not know its aggregate size. With resolved
// false the details are attached but count as not read, whatever sizes they carry.
LayerContainerNodeRef sizedFolder(int64_t files, std::optional<int64_t> recorded, bool resolved = true) {
  auto details = std::make_shared<SizedDetails>();
  details->files = files;
  details->knows = recorded.has_value();
  details->recorded = recorded.value_or(0);
  details->resolved = resolved;
  auto node = std::make_shared<LayerDirectoryNode>();
  node->setDetails(details);
  return node;
}

TEST(LayerContainerAggregateSizeTest, SumsFilesBelowAndSpreadsUnknownSizesUpwards) {
  auto root = std::make_shared<LayerContainerNode>();  // no details: adds nothing itself
  auto top = sizedFolder(100, 5000);
  auto child = sizedFolder(20, 700);
  auto grandchild = sizedFolder(3, std::nullopt);
  root->addNode(top);
  top->addNode(child);
  child->addNode(grandchild);
  root->addNode(sizedFolder(1, std::nullopt));

  // Without the flag, recorded sizes are ignored and each folder's own files are summed: 100 + 20
  // + 3 + 1 = 124.
  EXPECT_EQ(aggregateSizeAssumingCompleteHistory(*root, false), 124);
  // With the flag, top answers 5000 for its whole subtree, so child's 700 is not added on top. The
  // sibling has no recorded size and falls back to its files, which gives 5000 + 1.
  EXPECT_EQ(aggregateSizeAssumingCompleteHistory(*root, true), 5001);  // the recorded size stands for all below
  EXPECT_EQ(aggregateSizeAssumingCompleteHistory(*child, true), 700);
  EXPECT_EQ(aggregateSizeAssumingCompleteHistory(*grandchild, true), 3);

  grandchild->addNode(sizedFolder(9, 9, false));  // details not read yet
  // -1 means unknown and is passed up as it is, never added in: one unread folder makes
  // grandchild, child and root unknown in turn. The root's own lack of details, by contrast,
  // counted as 0 above.
  EXPECT_EQ(aggregateSizeAssumingCompleteHistory(*grandchild, false), -1);
  EXPECT_EQ(aggregateSizeAssumingCompleteHistory(*child, false), -1);
  EXPECT_EQ(aggregateSizeAssumingCompleteHistory(*root, false), -1);
  EXPECT_EQ(aggregateSizeAssumingCompleteHistory(*root, true), 5001);  // never looks below a known size
}

}  // namespace
}  // namespace kavrell
