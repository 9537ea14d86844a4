/*
 * Restores captured folder trees over real folders and checks what is deleted, kept, made or
 * replaced, and which modes and dates remain at the end. The folder tests build a tree of nodes,
 * walk it through rootRestore() with a context that has no archive, and then compare the file
 * system and the context's counters. The file tests first store content in a real archive and
 * reopen it for restoring, because their nodes read from that package during the walk. Walks that
 * need another user or a small volume run in a child process, whose exit status tells the parent
 * how they ended.
 */
#include "processing/RestoreProcessor.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "status/FileCommandStatus.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileFlags.h"
#include "platform/ItemRemoval.h"
#include "catalog/metadata/MetadataCapture.h"
#include "processing/RecallProcessor.h"
#include "processing/RestoreContext.h"
#include "processing/testing/RestoreTestSupport.h"
#include "processing/testing/UnprivilegedChild.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using testing::ChildProcess;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;
using testing::capturedTree;
using testing::exists;
using testing::modeOf;
using testing::modifiedNanos;
using testing::occurrences;

mode_t currentUmask() {
  // The mask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  // A file made by another thread in between would get no mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Paths are relative to a root. Lists of these name a parent before its children, because
// makeFolders() walks them backwards to reach the deepest folders first.
struct FolderSpec {
  std::string path;
  mode_t mode;
};

// Makes the folders with their modes and gives each its own modification date in the
// past (deepest first, so that making a child does not move its parent's date again).
void makeFolders(const std::string& root, const std::vector<FolderSpec>& folders) {
  for (const auto& folder : folders) std::filesystem::create_directories(root + "/" + folder.path);
  // The last folder in the list gets this time and each earlier one a day more, with the root
  // latest. For capturedFolders() that gives d 1500000000, c 1500086400, a/b 1500172800, a
  // 1500259200 and the root 1500345600, so a date set on the wrong folder is noticed.
  int64_t when = 1500000000;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::string path = root + "/" + it->path;
    ::chmod(path.c_str(), it->mode);
    // The part below a second differs between folders and root, so a restore that kept whole
    // seconds only would fail the comparison in nanoseconds.
    timespec times[2] = {{when, 0}, {when, 250000000}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    when += 86400;
  }
  timespec times[2] = {{when, 0}, {when, 500000000}};
  ::utimensat(AT_FDCWD, root.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::shared_ptr<RestoreProcessor> rootRestore(const std::string& destination, const LayerContainerNodeRef& node,
                                              const std::shared_ptr<RestoreContext>& context,
                                              const std::shared_ptr<ProcessDelegate>& delegate) {
  // The node's contents and metadata go onto `destination` itself. The node's own name is not used
  // for a folder, so a tree captured as "top" makes no folder "top" there.
  auto root = CatalogProcessor::make<RestoreProcessor>(WBDirectory::directoryWithPath(destination), node, context);
  root->setDelegate(delegate);
  return root;
}

const std::vector<FolderSpec>& capturedFolders() {
  // a/b has no write permission even for its owner, so that mode has to come after any change
  // inside the folder. With the top folder these four make the five that the directory count
  // expects.
  static const std::vector<FolderSpec> folders = {{"a", 0750}, {"a/b", 0500}, {"c", 0711}, {"d", 0755}};
  return folders;
}

// A whole restore makes the folder exactly like the captured one: extra files and
// folders go, missing folders come back, and every folder ends with its captured
// permissions and modification date, set after everything inside it was changed.
TEST(RestoreProcessor, MakesTheFolderTreeExactlyLikeTheCapturedOne) {
  TemporaryFolder source;
  TemporaryFolder destination;
  makeFolders(source.path(), capturedFolders());
  // Extra items lie at several depths, among them a folder with a folder inside it, so the removal
  // has to work on whole trees. b and c are missing and must be made.
  testing::makeTree(destination.path(), {"top.txt", "a/x.txt", "a/junk/deep/y.txt", "d/z.txt"});
  ::chmod(destination.at("a").c_str(), 0777);
  auto node = capturedTree(source.path(), "top");
  auto delegate = std::make_shared<testing::CountingDelegate>();
  auto context = testing::contextWithoutArchive(delegate);

  rootRestore(destination.path(), node, context, delegate)->process();

  for (const auto& folder : capturedFolders()) {
    SCOPED_TRACE(folder.path);
    EXPECT_EQ(modeOf(destination.at(folder.path)), folder.mode);
    EXPECT_EQ(modifiedNanos(destination.at(folder.path)), modifiedNanos(source.at(folder.path)));
  }
  // The top folder takes part like the others: its date was set in the source and would be moved
  // here by every deletion or new folder after it was restored.
  EXPECT_EQ(modeOf(destination.path()), modeOf(source.path()));
  EXPECT_EQ(modifiedNanos(destination.path()), modifiedNanos(source.path()));
  for (const char* gone : {"top.txt", "a/x.txt", "a/junk", "d/z.txt"}) EXPECT_FALSE(exists(destination.at(gone))) << gone;
  EXPECT_EQ(context->stats()->directoryCount(), 5u);
  EXPECT_EQ(context->stats()->directoryFailures(), 0u);
}

// A transparent node records only part of its folder: nothing is deleted there, the
// missing folders are still made, and an existing file where a folder belongs gives way.
TEST(RestoreProcessor, TransparentFolderOnlyAddsAndReplaces) {
  TemporaryFolder source;
  TemporaryFolder destination;
  makeFolders(source.path(), capturedFolders());
  // "c" is made as a file, in the place where the captured tree has a folder.
  testing::makeTree(destination.path(), {"top.txt", "c", "a/x.txt"});
  auto node = capturedTree(source.path(), "top");
  // Only the top node is marked. Its child folders stay recorded whole, so extra files directly in
  // the destination survive while a/x.txt goes.
  testing::folderDetailsOf(node)->transparent = true;
  const mode_t before = modeOf(destination.path());
  SharedCaptureLogr capture;
  auto delegate = std::make_shared<testing::CountingDelegate>();
  auto context = testing::contextWithoutArchive(delegate);

  rootRestore(destination.path(), node, context, delegate)->process();

  EXPECT_TRUE(exists(destination.at("top.txt")));
  EXPECT_FALSE(exists(destination.at("a/x.txt")));  // a itself is recorded whole
  EXPECT_EQ(modeOf(destination.at("c")), 0711u);
  EXPECT_TRUE(std::filesystem::is_directory(destination.at("c")));
  // A transparent folder gets no metadata of its own, so the destination keeps the mode it had and
  // not that of the source.
  EXPECT_EQ(modeOf(destination.path()), before);
  EXPECT_EQ(occurrences(capture.logger()->text(), "File c replaced by folder"), 1u);
}

// A folder made by the restore is private until its own metadata gives it the captured
// permissions; a transparent one gets none and stays open.
TEST(RestoreProcessor, MissingFoldersAreMadeWithTheModeTheirMetadataCalls) {
  TemporaryFolder source;
  TemporaryFolder destination;
  makeFolders(source.path(), {{"kept", 0555}, {"open", 0700}});
  auto node = capturedTree(source.path(), "top");
  testing::folderDetailsOf(testing::capturedNodeAt(node, "open"))->transparent = true;
  auto delegate = std::make_shared<testing::CountingDelegate>();
  auto context = testing::contextWithoutArchive(delegate);

  rootRestore(destination.path(), node, context, delegate)->process();

  EXPECT_EQ(modeOf(destination.at("kept")), 0555u);
  // The captured mode 0700 is not applied to a transparent folder, which keeps the mode it was
  // made with: with a mask of 022 that is 0755. The recorded 0555 of "kept" does not depend on the
  // mask.
  EXPECT_EQ(modeOf(destination.at("open")), 0775u & ~currentUmask());
}

// Names come from the archive: one that would leave the folder is never used.
TEST(RestoreProcessor, CapturedNamesThatLeaveTheFolderAreSkipped) {
  TemporaryFolder outer;
  // The destination lies one level down, so anything that climbs out through ".." lands in
  // `outer`, where the test can see it.
  std::filesystem::create_directories(outer.at("dest"));
  auto node = testing::capturedFolder("top");
  for (const char* name : {"..", ".", "", "x/..", "ok"}) node->addNode(testing::capturedFolder(name));
  auto escape = testing::capturedFolder("..");
  // A plain ".." already exists on disk, so entering it would leave no trace. The child "planted"
  // makes such a step visible as outer/planted.
  escape->addNode(testing::capturedFolder("planted"));
  node->addNode(escape);
  auto delegate = std::make_shared<testing::CountingDelegate>();
  auto context = testing::contextWithoutArchive(delegate);

  rootRestore(outer.at("dest"), node, context, delegate)->process();

  EXPECT_TRUE(std::filesystem::is_directory(outer.at("dest/ok")));
  EXPECT_FALSE(exists(outer.at("planted")));
  EXPECT_FALSE(exists(outer.at("x")));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(outer.at("dest"))) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"ok"});
}

