// The built `kavrell` program's stack audit: verify -s audits a folder or S3 stack at the
// depth chosen and says what it checked in the log; the depth options' rules, a stack
// name that matches nothing, and a damaged or unreadable slice end the run with the
// texts and statuses a user sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "foundation/WBBookmarkPath.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/s3/S3StackConfiguration.h"
#include "stacks/s3/testing/S3TestServer.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// Each test builds its own stack with the program itself and then audits it. Layers are captured
// into an archive, a stack configuration is saved inside that archive, the container is made in
// the test process, and `cascade` fills it. The audits then run `verify` on the same archive and
// judge it by exit status, error text and the log lines that run added. Every step leans on the
// one before, so a helper that fails must stop its test, which is why the calls are wrapped in
// ASSERT_NO_FATAL_FAILURE.
const char* const kVerifySyntax = "* Syntax: verify <archive>\n";
// Serves both as the configuration's UUID and as the source of its file name in the archive, so
// the two agree.
const char* const kStackID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class KavrellProgramStackAuditTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerLayerCatalog();
    installStackModelSupport();
  }

  std::string archive() const { return run_.at("archive.varnia"); }
  std::string stackFolder() const { return run_.at("Offsite.klstack"); }

  // Two captures with a new file before the second, so the archive ends with two layers; the "2
  // layers" check on the audit log counts on this.
  void captureTwoLayers() {
    const std::string tree = run_.at("tree");
    std::filesystem::create_directories(tree);
    writeFile(tree + "/a.txt", std::string(5000, 'a'));
    ASSERT_TRUE(run_.run({"create", archive()}).exitedWith(0));
    ASSERT_TRUE(run_.run({"capture", archive(), tree}).exitedWith(0));
    writeFile(tree + "/b.txt", std::string(7000, 'b'));
    ASSERT_TRUE(run_.run({"capture", archive(), tree}).exitedWith(0));
  }

  // The captured layers cascaded into the stack the configuration describes.
  void cascadeInto(const StackConfiguration::Ref& config) {
    config->setUUID(kStackID);
    config->setName(std::string("Offsite"));
    const std::string file = archive() + "/" + StackConfiguration::filenameForIdentifier(kStackID);
    // The configuration is written into the archive because the program is given only the
    // archive's path and the name "Offsite", and has to find the stack from there.
    config->writeToPath(WBPath::pathWithPath(file), true);
    // Read back, the configuration knows its archive and so makes its container.
    StackConfiguration::Ref saved = StackConfiguration::readFromURL(file, 0);
    ASSERT_TRUE(saved);
    StackContainer::Ref container = saved->makeContainer();
    ASSERT_TRUE(container);
    // The container is created before the cascade runs; by now neither kind of stack has one.
    container->createContainer();
    const ProgramResult cascade = run_.run({"cascade", archive()});
    ASSERT_TRUE(cascade.exitedWith(0)) << cascade.describe();
  }

  void cascadeToFolder() {
    ASSERT_NO_FATAL_FAILURE(captureTwoLayers());
    std::filesystem::create_directories(stackFolder());
    auto config = StackURLConfiguration::makeWithDefaults();
    config->setContainerPath(WBBookmarkPath::makeWithPath(stackFolder()));
    // The folder existed only so that a bookmark could be made of it; it is removed again so that
    // createContainer() makes the real one.
    std::filesystem::remove(stackFolder());
    cascadeInto(config);
  }

  // The stack's newest slice folder (folder names sort by session).
  std::string lastSlice() const {
    // Starts empty, which sorts before every name, so the first slice folder found is taken. With
    // no slice folder at all, the result is the stack folder with a trailing slash.
    std::string last;
    for (const auto& entry : std::filesystem::directory_iterator(stackFolder())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("slice_", 0) == 0 && name > last) last = name;
    }
    return stackFolder() + "/" + last;
  }

  // The run's result, its new log lines in auditLog.
  ProgramResult audit(const std::vector<std::string>& options, std::string& auditLog) {
    // Measured before the run, so that auditLog leaves out earlier runs. Otherwise the "Audit
    // Offsite" of a first audit would satisfy the check on the second.
    const size_t start = run_.logText().size();
    std::vector<std::string> arguments = {"verify", archive(), "-s", "Offsite"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ProgramResult result = run_.run(arguments);
    auditLog = run_.newLogText(start);
    return result;
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramStackAuditTest, EachDepthAuditsTheStackAndLogsWhatItChecked) {
  ASSERT_NO_FATAL_FAILURE(cascadeToFolder());
  struct Case {
    std::vector<std::string> options;
    bool structure;
    bool data;
  };
  // No depth option expects the same as --struct.
  const Case cases[] = {{{"--quick"}, false, false}, {{}, true, false}, {{"--struct"}, true, false},
                        {{"--full"}, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no depth" : c.options.front());
    std::string log;
    const ProgramResult result = audit(c.options, log);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_NE(log.find("Audit Offsite"), std::string::npos) << log;
    EXPECT_NE(log.find("Inspected container"), std::string::npos) << log;
    EXPECT_NE(log.find("2 layers"), std::string::npos) << log;
    // Comparing two truth values checks absence as well as presence: for --quick, c.structure is
    // false, so finding "Audited structure" fails the test.
    EXPECT_EQ(log.find("Audited structure") != std::string::npos, c.structure) << log;
    EXPECT_EQ(log.find(" folders") != std::string::npos, c.structure) << log;
    EXPECT_EQ(log.find("Audited data") != std::string::npos, c.data) << log;
  }
}

TEST_F(KavrellProgramStackAuditTest, DepthOptionsAndStackNamesAreChecked) {
  ASSERT_NO_FATAL_FAILURE(cascadeToFolder());
  const ProgramResult twice = run_.run({"verify", archive(), "-s", "Offsite", "--quick", "--full"});
  EXPECT_TRUE(twice.exitedWith(1)) << twice.describe();
  // The second depth option is the one named. The whole error text is compared, so an extra or
  // missing line fails too.
  EXPECT_EQ(twice.err, std::string("* Invalid argument '--full': only one depth option (--quick, --struct, or --full) "
                                   "allowed\n") +
                           kVerifySyntax);
  // Without -s the archive itself is verified, and a depth option is refused there.
  const ProgramResult archiveOnly = run_.run({"verify", archive(), "--struct"});
  EXPECT_TRUE(archiveOnly.exitedWith(1)) << archiveOnly.describe();
  EXPECT_EQ(archiveOnly.err,
            std::string("* Invalid argument '--struct': stack options do not apply to archives\n") + kVerifySyntax);
  const ProgramResult unknown = run_.run({"verify", archive(), "-s", "Garage"});
  EXPECT_TRUE(unknown.exitedWith(1)) << unknown.describe();
  EXPECT_EQ(unknown.err, std::string("* Invalid argument 'Garage': no stack matching this description\n") +
                             kVerifySyntax);
  // Only the status is checked for a layer range given with a stack.
  const ProgramResult slices = run_.run({"verify", archive(), "-s", "Offsite", "-r", "1-1"});
  EXPECT_TRUE(slices.exitedWith(1)) << slices.describe();
}

TEST_F(KavrellProgramStackAuditTest, DamageEndsTheAuditWithStatusTwoAndSaysWhere) {
  ASSERT_NO_FATAL_FAILURE(cascadeToFolder());
  const std::string part = lastSlice() + "/000/00.data";
  std::string bytes = readFile(part);
  // One byte less is enough: even --quick must notice a part shorter than it should be.
  bytes.pop_back();
  writeFile(part, bytes);
  std::string log;
  const ProgramResult shortPart = audit({"--quick"}, log);
  // Damage ends with 2, unlike the mistyped command lines above, which end with 1.
  EXPECT_TRUE(shortPart.exitedWith(2)) << shortPart.describe();
  EXPECT_NE(shortPart.err.find("missing parts or data"), std::string::npos) << shortPart.describe();

  // A slice index that cannot be read: the audit names the folder.
  writeFile(lastSlice() + "/slice.index", std::string(64, '\xA5'));
  // The shortened part is still in place, so this audit meets both kinds of damage in the same
  // slice.
  const ProgramResult unreadable = audit({}, log);
  EXPECT_TRUE(unreadable.exitedWith(2)) << unreadable.describe();
  // The message gives the slice by its path from the stack folder's name on, not by the full path
  // lastSlice() returns.
  const std::string folder = "Offsite.klstack/" + std::filesystem::path(lastSlice()).filename().string();
  EXPECT_NE(unreadable.err.find("stack has slice folders that cannot be read (" + folder + ")"), std::string::npos)
      << unreadable.describe();
  EXPECT_NE(log.find(folder), std::string::npos) << log;
}

TEST_F(KavrellProgramStackAuditTest, AnS3StackAtFullDepthIsAuditedToItsStructure) {
  KAVRELL_SKIP_WITHOUT_S3RVER();
  // Lives until the test ends, since both the cascade and the audit are separate program runs that
  // connect to its endpoint.
  S3TestServer server;
  ASSERT_NO_FATAL_FAILURE(captureTwoLayers());
  auto config = StackS3ishConfiguration::makeWithDefaults(RepositoryPathReference::referenceToPath(archive()));
  config->setServiceKeyIdentifier(S3TestServer::kKeyIdentifier);
  config->setServiceAccessKey(S3TestServer::kSecretKey);
  config->setBucketName(S3TestServer::kBucket);
  // Names the stack within the bucket; "Offsite", set in cascadeInto(), is the name that -s
  // matches.
  config->setStackName("Layers");
  config->setRegion("us-east-1");
  config->setEndpoint(server.endpoint());
  ASSERT_NO_FATAL_FAILURE(cascadeInto(config));
  std::string log;
  const ProgramResult full = audit({"--full"}, log);
  // Asking for a depth the container does not support is no failure: the run ends with 0 and the
  // log tells what was left out.
  ASSERT_TRUE(full.exitedWith(0)) << full.describe();
  EXPECT_NE(log.find("Full data verification is not supported by this stack container"), std::string::npos) << log;
  EXPECT_NE(log.find("Audited structure"), std::string::npos) << log;
  EXPECT_EQ(log.find("Audited data"), std::string::npos) << log;
  // The key is part of the saved configuration the program works from, so this guards against its
  // being printed.
  EXPECT_EQ(full.all().find(S3TestServer::kSecretKey), std::string::npos) << full.describe();
}

}  // namespace
}  // namespace kavrell::testing
