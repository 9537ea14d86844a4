// The built `kavrell` program's reindex verb: an archive that lost its index files is
// usable again afterwards with its data file untouched, and stray arguments are refused
// before anything is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/TestSupport.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

using KavrellProgramReindexTest = CapturedArchiveProgramTest;

TEST_F(KavrellProgramReindexTest, LostIndexFilesAreRebuilt) {
  makeCapturedArchive(12);
  for (const char* name : {"package.index", "hash.index", "layer.index", "fill.index"})
    std::filesystem::remove(archive() + "/" + name);
  const std::string before = readFile(dataFile());
  const ProgramResult reindexed = run_.run({"reindex", archive()});
  EXPECT_TRUE(reindexed.exitedWith(0)) << reindexed.describe();
  EXPECT_TRUE(readFile(dataFile()) == before);
  const ProgramResult verified = run_.run({"verify", archive()});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
}

TEST_F(KavrellProgramReindexTest, ExtraArgumentsAndMissingArchivesAreRefused) {
  makeCapturedArchive(12);
  const ProgramResult extra = run_.run({"reindex", archive(), "more"});
  EXPECT_TRUE(extra.exitedWith(1)) << extra.describe();
  EXPECT_EQ(extra.err, "* Invalid argument 'more': Unexpected argument\n* Syntax: reindex <archive>\n");
  const ProgramResult missing = run_.run({"reindex", run_.at("none.varnia")});
  EXPECT_FALSE(missing.exitedWith(0)) << missing.describe();
  EXPECT_FALSE(std::filesystem::exists(run_.at("none.varnia")));
}

}  // namespace
}  // namespace kavrell::testing
