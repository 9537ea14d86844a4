// The archive package: creation and its files, the preparation word, the de-duplicating
// write, the lock that keeps a second writer out, abandoning, damaged and too recent
// component files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RollingChecksum.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using namespace PreparationMode;
using testing::ArchiveFixture;
using testing::TemporaryFolder;

// Drives an archive through its whole life from the outside: a package object is made for a path,
// prepared with a mode word, written to, finished and closed, and then often opened again so that
// the checks rest on the files and not on memory. The package objects of a test share nothing but
// the archive folder, and an open writer shuts out other writers, so each one is closed before the
// next capture. The failure tests first set up the obstacle (another holder, changed bytes, a
// failing write), then check the exception and what is left behind.
TEST(PreparationModeTest, ExampleWordsSplitIntoTheirFields) {
  struct Case {
    uint64_t word;
    uint64_t options, hash, fill, layers, index, names, store;
  };
  // Each row pairs a mode word with what every field accessor must answer for it. For kCapture the
  // options are 0x0C and the hash field is empty, while kCompact has 0x1C there, so a field read
  // with the wrong mask or position shows up in at least one row.
  const Case cases[] = {
      {kCreateArchive, 0x00, 0x01, 0x01, 0x1, 0x1, 0x1, 0x001},
      {kCapture, 0x0C, 0x00, 0x1C, 0xC, 0x4, 0x4, 0x01C},
      {kCompact, 0x04, 0x1C, 0x1C, 0xC, 0x4, 0x4, 0x004},
      {kRestore, 0x11, 0x00, 0x00, 0xA, 0x2, 0x0, 0x002},
      {kRepairWord, 0x21, 0x00, 0x00, 0x0, 0x0, 0x0, 0x022},
      {kMendWord, 0x44, 0x00, 0x0C, 0x0, 0x2, 0x0, 0x004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The options are compared as masked bits; the other fields go through their accessors.
    EXPECT_EQ(c.word & kPackageOptionsMask, c.options);
    EXPECT_EQ(dataHashMode(c.word), c.hash);
    EXPECT_EQ(fillMapMode(c.word), c.fill);
    EXPECT_EQ(layerSetMode(c.word), c.layers);
    EXPECT_EQ(packageIndexMode(c.word), c.index);
    EXPECT_EQ(packageNamesMode(c.word), c.names);
    EXPECT_EQ(packageStoreMode(c.word), c.store);
  }
  EXPECT_EQ(dataHashMode(captureWithDataHash()), 0x3Cu);
  // This comparison works because kCapture has an empty hash field: once the field set by
  // captureWithDataHash is cleared, the word must be kCapture again, which shows that no other bit
  // was touched.
  EXPECT_EQ(captureWithDataHash() & ~kDataHashField.mask(), kCapture);
  EXPECT_TRUE((kRepairWord & kSkipCompanionValidation) == 0);
}

TEST(RepositoryPackageCreationTest, PathsThatAreNoArchive) {
  TemporaryFolder folder;
  // A plain try block instead of EXPECT_THROW, because the reason text is checked as well;
  // ADD_FAILURE is reached only if the call returns.
  try {
    RepositoryPackage::makeWithRepositoryPath(folder.at("missing"));
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "no such archive");
  }
  // One ordinary file serves two cases: as a path to open it is not a package, and as a name to
  // create it is already taken.
  testing::writeFile(folder.at("plain"), "x");
  try {
    RepositoryPackage::makeWithRepositoryPath(folder.at("plain"));
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "archive path is not a package");
  }
  try {
    RepositoryPackage::makeCreatingRepository("plain", folder.path());
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot create repository package");
    // The system's error number travels in the exception's details; EEXIST comes from the file
    // "plain" written above.
    EXPECT_EQ(e.details().at("POSIXErr").intValue(), EEXIST);
  }
  EXPECT_THROW(RepositoryPackage::makeCreatingRepository("a", folder.at("no/such")), KLException);
}

// Adds nothing to ArchiveFixture; it gives these tests their own suite name. googletest builds a
// new fixture object for each test.
class RepositoryPackageTest : public ArchiveFixture {};

