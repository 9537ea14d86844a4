// The built `kavrell` program's compact verb: a captured archive compacts and still
// verifies and lists its layers; a --minfree that is not a decimal number or lies outside
// 0 to 0.9 is refused before anything is opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/TestSupport.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

using KavrellProgramCompactTest = CapturedArchiveProgramTest;

const char* const kSyntax = "* Syntax: compact <archive> [ --minfree <fraction> ]\n";

TEST_F(KavrellProgramCompactTest, ACapturedArchiveCompactsAndVerifies) {
  makeCapturedArchive(12);
  const ProgramResult listed = run_.run({"list", archive()});
  for (const std::string minfree : {"0", "0.9"}) {
    const ProgramResult compacted = run_.run({"compact", archive(), "--minfree", minfree});
    EXPECT_TRUE(compacted.exitedWith(0)) << compacted.describe();
  }
  const ProgramResult verified = run_.run({"verify", archive()});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
  EXPECT_EQ(run_.run({"list", archive()}).out, listed.out);
}

TEST_F(KavrellProgramCompactTest, AFreeSpaceAmountOutsideTheRangeOrNotANumberIsRefused) {
  makeCapturedArchive(12);
  const std::string range = "Free space amount must be a value between 0.00 (0%) and 0.90 (90%)";
  struct Case {
    std::string value;
    std::string description;
  };
  for (const Case& c : {Case{"half", "Unrecognized free space amount"}, Case{"0.5x", "Unrecognized free space amount"},
                        Case{"0x1", "Unrecognized free space amount"}, Case{"", "Unrecognized free space amount"},
                        Case{"-0.1", range}, Case{"0.91", range}, Case{"1e3", range}}) {
    SCOPED_TRACE(c.value);
    const ProgramResult refused = run_.run({"compact", archive(), "--minfree", c.value});
    EXPECT_TRUE(refused.exitedWith(1)) << refused.describe();
    EXPECT_EQ(refused.err, "* Invalid argument '" + c.value + "': " + c.description + "\n" + kSyntax);
  }
}

}  // namespace
}  // namespace kavrell::testing
