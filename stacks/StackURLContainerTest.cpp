// The folder back end on real folders: listings, links, streams, moves that replace,
// full storage, power cuts and a kill between the two steps of a folder replacement.
#include "stacks/StackURLContainer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/WBVolumeInfo.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "stacks/StackURLContainerStream.h"
#include "stacks/StackStreamSink.h"
#include "repository/io/ContentWriter.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
namespace fs = std::filesystem;

constexpr const char* kStack = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
constexpr const char* kArchive = "11111111-2222-3333-4444-555555555555";

// The text's bytes without a terminating zero, so sizes on disk equal the text's length.
StackFileChunk chunkOf(const std::string& text) { return std::make_shared<const PlistData>(text.begin(), text.end()); }

// Gives each test an empty container in its own temporary folder. Tests change that folder both
// through container objects and directly with file calls, then compare the two views.
class StackURLContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh()->createContainer(); }
  // Tests call this again after changing the disk, so that the answer rests on the folder and not
  // on a listing an earlier object may hold.
  std::shared_ptr<StackURLContainer> fresh() { return StackURLContainer::make(root(), kStack, kArchive); }
  std::string root() const { return temp.at("Stack.klstack"); }
  std::string at(const std::string& name) const { return root() + "/" + name; }
  // Writes a file through the container and ends it.
  void writeThrough(const StackContainerFile::Ref& file, const std::string& text) {
    // The stream's write stores a failure instead of throwing it, so the steps run to the end and
    // raiseException turns the stored failure into one that EXPECT_THROW can see.
    auto stream = file->startWriting();
    stream->write(chunkOf(text));
    stream->write(nullptr);
    stream->raiseException();
  }
  std::string readThrough(const StackContainerFile::Ref& file) {
    auto stream = file->startReading();
    // A failed read ends the data just as the end of the file does; only the check after it tells
    // a short result from a complete one.
    PlistData data = stream->readRemaining();
    stream->raiseException();
    return std::string(data.begin(), data.end());
  }

  TemporaryFolder temp;
};

TEST_F(StackURLContainerTest, ListingKnowsSizesAndLeavesLinksOut) {
  fs::create_directories(at("slice_000001/000"));
  testing::writeFile(at("slice_000001/000/00.data"), "12345");
  testing::writeFile(temp.at("outside"), "x");
  fs::create_symlink(temp.at("outside"), at("link.plist"));
  // This link carries a valid slice name, so it checks that a linked folder is not taken for a
  // slice either.
  fs::create_directory_symlink(temp.path(), at("slice_000002"));
  auto container = fresh();
  auto root = container->packageFolder();
  std::set<std::string> names;
  for (const auto& item : root->items()) names.insert(item->name());
  // stack.plist comes from createContainer in SetUp; both links are absent although their targets
  // exist.
  EXPECT_EQ(names, (std::set<std::string>{"stack.plist", "slice_000001"}));
  auto part = root->folderNamed("slice_000001")->folderNamed("000")->fileNamed("00.data");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 5);
  // The predicate accepts every slice offered, so the count is simply the number of slice folders
  // found.
  EXPECT_EQ(container->sliceFoldersPassingTest([](uint32_t, bool) { return true; }).size(), 1u);
}

// Tries three ways through a link: writing a file below a linked folder, making a folder below it,
// and writing to a file name that is itself a link. Each must throw and leave the link's target as
// it was.
TEST_F(StackURLContainerTest, LinksAreNeverFollowed) {
  fs::create_directory(temp.at("elsewhere"));
  fs::create_directory_symlink(temp.at("elsewhere"), at("slice_000004"));
  testing::writeFile(temp.at("target"), "keep");
  fs::create_symlink(temp.at("target"), at("00.data"));
  auto container = fresh();
  auto slice = container->promiseSliceFolderForSession(4);  // the listing left the link out
  EXPECT_THROW(writeThrough(slice->promiseSubfileWithName("00.data"), "data"), KLException);
  EXPECT_THROW(slice->createSubfolderWithName("000"), KLException);
  EXPECT_THROW(writeThrough(container->packageFolder()->promiseSubfileWithName("00.data"), "data"), KLException);
  // An exception alone would not prove that nothing was created on the far side, so the targets
  // are looked at too.
  EXPECT_TRUE(fs::is_empty(temp.at("elsewhere")));
  // Writing opens with O_TRUNC, so following the link would have emptied this file even if no byte
  // were written afterwards.
  EXPECT_EQ(testing::readFile(temp.at("target")), "keep");
}

