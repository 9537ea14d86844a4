// The built `kavrell` program's xref verb: the table goes to the file -P names or to one
// named after the archive; a damaged archive still gets its table of what reads, and
// the verb fails with status 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "catalog/layer/FilePackage.h"
#include "commands/RepositoryXRef.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/CapturedArchiveProgramTest.h"

namespace kavrell::testing {
namespace {

class KavrellProgramXRefTest : public CapturedArchiveProgramTest {
 protected:
  // The file record of a.txt and where it lies in the data file.
  std::pair<uint32_t, uint64_t> fileRecordOfText() const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    // A pair of zeros means no file record named a.txt was found, so each test asserts a nonzero
    // half before relying on the result.
    std::pair<uint32_t, uint64_t> found{0, 0};
    PackageIndexEnumerator enumerator(package->packageIndex());
    while (enumerator.next()) {
      // Unassigned index entries and other package classes are skipped before anything is loaded,
      // so only file records are read through the package source.
      if (!enumerator.isAssigned() || enumerator.packageClass() != kPackageClassFile) continue;
      auto file = std::dynamic_pointer_cast<FilePackage>(package->packageStore()->packageSource()->package(enumerator.number()));
      // The loop goes on after a match, so with several records of this name the last one
      // enumerated wins.
      if (file && file->name() == "a.txt") found = {enumerator.number(), enumerator.position()};
    }
    package->close();
    return found;
  }
};

TEST_F(KavrellProgramXRefTest, WritesTheTableToTheNamedFileOrToOneNamedAfterTheArchive) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive());
  const std::string named = run_.at("tables/named.klxref");
  std::filesystem::create_directories(run_.at("tables"));
  ProgramResult result = run_.run({"xref", archive(), "-P", named});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  auto table = RepositoryXRef::xrefFromFile(named);
  const auto [record, position] = fileRecordOfText();
  ASSERT_NE(record, 0u);
  EXPECT_EQ(table->descriptionOfPackage(record), "File." + std::to_string(record) + " \"a.txt\"");
  EXPECT_EQ(table->layerRefs().size(), 1u);

  result = run_.run({"xref", archive()});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  std::vector<std::string> made;
  // The iterator does not descend into subfolders, so the table written earlier under tables/ is
  // not counted and the single name found must be the default one.
  for (const auto& entry : std::filesystem::directory_iterator(run_.folder())) {
    if (entry.path().extension() == ".klxref") made.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(made.size(), 1u);
  // The whole name must match: "archive x-05 09.30.klxref" would pass, while a colon in the time
  // or a missing space would not.
  EXPECT_TRUE(std::regex_match(made[0], std::regex("archive \\S+-\\d\\d \\d\\d\\.\\d\\d\\.klxref"))) << made[0];
}

TEST_F(KavrellProgramXRefTest, ADamagedArchiveGetsTheTableOfWhatReadsAndFailsWithStatusTwo) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive());
  // The position is looked up while the archive is still intact, because the record may not load
  // once its byte is changed.
  const auto [record, position] = fileRecordOfText();
  ASSERT_NE(position, 0u);
  {
    // Opening for both input and output keeps the existing contents, and the enclosing block
    // closes the stream so the changed byte is written out before the program runs.
    std::fstream data(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    data.seekg(std::streamoff(position + 24));
    char byte = 0;
    data.read(&byte, 1);
    // XOR with a nonzero mask changes the byte whatever it held: 0x00 becomes 0x5A and 0x5A
    // becomes 0x00.
    byte = char(byte ^ 0x5A);
    // Reading moved the position one byte on, so the stream must be set back to overwrite the same
    // byte; a file stream also needs a seek between a read and a write.
    data.seekp(std::streamoff(position + 24));
    data.write(&byte, 1);
  }
  const std::string named = run_.at("damaged.klxref");
  ProgramResult result = run_.run({"xref", archive(), "--xfile", named});
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  ASSERT_TRUE(std::filesystem::exists(named));
  auto table = RepositoryXRef::xrefFromFile(named);
  // Only the damaged record is missing from the table; the layer is still listed.
  EXPECT_FALSE(table->descriptionOfPackage(record));
  EXPECT_EQ(table->layerRefs().size(), 1u);
}

}  // namespace
}  // namespace kavrell::testing