// A folder that carries the immutable flag cannot take the restore: it is removed
// with its contents and made again before its walk.
TEST(RestoreProcessor, ImmutableFolderIsMadeAgain) {
  TemporaryFolder source;
  TemporaryFolder destination;
  makeFolders(source.path(), {{"locked", 0750}});
  testing::makeTree(destination.path(), {"locked/old.txt"});
  // The flag goes on after old.txt was made, as nothing can be added to an immutable folder. Where
  // it cannot be set there is nothing to test.
  if (writeFileFlags(destination.at("locked"), kSFImmutable) != 0) GTEST_SKIP() << "cannot set the immutable flag here";
  auto node = capturedTree(source.path(), "top");
  auto delegate = std::make_shared<testing::CountingDelegate>();
  auto context = testing::contextWithoutArchive(delegate);

  rootRestore(destination.path(), node, context, delegate)->process();

  EXPECT_FALSE(exists(destination.at("locked/old.txt")));
  // The source folder has no flag, so the new folder ends with just its captured mode and without
  // the old file.
  EXPECT_EQ(modeOf(destination.at("locked")), 0750u);
  // Clears the flag in case the folder was not made again, so that the temporary folder can still
  // be removed.
  writeFileFlags(destination.at("locked"), 0);
}

// ---- Modes are given back on every way out ----