TEST_F(StackURLContainerTest, ReadsInChunksOfEightMegabytes) {
  // Each case pairs a file size with the chunk sizes expected. The middle ones sit on both sides
  // of the bound: 8421376 bytes come whole, while one more byte gives 8388608 and then 8421377 -
  // 8388608 = 32769.
  struct Case {
    uint64_t size;
    std::vector<uint64_t> chunks;
  } cases[] = {{0, {0}},
               {5, {5}},
               {8421376, {8421376}},
               {8421377, {8388608, 32769}},
               {2 * 8388608 + 1, {8388608, 8388609}}};
  auto container = fresh();
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.size) + ".data";
    // The temporary ofstream creates the file, the comma operator then yields its path, and
    // resize_file extends it to the wanted size without writing the content.
    fs::resize_file((std::ofstream(at(name)), at(name)), c.size);
    auto stream = container->packageFolder()->promiseSubfileWithName(name)->startReading();
    std::vector<uint64_t> sizes;
    while (auto chunk = stream->read()) sizes.push_back(chunk->size());
    EXPECT_EQ(sizes, c.chunks) << c.size;
    // read returns null after a failure as well as at the end, so the right sizes alone would not
    // show that the stream ended well.
    EXPECT_FALSE(stream->exception());
  }
}

// The last two cases claim to be local and still get 134217728 (128 MiB), because a FUSE type
// outweighs the local flag.
TEST_F(StackURLContainerTest, PartSizeLimitFollowsTheVolume) {
  struct Case {
    bool local;
    const char* type;
    int64_t limit;
  } cases[] = {{true, "ext4", 536870912},       {true, "tmpfs", 536870912},     {false, "nfs4", 134217728},
               {false, "cifs", 134217728},      {false, "9p", 134217728},       {false, "ceph", 134217728},
               {true, "fuse.mergerfs", 134217728}, {true, "fuse", 134217728}};
  for (const auto& c : cases) EXPECT_EQ(StackURLContainer::partSizeLimitForVolume(c.local, c.type), c.limit) << c.type;
  // The temporary folder may lie on any kind of volume, so the expected limit is worked out from
  // that volume and not written as a number.
  auto volume = WBVolumeInfo::volumeInfoForPath(temp.path());
  EXPECT_EQ(fresh()->stackPartSizeLimit(),
            StackURLContainer::partSizeLimitForVolume(volume->isLocal(), volume->cFilesystemType()));
}

TEST_F(StackURLContainerTest, NoSpaceAndQuotaBecomeStorageFull) {
  auto container = fresh();
  for (int err : {ENOSPC, EDQUOT}) {
    // Starts as false, so the true expected below can only have been set by the call.
    bool undo = false;
    KLException full = container->translateException(KLException(KLException::IO, "write").setPOSIXErr(err), undo);
    EXPECT_EQ(full.name(), "DiskFull");
    EXPECT_EQ(full.reason(), "container storage full");
    EXPECT_EQ(full.details().at(".Explain").stringValue(), "stackfull");
    EXPECT_TRUE(full.details().count("capacity"));
    EXPECT_TRUE(full.details().count("available"));
    EXPECT_TRUE(undo);
  }
  // Neither half is enough alone: the first has the IO name with another error number, the second
  // has ENOSPC under another name. Both must come back with their reason unchanged and no request
  // to undo.
  for (const KLException& other : {KLException(KLException::IO, "read").setPOSIXErr(EIO),
                                   KLException(KLException::Data, "bad").setPOSIXErr(ENOSPC)}) {
    bool undo = false;
    EXPECT_EQ(container->translateException(other, undo).reason(), other.reason());
    EXPECT_FALSE(undo);
  }
}