TEST_F(RepositoryPackageTest, NewArchiveHasItsFilesAndNoLockFiles) {
  for (const char* name : {"repository.data", "package.index", "fill.index", "hash.index", "filename.index",
                           "displayname.index", "sequence.index"})
    EXPECT_TRUE(exists(name)) << name;
  for (const char* name : {".owner", ".lock", ".share", ".semaphore"}) EXPECT_FALSE(exists(name)) << name;
  EXPECT_EQ(fileSize("repository.data"), 48u);
  // Searches the whole folder and not just the names above, so a working copy left over from any
  // file is caught.
  for (const auto& entry : listing()) EXPECT_EQ(entry.find("_scribble"), std::string::npos) << entry;
}

TEST_F(RepositoryPackageTest, ControllerListsAndOpenState) {
  auto package = openForCapture();
  EXPECT_TRUE(package->isOpen());
  EXPECT_TRUE(package->isWritable());
  EXPECT_TRUE(exists(".owner"));
  EXPECT_EQ(package->accessMode(), RepositoryPackage::kAccessWriteCapture);
  auto all = package->fileControllers();
  // One controller for the data file and five for the indexes. This is an ASSERT because front()
  // on an empty list would be undefined.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front().get(), static_cast<RepositoryFileController*>(package->packageStore().get()));
  auto indexes = package->indexFileControllers();
  EXPECT_EQ(indexes.size(), 5u);
  for (auto& controller : indexes) EXPECT_NE(controller.get(), all.front().get());
  EXPECT_EQ(package->layerSet(), nullptr);
  package->finish();
  package->close();
  EXPECT_FALSE(package->isOpen());
  EXPECT_EQ(package->packageStore(), nullptr);
  EXPECT_EQ(package->accessMode(), RepositoryPackage::kAccessNone);
}

TEST_F(RepositoryPackageTest, SameBlockTwiceIsStoredOnce) {
  auto block = randomBlock(32 * 1024, 1);
  uint32_t first, second;
  {
    auto package = openForCapture();
    uint64_t written = 0;
    first = package->writeData(block.data(), block.size(), &written);
    // The count covers the record as stored, with its header and envelope, so for random bytes it
    // exceeds the 32768 bytes of data.
    EXPECT_GT(written, block.size());
    second = package->writeData(block.data(), block.size(), &written);
    // Zero is how writeData tells the caller that an existing record was reused.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(first, second);
    package->finish();
    package->close();
  }
  // A new package object has to find the match through what the first action saved to disk.
  auto package = openForCapture();
  // Starts at 1 so that the zero expected below can only come from the call.
  uint64_t written = 1;
  EXPECT_EQ(package->writeData(block.data(), block.size(), &written), first);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(package->packageIndex()->countPackages(), 1u);
  EXPECT_EQ(readBlock(*package, first), block);
  package->finish();
  package->close();
}

// Two blocks whose rolling checksums are equal: swapping two neighbouring bytes moves
// the weighted sum by the difference of their keys, and a second swap the other way
// round elsewhere moves it back.
TEST_F(RepositoryPackageTest, CollidingChecksumsWithDifferentBytesGiveTwoRecords) {
  auto a = randomBlock(32 * 1024, 2);
  auto b = a;
  // With k(i) as the key of position i, going from a to b changes the weighted sum by 2*(k(100) -
  // k(101)) at the first pair and by -2*(k(5000) - k(5001)) at the second. The two cancel when
  // neighbouring keys differ by the same amount at both places. The plain sum of the bytes does
  // not change at all.
  a[100] = 7, a[101] = 9, a[5000] = 9, a[5001] = 7;
  b[100] = 9, b[101] = 7, b[5000] = 7, b[5001] = 9;
  RollingChecksum ra, rb;
  // Checks the premise: without equal checksums the second block would never meet the first as a
  // candidate, and the test would pass without any bytes being compared.
  ASSERT_EQ(ra.calculate(a.data(), a.size()), rb.calculate(b.data(), b.size()));
  ASSERT_NE(a, b);
  auto package = openForCapture();
  uint32_t na = package->writeData(a.data(), a.size());
  uint64_t written = 0;
  // The hash offers record na for this checksum; the byte comparison in storedDataEquals rejects
  // it, so a new record is written.
  uint32_t nb = package->writeData(b.data(), b.size(), &written);
  EXPECT_NE(na, nb);
  EXPECT_GT(written, 0u);
  EXPECT_EQ(package->writeData(b.data(), b.size(), &written), nb);  // the second candidate matches
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(readBlock(*package, na), a);
  EXPECT_EQ(readBlock(*package, nb), b);
  package->finish();
  package->close();
}