struct CancelCase {
  const char* name;
  // Handed to the CountingDelegate that the walk reports to, so a larger number lets the restore
  // get further before it is stopped.
  int cancelAt;  // checkpoint at which the command is cancelled (0: never)
};

// Shared by the parent test and the child test: the parent passes just the name of a case, and the
// child looks up the checkpoint here.
const std::vector<CancelCase>& cancelCases() {
  static const std::vector<CancelCase> cases = {{"completes", 0}, {"early", 3}, {"midway", 6}, {"late", 9}};
  return cases;
}

const std::vector<FolderSpec>& lockedFolders() {
  // All but r/u lack write permission for their owner, so an unprivileged restore cannot delete
  // the files in them without first widening the mode. That widened mode is what must not be left
  // behind.
  static const std::vector<FolderSpec> folders = {
      {"r", 0555}, {"r/s", 0500}, {"r/s/t", 0550}, {"r/u", 0755}, {"r/u/v", 0511}};
  return folders;
}

// Run as an unprivileged user, the restore must widen the folders it changes; a
// cancellation at any point leaves every folder with the mode it had.
TEST(RestoreProcessor, CancelledRestoreLeavesEveryFolderModeAsItWas) {
  // Mode bits do not hold back the super-user, so the same walk run as root would not need to
  // widen anything.
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to run the walk as another user";
  for (const auto& c : cancelCases()) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    testing::makeTree(folder.path(), {"r/1.txt", "r/s/2.txt", "r/s/t/3.txt", "r/u/4.txt", "r/u/v/5.txt"});
    // The child test is marked DISABLED_ so that an ordinary run passes over it; here it is run by
    // name, as another user, on the tree made above.
    EXPECT_EQ(testing::runTestAsUnprivileged("ChildRestore.DISABLED_CancelledWalk", folder.path(), c.name), 0);
  }
}