TEST_F(StackURLContainerTest, FullStorageDuringAPartIsReportedAndTheScribbleCanGo) {
  auto container = fresh();
  auto scribble = container->promiseSliceFolderForSession(9)->promiseScribbleVersion();
  // The folders are made before the faulty calls are installed, so the injected failure falls on
  // the part's own writes.
  container->createFolder(static_cast<StackContainerFolder&>(*scribble));
  auto cluster = std::static_pointer_cast<StackContainerFolder>(scribble)->createSubfolderWithName("000");
  FaultyFileCalls faulty;
  faulty.failWritesFrom(2, ENOSPC);
  {
    ScopedFileCalls installed(faulty);
    auto stream = cluster->promiseSubfileWithName("00.data")->startWriting();
    stream->write(chunkOf("first"));
    stream->write(chunkOf("second"));
    stream->write(chunkOf("third"));
    // After the first failure the stream ignores further chunks and this end too, so the stored
    // exception is still the one from the failed write.
    stream->write(nullptr);
    // Must stop the test here, since the exception is dereferenced below.
    ASSERT_TRUE(stream->exception());
    bool undo = false;
    KLException full = container->translateException(*stream->exception(), undo);
    EXPECT_EQ(full.reason(), "container storage full");
    ASSERT_TRUE(undo);
    // Removed while writes still fail, because clearing a partial slice has to work when the
    // storage is full.
    scribble->remove();
  }
  EXPECT_FALSE(fs::exists(at("slice_000009_scribble")));
  // Checked through a new container as well, so neither the disk nor a new listing keeps a trace
  // of the slice.
  EXPECT_TRUE(fresh()->sliceFoldersPassingTest([](uint32_t, bool) { return true; }).empty());
}

TEST_F(StackURLContainerTest, MovingAFileReplacesItInOneStep) {
  auto container = fresh();
  auto root = container->packageFolder();
  auto prefs = root->promiseSubfileWithName("prefs.plist");
  writeThrough(prefs, "old");
  auto scribble = std::static_pointer_cast<StackContainerFile>(prefs->promiseScribbleVersion());
  writeThrough(scribble, "new");
  // With a null folder the item stays in the folder it is in and only its name changes. The same
  // object comes back, now standing for prefs.plist.
  EXPECT_EQ(container->moveItem(scribble, nullptr, std::string("prefs.plist")), scribble);
  EXPECT_EQ(testing::readFile(at("prefs.plist")), "new");
  EXPECT_FALSE(fs::exists(at("prefs_scribble.plist")));
  // The tree in memory must follow the disk: the name now leads to the moved object, not to the
  // prefs object it replaced.
  EXPECT_EQ(root->fileNamed("prefs.plist"), scribble);
  // Onto its own place: nothing happens.
  EXPECT_EQ(container->moveItem(scribble, root, std::string("prefs.plist")), scribble);
  EXPECT_EQ(readThrough(fresh()->packageFolder()->fileNamed("prefs.plist")), "new");
}

// A complete slice folder replaced by its rewritten scribble.
class SliceReplacement : public StackURLContainerTest {
 protected:
  // Only the old slice has a part file; the new one has an empty 000 folder. A move that merged
  // the folders instead of replacing one would therefore leave 00.data behind.
  void SetUp() override {
    StackURLContainerTest::SetUp();
    fs::create_directories(at("slice_000005/000"));
    testing::writeFile(at("slice_000005/slice.index"), "old index");
    testing::writeFile(at("slice_000005/000/00.data"), "old part");
    fs::create_directories(at("slice_000005_scribble/000"));
    testing::writeFile(at("slice_000005_scribble/slice.index"), "new index");
  }
  void replace() {
    auto container = fresh();
    // The flag picks the unfinished folder of slice 5 when true and the complete one when false.
    auto scribble = container->folderForSlice(5, true);
    ASSERT_TRUE(scribble);
    container->moveItem(scribble, nullptr, StackContainer::sliceFolderNameForSession(5));
  }
};

TEST_F(SliceReplacement, ScribbleTakesThePlaceOfAFullFolder) {
  replace();
  EXPECT_EQ(testing::readFile(at("slice_000005/slice.index")), "new index");
  // Shows that the old folder went as a whole, with nothing of it mixed into the new one.
  EXPECT_FALSE(fs::exists(at("slice_000005/000/00.data")));
  EXPECT_FALSE(fs::exists(at("slice_000005_scribble")));
  auto reopened = fresh();
  EXPECT_TRUE(reopened->folderForSlice(5, false));
  EXPECT_FALSE(reopened->folderForSlice(5, true));
}

