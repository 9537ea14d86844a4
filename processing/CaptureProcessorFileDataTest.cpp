// Captures of real folders that look at the file-data part of the capture processor:
// files that vanish or cannot be read, and files whose data need not be read again.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/MetadataPorter.h"
#include "platform/FileCalls.h"
#include "processing/CaptureFileReader.h"
#include "processing/CaptureProcessor.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/CaptureFixture.h"
#include "processing/testing/UnprivilegedChild.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::CaptureResult;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;

std::string randomText(size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (auto& c : text) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return text;
}

class CaptureProcessorFileDataTest : public testing::CaptureFixture {
 protected:
  void TearDown() override { CaptureFileReader::setFirstSegmentHook(nullptr); }

  // The captured folder's file records by name, read back from the layer's folder record.
  std::map<std::string, std::shared_ptr<FilePackage>> filesOf(const CaptureResult& result) {
    std::map<std::string, std::shared_ptr<FilePackage>> files;
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    auto folder = std::dynamic_pointer_cast<DirectoryPackage>(
        package->packageStore()->package(result.volumeRecord, kPackageTypeDirectory));
    EXPECT_TRUE(folder);
    if (folder && folder->fileSet()) {
      for (uint32_t number : folder->fileSet()->allPackages()) {
        auto file = std::dynamic_pointer_cast<FilePackage>(package->packageStore()->package(number, kPackageTypeFile));
        files[file->name()] = file;
      }
    }
    package->close();
    return files;
  }
  static std::vector<uint32_t> dataBlocks(const std::shared_ptr<FilePackage>& file) {
    std::vector<uint32_t> numbers;
    auto fork = file ? file->forkWithName("") : nullptr;
    if (fork && fork->packageList()) {
      fork->packageList()->iterateNumbers([&](uint32_t number, bool, bool&) { numbers.push_back(number); });
    }
    return numbers;
  }
};

// File calls under which one file vanishes the moment it is opened: after the folder's
// listing and the file's judgement, before its data is read.
class VanishingOpen : public RealFileCalls {
 public:
  explicit VanishingOpen(std::string path) : path_(std::move(path)) {}
  int open(const char* path, int flags, mode_t mode) override {
    if (path_ == path) ::unlink(path);
    return RealFileCalls::open(path, flags, mode);
  }
  int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) override {
    if (path_ == path) ::unlinkat(dirfd, name, 0);
    return RealFileCalls::openAt(dirfd, name, path, flags, mode);
  }

 private:
  std::string path_;
};

TEST_F(CaptureProcessorFileDataTest, FileThatVanishesBeforeItIsReadLeavesNoTrace) {
  testing::writeFile(at("stays"), randomText(5000, 1));
  testing::writeFile(at("vanishes"), randomText(5000, 2));
  VanishingOpen calls(at("vanishes"));
  ScopedFileCalls scoped(calls);
  SharedCaptureLogr log;
  CaptureResult result = capture();
  ASSERT_TRUE(result.layer);
  EXPECT_EQ(result.statistics->fileFailures(), 0u);
  EXPECT_EQ(result.statistics->fileCount(), 1u);
  auto files = filesOf(result);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(files.count("stays"), 1u);
  log.logger()->flushed();
  EXPECT_EQ(log.logger()->text().find("vanishes"), std::string::npos) << log.logger()->text();
}

// A captured file's display flags follow from the kind the listing gave and its name;
// they are those the metadata service answers when it looks at the item by its path.
TEST_F(CaptureProcessorFileDataTest, DisplayFlagsOfEachKindAreThoseTheServiceAnswers) {
  testing::writeFile(at("plain"), "x");
  testing::writeFile(at(".hidden"), "x");
  ASSERT_EQ(::symlink("plain", at("link").c_str()), 0);
  ASSERT_EQ(::symlink("plain", at(".hidden link").c_str()), 0);
  const std::vector<std::string> names = {"plain", ".hidden", "link", ".hidden link"};
  std::map<std::string, uint32_t> answered;
  MetadataService service;
  for (const auto& name : names) service.queryLSFlagsForPath(at(name), [&](uint32_t flags) { answered[name] = flags; });
  CaptureResult result = capture();
  ASSERT_TRUE(result.layer);
  auto files = filesOf(result);
  for (const auto& name : names) {
    ASSERT_TRUE(files[name] && files[name]->metadata()) << name;
    auto display = files[name]->metadata()->displayInfo();
    ASSERT_TRUE(display) << name;
    EXPECT_EQ(display->lsFlags(), answered[name] & DisplayInfo::kKeptFlagsMask) << name;
  }
  EXPECT_EQ(answered[".hidden link"], uint32_t(kItemInfoIsPlainFile | kItemInfoIsSymlink | kItemInfoIsInvisible));
}

TEST_F(CaptureProcessorFileDataTest, MetadataOnlyChangeTakesOverTheBlocksWithoutReading) {
  const std::string bytes = randomText(100000, 3);
  testing::writeFile(at("doc"), bytes);
  CaptureResult first = capture();
  auto before = filesOf(first);
  ASSERT_EQ(dataBlocks(before["doc"]).size(), 4u);

  ASSERT_EQ(::chmod(at("doc").c_str(), 0600), 0);  // the change time moves, the content time stays
  FaultyFileCalls faults;
  ScopedFileCalls scoped(faults);
  faults.failReads(at("doc"), 0, bytes.size(), EIO);  // any read of the data would fail
  CaptureResult second = capture();
  ASSERT_TRUE(second.layer);
  EXPECT_EQ(second.statistics->fileFailures(), 0u);
  EXPECT_EQ(second.statistics->fileCount(), 1u);
  auto after = filesOf(second);
  ASSERT_TRUE(after["doc"]);
  EXPECT_NE(after["doc"]->number(), before["doc"]->number());
  EXPECT_EQ(dataBlocks(after["doc"]), dataBlocks(before["doc"]));
  EXPECT_EQ(after["doc"]->forkWithName("")->length(), int64_t(bytes.size()));
}