TEST(ChildRestore, DISABLED_CancelledWalk) {
  const char* tree = std::getenv("KAVRELL_CHILD_TREE");
  const char* caseName = std::getenv("KAVRELL_CHILD_CASE");
  ASSERT_TRUE(tree && caseName);
  // -1 stands for an unknown case name and fails the check below, while 0 is a valid value that
  // means the walk is not cancelled.
  int cancelAt = -1;
  for (const auto& c : cancelCases()) {
    if (std::string(c.name) == caseName) cancelAt = c.cancelAt;
  }
  ASSERT_GE(cancelAt, 0);
  const std::string root = std::string(tree) + "/r";
  // The files are already in the folders. These modes come after them, since they would keep an
  // unprivileged owner from adding any.
  for (auto it = lockedFolders().rbegin(); it != lockedFolders().rend(); ++it) {
    ::chmod((std::string(tree) + "/" + it->path).c_str(), it->mode);
  }
  // The captured state is the folders as they are, without their files.
  auto node = capturedTree(root, "r");
  SharedCaptureLogr capture;
  auto delegate = std::make_shared<testing::CountingDelegate>(cancelAt);
  auto context = testing::contextWithoutArchive(delegate);
  bool cancelled = false;
  try {
    // The tree is restored onto itself: the recorded modes are those the folders have now, so the
    // files are the one thing to change, and a different mode afterwards is a widened one that was
    // not given back.
    rootRestore(root, node, context, delegate)->process();
  } catch (const KLException& failure) {
    // Another kind of failure leaves this false, so a case that should be cancelled but breaks for
    // a different reason does not pass the check below.
    cancelled = failure.name() == KLException::Cancel;
  }
  EXPECT_EQ(cancelled, cancelAt != 0);
  // A cancellation is not counted as a folder that failed, so the count stays 0 in all four cases.
  EXPECT_EQ(context->stats()->directoryFailures(), 0u);
  for (const auto& folder : lockedFolders()) {
    EXPECT_EQ(modeOf(std::string(tree) + "/" + folder.path), folder.mode) << folder.path;
  }
  if (cancelAt == 0) {
    EXPECT_FALSE(exists(root + "/s/t/3.txt"));
    EXPECT_FALSE(exists(root + "/u/v/5.txt"));
  } else {
    EXPECT_TRUE(exists(root + "/u/v/5.txt"));  // the walk stopped before the last folder
  }
}

// ---- A full disk ----

TEST(RestoreProcessor, DiskFullFailuresAreTold) {
  struct Case {
    const char* name;
    std::string kind;
    int err;
    bool full;
  };
  // Both parts have to match: the failure must be of the IO kind and its errno ENOSPC or EDQUOT.
  // The last case has the right errno under another kind and is therefore not told as a full disk.
  const std::vector<Case> cases = {
      {"no space", KLException::IO, ENOSPC, true},
      {"quota", KLException::IO, EDQUOT, true},
      {"other error", KLException::IO, EIO, false},
      {"not a file-system failure", KLException::Data, ENOSPC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KLException failure(c.kind, "cannot write recalled data");
    failure.setPOSIXErr(c.err);
    auto full = RestoreProcessor::diskFullFailure(failure, "/dest/file.bin");
    ASSERT_EQ(full.has_value(), c.full);
    // An ordinary failure gives an empty result, so there is no name or path to look at.
    if (!full) continue;
    EXPECT_EQ(full->name(), KLException::DiskFull);
    EXPECT_EQ(full->details().at("Path").stringValue(), "/dest/file.bin");
  }
}

// On a volume that runs out of room, the restore stops with "DiskFull" naming the
// item it could not make, instead of going on folder after folder.
TEST(RestoreProcessor, FullVolumeEndsTheRestore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to mount a small volume";
  TemporaryFolder source;
  TemporaryFolder mountPoint;
  std::vector<FolderSpec> many;
  // The names run from f100 to f139. They all begin with "f1", which the child uses below to check
  // that the failure names one of these folders.
  for (int i = 0; i < 40; ++i) many.push_back({"f" + std::to_string(100 + i), 0755});
  makeFolders(source.path(), many);
  // The function's result becomes the exit status: 0 for the right failure, 1 for no failure, 2
  // for another kind, 3 for a path outside the captured folders, 4 when the named folder exists
  // after all, and 80 when the volume could not be set up.
  int status = ChildProcess([&] {
                 // A mount namespace of its own keeps the small volume out of the parent's view
                 // and lets it vanish with the child.
                 if (::unshare(CLONE_NEWNS) != 0) return 80;
                 // A new namespace can still share mount events with the old one. Making every
                 // mount private, before anything is mounted, keeps the volume from appearing
                 // outside.
                 if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 80;
                 // The volume runs out of inodes, not of bytes: with 12 of them it cannot hold 40
                 // folders, and mkdir then fails with ENOSPC although most of the 1 MB is free.
                 if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "nr_inodes=12,size=1m") != 0) return 80;
                 auto node = capturedTree(source.path(), "top");
                 auto delegate = std::make_shared<testing::CountingDelegate>();
                 auto context = testing::contextWithoutArchive(delegate);
                 try {
                   rootRestore(mountPoint.path(), node, context, delegate)->process();
                 } catch (const KLException& failure) {
                   if (failure.name() != KLException::DiskFull) return 2;
                   std::string path = failure.details().at("Path").stringValue();
                   if (path.rfind(mountPoint.path() + "/f1", 0) != 0) return 3;
                   return exists(path) ? 4 : 0;
                 }
                 return 1;  // the restore went on as if nothing happened
               })
                   .wait();
  // 80 lies apart from the results 1 to 4, so a system that forbids the mount skips the test and
  // does not fail it.
  if (status == 80) GTEST_SKIP() << "cannot mount a small volume here";
  EXPECT_EQ(status, 0);
}