TEST_F(SliceReplacement, KilledBetweenExchangeAndRemovalLeavesTheOldAsScribble) {
  // The kill ends the whole process, so the replacement runs in a child and the parent looks at
  // the folders that are left.
  testing::ChildProcess child([this] {
    FaultyFileCalls faulty;
    faulty.stopAt(StackURLContainer::kExchangedPoint, FaultyFileCalls::StopAction::Kill);
    ScopedFileCalls installed(faulty);
    replace();
    return 0;
  });
  int status = child.wait();
  // Without the kill the child would return 0 and exit normally, so this proves that the named
  // point was reached.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The exchange is already done at this point: the new slice holds the complete name and the old
  // one has the scribble name, so neither name is ever without a folder.
  EXPECT_EQ(testing::readFile(at("slice_000005/slice.index")), "new index");
  EXPECT_EQ(testing::readFile(at("slice_000005_scribble/slice.index")), "old index");
  // The next run sees a complete slice and an unfinished one to clear away.
  auto reopened = fresh();
  EXPECT_TRUE(reopened->folderForSlice(5, false));
  auto leftover = reopened->folderForSlice(5, true);
  ASSERT_TRUE(leftover);
  leftover->remove();
  EXPECT_FALSE(fs::exists(at("slice_000005_scribble")));
}

TEST_F(StackURLContainerTest, PowerCutKeepsEndedPartsAndWholeIndexes) {
  auto container = fresh();
  auto slice = container->packageFolder()->createSubfolderWithName("slice_000001_scribble");
  auto cluster = slice->createSubfolderWithName("000");
  // Written before the faulty calls are installed, so it is the settled state that the later
  // failed write must not harm.
  writeThrough(slice->promiseSubfileWithName("slice.index"), "first index");
  FaultyFileCalls faulty;
  {
    ScopedFileCalls installed(faulty);
    writeThrough(cluster->promiseSubfileWithName("00.data"), "ended part");
    // Opened after the first part ended, so that part's folder sync does not cover this file's
    // name. The stream is not ended before the cut, so its bytes were not synced either.
    auto open = cluster->promiseSubfileWithName("01.data")->startWriting();
    open->write(chunkOf("part still being written"));
    // The second index write fails part way: the first stays whole.
    faulty.failWrite(1, EIO);
    // The error arises while the new content is being written, before any rename, so the name
    // still leads to the first index.
    EXPECT_THROW(writeThrough(slice->promiseSubfileWithName("slice.index"), "second index"), KLException);
    faulty.powerCut();
  }
  // Ending the stream synced both the file and its folder, which is why this part outlives the cut
  // while 01.data does not.
  EXPECT_EQ(testing::readFile(at("slice_000001_scribble/000/00.data")), "ended part");
  EXPECT_FALSE(fs::exists(at("slice_000001_scribble/000/01.data")));
  EXPECT_EQ(testing::readFile(at("slice_000001_scribble/slice.index")), "first index");
  EXPECT_FALSE(fs::exists(at("slice_000001_scribble/slice.index.new")));
}

TEST_F(StackURLContainerTest, FailuresNameTheItem) {
  auto container = fresh();
  // A promised folder is only an object for a name; nothing is made on disk, so the failure comes
  // when its items are asked for.
  auto missing = container->packageFolder()->promiseSubfolderWithName("slice_000003");
  try {
    missing->items();
    // Reached only if no exception came, which would otherwise let the test pass without checking
    // anything.
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "unable to read stack folder contents");
    EXPECT_EQ(e.details().at(".Explain").stringValue(), "stacknak");
    EXPECT_EQ(e.details().at("POSIXErr").intValue(), ENOENT);
  }
  try {
    container->packageFolder()->promiseSubfileWithName("slice.index")->startReading();
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "unable to open container file");
  }
  // Made directly on disk, and the same folder object is asked again.
  fs::create_directory(at("slice_000003"));
  EXPECT_TRUE(missing->items().empty());  // a failed listing is tried again
}