// An erased record stays erased in a later action, and its number and space are reused.
TEST_F(RepositoryPackageTest, ErasedRecordStaysErasedAfterReopening) {
  std::map<uint32_t, std::vector<uint8_t>> kept;
  uint32_t erased = 0;
  {
    auto package = openForCapture();
    // Twelve blocks of 8192 to 19192 bytes, each from its own seed, so that none is taken for a
    // duplicate and each gets its own number.
    for (uint32_t i = 0; i < 12; ++i) {
      auto block = randomBlock(8192 + 1000 * i, 100 + i);
      kept[package->writeData(block.data(), block.size())] = block;
    }
    // The map is ordered by record number, so this is the lowest number handed out.
    erased = kept.begin()->first;
    package->packageStore()->erasePackage(erased);
    kept.erase(erased);
    EXPECT_FALSE(package->packageIndex()->isAssigned(erased));
    package->finish();
    package->close();
  }
  // The first round reads what the erasing action saved; the second reads what an action that
  // erased nothing saved, so the erasure must also survive being carried over.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto package = openForCapture();
    EXPECT_FALSE(package->packageIndex()->isAssigned(erased));
    EXPECT_EQ(package->packageIndex()->countPackages(), kept.size());
    for (const auto& [number, block] : kept) EXPECT_EQ(readBlock(*package, number), block) << number;
    package->finish();
    package->close();
  }
}

TEST_F(RepositoryPackageTest, SecondWriterIsRefusedAtOnce) {
  auto holder = openForCapture();
  auto second = RepositoryPackage::makeWithRepositoryPath(archivePath());
  // The clock shows that the second writer is turned away at once instead of waiting for the
  // holder to finish.
  auto start = std::chrono::steady_clock::now();
  try {
    second->prepareWithMode(kCapture);
    ADD_FAILURE() << "two writers";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".Busy"));
    EXPECT_TRUE(e.hasFlag(".Locked"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(second->isOpen());
  // A refused open must let go of its lock file too, or the later attempt with the same object
  // could be blocked by its own leftovers.
  EXPECT_EQ(second->ownershipFile(), nullptr);
  holder->finish();
  holder->close();
  second->prepareWithMode(kCapture);  // admitted once the holder is gone
  second->close();
}

TEST_F(RepositoryPackageTest, ReaderInAnotherProcessKeepsTheWriterOutUntilItExits) {
  // Two pipes keep the processes in step: the child reports that it has the archive open, then
  // holds it until the parent sends a byte.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // The child's return value reaches the parent through wait(): 0 for success, 1 for an exception,
  // 2 or 3 for a failed pipe call.
  testing::ChildProcess reader([&] {
    try {
      auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
      package->prepareWithMode(kRestore);
      char ready = 'r';
      // Sent only after the child's prepareWithMode has returned, so once the parent has read this
      // byte the reader's lock is in place.
      if (::write(toParent[1], &ready, 1) != 1) return 2;
      char go;
      // Blocks here with the archive open, which is what keeps the writer out in the meantime.
      if (::read(toChild[0], &go, 1) != 1) return 3;
      package->close();
      return 0;
    } catch (...) {
      return 1;
    }
  });
  char ready = 0;
  ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
  auto writer = RepositoryPackage::makeWithRepositoryPath(archivePath());
  try {
    writer->prepareWithMode(kCapture);
    ADD_FAILURE() << "writer admitted beside a reader";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".Locked"));
  }
  // A second reader is welcome.
  auto secondReader = RepositoryPackage::makeWithRepositoryPath(archivePath());
  secondReader->prepareWithMode(kRestore);
  secondReader->close();
  char go = 'g';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  // Waiting for the exit comes before the next attempt; otherwise the writer could still run into
  // the reader's lock.
  EXPECT_EQ(reader.wait(), 0);
  writer->prepareWithMode(kCapture);
  writer->close();
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

TEST_F(RepositoryPackageTest, AbandonLeavesThePrimaryFilesUnchanged) {
  auto before = snapshot();
  auto package = openForCapture();
  auto block = randomBlock(4096, 3);
  package->writeData(block.data(), block.size());
  package->setAbandon(true);
  package->finish();
  package->close();
  for (const auto& entry : listing()) EXPECT_EQ(entry.find("_scribble"), std::string::npos) << entry;
  // The data file is changed in place: the next open undoes the abandoned records.
  auto reopened = openForCapture();
  // The abandoned block must not be counted, although its record had been written to the data
  // file.
  EXPECT_EQ(reopened->packageIndex()->countPackages(), 0u);
  reopened->close();
  // "repository.data" is left out because it is written in place; these indexes must match the
  // snapshot byte for byte.
  for (const char* name : {"package.index", "fill.index", "hash.index", "sequence.index"})
    EXPECT_EQ(testing::readFile(pathOf(name)), before[name]) << name;
}

