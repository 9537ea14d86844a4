// File content written back from a real archive: exact bytes and lengths, holes kept as
// holes, an existing file compared before anything is written, damaged records and a
// full volume leaving nothing half-written under the file's name.
#include "processing/FileDataWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/ForkDataList.h"
#include "platform/FileCalls.h"
#include "repository/io/EnvelopeFormat.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageList.h"
#include "repository/package/PackageSink.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// One piece of a captured file: bytes stored as a data record, or a hole of `hole` bytes.
struct Piece {
  // Ignored when `hole` is not zero: storeFile and contentOf both look at the hole first, so a
  // piece is either bytes or a hole.
  Bytes bytes;
  uint64_t hole = 0;
};

// A test stores a file record in a real archive with storeFile, reads it back with readFile and
// lets a FileDataWriter write it into destination_, whose names then show what was left behind.
// The package opened by readFile is kept in package_ and writer() reads from it, so readFile has
// to come before writer().
class FileDataWriterTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    ArchiveFixture::SetUp();
  }
  void TearDown() override {
    if (package_) package_->close();
  }

  // Stores a file record of the pieces (one data fork; `forkLength` overrides the sum)
  // and answers its number. Pieces are cut into records of at most 32 KiB.
  uint32_t storeFile(const std::vector<Piece>& pieces, std::optional<int64_t> forkLength = std::nullopt,
                     uint16_t flags = 0, bool withFork = true, const std::string& name = "file") {
    auto package = openForCapture();
    auto sink = package->packageStore()->packageSink();
    std::vector<uint32_t> numbers;
    int64_t length = 0;
    for (const Piece& piece : pieces) {
      // A hole takes one record, whatever its size, and that record carries only a length. The
      // length still counts towards the fork, so the fork length is the logical size of the file
      // and not the stored one.
      if (piece.hole) {
        NewDataPackage hole(sink->envelopeSink());
        hole.setUnallocatedLength(piece.hole);
        sink->writePackage(hole);
        numbers.push_back(hole.number());
        length += int64_t(piece.hole);
        continue;
      }
      // 100000 bytes become four records, three of 32768 and one of 1696. A piece without bytes
      // writes no record.
      for (size_t at = 0; at < piece.bytes.size(); at += 32768) {
        const size_t size = std::min<size_t>(32768, piece.bytes.size() - at);
        numbers.push_back(package->writeData(piece.bytes.data() + at, size));
      }
      length += int64_t(piece.bytes.size());
    }
    NewFilePackage file(sink->envelopeSink());
    file.setName(name);
    if (flags) file.setFlags(flags);
    if (withFork) {
      // A `forkLength` that differs from the sum makes a fork that promises more or fewer bytes
      // than its data records hold, which the short fork test needs.
      const size_t fork = file.createFork("", forkLength.value_or(length));
      for (uint32_t n : numbers) file.appendDataPackage(n, fork);
    }
    sink->writePackage(file);
    const uint32_t number = file.number();
    package->finish();
    package->close();
    return number;
  }

  // Opens the archive on the first call and keeps it open for later ones. Tests that change the
  // archive afterwards close and reset package_ first, so that the next call opens it anew. The
  // cast gives null for a record of another class, and the tests use the result without a check.
  std::shared_ptr<FilePackage> readFile(uint32_t number) {
    if (!package_) {
      package_ = RepositoryPackage::makeWithRepositoryPath(archivePath());
      package_->prepareWithMode(PreparationMode::kRestore);
    }
    return std::dynamic_pointer_cast<FilePackage>(
        package_->packageStore()->packageSource()->package(number, kPackageTypeFile));
  }

  // Builds a writer over the package that readFile opened. Without `sparse` the sparseVolume
  // callback stays unset. logicalData_ adds up over all writers of a test until the test sets it
  // to 0.
  FileDataWriter writer(std::optional<bool> sparse = std::nullopt) {
    FileDataWriter::Observer observer;
    observer.recordDone = [this](uint64_t length) { logicalData_ += length; };
    if (sparse) observer.sparseVolume = [sparse] { return *sparse; };
    return FileDataWriter(package_->packageStore()->packageSource(), observer);
  }

  static Bytes contentOf(const Piece& piece) { return piece.hole ? Bytes(piece.hole, 0) : piece.bytes; }
  static Bytes joined(const std::vector<Piece>& pieces) {
    Bytes all;
    for (const Piece& piece : pieces) {
      const Bytes content = contentOf(piece);
      all.insert(all.end(), content.begin(), content.end());
    }
    return all;
  }
  static Bytes fileBytes(const std::string& path) {
    const std::string text = testing::readFile(path);
    return Bytes(text.begin(), text.end());
  }
  static void writeBytes(const std::string& path, const Bytes& bytes) {
    testing::writeFile(path, std::string(bytes.begin(), bytes.end()));
  }
  static struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }
  // The names in the destination folder: a leftover temporary file shows here.
  std::vector<std::string> destinationNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(destination_.path()))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TemporaryFolder destination_{"kavrell-restore"};
  RepositoryPackage::Ref package_;
  uint64_t logicalData_ = 0;
};

