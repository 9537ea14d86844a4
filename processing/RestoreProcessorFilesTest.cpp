// Captured files written back by a recall into real folders: content, holes, links and
// hard links, the comparison that leaves identical files alone, and the failures that
// must name the item and leave nothing half-written (a damaged record, a full disk).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBPath.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/MetadataRestore.h"
#include "platform/FileCalls.h"
#include "platform/FileFlags.h"
#include "processing/RecallProcessor.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreWriteQueue.h"
#include "processing/testing/WalkRecorder.h"
#include "repository/io/EnvelopeFormat.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageList.h"
#include "repository/package/PackageSink.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// A content modification date well in the past (about 2023).
constexpr UTCDateTime kCapturedDate{0, 0xE1234567, 0};
// Any number but 0 would do, since store() takes 0 as "not hard-linked"; files stored with the
// same number form one group.
constexpr uint32_t kHardLinkKey = 777;

// What one captured file is: its content (data, or holes of `hole` bytes), its kind
// and permissions, and its hard-link key (0: none).
struct Captured {
  // Goes into the record as it stands, so a test can put a name such as "../escaped" into the
  // archive.
  std::string name;
  // store() decides by the number, not by the bytes: a pair with both set gives the hole first and
  // then the data, and a pair with neither adds no record and no length.
  std::vector<std::pair<Bytes, uint64_t>> pieces;  // bytes, or a hole when bytes is empty
  uint8_t type = Metadata::kTypeRegular;
  uint16_t mode = 0640;
  uint32_t hardLinkKey = 0;
  // Becomes the recorded user ID. The recorded group is 0 for every file, which the tests run as
  // another user rely on.
  uint32_t owner = 0;
};

