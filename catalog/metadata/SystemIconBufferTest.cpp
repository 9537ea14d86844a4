// Generic icons: the icon data files of the user's workspace folder, read once per type
// and size, and the transparent icon (with one log line) when a file is missing or bad.
#include "catalog/metadata/SystemIconBuffer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/IconPackageCache.h"
#include "catalog/metadata/testing/IconFixture.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"

namespace kavrell {
namespace {

using testing::bytesOf;
using testing::iconBytes;

// A type no other test (or earlier repetition) has used: buffers log once per process.
uint32_t freshType() {
  // Seeded once per process and shared by all calls, so successive tests draw from one sequence.
  static std::mt19937 random(std::random_device{}());
  uint32_t type = 't';
  // Each shift makes room for one lower-case letter after the 't': drawing q, a, z gives
  // 0x7471617A, read as 'tqaz'.
  for (int i = 0; i < 3; ++i) type = (type << 8) | uint32_t('a' + random() % 26);
  return type;
}

class SystemIconBufferTest : public testing::IconFixture {
 protected:
  std::string workspace() const {
    // Spells out by hand where iconDataFilePath must arrive when XDG_DATA_HOME is home_. If the
    // two part, the files written here are not found and the buffers turn transparent.
    return home_.path() + "/kavrell/Library/Application Support/Kavrell/" + SystemIconBuffer::kWorkspaceFolderName;
  }
  std::string writeIconFile(uint32_t type, unsigned index, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(workspace());
    // Takes the name from the code under test, so these tests would not notice a changed name;
    // FileNamesAndPlace checks it against literals.
    const std::string path = workspace() + "/" + SystemIconBuffer::iconDataFileName(type, index);
    testing::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
};

// The names are pinned as literals because another program writes the files: a changed spelling
// would raise no error, only give transparent icons.
TEST_F(SystemIconBufferTest, FileNamesAndPlace) {
  struct Case {
    uint32_t type;
    unsigned index;
    const char* name;
  };
  const std::vector<Case> cases = {
      {kGenericFolderIconType, 0, "Icon-fldr-16.data"},
      {kComputerIconType, 1, "Icon-root-32.data"},
      {kUnknownFSObjectIconType, 2, "Icon-unfs-64.data"},
      {kGenericHardDiskIconType, 3, "Icon-hdsk-128.data"},
      {0x27616227, 0, "Icon-ab-16.data"},            // 'ab' quoted: the punctuation goes
      {0x612F622E, 0, "Icon-a\\x2Fb-16.data"},        // a/b. : no folder separator survives
      {0x2E2E2F2F, 0, "Icon--16.data"},               // ..// : nothing left
      {0x00616263, 3, "Icon-\\x00abc-128.data"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(SystemIconBuffer::iconDataFileName(test.type, test.index), test.name);
  }
  EXPECT_EQ(SystemIconBuffer::iconDataFilePath(kGenericDocumentIconType, 3), workspace() + "/Icon-docu-128.data");
}

// Each size is read from its own file, once: a later change of the file is not seen.
TEST_F(SystemIconBufferTest, ReadsEachSizeFromItsFile) {
  const uint32_t type = freshType();
  SystemIconBuffer buffer(type);
  for (unsigned index = 0; index < kIconSizeCount; ++index) writeIconFile(type, index, iconBytes(index, 5));
  // Fills all four slots before the files are rewritten; without this the loop below would read
  // the seed 6 bytes.
  buffer.cacheAllSizes();
  for (unsigned index = 0; index < kIconSizeCount; ++index) {
    // The file now holds seed 6, so getting seed 5 back shows the data came from the slot.
    // iconBytes seeds with seed * 4 + index, giving 20 to 23 for seed 5 and 24 to 27 for seed 6,
    // so no two of these share a generator seed.
    writeIconFile(type, index, iconBytes(index, 6));
    EXPECT_EQ(bytesOf(buffer.dataForSize(index)), iconBytes(index, 5)) << index;
  }
  // A new buffer has empty slots and goes to the file, which also proves that the rewrite above
  // took effect.
  EXPECT_EQ(bytesOf(SystemIconBuffer(type).dataForSize(2)), iconBytes(2, 6));
}

// Calls readIconDataFile directly, since makeDataForSize would turn each refusal into the same
// transparent icon. Index 0 needs 1024 bytes, so 1023 and 1025 sit just either side, and 4096, the
// length for index 1, is still refused.
TEST_F(SystemIconBufferTest, RefusesFilesThatAreNotOneIcon) {
  std::filesystem::create_directories(workspace());
  const std::string path = workspace() + "/candidate";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string outcome;  // "none", or the exception's name and reason
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, "none"},
      {"empty", [&] { testing::writeFile(path, ""); }, "none"},
      {"short", [&] { testing::writeFile(path, std::string(1023, 'x')); }, "Data invalid icon data file"},
      {"long", [&] { testing::writeFile(path, std::string(1025, 'x')); }, "Data invalid icon data file"},
      {"of another size", [&] { testing::writeFile(path, std::string(4096, 'x')); }, "Data invalid icon data file"},
      {"folder", [&] { std::filesystem::create_directory(path); }, "Data invalid icon data file"},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "Data invalid icon data file"},
      {"symbolic link",
       [&] {
         // The target has the right length, so the link alone can be the cause of the refusal.
         testing::writeFile(path + ".target", std::string(1024, 'x'));
         std::filesystem::create_symlink(path + ".target", path);
       },
       "IO cannot open icon data file"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Frees the path whatever the previous case left there, as mkfifo, create_directory and
    // create_symlink fail on an existing name. A link is removed itself, not its target.
    std::filesystem::remove_all(path);
    test.make();
    std::string outcome;
    try {
      auto data = SystemIconBuffer::readIconDataFile(path, 0);
      outcome = data ? "data" : "none";
    } catch (const KLException& e) {
      outcome = e.name() + " " + e.reason();
      // Only the "Data" error carries the flag and the expected length; the link case ends as "IO"
      // and skips these checks.
      if (e.name() == "Data") {
        EXPECT_TRUE(e.hasFlag(".DataBad"));
        EXPECT_EQ(e.details().at("Expected").intValue(), 1024);
      }
    }
    EXPECT_EQ(outcome, test.outcome);
  }
  // The last case leaves a symbolic link; without its removal the write would go through to the
  // target and the read would be refused.
  std::filesystem::remove_all(path);
  testing::writeFile(path, std::string(1024, 'y'));
  EXPECT_EQ(SystemIconBuffer::readIconDataFile(path, 0), std::vector<uint8_t>(1024, 'y'));
}

// Without a usable file a size is transparent, logged once per type and size.
TEST_F(SystemIconBufferTest, MissingOrBadFilesGiveTransparentIcons) {
  const uint32_t type = freshType();
  // Index 0 has no file and index 1 has 10 bytes where 4096 are needed, so both ways to a
  // transparent icon are covered.
  writeIconFile(type, 1, std::vector<uint8_t>(10, 1));
  // Must exist before the first dataForSize of this type, since each line is written only once in
  // the process.
  testing::SharedCaptureLogr log;
  SystemIconBuffer buffer(type);
  for (unsigned index : {0u, 1u}) {
    EXPECT_EQ(bytesOf(buffer.dataForSize(index)), std::vector<uint8_t>(kIconDataLength[index], 0)) << index;
  }
  // A second buffer has empty slots and fails on both files again, so only the process-wide set in
  // firstFailureOf can hold back further lines.
  SystemIconBuffer again(type);
  again.dataForSize(0);
  again.dataForSize(1);
  const std::string text = log.logger()->text();
  size_t lines = 0;
  for (size_t at = text.find("Unable to get generic icon"); at != std::string::npos;
       at = text.find("Unable to get generic icon", at + 1))
    ++lines;
  // Four attempts failed, two per buffer, but there are just two pairs of type and size.
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("'" + IconTypeName(type) + "'"), std::string::npos) << text;
  EXPECT_NE(text.find(SystemIconBuffer::iconDataFileName(type, 0)), std::string::npos) << text;
  EXPECT_NE(text.find("invalid icon data file"), std::string::npos) << text;
}

// A system icon made into an item icon is stored like any other and reads back.
TEST_F(SystemIconBufferTest, GenericIconOfATypeIsStored) {
  const uint32_t type = freshType();
  for (unsigned index = 0; index < kIconSizeCount; ++index) writeIconFile(type, index, iconBytes(index, 8));
  auto icon = IconPackage::makeWithGenericIcon(type);
  EXPECT_EQ(icon->number(), 0u);
  {
    auto package = openForCapture();
    // The four sizes add up to 87040 bytes, so the stored amount must exceed 87048.
    EXPECT_GT(icon->storeInRepository(*package), 2u * 4 + 1024 + 4096 + 16384 + 65536);
    EXPECT_TRUE(icon->hasPackageNumber());
    package->finish();
    package->close();
  }
  // Opens the archive again as a new package once the first is finished and closed, so the icon is
  // read back from what was stored.
  auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
  package->prepareWithMode(PreparationMode::kRestore);
  // The number was 0 before storing; it is the one given by storeInRepository that finds the icon
  // here.
  auto read = package->iconCache()->iconPackageForPackage(icon->number());
  for (unsigned index = 0; index < kIconSizeCount; ++index)
    EXPECT_EQ(bytesOf(read->dataForIconSize(index)), iconBytes(index, 8)) << index;
  package->close();
}

}  // namespace
}  // namespace kavrell