// The sparseVolume callback tells the writer which kind of volume it has. Where holes are allowed
// the file must use little disk, and where they are not the zeros must really be there; content
// and size are the same either way.
TEST_F(FileDataWriterTest, NewFilesComeBackExactHolesIncluded) {
  const Bytes random = randomBlock(100000, 1);
  const Bytes head = randomBlock(5000, 2);
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool sparse;
    bool holesKept;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true, false},
      {"hundred thousand bytes", {{random}}, true, false},
      // Data, a hole, data, and a hole at the end that only the length keeps.
      {"sparse", {{head}, {{}, 8 << 20}, {head}, {{}, 4 << 20}}, true, true},
      {"sparse on a volume without holes", {{head}, {{}, 1 << 20}, {head}}, false, false},
      {"only a hole", {{{}, 3 << 20}}, true, true},
  };
  std::vector<uint32_t> numbers;
  for (const Case& c : cases) numbers.push_back(storeFile(c.pieces));
  const uint32_t noForkNumber = storeFile({}, std::nullopt, 0, false);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto record = readFile(numbers[i]);
    const std::string path = destination_.at(c.name);
    logicalData_ = 0;
    EXPECT_TRUE(writer(c.sparse).writeFile(path, *record, false, destination_.path()));
    const Bytes expected = joined(c.pieces);
    EXPECT_EQ(fileBytes(path), expected);
    const struct stat info = statOf(path);
    EXPECT_EQ(uint64_t(info.st_size), expected.size());
    EXPECT_EQ((info.st_mode & 07777), 0600u);
    // Holes count in the reported lengths: the "sparse" case adds up to 5000 + 8388608 + 5000 +
    // 4194304 = 12592912 bytes.
    EXPECT_EQ(logicalData_, expected.size());
    if (c.holesKept) {
      // st_blocks counts units of 512 bytes. The "sparse" case holds 10000 bytes of data, well
      // under the 64 KiB allowed, while a single filled hole would take megabytes.
      EXPECT_LT(uint64_t(info.st_blocks) * 512, 64u * 1024) << "holes were written";
    }
    // (The "sparsefill" line is a process-wide placeholder, written once per run.)
    const bool filled = std::string(c.name).find("without holes") != std::string::npos;
    if (filled) {
      EXPECT_GE(uint64_t(info.st_blocks) * 512, uint64_t(1) << 20) << "zeros are written";
    }
  }
  auto noFork = readFile(noForkNumber);
  EXPECT_TRUE(writer().writeFile(destination_.at("no fork"), *noFork, false, ""));
  EXPECT_EQ(statOf(destination_.at("no fork")).st_size, 0);
  EXPECT_EQ(destinationNames().size(), cases.size() + 1) << "no temporary file is left";
}

