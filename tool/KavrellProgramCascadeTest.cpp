// The built `kavrell` program's cascade verb and the stack options it shares with list:
// which stack a run concerns (the named one, the archive's only one, or a failure that
// says why), the one-mode rule, and list accepting the stack options without effect.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "foundation/WBBookmarkPath.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "slicing/StackModelSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackConfiguration.h"
#include "stacks/s3/S3StackConfiguration.h"
#include "stacks/s3/testing/S3TestServer.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

const char* const kCascadeSyntax = "* Syntax: cascade <archive> [ --stack <stack> ]\n";

class KavrellProgramCascadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerLayerCatalog();
    installStackModelSupport();
  }

  std::string archive() const { return run_.at("archive.varnia"); }

  void makeCapturedArchive() {
    const std::string tree = run_.at("tree");
    std::filesystem::create_directories(tree);
    writeFile(tree + "/a.txt", "hello");
    ASSERT_TRUE(run_.run({"create", archive()}).exitedWith(0));
    ASSERT_TRUE(run_.run({"capture", archive(), tree}).exitedWith(0));
  }

  // A folder stack saved into the archive: its container made, or only an empty folder.
  void addStack(const std::string& uuid, const std::string& name, bool makeContainer = false) {
    const std::string folder = run_.at(name + ".klstack");
    if (makeContainer) {
      auto archiveID = RepositoryPathReference::referenceToPath(archive())->repositoryUUID();
      ASSERT_TRUE(archiveID.has_value());
      StackURLContainer::make(folder, uuid, *archiveID)->createContainer();
    } else {
      std::filesystem::create_directories(folder);
    }
    auto config = StackURLConfiguration::makeWithDefaults();
    config->setUUID(uuid);
    config->setName(name);
    config->setContainerPath(WBBookmarkPath::makeWithPath(folder));
    config->writeToPath(WBPath::pathWithPath(archive() + "/" + StackConfiguration::filenameForIdentifier(uuid)), true);
  }

  // Two layers cascaded to a folder stack, the second uncaptured and the part of its
  // slice damaged (cut short by a byte, or one byte of a record flipped), then reverted:
  // the revert fails without calling its failure an internal error.
  ProgramResult revertDamagedSlice(bool cutShort) {
    makeCapturedArchive();
    writeFile(run_.at("tree") + "/b.txt", "second");
    EXPECT_TRUE(run_.run({"capture", archive(), run_.at("tree")}).exitedWith(0));
    addStack("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Offsite", true);
    EXPECT_TRUE(run_.run({"cascade", archive()}).exitedWith(0));
    EXPECT_TRUE(run_.run({"uncapture", archive(), "--layers", "2-2"}).exitedWith(0));
    const std::string part = run_.at("Offsite.klstack/" + sliceName() + "/000/01.data");
    std::string bytes = readFile(part);
    EXPECT_GT(bytes.size(), 200u) << part;
    if (cutShort) {
      bytes.pop_back();
    } else {
      bytes[bytes.size() / 2] ^= 0x40;
    }
    writeFile(part, bytes);

    const size_t logStart = run_.logText().size();
    const ProgramResult revert = run_.run({"cascade", archive(), "--restore", "--slices", "2-2", "--exact"});
    EXPECT_TRUE(revert.exitedWith(2)) << revert.describe();
    const std::string log = run_.newLogText(logStart);
    EXPECT_EQ(log.find("An internal program error occurred"), std::string::npos) << log;
    EXPECT_NE(log.find("The stack data is damaged or inconsistent"), std::string::npos) << log;
    return revert;
  }

  // The stack's newest slice folder (folder names sort by session).
  std::string sliceName() const {
    std::string last;
    for (const auto& entry : std::filesystem::directory_iterator(run_.at("Offsite.klstack"))) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("slice_", 0) == 0 && name > last) last = name;
    }
    return last;
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramCascadeTest, TheStackOfARunAndWhyThereIsNone) {
  makeCapturedArchive();
  const ProgramResult none = run_.run({"cascade", archive()});
  EXPECT_TRUE(none.exitedWith(2)) << none.describe();
  EXPECT_NE(none.err.find("no stacks defined for this archive"), std::string::npos) << none.describe();

  addStack("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Offsite");
  addStack("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "Closet");
  const ProgramResult two = run_.run({"cascade", archive()});
  EXPECT_TRUE(two.exitedWith(2)) << two.describe();
  EXPECT_NE(two.err.find("no stack specified"), std::string::npos) << two.describe();

  const ProgramResult unknown = run_.run({"cascade", archive(), "--stack", "Garage"});
  EXPECT_TRUE(unknown.exitedWith(1)) << unknown.describe();
  EXPECT_EQ(unknown.err, std::string("* Invalid argument 'Garage': no stack matching this description\n") +
                             kCascadeSyntax);

  const ProgramResult twice = run_.run({"cascade", archive(), "-s", "Offsite", "-s", "Closet"});
  EXPECT_TRUE(twice.exitedWith(2)) << twice.describe();
  EXPECT_NE(twice.err.find("only one -s/--stack option allowed"), std::string::npos) << twice.describe();

  const ProgramResult modes = run_.run({"cascade", archive(), "-s", "_e0f9", "--exact", "--broad"});
  EXPECT_TRUE(modes.exitedWith(2)) << modes.describe();
  EXPECT_NE(modes.err.find("only one mode (--exact, --broad, --narrow) allowed"), std::string::npos)
      << modes.describe();

  const ProgramResult extra = run_.run({"cascade", archive(), "-s", "Offsite", "more"});
  EXPECT_TRUE(extra.exitedWith(1)) << extra.describe();
  EXPECT_EQ(extra.err, std::string("* Invalid argument 'more': Unexpected argument\n") + kCascadeSyntax);
}

TEST_F(KavrellProgramCascadeTest, CascadeCopiesNewLayersAndRefusesToRevertUnchangedOnes) {
  makeCapturedArchive();
  addStack("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Offsite", true);
  const ProgramResult cascade = run_.run({"cascade", archive(), "--verify"});
  ASSERT_TRUE(cascade.exitedWith(0)) << cascade.describe();
  int slices = 0;
  for (const auto& entry : std::filesystem::directory_iterator(run_.at("Offsite.klstack"))) {
    if (entry.path().filename().string().rfind("slice_", 0) == 0) ++slices;
  }
  EXPECT_EQ(slices, 1);
  EXPECT_TRUE(std::filesystem::exists(run_.at("Offsite.klstack/prefs.plist")));

  // The archive still holds the slice's layer as it was.
  const ProgramResult revert = run_.run({"cascade", archive(), "--restore", "--slices", "1-1", "--exact"});
  EXPECT_TRUE(revert.exitedWith(2)) << revert.describe();
  EXPECT_NE(revert.err.find("unable to transfer slice"), std::string::npos) << revert.describe();
}

// A revert of a damaged slice fails naming the slice (its place and its folder) on the
// terminal, with why it is refused, and the alert speaks of damaged stack data.
TEST_F(KavrellProgramCascadeTest, ARevertOfASliceCutShortNamesTheSliceAndWhy) {
  const ProgramResult revert = revertDamagedSlice(true);
  EXPECT_NE(revert.err.find("* cascade process failed: unable to transfer slice (Layer 2, " + sliceName() +
                            "): stack slice is unusable (missing parts or data)\n"),
            std::string::npos)
      << revert.describe();
}

TEST_F(KavrellProgramCascadeTest, ABadEnvelopeChecksumOfASliceNamesTheSlice) {
  const ProgramResult revert = revertDamagedSlice(false);
  EXPECT_NE(revert.err.find("* cascade process failed: bad envelope checksum (Layer 2, " + sliceName() + ")\n"),
            std::string::npos)
      << revert.describe();
}

// An S3 stack whose bucket the service does not know: the cascade fails (status 2) and
// says what the service answered.
TEST_F(KavrellProgramCascadeTest, AnS3StackInAnUnknownBucketFailsWithTheServicesAnswer) {
  KAVRELL_SKIP_WITHOUT_S3RVER();
  S3TestServer server;
  makeCapturedArchive();
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  auto config = StackS3ishConfiguration::makeWithDefaults(RepositoryPathReference::referenceToPath(archive()));
  config->setUUID(uuid);
  config->setName(std::string("Offsite"));
  config->setServiceKeyIdentifier(S3TestServer::kKeyIdentifier);
  config->setServiceAccessKey(S3TestServer::kSecretKey);
  config->setBucketName("no-such-bucket");
  config->setStackName("Layers");
  config->setRegion("us-east-1");
  config->setEndpoint(server.endpoint());
  config->writeToPath(WBPath::pathWithPath(archive() + "/" + StackConfiguration::filenameForIdentifier(uuid)), true);

  const ProgramResult cascade = run_.run({"cascade", archive()});
  EXPECT_TRUE(cascade.exitedWith(2)) << cascade.describe();
  EXPECT_NE(cascade.err.find("* cascade process failed: unable to read bucket contents: The specified bucket does not exist"),
            std::string::npos)
      << cascade.describe();
  EXPECT_EQ(cascade.all().find(S3TestServer::kSecretKey), std::string::npos) << cascade.describe();
}

TEST_F(KavrellProgramCascadeTest, ListTakesTheStackOptionsWithoutEffect) {
  makeCapturedArchive();
  addStack("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Offsite");
  const ProgramResult plain = run_.run({"list", archive()});
  ASSERT_TRUE(plain.exitedWith(0)) << plain.describe();
  const ProgramResult withStack = run_.run({"list", archive(), "--stack", "Offsite", "--broad"});
  EXPECT_TRUE(withStack.exitedWith(0)) << withStack.describe();
  EXPECT_EQ(withStack.out, plain.out);
  // Its layer selection now goes by the slice option's name.
  const ProgramResult twice = run_.run({"list", archive(), "-r", "1-1", "--layers", "1-1"});
  EXPECT_TRUE(twice.exitedWith(1)) << twice.describe();
  EXPECT_NE(twice.err.find("Only one --slices option is permitted."), std::string::npos) << twice.describe();
}

}  // namespace
}  // namespace kavrell::testing