TEST_F(RepositoryPackageTest, FlippedByteInAnIndexHeaderIsReported) {
  auto block = randomBlock(32 * 1024, 4);
  {
    auto package = openForCapture();
    package->writeData(block.data(), block.size());
    package->finish();
    package->close();
  }
  for (const char* name : {"package.index", "hash.index", "fill.index"}) {
    SCOPED_TRACE(name);
    auto original = testing::readFile(pathOf(name));
    auto damaged = original;
    // The content starts after the 4-byte envelope header, so byte 12 of the file is content byte
    // 8. One flipped bit leaves the length word intact.
    damaged[12] ^= 0x40;  // inside the header envelope's content
    testing::writeFile(pathOf(name), damaged);
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    // Some index files are read when first used: the damage must surface by the end of
    // an action that uses them, never be taken for good data.
    try {
      package->prepareWithMode(PreparationMode::captureWithDataHash());
      package->writeData(block.data(), block.size());
      package->finish();
      package->close();
      ADD_FAILURE() << "damage not seen";
    } catch (const KLException& e) {
      // Either flag will do, since the damage may be noticed while opening an index or later while
      // reading through it.
      EXPECT_TRUE(e.hasFlag(".IndexBad") || e.hasFlag(".DataBad")) << e.what();
      package->setAbandon(true);
      package->close();
    }
    // Puts the file back so that the next round meets only its own damage.
    testing::writeFile(pathOf(name), original);
  }
}