TEST_F(CaptureProcessorFileDataTest, FullDiskEndsTheCaptureWithTheVolumesSpaceLogged) {
  testing::writeFile(at("big"), randomText(300000, 4));
  auto package = RepositoryPackage::makeWithRepositoryPath(archive());
  package->prepareWithMode(PreparationMode::captureWithDataHash());
  SharedCaptureLogr log;
  {
    FaultyFileCalls faults;
    ScopedFileCalls scoped(faults);
    faults.failWritesFrom(1, ENOSPC);
    KLException e = testing::raised([&] { testing::captureFolder(package, source()); });
    EXPECT_EQ(e.name(), KLException::DiskFull) << e.reason();
  }
  package->close();
  log.logger()->flushed();
  const std::string text = log.logger()->text();
  for (const char* part : {"Ran out of disk space", "Disk full", "volume capacity: ", "available: "}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text.substr(0, 3000);
  }
}

// A lost write of the archive ends the capture, whichever record it was: a block, or a
// file's or a folder's record (written at once, or after blocks still being encoded);
// the capture never goes on past it as if a folder had merely been unreadable. An
// archive failure names the item it was written for.
TEST_F(CaptureProcessorFileDataTest, AFailedArchiveWriteEndsTheCapture) {
  std::filesystem::create_directories(at("inner"));
  for (int i = 0; i < 4; ++i) {
    testing::writeFile(at("inner/f" + std::to_string(i)), std::string(3000 + 700 * i, char('a' + i)) + randomText(40, i));
    testing::writeFile(at("g" + std::to_string(i)), std::string(5000, char('k' + i)) + randomText(40, 10 + i));
  }
  testing::writeFile(at("large"), randomText(120000, 7));
  const std::string empty = folder_.at("empty-archive");
  std::filesystem::copy(archive(), empty, std::filesystem::copy_options::recursive);
  auto openArchive = [&](int level) {
    std::filesystem::remove_all(archive());
    std::filesystem::copy(empty, archive(), std::filesystem::copy_options::recursive);
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    package->setByteStreamCompressionLevel(level);
    package->packageStore()->setByteStreamCoder(package->byteStreamCoder());
    return package;
  };
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    uint64_t writes = 0;
    {
      auto package = openArchive(level);
      FaultyFileCalls counting;
      ScopedFileCalls scoped(counting);
      testing::captureFolder(package, source());
      writes = counting.writeCount();
      package->close();
    }
    ASSERT_GT(writes, 10u);
    for (uint64_t nth = 1; nth <= writes; ++nth) {
      SCOPED_TRACE(nth);
      auto package = openArchive(level);
      SharedCaptureLogr log;
      FaultyFileCalls faults;
      ScopedFileCalls scoped(faults);
      faults.failWrite(nth, EIO);
      try {
        CaptureResult result = testing::captureFolder(package, source());
        EXPECT_FALSE(result.softException) << result.softException->reason();
      } catch (const KLException& e) {
        if (e.reason() == "archive I/O error") {
          ASSERT_TRUE(e.details().count("Path"));
          EXPECT_EQ(e.details().at("Path").stringValue().rfind(source(), 0), 0u) << e.details().at("Path").stringValue();
        }
      }
      package->setAbandon(true);
      package->close();
    }
  }
}

// A file the capture may not read: the capture runs as an unprivileged user (the
// super-user reads everything) in a fresh process, which owns the tree and the archive.
TEST_F(CaptureProcessorFileDataTest, UnreadableFileIsLoggedWithItsPermissionsAndTheRestIsCaptured) {
  testing::writeFile(at("readable"), "plain text");
  testing::writeFile(at("private"), "secret text");
  ::chmod(at("private").c_str(), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(testing::giveToUnprivilegedUser(folder_.path()), 0);
  }
  int status = testing::runTestInFreshProcess("CaptureFileDataChild.DISABLED_UnreadableFile", folder_.path());
  EXPECT_EQ(status, 0);
}

// The child of the test above.
TEST(CaptureFileDataChild, DISABLED_UnreadableFile) {
  const char* tree = ::getenv("KAVRELL_CHILD_TREE");
  ASSERT_TRUE(tree);
  registerLayerCatalog();
  SharedCaptureLogr log;
  CaptureResult result = testing::captureFolder(std::string(tree) + "/archive", std::string(tree) + "/source");
  ASSERT_TRUE(result.layer);
  EXPECT_EQ(result.statistics->fileFailures(), 1u);
  EXPECT_EQ(result.statistics->fileCount(), 1u);
  log.logger()->flushed();
  const std::string text = log.logger()->text();
  EXPECT_NE(text.find("Insufficient privileges to read file"), std::string::npos) << text;
  EXPECT_NE(text.find("permissions: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("Could not capture file"), std::string::npos) << text;
  EXPECT_NE(text.find("prefsauthorization"), std::string::npos) << text;
  EXPECT_NE(text.find("private"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavrell
