// The dump verb of the built program: its flag options and their keywords, a flag it does
// not know, the stack it needs for slice flags, and a damaged archive, whose dump prints
// what reads and then fails.
#include "tool/DumpDiagWrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/WBBookmarkPath.h"
#include "foundation/WBPath.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackConfiguration.h"
#include "tool/testing/CapturedArchiveProgramTest.h"

namespace kavrell::testing {
namespace {

// Runs the dump verb on a captured archive and checks the exit status and both output streams.
// Tests that need slices call addStack first and then run the cascade verb.
class DumpVerbTest : public CapturedArchiveProgramTest {
 protected:
  static void SetUpTestSuite() {
    CapturedArchiveProgramTest::SetUpTestSuite();
    // addStack uses the stack classes in the test's own process rather than through the program,
    // so their support is installed here as well.
    installStackModelSupport();
  }

  // A folder stack of the archive with its container made.
  void addStack(const std::string& uuid, const std::string& name) {
    const std::string folder = run_.at(name + ".klstack");
    auto archiveID = RepositoryPathReference::referenceToPath(archive())->repositoryUUID();
    // Guards the dereference below; a fatal assertion leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(archiveID.has_value());
    // The container carries the stack's uuid and the archive's, and the configuration below
    // repeats the same stack uuid, which ties the two together.
    StackURLContainer::make(folder, uuid, *archiveID)->createContainer();
    auto config = StackURLConfiguration::makeWithDefaults();
    config->setUUID(uuid);
    config->setName(name);
    config->setContainerPath(WBBookmarkPath::makeWithPath(folder));
    // Written into the archive's own folder under a name derived from the uuid, so the program,
    // run afterwards, can find the stack on disk.
    config->writeToPath(WBPath::pathWithPath(archive() + "/" + StackConfiguration::filenameForIdentifier(uuid)), true);
  }
};

TEST_F(DumpVerbTest, FlagOptionsChooseTheSections) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive());
  // A keyword taken back by a later option stays on: the command adds the bits.
  ProgramResult result = run_.run({"dump", archive(), "-i", "all", "-i", "-adjunct", "--names", "filesystem"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_NE(result.out.find("\n\n\noffsets:\n"), std::string::npos) << result.out;
  // The index word is sent as 0x0007 and then, after "-adjunct", as 0x0003. The union still holds
  // 0x0004, so the adjunct section is printed.
  EXPECT_NE(result.out.find("\nadjunct offsets:\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nnames: class=PackageNames, file=filename.index,"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(": f \"a.txt\"\n"), std::string::npos) << result.out;
  // No data option was given, so that section must be absent.
  EXPECT_EQ(result.out.find("data:"), std::string::npos) << result.out;

  // In dump, --logfile and -l set layer flags.
  result = run_.run({"dump", archive(), "--logfile", "summary", "-d", "blocks,-blocks,+files"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_NE(result.out.find("\nlayer   1: session #"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("FilePackage \"a.txt\""), std::string::npos) << result.out;
  // Within a single list a keyword can be taken back: the data word goes 0x0010, 0, 0x0020 before
  // it is sent once. The command never sees the blocks bit, unlike the adjunct bit above, which
  // was sent by an option of its own.
  EXPECT_EQ(result.out.find("DataPackage"), std::string::npos) << result.out;
}

TEST_F(DumpVerbTest, AStackShowsItsConfigurationAndTheSlicesTheArchiveKeeps) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive());
  addStack("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Offsite");
  // Gives the stack its one slice, which the counts below rely on.
  const ProgramResult cascade = run_.run({"cascade", archive()});
  ASSERT_TRUE(cascade.exitedWith(0)) << cascade.describe();
  // --stack alone dumps the configuration.
  ProgramResult result = run_.run({"dump", archive(), "--stack", "Offsite"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_NE(result.out.find("\n\nstack: type="), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("name=Offsite, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n    rep: " + archive() + "\n"), std::string::npos) << result.out;
  // --stack sets only "config", 0x0001, so the cached slices stay out although the cascade has
  // made one.
  EXPECT_EQ(result.out.find("cached state:"), std::string::npos) << result.out;

  // The archive's only stack serves slice flags without --stack.
  result = run_.run({"dump", archive(), "-c", "local,pkgs"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  // The word here is 0x0014, "local" with "pkgs". The count of one matches the single cascade run.
  EXPECT_NE(result.out.find("\ncached state:\n    slices: 1\n    1: session="), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" part 000: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n                      Data: BigPackageSet("), std::string::npos) << result.out;
}

TEST_F(DumpVerbTest, TheStacksContainerIsReadForGroupsAndItsStateOrTheDumpFails) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive());
  addStack("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Offsite");
  const ProgramResult cascade = run_.run({"cascade", archive()});
  ASSERT_TRUE(cascade.exitedWith(0)) << cascade.describe();
  // "groups" and "container" make 0x000A. As above, no --stack is needed while the archive has
  // only one.
  ProgramResult result = run_.run({"dump", archive(), "-c", "groups,container"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_NE(result.out.find("\ngroups: 1\n    Layer 1  "), std::string::npos) << result.out;
  // The heading tells this state, read from the container, from the "cached state" of the previous
  // test.
  EXPECT_NE(result.out.find("\ncontainer state:\n    slices: 1\n    1: session="), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" part 000 (slice_"), std::string::npos) << result.out;

  // Without its folder the container cannot be read: what was printed stays, then the
  // failure.
  std::filesystem::remove_all(run_.at("Offsite.klstack"));
  result = run_.run({"dump", archive(), "-c", "config,container"});
  // The configuration lies in the archive and survives the removal of the folder, so its section
  // is still printed. The failure comes only when the container's turn arrives, and its heading
  // must not appear.
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_NE(result.out.find("\n\nstack: type="), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n    rep: "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("container state:"), std::string::npos) << result.out;
}

TEST_F(DumpVerbTest, UnknownFlagsAndMissingStacksAreRefused) {
  // No stack is added here, which the last two cases depend on.
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive());
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  // Status 1 goes with an argument that is refused: an unknown keyword or a stack name without a
  // match. "--slices all" has a valid keyword and fails with 2 because no stack exists. An unknown
  // keyword is quoted with its sign, as in '+colls', and the valid ones are listed in alphabetical
  // order, not in the table's. The --logfile case shows its value read as layer keywords rather
  // than as a path.
  const Case cases[] = {
      {{"-d", "foo"},
       1,
       "Invalid argument 'foo': unrecognized flag 'foo'. Valid flags are all,allinfo,blocks,dirinfo,dirs,fileinfo,"
       "files,fill,otherinfo,others,position,scanbypackage."},
      {{"--hash", "entries,+colls"}, 1, "unrecognized flag '+colls'. Valid flags are all,entries,histogram,map,"},
      {{"--logfile", "/tmp/x"}, 1, "unrecognized flag '/tmp/x'. Valid flags are all,composite,deletedrefs,"},
      {{"--slices", "all"}, 2, "no stacks defined for this archive"},
      {{"-s", "Offsite"}, 1, "no stack matching this description"},
  };
  // Each message is looked for as a part of standard error, so an expected text may stop in the
  // middle of the keyword list.
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"dump", archive()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProgramResult result = run_.run(arguments);
    // The option is added to the failure text because several cases share a status.
    EXPECT_TRUE(result.exitedWith(c.status)) << c.options[0] << "\n" << result.describe();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.describe();
  }
}

TEST_F(DumpVerbTest, ADamagedArchivePrintsWhatReadsThenFails) {
  ASSERT_NO_FATAL_FAILURE(makeCapturedArchive());
  // A byte in the middle of the random file's data flipped.
  {
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // empty the file.
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(150000);
    const char byte = char(file.get());
    // Reading moved the position on by one, so it is set back to overwrite the same byte.
    file.seekp(150000);
    // Flipping the lowest bit always changes the byte and leaves the file's length alone. The
    // stream closes at the end of this block, so the change is written out before the program
    // runs.
    file.put(char(byte ^ 1));
  }
  const ProgramResult result = run_.run({"dump", archive(), "-d", "all"});
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  // The blocks stored before the damaged one come out whole.
  EXPECT_NE(result.out.find("\ndata:\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("DataPackage 32768 bytes"), std::string::npos) << result.out;
  // Calling back() on an empty string is undefined, so the test stops here first.
  ASSERT_FALSE(result.out.empty());
  // The output ends with a complete line even though the dump broke off.
  EXPECT_EQ(result.out.back(), '\n');
  // The failure goes to standard error, apart from the dump text.
  EXPECT_NE(result.err.find("dump process failed:"), std::string::npos) << result.describe();
}

}  // namespace
}  // namespace kavrell::testing