TEST_F(FileDataWriterTest, ExistingFileIsComparedAndOnlyChangedWhenItDiffers) {
  const Bytes captured = randomBlock(100000, 3);
  auto record = readFile(storeFile({{captured}}));
  Bytes middle = captured;
  // Byte 70000 lies in the third record, which covers bytes 65536 to 98303, so two matching
  // records come before the difference.
  middle[70000] ^= 0xFF;
  Bytes longer = captured;
  longer.resize(150000, 'x');
  struct Case {
    const char* name;
    Bytes existing;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"identical", captured, false},
      {"differs in the third block", middle, true},
      {"longer", longer, true},
      {"shorter", Bytes(captured.begin(), captured.begin() + 1000), true},
      {"empty", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = destination_.at("existing");
    writeBytes(path, c.existing);
    const struct stat before = statOf(path);
    // Made after the file is prepared and installed only around the writer, so writeCount() counts
    // the writer's calls alone.
    FaultyFileCalls calls;
    bool changed = false;
    {
      ScopedFileCalls installed(calls);
      changed = writer().writeFile(path, *record, true, destination_.path());
    }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(fileBytes(path), captured);
    const struct stat after = statOf(path);
    // Checked for identical content only, since a changed file may be a new one moved over the
    // name, with another inode.
    if (!c.changed) {
      EXPECT_EQ(calls.writeCount(), 0u) << "nothing is written over identical content";
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    EXPECT_EQ(destinationNames(), std::vector<std::string>{"existing"});
  }
}

// Both halves store 40000 bytes under a fork of 50000. Without flags the mismatch is raised as an
// error and the old item stays; with flag 0x0002 the 40000 bytes are written and the missing 10000
// are reported in the log.
TEST_F(FileDataWriterTest, ShortForkIsLoggedWhenDamagedAndRefusedOtherwise) {
  const Bytes captured = randomBlock(40000, 4);
  const std::string path = destination_.at("short");
  {
    auto refused = readFile(storeFile({{captured}}, 50000));
    writeBytes(path, Bytes(10, 'o'));
    const KLException e = testing::raised([&] { writer().writeFile(path, *refused, false, "/display/folder"); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), "data length inconsistent with fork record");
    EXPECT_EQ(e.details().at("Expected").intValue(), 50000);
    EXPECT_EQ(fileBytes(path), Bytes(10, 'o')) << "the item being replaced stays as it was";
    EXPECT_EQ(destinationNames(), std::vector<std::string>{"short"});
  }
  package_->close();
  package_.reset();
  {
    auto damaged = readFile(storeFile({{captured}}, 50000, 0x0002));
    testing::SharedCaptureLogr log;
    EXPECT_TRUE(writer().writeFile(path, *damaged, false, ""));
    EXPECT_EQ(fileBytes(path), captured);
    const std::string text = log.logger()->flushed().empty() ? "" : log.logger()->text();
    EXPECT_NE(text.find("Recalled file is incomplete"), std::string::npos) << text;
    EXPECT_NE(text.find("missing 10000 bytes"), std::string::npos) << text;
  }
}

TEST_F(FileDataWriterTest, DamagedDataRecordNamesTheFile) {
  const Bytes captured = randomBlock(70000, 5);
  const uint32_t number = storeFile({{captured}}, std::nullopt, 0, true, "precious.doc");
  auto record = readFile(number);
  auto iterator = record->forkAtIndex(0)->packageList()->packageListIterator();
  // 70000 bytes make three records of 32768, 32768 and 4464 bytes. The second next() gives the
  // middle one, so a good record is read before the damaged one.
  iterator->next();
  const uint32_t second = iterator->next();
  // Skips the envelope header and 100 bytes more, so that the changed byte lies in the record's
  // body and the header stays whole. The position has to be looked up while package_ is still
  // open.
  const uint64_t at = package_->packageIndex()->positionOfPackage(second) + kEnvelopeHeaderLength + 100;
  // Closed before the byte is flipped, so that the next readFile works on the changed archive and
  // not on what the open package holds.
  package_->close();
  package_.reset();
  flipDataByte(at);
  record = readFile(number);
  const KLException e = testing::raised([&] { writer().writeFile(destination_.at("precious.doc"), *record, false, ""); });
  EXPECT_EQ(e.name(), "Data") << e.what();
  EXPECT_EQ(e.details().at("File"), PlistValue("precious.doc")) << e.what();
  EXPECT_TRUE(destinationNames().empty()) << "nothing is left under the name or beside it";
}

TEST_F(FileDataWriterTest, FullVolumeLeavesTheOldFileIntactAndNothingBeside) {
  const Bytes captured = randomBlock(200000, 6);
  auto record = readFile(storeFile({{captured}}));
  const std::string path = destination_.at("report.txt");
  // The pass without a file comes first: the folder is still empty then, and a failed write must
  // leave it empty. The second pass puts 300 bytes under the name, which must survive.
  for (const bool existing : {false, true}) {
    // 200000 bytes make seven records. Failing from write 1 stops before any content is written,
    // failing from write 4 when part of it already is.
    for (const uint64_t nth : {uint64_t(1), uint64_t(4)}) {
      SCOPED_TRACE(std::to_string(existing) + " write " + std::to_string(nth));
      if (existing) writeBytes(path, Bytes(300, 'o'));
      FaultyFileCalls calls;
      ScopedFileCalls installed(calls);
      calls.failWritesFrom(nth, nth == 1 ? EDQUOT : ENOSPC);
      const KLException e = testing::raised([&] { writer().writeFile(path, *record, existing, ""); });
      EXPECT_EQ(e.name(), "IO") << e.what();
      EXPECT_EQ(e.details().at("POSIXErr").intValue(), nth == 1 ? EDQUOT : ENOSPC) << e.what();
      if (existing) {
        EXPECT_EQ(fileBytes(path), Bytes(300, 'o'));
        EXPECT_EQ(destinationNames(), std::vector<std::string>{"report.txt"});
      } else {
        EXPECT_TRUE(destinationNames().empty());
      }
    }
  }
}

TEST_F(FileDataWriterTest, KilledWriteLeavesTheOldContentUnderTheName) {
  const Bytes captured = randomBlock(300000, 7);
  auto record = readFile(storeFile({{captured}}));
  const std::string path = destination_.at("kept");
  // 300000 bytes make ten records, nine of 32768 bytes and one of 5088, so the kills fall at the
  // start, in the middle and as late as the tenth write.
  for (const uint64_t nth : {uint64_t(1), uint64_t(5), uint64_t(10)}) {
    SCOPED_TRACE(nth);
    writeBytes(path, Bytes(1000, 'o'));
    // The write runs in a child, since SIGKILL ends the whole process and would take the test run
    // with it.
    const pid_t child = ::fork();
    if (child == 0) {
      FaultyFileCalls calls;
      ScopedFileCalls installed(calls);
      calls.killAtWrite(nth);
      // Both ways out use _exit, so the child runs none of the test's destructors, such as that of
      // destination_, which the parent still needs. An exception gives status 2 and a write that
      // was never killed gives 0; the parent takes either as a failure.
      try {
        writer().writeFile(path, *record, true, "");
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The names in the folder are not checked here, because a killed process has no chance to
    // remove its temporary file.
    EXPECT_EQ(fileBytes(path), Bytes(1000, 'o')) << "never a half-written file under the name";
  }
  EXPECT_TRUE(writer().writeFile(path, *record, true, ""));
  EXPECT_EQ(fileBytes(path), captured);
}

TEST_F(FileDataWriterTest, SymbolicLinksAndHardLinks) {
  const std::string longest(FileDataWriter::kLongestLinkTarget, 'a');
  struct Case {
    std::string target;
    bool made;
  };
  // The order matters: the second case leaves a link with the longest target, and the two refused
  // ones must then leave exactly that link in place. The last target needs the explicit length 3
  // to keep its NUL; a link target ends at the first NUL, so it could not be stored whole.
  const std::vector<Case> cases = {
      {"../elsewhere/target file", true},
      {longest, true},
      {longest + "a", false},
      {std::string("a\0b", 3), false},
  };
  std::vector<uint32_t> numbers;
  for (const Case& c : cases) numbers.push_back(storeFile({{Bytes(c.target.begin(), c.target.end())}}));
  const std::string path = destination_.at("link");
  writeBytes(path, Bytes(5, 'o'));  // replaced by the link
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto record = readFile(numbers[i]);
    if (cases[i].made) {
      EXPECT_EQ(writer().writeLink(path, *record), cases[i].target.size());
      EXPECT_EQ(std::filesystem::read_symlink(path).string(), cases[i].target);
    } else {
      const KLException e = testing::raised([&] { writer().writeLink(path, *record); });
      EXPECT_EQ(e.reason(), "could not create symbolic link");
      EXPECT_EQ(std::filesystem::read_symlink(path).string(), longest) << "the link there stays";
    }
  }

  const std::string first = destination_.at("first");
  writeBytes(first, Bytes(3, 'f'));
  const std::string second = destination_.at("second");
  writeBytes(second, Bytes(3, 's'));
  // Both names are taken, so linkFile has to put the link over an existing one, where a plain link
  // call would fail with EEXIST. It answers 0 or an errno value instead of raising.
  EXPECT_EQ(FileDataWriter::linkFile(first, second), 0);
  EXPECT_EQ(statOf(first).st_ino, statOf(second).st_ino);
  EXPECT_EQ(FileDataWriter::linkFile(destination_.at("missing"), destination_.at("third")), ENOENT);
  EXPECT_EQ(destinationNames(), (std::vector<std::string>{"first", "link", "second"}));
}

// A place is an entry of the open folder: the content, a link and the temporary names
// land in the folder the descriptor holds, even once its path leads somewhere else.
TEST_F(FileDataWriterTest, PlacesReachTheOpenFolderEvenWhenItsPathWasSwapped) {
  const Bytes captured = randomBlock(90000, 8);
  const uint32_t fileNumber = storeFile({{captured}});
  const uint32_t linkNumber = storeFile({{Bytes{'t', 'o'}}});
  auto record = readFile(fileNumber);
  auto link = readFile(linkNumber);
  const std::string held = destination_.at("held");
  const std::string moved = destination_.at("moved");
  const std::string decoy = destination_.at("decoy");
  std::filesystem::create_directories(held);
  std::filesystem::create_directories(decoy);
  // Opened before the rename: the descriptor follows the folder to `moved`, while the path `held`
  // becomes a link to `decoy`. Anything written by path would land in `decoy`, which must stay
  // empty.
  const int folder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::filesystem::rename(held, moved);
  std::filesystem::create_directory_symlink(decoy, held);

  EXPECT_TRUE(writer().writeFile({folder, "file", held + "/file"}, *record, false, held));
  EXPECT_EQ(writer().writeLink({folder, "link", held + "/link"}, *link), 2u);
  // Written through the new path, since `held` already leads to the decoy. The writer has to find
  // this file through the descriptor.
  writeBytes(moved + "/present", Bytes(7, 'o'));
  EXPECT_TRUE(writer().writeFile({folder, "present", held + "/present"}, *record, true, held));
  ::close(folder);

  EXPECT_EQ(fileBytes(moved + "/file"), captured);
  EXPECT_EQ(fileBytes(moved + "/present"), captured);
  EXPECT_EQ(std::filesystem::read_symlink(moved + "/link").string(), "to");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(moved)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "link", "present"})) << "no temporary name is left";
  EXPECT_TRUE(std::filesystem::is_empty(decoy));
}