// ---- The context ----

TEST(RestoreContext, HardLinkRegistryKeepsTheLatestPathPerGroup) {
  auto delegate = std::make_shared<testing::CountingDelegate>();
  RestoreContext context(delegate, nullptr);
  // An unknown group gives an empty result, and the lookup does not register anything.
  EXPECT_FALSE(context.pathToHardLinkForPackageNumber(7));
  context.registerHardLinkPath("/a/one", 7);
  context.registerHardLinkPath("/b/two", 8);
  context.registerHardLinkPath("/c/three", 7);
  // The second path given for group 7 takes the place of the first, while group 8 keeps its own.
  // The comparison also fails if no path is held at all.
  EXPECT_EQ(context.pathToHardLinkForPackageNumber(7), "/c/three");
  EXPECT_EQ(context.pathToHardLinkForPackageNumber(8), "/b/two");
  EXPECT_FALSE(context.pathToHardLinkForPackageNumber(9));
}

TEST(RestoreContext, StatusTellsRestoringOrRecalling) {
  auto delegate = std::make_shared<testing::CountingDelegate>();
  RestoreContext restore(delegate, nullptr);
  RecallContext recall(delegate, nullptr);
  // Both contexts are used through the base type, as the processors receive them, so the two texts
  // have to come from what the context itself is.
  for (RestoreContext* context : std::initializer_list<RestoreContext*>{&restore, &recall}) {
    context->startStats();
    context->createStatusReporters();
    // Stops the test before the reporters are used below, where a null one would crash it.
    ASSERT_TRUE(context->stats() && context->statusReporter());
  }
  EXPECT_EQ(restore.statusReporter()->taskDescription(), "Restoring");
  EXPECT_EQ(recall.statusReporter()->taskDescription(), "Recalling");
}


// ---- Files, with an archive ----

