// The built `kavrell` program's repair verb: a damaged archive is repaired in place and
// then verifies; --recover copies what can be read into a new archive, made by the tool;
// the combinations the verb refuses end with their texts before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/TestSupport.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

const char* const kRepairSyntax = "* Syntax: repair <archive> [ --recover <archive> ]\n";

class KavrellProgramRepairTest : public CapturedArchiveProgramTest {
 protected:
  void flipMiddleByte() const {
    const uint64_t middle = std::filesystem::file_size(dataFile()) / 2;
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(middle));
    char byte = 0;
    file.read(&byte, 1);
    byte = char(byte ^ 0x20);
    file.seekp(std::streamoff(middle));
    file.write(&byte, 1);
  }

};

TEST_F(KavrellProgramRepairTest, DamagedArchiveIsRepairedInPlaceOrRecovered) {
  makeCapturedArchive();
  flipMiddleByte();
  ASSERT_FALSE(run_.run({"verify", archive()}).exitedWith(0));

  const std::string recovered = run_.at("recovered.varnia");
  const ProgramResult recovery = run_.run({"repair", archive(), "--recover", recovered});
  EXPECT_TRUE(recovery.exitedWith(0)) << recovery.describe();
  const ProgramResult recoveredVerify = run_.run({"verify", recovered});
  EXPECT_TRUE(recoveredVerify.exitedWith(0)) << recoveredVerify.describe();

  const ProgramResult repaired = run_.run({"repair", archive(), "-o", "incompletefiles"});
  EXPECT_TRUE(repaired.exitedWith(0)) << repaired.describe();
  const ProgramResult verified = run_.run({"verify", archive()});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
}

TEST_F(KavrellProgramRepairTest, RefusedCombinationsEndBeforeAnythingIsWritten) {
  makeCapturedArchive();
  const std::string other = run_.at("other.varnia");
  const std::string existing = run_.at("existing.varnia");
  std::filesystem::create_directories(existing);
  struct Case {
    std::vector<std::string> arguments;
    std::string argument;
    std::string description;
  };
  const std::vector<Case> cases = {
      {{"--recover", other, "--recover", run_.at("third.varnia")}, "--recover " + run_.at("third.varnia"),
       "only one recovery archive permitted"},
      {{"--recover", existing}, existing, "recovery archive must not exist"},
      {{"--perilous"}, "--perilous", "Unrecognized option"},
      {{"--ratio", "1:8"}, "--ratio/--settings", "archive creation options can only be used with --recover"},
      {{"--recover", other, "-o", "deflate"}, "--options", "'deflate' conflicts with other options"},
      {{"-o", "correct,regenerate"}, "--options", "'correct' conflicts with 'regenerate'"},
      {{"--strip"}, "--strip", "strip option requires --recover <path>"},
      {{"--recover", archive() + "/inner.varnia"}, archive() + "/inner.varnia",
       "cannot recover an archive onto or into itself"},
  };
  const std::string before = readFile(dataFile());
  for (const auto& refused : cases) {
    std::vector<std::string> arguments = {"repair", archive()};
    arguments.insert(arguments.end(), refused.arguments.begin(), refused.arguments.end());
    SCOPED_TRACE(refused.description);
    const ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    EXPECT_EQ(result.err,
              "* Invalid argument '" + refused.argument + "': " + refused.description + "\n" + kRepairSyntax);
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_FALSE(std::filesystem::exists(archive() + "/inner.varnia"));
  }
  EXPECT_TRUE(readFile(dataFile()) == before);
}

}  // namespace
}  // namespace kavrell