// A new file reaches the disk before it replaces an item, and only then; one that
// takes a free name is not synced (after a power cut it may be gone, never half there).
TEST_F(FileDataWriterTest, ReplacedItemsGiveWayOnlyToSyncedContent) {
  const Bytes captured = randomBlock(50000, 9);
  auto record = readFile(storeFile({{captured}}));
  struct Case {
    const char* name;
    // Makes what the writer finds under the name. It runs before the faulty calls are installed,
    // so `calls` sees only the writer's own work.
    std::function<void(const std::string&)> makeThere;
    bool inPlace;
    bool keptAfterPowerCut;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const std::string&) {}, false, false},
      {"a file there", [](const std::string& path) { writeBytes(path, Bytes(10, 'o')); }, false, true},
      {"a link there", [](const std::string& path) { std::filesystem::create_symlink("elsewhere", path); }, false, true},
      {"a file updated in place", [](const std::string& path) { writeBytes(path, Bytes(10, 'o')); }, true, true},
  };
  const int folder = ::open(destination_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = destination_.at(c.name);
    c.makeThere(path);
    FaultyFileCalls calls;
    {
      ScopedFileCalls installed(calls);
      EXPECT_TRUE(writer().writeFile({folder, c.name, path}, *record, c.inPlace, destination_.path()));
    }
    EXPECT_EQ(fileBytes(path), captured);
    calls.powerCut();
    if (c.keptAfterPowerCut) {
      EXPECT_EQ(fileBytes(path), captured);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  ::close(folder);
}

TEST_F(FileDataWriterTest, TemporaryNamesStayBesideAndWithinTheNameLimit) {
  // 255 bytes is the usual limit of a name on Linux, so a dot in front and a suffix behind only
  // fit when the long name is cut.
  const std::string longName(255, 'n');
  const std::string beside = FileDataWriter::temporaryPathBeside("/some/folder/" + longName);
  EXPECT_EQ(beside.rfind("/some/folder/.", 0), 0u) << beside;
  EXPECT_LE(beside.size() - std::string("/some/folder/").size(), 255u);
  // Two calls for the same path must differ, so that two writers beside one item do not meet on
  // one temporary name.
  EXPECT_NE(FileDataWriter::temporaryPathBeside("/a/b"), FileDataWriter::temporaryPathBeside("/a/b"));
  EXPECT_EQ(FileDataWriter::temporaryPathBeside("/top").rfind("/.top.", 0), 0u);
  // One free name, as the folder's entry and as a path.
  const FileDataWriter::Place place = FileDataWriter::temporaryPlaceBeside({7, "item", "/a/b/item"});
  EXPECT_EQ(place.folder, 7);
  EXPECT_EQ(place.name.rfind(".item.", 0), 0u) << place.name;
  EXPECT_EQ(place.path, "/a/b/" + place.name);
}

}  // namespace
}  // namespace kavrell