// Captured files are written from a real archive; an item in the way of one is removed
// and the folder's own metadata comes last, after every file was written.
class RestoreFilesTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    ArchiveFixture::SetUp();
  }
  void TearDown() override {
    if (package_) package_->close();
  }

  struct CapturedFile {
    std::string name;
    std::string content;
    mode_t mode;
  };

  // Stores the files (their metadata read from copies made in `source`) and answers
  // the captured folder `name` holding them, with the metadata of `source`.
  std::shared_ptr<LayerDirectoryNode> capturedFiles(const std::string& source, const std::string& name,
                                                    const std::vector<CapturedFile>& files) {
    // Works in two passes: the files are written to the archive, which is then closed and opened
    // for restoring, and their records are read back as nodes. It also sets package_, so
    // contextFor() must be called after it.
    std::vector<uint32_t> numbers;
    auto writing = openForCapture();
    auto sink = writing->packageStore()->packageSink();
    for (const auto& file : files) {
      const std::string path = source + "/" + file.name;
      testing::writeFile(path, file.content);
      ::chmod(path.c_str(), file.mode);
      NewFilePackage record(sink->envelopeSink());
      record.setName(file.name);
      // The metadata comes from a real file with the wanted mode, so it also holds the current
      // owner, which an ordinary user is able to set again on restore.
      record.setMetadata(metadataWithFSObject(*WBFileInfo::infoForPath(path)));
      const size_t fork = record.createFork("", int64_t(file.content.size()));
      // An empty file keeps its fork of length 0 but gets no data record. Other content goes into
      // a single record, which is enough for the few bytes used here.
      if (!file.content.empty()) record.appendDataPackage(
            writing->writeData(reinterpret_cast<const uint8_t*>(file.content.data()), file.content.size()), fork);
      sink->writePackage(record);
      numbers.push_back(record.number());
      // The copy has served its purpose once its metadata is read. Removing it changes the date of
      // `source`, so a test that wants a certain date or mode on the folder must set it afterwards
      // and read the folder's metadata again.
      std::filesystem::remove(path);
    }
    writing->finish();
    writing->close();
    package_ = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package_->prepareWithMode(PreparationMode::kRestore);
    auto folder = testing::capturedFolder(name, source);
    LayerNodeArray entries;
    for (uint32_t number : numbers) {
      auto record = std::dynamic_pointer_cast<FilePackage>(
          package_->packageStore()->packageSource()->package(number, kPackageTypeFile));
      // Unlike a node made for a recall by number, this one gets its folder as parent, because the
      // restore reaches it by walking down from there.
      entries.push_back(LayerFileInfo::make(record, folder));
    }
    testing::folderDetailsOf(folder)->files = LayerSubnodeList::listWithNodes(entries);
    return folder;
  }

  // Needs the package that capturedFiles() opened. Each call gives a context with counters of its
  // own, and `recall` chooses the kind that reports and behaves as a recall.
  std::shared_ptr<RestoreContext> contextFor(const std::shared_ptr<ProcessDelegate>& delegate, bool recall = false) {
    auto context = recall ? std::make_shared<RecallContext>(delegate, package_) : std::make_shared<RestoreContext>(delegate, package_);
    context->startStats();
    context->createStatusReporters();
    return context;
  }

  RepositoryPackage::Ref package_;
};

TEST_F(RestoreFilesTest, FilesReplaceWhatIsInTheirWayAndTheFolderDateComesLast) {
  TemporaryFolder source;
  TemporaryFolder destination;
  testing::makeTree(destination.path(), {"doc.txt", "b/inner.txt", "extra.txt"});
  // The old text has 27 characters and the new one 5, so a file that was overwritten without being
  // cut would keep the old tail.
  testing::writeFile(destination.at("doc.txt"), "an older and longer content");
  auto node = capturedFiles(source.path(), "top", {{"doc.txt", "hello", 0640}, {"b", "bee", 0600}});
  timespec times[2] = {{1400000000, 0}, {1400000000, 0}};
  ::utimensat(AT_FDCWD, source.path().c_str(), times, 0);
  // Reads the folder's metadata again, because the node took it before the date was changed by the
  // line above.
  testing::folderDetailsOf(node)->itemMetadata = metadataWithFSObject(*WBFileInfo::infoForPath(source.path()));
  auto delegate = std::make_shared<testing::CountingDelegate>();
  auto context = contextFor(delegate);

  rootRestore(destination.path(), node, context, delegate)->process();

  EXPECT_EQ(testing::readFile(destination.at("doc.txt")), "hello");
  EXPECT_EQ(modeOf(destination.at("doc.txt")), 0640u);
  ASSERT_TRUE(std::filesystem::is_regular_file(destination.at("b")));
  EXPECT_EQ(testing::readFile(destination.at("b")), "bee");
  EXPECT_FALSE(exists(destination.at("extra.txt")));
  // The LL suffix makes this a 64-bit product; 1.4 x 10^18 still fits, but an int would not hold
  // it.
  EXPECT_EQ(modifiedNanos(destination.path()), 1400000000LL * 1000000000);
  EXPECT_EQ(context->stats()->fileCount(), 2u);
  EXPECT_EQ(context->stats()->fileFailures(), 0u);
}

TEST_F(RestoreFilesTest, RecalledFileTakesThePlaceOfAFolderOfItsName) {
  TemporaryFolder source;
  TemporaryFolder destination;
  testing::makeTree(destination.path(), {"b/inner.txt", "unrelated.txt"});
  auto node = capturedFiles(source.path(), "top", {{"b", "bee", 0644}});
  SharedCaptureLogr capture;
  auto delegate = std::make_shared<testing::CountingDelegate>();
  auto context = contextFor(delegate, true);
  auto recall = CatalogProcessor::make<RecallProcessor>(WBDirectory::directoryWithPath(destination.path()), context);
  // A recall is given the single items and not their folder, so it has no list to compare the
  // destination with and leaves other files alone.
  for (const auto& file : node->resolvedDetails()->fileList()->alphabeticalNodes()) recall->addRecallItem(file);
  recall->setDelegate(delegate);

  recall->process();

  EXPECT_EQ(testing::readFile(destination.at("b")), "bee");
  // makeTree() writes each file's name as its text, so this shows that the file beside the
  // recalled one kept its content.
  EXPECT_EQ(testing::readFile(destination.at("unrelated.txt")), "unrelated.txt");
  EXPECT_EQ(occurrences(capture.logger()->text(), "Folder b replaced by file"), 1u);
}

// ---- Beyond the path limit ----

// A chain of folders whose full path is far longer than PATH_MAX, built and read by
// descriptor (no path call could reach its bottom).
class DeepChain {
 public:
  explicit DeepChain(size_t levels) {
    for (size_t i = 0; i < levels; ++i) {
      // Numbers below 10 get a leading zero, so names have the same length up to 100 levels: 6 + 2
      // + 1 + 190 = 199 characters, within the usual limit of 255 for one name.
      const std::string number = std::to_string(i);
      names.push_back("level-" + std::string(number.size() < 2 ? 1 : 0, '0') + number + "-" + std::string(190, 'x'));
    }
  }
  size_t length() const {
    // The extra 1 is the slash before each name, so 30 levels give 30 x 200 = 6000 characters.
    size_t total = 0;
    for (const auto& name : names) total += name.size() + 1;
    return total;
  }
  // The bottom folder's descriptor below `root` (made when `make`); -1 when missing.
  int bottom(const std::string& root, bool make) const {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& name : names) {
      // The result is not looked at: a level that exists already is simply opened, and one that
      // could not be made shows as a failure of the next call.
      if (make) ::mkdirat(fd, name.c_str(), 0755);
      // Each level is opened from the one above it, which is then closed, so no full path is ever
      // passed and at most two descriptors are open. The last one belongs to the caller, who must
      // close it.
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      if (next < 0) return -1;
      fd = next;
    }
    return fd;
  }
  // A file that cannot be opened gives "<missing>", which differs from the empty text of an empty
  // file. At most 4096 bytes are read, far more than the tests write.
  static std::string read(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string text(4096, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(n > 0 ? size_t(n) : 0);
    return text;
  }
  static void write(int folder, const std::string& name, const std::string& text) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT leaves just this function, which has to return void for that reason. Callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
  }
  // The captured chain above `bottom`, its top node named `top`.
  LayerContainerNodeRef captured(const std::string& top, const LayerContainerNodeRef& bottomNode) const {
    LayerContainerNodeRef below = bottomNode;
    // Builds from the bottom up, so each folder can take the finished one below it. The index is
    // unsigned, and testing it before the decrement ends the loop after level 0.
    for (size_t i = names.size(); i-- > 0;) {
      auto folder = testing::capturedFolder(names[i]);
      folder->addNode(below);
      below = folder;
    }
    auto root = testing::capturedFolder(top);
    root->addNode(below);
    return root;
  }
  // Removes the chain below `root` (by descriptor: the paths are too long for anything else).
  void remove(const std::string& root) const { removeItemBeneath(root, names.front()); }

  // Outermost folder first. remove() needs just the first name, since everything else lies below
  // it, and so the list must not be empty.
  std::vector<std::string> names;
};

