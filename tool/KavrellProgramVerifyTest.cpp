// The built `kavrell` program's verify verb: a sound archive passes with status 0, a
// damaged one fails with the damage named and leaves its data file as it was, and the
// depth options (which belong to stack audits) and stray arguments are refused before
// anything is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/TestSupport.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

const char* const kVerifySyntax = "* Syntax: verify <archive>\n";

using KavrellProgramVerifyTest = CapturedArchiveProgramTest;

TEST_F(KavrellProgramVerifyTest, SoundArchivePassesAndDamageIsReported) {
  makeCapturedArchive();
  const ProgramResult sound = run_.run({"verify", archive()});
  EXPECT_TRUE(sound.exitedWith(0)) << sound.describe();

  // A byte in the middle of the random file's data.
  const uint64_t middle = std::filesystem::file_size(dataFile()) / 2;
  {
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(middle));
    char byte = 0;
    file.read(&byte, 1);
    byte = char(byte ^ 0x20);
    file.seekp(std::streamoff(middle));
    file.write(&byte, 1);
  }
  const std::string before = readFile(dataFile());
  const ProgramResult damaged = run_.run({"verify", archive()});
  EXPECT_FALSE(damaged.exitedWith(0)) << damaged.describe();
  EXPECT_NE(damaged.err.find("verify process failed"), std::string::npos) << damaged.describe();
  EXPECT_TRUE(readFile(dataFile()) == before);
}

TEST_F(KavrellProgramVerifyTest, DepthOptionsAndExtraArgumentsAreRefused) {
  makeCapturedArchive();
  for (const std::string option : {"--quick", "--struct", "--full"}) {
    SCOPED_TRACE(option);
    const ProgramResult result = run_.run({"verify", archive(), option});
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    EXPECT_EQ(result.err, "* Invalid argument '" + option + "': stack options do not apply to archives\n" +
                              kVerifySyntax);
  }
  const ProgramResult extra = run_.run({"verify", archive(), "more"});
  EXPECT_TRUE(extra.exitedWith(1)) << extra.describe();
  EXPECT_EQ(extra.err, std::string("* Invalid argument 'more': Unexpected argument\n") + kVerifySyntax);
  const ProgramResult missing = run_.run({"verify", run_.at("none.varnia")});
  EXPECT_FALSE(missing.exitedWith(0)) << missing.describe();
  EXPECT_FALSE(std::filesystem::exists(run_.at("none.varnia")));
}

}  // namespace
}  // namespace kavrell::testing