// Tests first store() files in an archive that is closed again, then recall() them by record
// number. Each recall() makes a new processor, but all of them share context_, so the counters and
// the remembered hard links carry over from one recall to the next within a test.
class RestoreProcessorFilesTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    ArchiveFixture::SetUp();
  }
  void TearDown() override {
    // Stays null when the test itself never opened the archive, as when a forked child did so in
    // its own copy of the fixture.
    if (package_) package_->close();
  }

  // Stores the files and answers their record numbers.
  std::vector<uint32_t> store(const std::vector<Captured>& files) {
    // The capture is finished and closed before the numbers are answered, because openArchive()
    // opens the same archive path again for restoring.
    auto package = openForCapture();
    auto sink = package->packageStore()->packageSink();
    std::vector<uint32_t> numbers;
    for (const Captured& captured : files) {
      NewFilePackage file(sink->envelopeSink());
      file.setName(captured.name);
      auto metadata = std::make_shared<Metadata>();
      metadata->setType(captured.type);
      metadata->setAccessMode(captured.mode);
      metadata->setUserID(captured.owner);
      metadata->setGroupID(0);
      metadata->setContentModDateTime(kCapturedDate);
      if (captured.hardLinkKey) {
        metadata->setHardLinked(true);
        metadata->setHardLinkPackage(captured.hardLinkKey);
      }
      file.setMetadata(metadata);
      int64_t length = 0;
      std::vector<uint32_t> blocks;
      for (const auto& [bytes, hole] : captured.pieces) {
        if (hole) {
          // A hole becomes one record that carries just a length, however long it is: 16 << 20
          // bytes take a single record here, where data would take 512.
          NewDataPackage run(sink->envelopeSink());
          run.setUnallocatedLength(hole);
          sink->writePackage(run);
          blocks.push_back(run.number());
          length += int64_t(hole);
        }
        // Data is cut into records of at most 32768 bytes, and the tests count on the result:
        // 100000 bytes give three full records and one of 1696, 70000 give three records, 200000
        // give seven.
        for (size_t at = 0; at < bytes.size(); at += 32768)
          blocks.push_back(package->writeData(bytes.data() + at, std::min<size_t>(32768, bytes.size() - at)));
        length += int64_t(bytes.size());
      }
      // The fork is made with the whole length, holes included, so it has to wait until every
      // piece has been added up. The records are then appended in the order of the pieces, which
      // is the order of the content.
      const size_t fork = file.createFork("", length);
      for (uint32_t n : blocks) file.appendDataPackage(n, fork);
      sink->writePackage(file);
      numbers.push_back(file.number());
    }
    package->finish();
    package->close();
    return numbers;
  }

  void openArchive() {
    // A second call keeps the open package and the context with its counters. A test that wants
    // both made afresh must close and reset package_ first.
    if (package_) return;
    package_ = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package_->prepareWithMode(PreparationMode::kRestore);
    context_ = std::make_shared<RecallContext>(delegate_, package_);
    context_->startStats();
  }

  // Opens the archive when needed, so nodes can be made before any recall. The node gets no parent
  // folder: its place on disk comes from the folder of the processor it is added to.
  std::shared_ptr<LayerFileInfo> node(uint32_t number) {
    openArchive();
    auto record = std::dynamic_pointer_cast<FilePackage>(
        package_->packageStore()->packageSource()->package(number, kPackageTypeFile));
    return LayerFileInfo::make(record, nullptr);
  }

  // Recalls the files into the folder (made when missing).
  void recall(const std::string& folder, const std::vector<uint32_t>& numbers) {
    std::filesystem::create_directories(folder);
    openArchive();
    auto processor = CatalogProcessor::make<RecallProcessor>(WBDirectory::make(WBPath::pathWithPath(folder)), context_);
    processor->setDelegate(delegate_);
    for (uint32_t number : numbers) processor->addRecallFile(node(number));
    processor->process();
  }

  // Compared as bytes with the stored content; a hole reads back as zeros, so sparse files can be
  // checked the same way.
  static Bytes fileBytes(const std::string& path) {
    const std::string text = testing::readFile(path);
    return Bytes(text.begin(), text.end());
  }
  static struct stat statOf(const std::string& path) {
    // lstat describes a link itself and not its target, so a check for a regular file fails if a
    // link was left in place. When the call fails, the test is marked as failed and the caller
    // gets a zeroed structure.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }
  static std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    // Hidden entries are listed too, so a leftover temporary file breaks a comparison of names.
    // The iterator has no defined order, hence the sort.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Two dozen files of four data records each.
  static std::map<std::string, Bytes> manyFiles() {
    std::map<std::string, Bytes> contents;
    // The second argument runs from 40 to 63, one value per file, so that content landing under
    // another file's name shows up as a difference.
    for (uint32_t i = 0; i < 24; ++i) contents["file " + std::to_string(i)] = randomBlock(100000, 40 + i);
    return contents;
  }
  static std::vector<Captured> capturedOf(const std::map<std::string, Bytes>& contents) {
    std::vector<Captured> files;
    // The files follow the order of the map, which sorts names as text: "file 10" comes before
    // "file 2".
    for (const auto& [name, bytes] : contents) files.push_back({name, {{bytes, 0}}});
    return files;
  }
  // A file just written carries the present time, so a date more than 30 days back shows that the
  // recorded date was set, and that no later write moved it.
  static bool hasDate(const struct stat& info) { return info.st_mtime < std::time(nullptr) - 86400 * 30; }

  testing::TemporaryFolder destination_{"kavrell-recall"};
  std::shared_ptr<testing::CountingDelegate> delegate_ = std::make_shared<testing::CountingDelegate>();
  RepositoryPackage::Ref package_;
  // Null until openArchive() makes it together with package_. Tests that choose their own write
  // queue therefore open the archive before the first recall.
  std::shared_ptr<RestoreContext> context_;
};