TEST_F(StackURLContainerTest, KilledMidIndexWriteLeavesTheOldIndexWhole) {
  auto container = fresh();
  auto slice = container->packageFolder()->createSubfolderWithName("slice_000002_scribble");
  writeThrough(slice->promiseSubfileWithName("slice.index"), "first index");
  // The child opens its own container and dies at a write of the new index, before the rename that
  // would put it in place.
  testing::ChildProcess child([&] {
    FaultyFileCalls faulty;
    faulty.killAtWrite(1);
    ScopedFileCalls installed(faulty);
    auto reopened = fresh();
    writeThrough(reopened->packageFolder()->folderNamed("slice_000002_scribble")->promiseSubfileWithName("slice.index"),
                 std::string(100000, 'x'));
    return 0;
  });
  // A child that finished its write would exit normally, and the comparison below would then prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(child.wait()));
  EXPECT_EQ(testing::readFile(at("slice_000002_scribble/slice.index")), "first index");
  // The next write clears what the killed one left beside it.
  auto next = fresh();
  auto again = next->packageFolder()->folderNamed("slice_000002_scribble");
  writeThrough(again->promiseSubfileWithName("slice.index"), "second index");
  EXPECT_EQ(testing::readFile(at("slice_000002_scribble/slice.index")), "second index");
  EXPECT_FALSE(fs::exists(at("slice_000002_scribble/slice.index.new")));
}

// Exit codes of the small-disk child.
enum SmallDiskResult { kFullAndUndone = 0, kWroteEverything = 1, kOtherFailure = 2, kWrongReason = 3,
                       kNoUndo = 4, kScribbleLeft = 5, kCannotMount = 77 };

// Writes a part larger than a 256 KiB tmpfs in a private mount namespace, as a
// cascade does, and erases the partial slice when told to.
int writePartOntoSmallDisk(const std::string& folder) {
  // Mounts are made private first, so the tmpfs does not spread to the parent's namespace and
  // disappears with this process. Without the right to do this the caller gets kCannotMount and
  // skips the test.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return kCannotMount;
  }
  ::mkdir(folder.c_str(), 0755);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0) return kCannotMount;
  auto container = StackURLContainer::make(folder + "/Stack", kStack, kArchive);
  container->createContainer();
  auto scribble = container->promiseSliceFolderForSession(1)->promiseScribbleVersion();
  try {
    container->createFolder(static_cast<StackContainerFolder&>(*scribble));
    auto cluster = std::static_pointer_cast<StackContainerFolder>(scribble)->createSubfolderWithName("000");
    auto sink = std::make_shared<StackStreamSink>();
    sink->setStream(cluster->promiseSubfileWithName("00.data")->startWriting());
    // Eight rounds of 65536 bytes make 524288, twice the 262144 the mount can hold, so the part
    // cannot fit.
    PlistData content(65536, 0x5A);
    for (uint64_t i = 0, position = 0; i < 8; ++i) {
      SinkEnvelopeRef envelope = sink->sinkEnvelopeOfSize(content.size());
      auto writer = envelope->contentWriterWithEncoder(nullptr);
      writer->writeBytes(content.data(), content.size());
      writer->close();
      sink->writeEnvelope(*envelope, position);
      position += envelope->physicalLength();
    }
    sink->close();
    // A write failure may show only at close or sync, so both stay inside the try and success is
    // returned after them.
    sink->sync();
    return kWroteEverything;
  } catch (const KLException& e) {
    bool undo = false;
    KLException reported = container->translateException(e, undo);
    if (reported.reason() != "container storage full") return kWrongReason;
    if (!undo) return kNoUndo;
    // The volume is still full here; the result then depends on whether the folder has really
    // gone.
    scribble->remove();
    return fs::exists(folder + "/Stack/slice_000001_scribble") ? kScribbleLeft : kFullAndUndone;
  } catch (...) {
    return kOtherFailure;
  }
}

TEST(FolderContainerOnSmallDisk, FullStorageIsReportedAndThePartialSliceGoes) {
  TemporaryFolder temp;
  // The child keeps the mount away from the test process and hands its result back as an exit
  // code.
  int status = testing::runInChild([&] { return writePartOntoSmallDisk(temp.at("small")); });
  ASSERT_TRUE(WIFEXITED(status));
  // Comes before the comparison, so a machine that forbids mounting skips the test instead of
  // failing it.
  if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), kFullAndUndone);
}

}  // namespace
}  // namespace kavrell
