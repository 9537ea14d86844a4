// The built `kavrell` program's inflate, deflate and migrate verbs: inflate gives the
// archive codes at 1:8 (or the --ratio given) and deflate takes them away, each leaving an
// archive that verifies; migrate xchngid exchanges two archives' identifiers; the
// arguments the verbs refuse end with their texts before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "repository/package/RepositoryStatus.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

const char* const kInflateSyntax = "* Syntax: inflate <archive> [ --ratio <n>:<m> ]\n";
const char* const kMigrateSyntax = "* Syntax: migrate 3.0 <archive> | xchngid <archive> <archive>\n";
// The code files of 1:8 (16 data blocks of 8 KiB, two code blocks) and of 1:4.
const char* const kOneToEightCode = "repository_p8w8k16m2.0.anvin_reed_sol";
const char* const kOneToFourCode = "repository_p16w8k8m2.0.anvin_reed_sol";

class KavrellProgramCorrectionTest : public CapturedArchiveProgramTest {
 protected:
  bool hasFile(const std::string& name) const { return std::filesystem::exists(archive() + "/" + name); }
  void expectVerifies() {
    const ProgramResult verified = run_.run({"verify", archive()});
    EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
  }
};

TEST_F(KavrellProgramCorrectionTest, InflateAddsCodesAtTheRatioAndDeflateRemovesThem) {
  makeCapturedArchive();
  ProgramResult result = run_.run({"inflate", archive()});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_TRUE(hasFile(kOneToEightCode));
  expectVerifies();
  result = run_.run({"inflate", archive(), "--ratio", "1:4"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_TRUE(hasFile(kOneToFourCode));
  EXPECT_FALSE(hasFile(kOneToEightCode));
  // deflate takes --ratio through inflate's table and removes the codes all the same.
  result = run_.run({"deflate", archive(), "--ratio", "1:8"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_FALSE(hasFile(kOneToFourCode));
  EXPECT_FALSE(hasFile(kOneToEightCode));
  expectVerifies();
}

TEST_F(KavrellProgramCorrectionTest, RefusedRatiosEndBeforeAnythingIsWritten) {
  makeCapturedArchive();
  const struct {
    std::vector<std::string> options;
    std::string argument;
    std::string description;
  } cases[] = {
      {{"--ratio", "x:8"}, "x:8", "ratio must be 'n:m' where both are integers"},
      {{"--ratio", "1:8", "--ratio", "1:4"}, "1:4", "only one --ratio permitted"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.description);
    std::vector<std::string> arguments = {"inflate", archive()};
    arguments.insert(arguments.end(), refused.options.begin(), refused.options.end());
    const ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    EXPECT_EQ(result.err,
              "* Invalid argument '" + refused.argument + "': " + refused.description + "\n" + kInflateSyntax);
    EXPECT_FALSE(hasFile(kOneToEightCode));
  }
}

TEST_F(KavrellProgramCorrectionTest, MigrateExchangesIdentifiersAndRefusesWhatCannotGoWithIt) {
  makeCapturedArchive();
  const std::string second = run_.at("second.varnia");
  ASSERT_TRUE(run_.run({"create", second}).exitedWith(0));
  const auto a = RepositoryStatus::storedUUIDForRepositoryURL(archive());
  const auto b = RepositoryStatus::storedUUIDForRepositoryURL(second);
  ASSERT_TRUE(a && b && *a != *b);

  ProgramResult result = run_.run({"migrate", "3.0,xchngid", archive(), second});
  EXPECT_TRUE(result.exitedWith(1)) << result.describe();
  EXPECT_EQ(result.err, std::string("* Invalid argument '3.0': cannot be combined with xchngid\n") + kMigrateSyntax);
  result = run_.run({"migrate", "xchngid", archive()});
  EXPECT_TRUE(result.exitedWith(1)) << result.describe();
  EXPECT_EQ(result.err, "* Missing <archive> argument\n");
  EXPECT_EQ(RepositoryStatus::storedUUIDForRepositoryURL(archive()), a);

  result = run_.run({"migrate", "XCHNGID", archive(), second});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(RepositoryStatus::storedUUIDForRepositoryURL(archive()), b);
  EXPECT_EQ(RepositoryStatus::storedUUIDForRepositoryURL(second), a);
}

}  // namespace
}  // namespace kavrell::testing