TEST_F(RestoreProcessorFilesTest, FilesLinksAndHolesComeBackWithTheirMetadata) {
  const Bytes large = randomBlock(100000, 1);
  const Bytes head = randomBlock(3000, 2);
  // On Linux PATH_MAX is 4096 with the closing zero byte, so 4095 characters is the longest target
  // a link can have.
  const std::string target(4095, 't');
  const auto numbers = store({
      {"empty", {}},
      {"large", {{large, 0}}, Metadata::kTypeRegular, 0604},
      {"sparse", {{head, 0}, {{}, 16 << 20}, {head, 0}, {{}, 2 << 20}}},
      {"link", {{Bytes(target.begin(), target.end()), 0}}, Metadata::kTypeSymlink, 0777},
      {"../escaped", {{large, 0}}},  // a name from a damaged or hostile archive
  });
  const std::string folder = destination_.at("out");
  recall(folder, numbers);

  EXPECT_EQ(statOf(folder + "/empty").st_size, 0);
  EXPECT_EQ(fileBytes(folder + "/large"), large);
  EXPECT_EQ(statOf(folder + "/large").st_mode & 07777, 0604u);
  // The expected content is built with resize(), which fills with zeros just as a hole reads: 3000
  // + 16777216 + 3000 + 2097152 = 18880368 bytes. The last hole has no data after it, so the
  // file's length has to be set without a write at its end.
  Bytes sparse = head;
  sparse.resize(head.size() + (16 << 20));
  sparse.insert(sparse.end(), head.begin(), head.end());
  sparse.resize(sparse.size() + (2 << 20));
  EXPECT_EQ(fileBytes(folder + "/sparse"), sparse);
  const struct stat holes = statOf(folder + "/sparse");
  EXPECT_EQ(uint64_t(holes.st_size), sparse.size());
  // st_blocks counts units of 512 bytes. Only 6000 bytes of the file are data, so 64 KiB leaves
  // room for the file system's own rounding but not for 18 MB of written zeros.
  EXPECT_LT(uint64_t(holes.st_blocks) * 512, 64u * 1024) << "the holes were written";
  EXPECT_EQ(std::filesystem::read_symlink(folder + "/link").string(), target);
  for (const char* name : {"empty", "large", "sparse"}) {
    EXPECT_TRUE(hasDate(statOf(folder + "/" + name))) << name << ": metadata restored after the content";
  }
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"empty", "large", "link", "sparse"}));
  // The parent of "out" is where "../escaped" would land if its name were followed.
  EXPECT_EQ(namesIn(destination_.path()), std::vector<std::string>{"out"}) << "nothing is written outside the folder";
  // The empty file, the large one, the sparse one and the link. The item with the escaping name is
  // passed over and adds neither to this count nor to the failures.
  EXPECT_EQ(context_->stats()->fileCount(), 4u);
  EXPECT_EQ(context_->stats()->fileFailures(), 0u);
  // Logical data includes the holes and the length of the link's target: 100000 + 18880368 + 4095
  // bytes.
  EXPECT_EQ(uint64_t(context_->stats()->logicalData()), large.size() + sparse.size() + target.size());
}

TEST_F(RestoreProcessorFilesTest, HardLinkGroupBecomesOneInodeAcrossFolders) {
  const Bytes content = randomBlock(5000, 3);
  const auto numbers = store({
      {"first", {{content, 0}}, Metadata::kTypeRegular, 0640, kHardLinkKey},
      {"second", {{content, 0}}, Metadata::kTypeRegular, 0640, kHardLinkKey},
      {"third", {{content, 0}}, Metadata::kTypeRegular, 0640, kHardLinkKey},
  });
  testing::SharedCaptureLogr log;
  // The two recalls have separate processors and separate folders, so the second file can become a
  // link only through the path that the shared context remembers from the first.
  recall(destination_.at("a"), {numbers[0]});
  recall(destination_.at("b"), {numbers[1]});
  const struct stat first = statOf(destination_.at("a/first"));
  EXPECT_EQ(statOf(destination_.at("b/second")).st_ino, first.st_ino);
  EXPECT_EQ(first.st_nlink, 2u);
  EXPECT_EQ(fileBytes(destination_.at("b/second")), content);

  // The group's first file is gone: the third is written as a copy, and that is logged.
  std::filesystem::remove(destination_.at("a/first"));
  recall(destination_.at("c"), {numbers[2]});
  EXPECT_EQ(fileBytes(destination_.at("c/third")), content);
  // b/second still holds the old inode, so its number cannot have been given to a new file, and a
  // different number does prove a copy.
  EXPECT_NE(statOf(destination_.at("c/third")).st_ino, first.st_ino);
  const std::string text = log.logger()->flushed().empty() ? "" : log.logger()->text();
  EXPECT_NE(text.find("Could not recreate hard link first"), std::string::npos) << text;
  // Errno 2 is ENOENT: the link was tried against the removed a/first, although b/second still has
  // the content.
  EXPECT_NE(text.find("errno: 2("), std::string::npos) << text;
  // Falling back to a copy is logged but does not count as a failure, since the file did come
  // back.
  EXPECT_EQ(context_->stats()->fileFailures(), 0u);
}

