// The icon cache files: written from the client's icons, read back by the engine's
// buffers, left alone when equal, and replaced whole or not at all.
#include "desktop/shell/model/IconCache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "catalog/metadata/IconFormat.h"
#include "catalog/metadata/SystemIconBuffer.h"
#include "desktop/shell/model/CachedSystemIconData.h"
#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/ForwardingFileCalls.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::readFile;
using testing::writeFile;

// The folder type comes first here and in the refresh order, which the damaged-entries test relies
// on.
constexpr uint32_t kStoredTypes[] = {kGenericFolderIconType, kGenericDocumentIconType, kComputerIconType,
                                     kGenericHardDiskIconType, kUnknownFSObjectIconType};

// Looks at the entry itself, not at a link's target; 0 means there is none.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string bytes(const IconData& data) { return std::string(data->begin(), data->end()); }

// Moves on by one character after each match, so overlapping matches count too.
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class IconCacheTest : public ::testing::Test {
 protected:
  // Spelled out by hand rather than asked of IconCache, so the tests also pin down where the
  // folder lies. Nothing is created by asking.
  std::string workspace() const {
    return home_.path() + "/kavrell/Library/Application Support/Kavrell/" + SystemIconBuffer::kWorkspaceFolderName;
  }
  std::string fileOf(uint32_t type, unsigned index) const {
    return workspace() + "/" + SystemIconBuffer::iconDataFileName(type, index);
  }
  // The folder must exist, since the iterator throws otherwise. Temporary files left behind are
  // counted as well.
  size_t filesInWorkspace() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(workspace())) ++count;
    return count;
  }

  // Declared before dataHome_, whose initializer needs the path; destruction runs in reverse, so
  // the folder outlives the environment override.
  testing::TemporaryFolder home_;
  testing::ScopedEnvironment dataHome_{"XDG_DATA_HOME", home_.path()};
  testing::SharedCaptureLogr log_;
};

TEST_F(IconCacheTest, WritesEveryPlainIconOnceAndTheEngineReadsThem) {
  // Five plain types in four sizes each give 20 files, and as many in the folder shows that no
  // temporary file remained.
  EXPECT_EQ(IconCache::refresh(), 20u);
  EXPECT_EQ(filesInWorkspace(), 20u);
  for (uint32_t type : kStoredTypes)
    for (unsigned index = 0; index < kIconSizeCount; ++index) {
      SCOPED_TRACE(SystemIconBuffer::iconDataFileName(type, index));
      EXPECT_EQ(readFile(fileOf(type, index)), bytes(CachedSystemIconData(type, index)));
      // What a program without icons reads.
      EXPECT_EQ(bytes(SystemIconBuffer(type).dataForSize(index)), bytes(CachedSystemIconData(type, index)));
    }
  EXPECT_EQ(countOf(log_.logger()->text(), "updated icon cache"), 20u);
  // Index 2 is the 64-pixel icon: 64 x 64 x 4 = 16384 bytes.
  EXPECT_NE(log_.logger()->text().find("updated icon cache " + fileOf(kComputerIconType, 2) + " (16384 bytes)"),
            std::string::npos);
}

TEST_F(IconCacheTest, EqualFilesAreNotRewritten) {
  IconCache::refresh();
  const std::string folder = fileOf(kGenericFolderIconType, 1);
  const std::string document = fileOf(kGenericDocumentIconType, 3);
  const ino_t before = inodeOf(folder);
  // The equal length means that only a comparison of the contents can notice the change.
  writeFile(document, std::string(kIconDataLength[3], 'x'));  // same length, other bytes
  // The log already holds the lines of the first refresh, so the check below counts from here.
  const size_t linesBefore = countOf(log_.logger()->text(), "updated icon cache");

  EXPECT_EQ(IconCache::refresh(), 1u);
  // A rewrite would have shown as another inode, because the temporary file exists beside the old
  // one until the rename.
  EXPECT_EQ(inodeOf(folder), before);
  EXPECT_EQ(readFile(document), bytes(CachedSystemIconData(kGenericDocumentIconType, 3)));
  EXPECT_EQ(countOf(log_.logger()->text(), "updated icon cache"), linesBefore + 1);
  EXPECT_EQ(IconCache::refresh(), 0u);
}

TEST_F(IconCacheTest, DamagedOrForeignEntriesAreReplaced) {
  // Makes the folder without any icon files, so that the cases can put their own entries there.
  IconCache::workspaceFolder();
  const std::string target = home_.path() + "/elsewhere";
  writeFile(target, "keep me");
  struct Case {
    const char* name;
    uint32_t type;
    unsigned index;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"short file", kGenericFolderIconType, 0, [](const std::string& p) { writeFile(p, "abc"); }},
      {"empty file", kGenericFolderIconType, 1, [](const std::string& p) { writeFile(p, ""); }},
      {"symbolic link", kGenericFolderIconType, 2,
       [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"folder in its place", kGenericFolderIconType, 3,
       [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) c.make(fileOf(c.type, c.index));
  // The folder stands at index 3, the last size of the first type, so the three other entries are
  // already replaced when the rename onto it fails.
  EXPECT_THROW(IconCache::refresh(), KLException);  // a folder cannot be renamed over
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index == 3) continue;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(fileOf(c.type, c.index))));
    EXPECT_EQ(readFile(fileOf(c.type, c.index)), bytes(CachedSystemIconData(c.type, c.index)));
  }
  // The rename replaces the link itself, so the file it pointed to keeps its contents.
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_directory(fileOf(kGenericFolderIconType, 3)));
}

// Fails every write after the first `allowed` bytes.
class FailingWrites : public testing::ForwardingFileCalls {
 public:
  ssize_t write(int fd, const void* data, size_t length) override {
    // Short writes also exercise the loop that continues after a partial write.
    if (length > 100) length = 100;
    // Ten writes of 100 bytes reach exactly 1000 and pass; the eleventh would make 1100 and fails
    // as on a full disk. The icon must therefore be longer than 1000 bytes for the test to fail
    // midway.
    if (written_ + length > 1000) {
      errno = ENOSPC;
      return -1;
    }
    written_ += length;
    return real().write(fd, data, length);
  }

 private:
  size_t written_ = 0;
};

TEST_F(IconCacheTest, AFailedWriteLeavesTheOldFile) {
  IconCache::workspaceFolder();
  const std::string path = fileOf(kGenericDocumentIconType, 1);
  // Filler of the right length that differs from the icon, so storeIconData does not return early
  // as unchanged.
  const std::string old(kIconDataLength[1], 'o');
  writeFile(path, old);
  FailingWrites failing;
  // Installed only after the old file is in place; calls other than write are forwarded, so the
  // clean-up really removes the temporary file.
  FileCalls* previous = FileCalls::install(&failing);
  try {
    IconCache::storeIconData(path, *CachedSystemIconData(kGenericDocumentIconType, 1), 1);
    ADD_FAILURE() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IO");
  }
  // The failing object is a local, so the earlier calls must be back in place before it goes out
  // of scope.
  FileCalls::install(previous);
  EXPECT_EQ(readFile(path), old);
  // The one entry is the old file.
  EXPECT_EQ(filesInWorkspace(), 1u);  // no temporary file left
}

}  // namespace
}  // namespace kavrell