TEST_F(RepositoryPackageTest, TooRecentFileIsRefused) {
  auto original = testing::readFile(pathOf("package.index"));
  auto bytes = std::vector<uint8_t>(original.begin(), original.end());
  uint32_t word = loadBigEndian32(bytes.data());
  // The content length is taken from the header word, because the position of the trailer depends
  // on it.
  uint64_t length = EnvelopeHeaderField(word);
  // The earliest read version, past this program's own.
  storeBigEndian32(bytes.data() + 4 + 24, 0x40000);
  // The checksum is computed again over the changed content and stored behind the padding. Without
  // this the file would be refused as damaged and the version check would never be reached.
  storeBigEndian32(bytes.data() + 4 + length + PaddingForContentLength(length),
                   EnvelopeAdler32(bytes.data() + 4, length));
  testing::writeFile(pathOf("package.index"), std::string(bytes.begin(), bytes.end()));
  auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
  try {
    package->prepareWithMode(kCapture);
    ADD_FAILURE() << "too recent file opened";
  } catch (const KLException& e) {
    EXPECT_NE(std::string(e.reason()).find("too recent"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(package->isOpen());
}

TEST_F(RepositoryPackageTest, OpenWithoutAccessBitsTouchesNoLockFile) {
  auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
  package->prepareWithMode(kRestore & ~kRead);
  // With kRead removed from kRestore no access is asked for, so no lock is taken.
  EXPECT_EQ(package->ownershipFile(), nullptr);
  package->close();
  // Holds because nothing in this test has opened the archive with access before; ".owner" stays
  // once it is made.
  EXPECT_FALSE(exists(".owner"));
}

// The current folder changed for the guard's life, restored after.
class CurrentFolder {
 public:
  // The old folder is recorded before the change. If the change throws, the destructor does not
  // run, and there is nothing to restore.
  explicit CurrentFolder(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~CurrentFolder() {
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the program.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  // A copy would restore the folder a second time, perhaps after another guard had changed it.
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order; sorting lets two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RepositoryPackageTest, ArchivesNamedRelativeToTheCurrentFolder) {
  struct Case {
    const char* parent;  // as given to creation
    const char* name;
    const char* path;  // as given to later opens
  };
  const Case cases[] = {
      {".", "rel.varnia", "rel.varnia"},
      {"", "here.varnia", "./here.varnia"},
      {"data/x", "archive", "data/x/archive"},
  };
  CurrentFolder inFolder(folder_.path());
  std::filesystem::create_directories("data/x");
  TemporaryFolder elsewhere;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Worked out while the test's folder is still current. Normalizing drops the dot, so "." and
    // "rel.varnia" give the folder followed by "rel.varnia", and an empty parent adds nothing.
    const std::string absolute = (std::filesystem::current_path() / c.parent / c.name).lexically_normal();
    auto created = RepositoryPackage::makeCreatingRepository(c.name, c.parent);
    EXPECT_EQ(created->completePath(), absolute);
    created->prepareWithMode(kCreateArchive);
    created->finish();
    created->close();
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    for (uint32_t round = 0; round < 3; ++round) {
      auto package = RepositoryPackage::makeWithRepositoryPath(c.path);
      package->prepareWithMode(captureWithDataHash());
      EXPECT_EQ(package->completePath(), absolute);
      // The archive was located when it was named: a later change of folder moves nothing.
      CurrentFolder moved(elsewhere.path());
      // The guard above ends with each round, so the next open by relative path starts from the
      // original folder again.
      auto block = randomBlock(5000 + 100 * round, 40 + round);
      blocks[package->writeData(block.data(), block.size())] = block;
      package->finish();
      package->close();
    }
    auto reader = RepositoryPackage::makeWithRepositoryPath(c.path);
    reader->prepareWithMode(kRestore);
    EXPECT_EQ(reader->packageIndex()->countPackages(), blocks.size());
    for (const auto& [number, block] : blocks) EXPECT_EQ(readBlock(*reader, number), block) << number;
    reader->close();
    for (const auto& name : namesIn(absolute)) {
      EXPECT_EQ(name.find("_scribble"), std::string::npos) << name;
      EXPECT_NE(name, ".lock");
    }
  }
  // Any file made through a relative path while the folder was switched would have landed here.
  EXPECT_TRUE(namesIn(elsewhere.path()).empty());
}

TEST_F(RepositoryPackageTest, AFailedOpenLeavesNoNewFileBehind) {
  {
    // The first writer makes ".owner", which stays for good.
    auto package = openForCapture();
    package->close();
  }
  // Taken after ".owner" exists, so that its first creation is not mistaken for a leftover.
  const auto before = namesIn(archivePath());
  // Each write of the open in turn fails, until the open gets through.
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    // Ends the test if the open keeps failing, since the loop has no other bound.
    ASSERT_LT(nth, 100u);
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    bool opened = false;
    {
      // The faulty calls apply only inside this block; closing and the later checks use the real
      // ones.
      FaultyFileCalls calls;
      ScopedFileCalls scoped(calls);
      calls.failWrite(nth, EIO);
      try {
        package->prepareWithMode(captureWithDataHash());
        opened = true;
      } catch (const KLException&) {
        EXPECT_FALSE(package->isOpen());
        EXPECT_EQ(package->accessMode(), RepositoryPackage::kAccessNone);
      }
    }
    // The open got through with the nth write set to fail, so the earlier rounds have covered the
    // failing writes before it.
    if (opened) {
      package->close();
      break;
    }
    // The failed open must have removed whatever it created, with no later action to tidy up.
    EXPECT_EQ(namesIn(archivePath()), before);
  }
  auto package = openForCapture();
  package->close();
  EXPECT_EQ(namesIn(archivePath()), before);
}

// The names index is read on a thread of its own while the command sets the archive's
// compression level: asking for the coder while the level changes must be safe, and the
// coder asked for afterwards compresses at the last level set.
TEST_F(RepositoryPackageTest, TheCoderIsAskedForWhileTheLevelChanges) {
  auto package = openForCapture();
  std::atomic<bool> stop = false;
  std::thread asker([&] {
    while (!stop) {
      auto coder = package->byteStreamCoder();
      // There may be no coder, as at level 0 below, so the pointer is tested before use.
      if (coder) (void)coder->compressionProfile();
    }
  });
  // The level runs through 1, 2, 3 and round again, never 0, so a coder is expected throughout the
  // loop.
  for (unsigned round = 0; round < 2000; ++round) package->setByteStreamCompressionLevel(1 + round % 3);
  stop = true;
  // The thread is joined before the checks, and before the package it uses is closed.
  asker.join();
  package->setByteStreamCompressionLevel(2);
  ASSERT_NE(package->byteStreamCoder(), nullptr);
  EXPECT_EQ(package->byteStreamCoder()->compressionProfile(), CompressionProfile::forLevel(2));
  package->setByteStreamCompressionLevel(0);
  EXPECT_EQ(package->byteStreamCoder(), nullptr);
  package->close();
}

}  // namespace
}  // namespace kavrell