TEST_F(RestoreProcessorFilesTest, ExistingFilesAreComparedUpdatedOrReplaced) {
  const Bytes content = randomBlock(90000, 4);
  const std::string target = "somewhere/else";
  const auto numbers = store({
      {"same", {{content, 0}}, Metadata::kTypeRegular, 0640},
      {"unreadable", {{content, 0}}, Metadata::kTypeRegular, 0640},
      {"was a link", {{content, 0}}, Metadata::kTypeRegular, 0640},
      {"becomes a link", {{Bytes(target.begin(), target.end()), 0}}, Metadata::kTypeSymlink, 0777},
      {"locked", {{content, 0}}, Metadata::kTypeRegular, 0640},
  });
  const std::string folder = destination_.path();
  testing::writeFile(folder + "/same", std::string(content.begin(), content.end()));
  ::chmod((folder + "/same").c_str(), 0600);
  Bytes changed = content;
  // One changed bit keeps the length equal, so the difference can be found only by reading. Byte
  // 50000 lies in the second data record, bytes 32768 to 65535, so comparing just the start would
  // miss it.
  changed[50000] ^= 1;
  testing::writeFile(folder + "/unreadable", std::string(changed.begin(), changed.end()));
  ::chmod((folder + "/unreadable").c_str(), 0);
  // The link points at a file in the same folder. It has to be replaced by a regular file and not
  // followed, or the write would go to "same".
  std::filesystem::create_symlink("same", folder + "/was a link");
  testing::writeFile(folder + "/becomes a link", "old");
  testing::writeFile(folder + "/locked", std::string(content.begin(), content.end()));
  // Setting the flag can fail for lack of privilege or of support in the file system. The test
  // then goes on with an ordinary file and leaves out the flag check.
  const bool lockable = writeFileFlags(folder + "/locked", kSFImmutable) == 0;
  const struct stat before = statOf(folder + "/same");

  openArchive();  // opening the archive writes its access files
  FaultyFileCalls calls;
  {
    ScopedFileCalls installed(calls);
    recall(folder, {numbers[0]});
    EXPECT_EQ(calls.writeCount(), 0u) << "identical content is not written again";
  }
  const struct stat same = statOf(folder + "/same");
  // The inode is unchanged, so the file was kept in place and not swapped for a new one with the
  // same content.
  EXPECT_EQ(same.st_ino, before.st_ino);
  EXPECT_EQ(same.st_mode & 07777, 0640u) << "metadata is restored all the same";
  EXPECT_TRUE(hasDate(same));

  recall(folder, {numbers[1], numbers[2], numbers[3], numbers[4]});
  EXPECT_EQ(fileBytes(folder + "/unreadable"), content);
  EXPECT_EQ(statOf(folder + "/unreadable").st_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(statOf(folder + "/was a link").st_mode));
  EXPECT_EQ(fileBytes(folder + "/was a link"), content);
  EXPECT_EQ(fileBytes(folder + "/same"), content) << "the link's target is untouched";
  EXPECT_EQ(std::filesystem::read_symlink(folder + "/becomes a link").string(), target);
  uint32_t flags = 0;
  EXPECT_EQ(readFileFlags(folder + "/locked", flags), 0);
  if (lockable) {
    EXPECT_EQ(flags & kSFImmutable, 0u) << "a locked file is replaced; its record holds no lock";
    // Cleared even if the check above failed, because an immutable file would resist the removal
    // of the temporary folder.
    writeFileFlags(folder + "/locked", 0);
  }
  EXPECT_EQ(fileBytes(folder + "/locked"), content);
  EXPECT_EQ(context_->stats()->fileFailures(), 0u);
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"becomes a link", "locked", "same", "unreadable", "was a link"}));
}