TEST_F(RestoreFilesTest, TreesDeeperThanThePathLimitAreRecalledAndRestoredInPlace) {
  const DeepChain chain(30);
  // Guards the point of the test: the chain alone has to be well beyond the 4096 bytes of PATH_MAX
  // on Linux.
  ASSERT_GT(chain.length(), 5800u);
  TemporaryFolder source;
  auto bottom = capturedFiles(source.path(), "bottom", {{"doc.txt", "hello", 0640}, {"b", "bee", 0600}});
  ::chmod(source.path().c_str(), 0750);
  // The folder's mode was changed after its node was made, so the metadata is read again to record
  // 0750.
  testing::folderDetailsOf(bottom)->itemMetadata = metadataWithFSObject(*WBFileInfo::infoForPath(source.path()));
  auto delegate = std::make_shared<testing::CountingDelegate>();

  // A recall makes the whole chain.
  TemporaryFolder recalled;
  auto top = chain.captured("top", bottom);
  auto context = contextFor(delegate, true);
  auto recall = CatalogProcessor::make<RecallProcessor>(WBDirectory::directoryWithPath(recalled.path()), context);
  // Recalls the first level and not "top", so the chain begins directly in the destination folder.
  recall->addRecallItem(top->subnodes()->alphabeticalNodes().front());
  recall->setDelegate(delegate);
  recall->process();
  // Opens without making anything, so a level that the recall left out gives -1 and ends the test.
  int fd = chain.bottom(recalled.path(), false);
  ASSERT_GE(fd, 0);
  const int folder = ::openat(fd, "bottom", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(fd);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(DeepChain::read(folder, "doc.txt"), "hello");
  EXPECT_EQ(DeepChain::read(folder, "b"), "bee");
  struct stat info {};
  EXPECT_EQ(::fstatat(folder, "doc.txt", &info, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(::fstat(folder, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u) << "the deep folder's own metadata";
  ::close(folder);
  EXPECT_EQ(context->stats()->fileCount(), 2u);
  EXPECT_EQ(context->stats()->fileFailures(), 0u);
  EXPECT_EQ(context->stats()->directoryFailures(), 0u);
  chain.remove(recalled.path());

  // A restore in place updates, adds and removes at the bottom.
  TemporaryFolder place;
  fd = chain.bottom(place.path(), true);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "bottom", 0755), 0);
  // This descriptor stays open during the restore. If the bottom folder were removed and made
  // again instead of updated, it would still refer to the old one, and the reads below would not
  // find the restored files.
  const int there = ::openat(fd, "bottom", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(fd);
  ASSERT_NO_FATAL_FAILURE(DeepChain::write(there, "doc.txt", "an older and longer content"));
  ASSERT_NO_FATAL_FAILURE(DeepChain::write(there, "extra.txt", "goes"));
  ASSERT_EQ(::mkdirat(there, "extra folder", 0755), 0);
  // A new context of the restoring kind: its counters start from zero, and unlike the recall above
  // the walk also removes what was not captured.
  context = contextFor(delegate);
  rootRestore(place.path(), chain.captured("place", bottom), context, delegate)->process();
  EXPECT_EQ(DeepChain::read(there, "doc.txt"), "hello");
  EXPECT_EQ(DeepChain::read(there, "b"), "bee");
  EXPECT_NE(::fstatat(there, "extra.txt", &info, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(::fstatat(there, "extra folder", &info, AT_SYMLINK_NOFOLLOW), 0);
  ::close(there);
  EXPECT_EQ(context->stats()->fileFailures(), 0u);
  EXPECT_EQ(context->stats()->directoryFailures(), 0u);
  chain.remove(place.path());
}

}  // namespace
}  // namespace kavrell