TEST_F(RestoreProcessorFilesTest, DamagedDataRecordIsNamedAndTheOtherFilesComeBack) {
  const Bytes content = randomBlock(70000, 5);
  const Bytes other = randomBlock(40000, 15);
  const Bytes next = randomBlock(50000, 16);
  const auto numbers =
      store({{"a first", {{other, 0}}}, {"b damaged one", {{content, 0}}}, {"c next", {{next, 0}}}});
  openArchive();
  auto file = std::dynamic_pointer_cast<FilePackage>(
      package_->packageStore()->packageSource()->package(numbers[1], kPackageTypeFile));
  auto iterator = file->forkAtIndex(0)->packageList()->packageListIterator();
  // Passes over the first record so that the second of three is damaged. The failure then comes
  // after 32768 good bytes have been read, when part of the file may already be written.
  iterator->next();
  const uint32_t second = iterator->next();
  // The offset skips the envelope's header and goes 100 bytes further, so the flipped byte lies in
  // what the envelope holds and the header itself stays readable.
  const uint64_t at = package_->packageIndex()->positionOfPackage(second) + kEnvelopeHeaderLength + 100;
  package_->close();
  // With package_ reset, recall() opens the archive again after the damage and makes a new
  // context, so the counters checked below start from zero.
  package_.reset();
  flipDataByte(at);

  testing::SharedCaptureLogr log;
  const std::string folder = destination_.at("out");
  std::filesystem::create_directories(folder);
  testing::writeFile(folder + "/b damaged one", "the live copy");
  recall(folder, numbers);
  const std::string text = log.logger()->flushed().empty() ? "" : log.logger()->text();
  EXPECT_NE(text.find("Could not recall " + folder + "/b damaged one"), std::string::npos) << text;
  EXPECT_NE(text.find("bad envelope checksum"), std::string::npos) << text;
  EXPECT_EQ(fileBytes(folder + "/a first"), other);
  EXPECT_EQ(fileBytes(folder + "/c next"), next) << "the walk went on past the damaged file";
  EXPECT_EQ(testing::readFile(folder + "/b damaged one"), "the live copy") << "nothing half-written in its place";
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"a first", "b damaged one", "c next"}));
  EXPECT_EQ(context_->unrecalledItems(), 1u);
  EXPECT_EQ(context_->stats()->fileFailures(), 1u);
  // Counts just the two files that came back; the damaged one appears under the failures alone.
  EXPECT_EQ(context_->stats()->fileCount(), 2u);
}

TEST_F(RestoreProcessorFilesTest, FullDiskStopsTheRestoreAndKeepsWhatWasThere) {
  const Bytes content = randomBlock(200000, 6);
  const auto numbers = store({{"a first", {{content, 0}}}, {"b second", {{content, 0}}}, {"c third", {{content, 0}}}});
  const std::string folder = destination_.path();
  testing::writeFile(folder + "/b second", "the old second");
  // Opened before the faulty calls are installed, since opening writes files of its own and would
  // shift the count of writes.
  openArchive();
  // One writer, so that the Nth write is counted in file order.
  context_->setWriteQueue(std::make_shared<RestoreWriteQueue>(1));
  FaultyFileCalls calls;
  ScopedFileCalls installed(calls);
  // Writes 1 to 7 complete "a first", write 8 begins "b second" and write 9 fails, as does each
  // one after it.
  calls.failWritesFrom(9, ENOSPC);  // the first file takes 7 writes; the second fails on its way
  const KLException e = testing::raised([&] { recall(folder, numbers); });
  EXPECT_EQ(e.name(), "DiskFull") << e.what();
  EXPECT_EQ(e.details().at("Path"), PlistValue(folder + "/b second")) << e.what();
  EXPECT_EQ(fileBytes(folder + "/a first"), content) << "what was written before is complete";
  EXPECT_EQ(testing::readFile(folder + "/b second"), "the old second");
  // "c third" was never made: a full disk ends the walk, whereas a damaged record lets it go on to
  // the next file.
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"a first", "b second"}));
  EXPECT_EQ(context_->stats()->fileFailures(), 1u);
}

TEST_F(RestoreProcessorFilesTest, FullDiskMetByOneOfSeveralWritersFailsTheRecallNamingItsFile) {
  const auto contents = manyFiles();
  const auto numbers = store(capturedOf(contents));
  const std::string folder = destination_.path();
  openArchive();
  context_->setWriteQueue(std::make_shared<RestoreWriteQueue>(4));
  FaultyFileCalls calls;
  ScopedFileCalls installed(calls);
  // The 29 writes that succeed can complete at most 7 of the 24 files (7 x 4 = 28), so some files
  // are sure to be missing whichever way the workers share them.
  calls.failWritesFrom(30, ENOSPC);  // each file takes 4 writes, in whatever order the workers go
  const KLException e = testing::raised([&] { recall(folder, numbers); });
  EXPECT_EQ(e.name(), "DiskFull") << e.what();
  const std::string named = *e.details().at("Path").string();
  const std::string name = std::filesystem::path(named).filename();
  // The failure must name the file's final path in the folder, not the temporary name it was being
  // written under.
  EXPECT_EQ(named, folder + "/" + name) << e.what();
  EXPECT_TRUE(contents.count(name)) << e.what();
  EXPECT_FALSE(std::filesystem::exists(named)) << "the file that failed is not there";
  const auto names = namesIn(folder);
  EXPECT_LT(names.size(), contents.size());
  for (const std::string& there : names) {
    ASSERT_TRUE(contents.count(there)) << there << ": no temporary file is left";
    EXPECT_EQ(fileBytes(folder + "/" + there), contents.at(there)) << there << " is complete";
  }
  // Several writers can meet the full disk before the recall stops, so the exact number of
  // failures is not fixed.
  EXPECT_GE(context_->stats()->fileFailures(), 1u);
}

TEST_F(RestoreProcessorFilesTest, KilledParallelRecallLeavesOnlyCompleteFilesUnderTheirNames) {
  const auto contents = manyFiles();
  const auto numbers = store(capturedOf(contents));
  const std::string folder = destination_.path();
  // The whole recall takes 96 writes, so each of these kills comes before its end. Before the 3rd
  // write no file can be complete, before the 17th at most 4, before the 41st at most 10.
  for (const uint64_t nth : {uint64_t(3), uint64_t(17), uint64_t(41)}) {
    SCOPED_TRACE(nth);
    // Every round starts from an empty folder, including the hidden temporary files that the last
    // killed child left.
    for (const std::string& there : namesIn(folder)) std::filesystem::remove(folder + "/" + there);
    const pid_t child = ::fork();
    if (child == 0) {
      openArchive();
      // The queue is made in the child because threads do not survive a fork; only the calling
      // thread goes on.
      context_->setWriteQueue(std::make_shared<RestoreWriteQueue>(4));
      FaultyFileCalls calls;
      ScopedFileCalls installed(calls);
      calls.killAtWrite(nth);
      // Both ways out of the child use _exit, so it never returns into the test runner or removes
      // the folders that the parent still has to examine.
      try {
        recall(folder, numbers);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit status of 0 or 2 fails here as well: the child must have died from the kill itself,
    // or the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    size_t complete = 0;
    for (const std::string& there : namesIn(folder)) {
      // A temporary file of the killed writers is hidden and never under a captured name.
      if (there.find(".kvrestore.") != std::string::npos) continue;
      ASSERT_TRUE(contents.count(there)) << there;
      EXPECT_EQ(fileBytes(folder + "/" + there), contents.at(there)) << there << " is complete";
      ++complete;
    }
    EXPECT_LT(complete, contents.size());
  }
}

TEST_F(RestoreProcessorFilesTest, PrivateFilesOfOtherUsersNeedRoot) {
  // Run as another user in a child: a file of a third user that others may not read
  // is refused; one that others may read is not.
  const auto numbers = store({
      {"private", {{Bytes(10, 'p'), 0}}, Metadata::kTypeRegular, 0600, 0, 4321},
      {"public", {{Bytes(10, 'o'), 0}}, Metadata::kTypeRegular, 0644, 0, 4321},
  });
  const std::string folder = destination_.at("shared");
  std::filesystem::create_directories(folder);
  ::chmod(destination_.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0777);
  LayerFileInfo::setKeepPackages(true);
  openArchive();
  // Both nodes are read while the process is still root, so the child does not have to read them
  // from the archive under its new user.
  auto privateNode = node(numbers[0]);
  auto publicNode = node(numbers[1]);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after seteuid() the process no longer has the right to change
    // it.
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(3);
    testing::SharedCaptureLogr childLog;
    try {
      auto processor = CatalogProcessor::make<RecallProcessor>(WBDirectory::make(WBPath::pathWithPath(folder)), context_);
      processor->addRecallFile(privateNode);
      processor->addRecallFile(publicNode);
      processor->process();
      // Only the private file is refused (the other may still fail here for want of
      // settings this user can read, which is not what is tested).
      int refusals = 0;
      for (const auto& line : childLog.logger()->flushed())
        refusals += line.find("cannot restore a private file belonging to another user") != std::string::npos;
      if (refusals != 1) ::_exit(4);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(2);
    }
    ::_exit(0);
  }
  LayerFileInfo::setKeepPackages(false);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "/private"));
}

TEST_F(RestoreProcessorFilesTest, MetadataThatCannotBeSetKeepsTheWrittenContent) {
  // As a user outside the recorded group (group 0): the group change fails with EPERM
  // after the content is written, for a new file and for one updated in place. Both
  // stay with their new content; the failure is logged and counted.
  const auto numbers = store({
      {"fresh", {{Bytes(3000, 'f'), 0}}, Metadata::kTypeRegular, 0640, 0, 65534},
      {"live", {{Bytes(5000, 'n'), 0}}, Metadata::kTypeRegular, 0640, 0, 65534},
  });
  const std::string folder = destination_.at("shared");
  std::filesystem::create_directories(folder);
  testing::writeFile(folder + "/live", "the live copy, different");
  ::chmod(destination_.path().c_str(), 0755);
  LayerFileInfo::setKeepPackages(true);
  openArchive();
  auto fresh = node(numbers[0]);
  auto live = node(numbers[1]);
  restoreUserID(*fresh->metadata());  // the ownership setting is read here, not by the child
  if (::geteuid() != 0) {
    LayerFileInfo::setKeepPackages(false);
    GTEST_SKIP() << "needs root to become another user";
  }
  // The child's user owns the folder and the live file, so it may create, replace and change modes
  // there. What it cannot do is give a file to group 0, and that is the one failure wanted.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((folder + "/live").c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(3);
    testing::SharedCaptureLogr childLog;
    try {
      auto processor = CatalogProcessor::make<RecallProcessor>(WBDirectory::make(WBPath::pathWithPath(folder)), context_);
      processor->addRecallFile(fresh);
      processor->addRecallFile(live);
      processor->process();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(2);
    }
    int logged = 0;
    for (const auto& line : childLog.logger()->flushed()) logged += line.find("unable to set owner and group") != std::string::npos;
    // One message per file, for the new one and for the one updated in place. Exit status 4 stands
    // for a wrong number of messages, 5 for wrong counters.
    if (logged != 2) ::_exit(4);
    // A file whose content is in place but whose metadata could not all be set counts both as
    // restored and as failed, so two files give 2 and 2.
    if (context_->stats()->fileFailures() != 2 || context_->stats()->fileCount() != 2) ::_exit(5);
    ::_exit(0);
  }
  LayerFileInfo::setKeepPackages(false);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fileBytes(folder + "/fresh"), Bytes(3000, 'f'));
  EXPECT_EQ(fileBytes(folder + "/live"), Bytes(5000, 'n')) << "the live copy was replaced: its successor must stay";
  EXPECT_EQ(statOf(folder + "/live").st_mode & 07777, 0640u) << "the steps after the failed one are still made";
  EXPECT_TRUE(hasDate(statOf(folder + "/fresh")));
}

}  // namespace
}  // namespace kavrell
