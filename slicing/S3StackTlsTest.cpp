// An S3 stack on a local server that speaks https with a certificate of a test
// authority, made through the stack utility command: refused, naming the certificate
// problem, while the authority's file is not given in the preference "KLAWSCAFile";
// made, probed and destroyed once it is.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/PreferencesStore.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackUtilityCommand.h"
#include "slicing/testing/SliceRoundTripFixture.h"
#include "stacks/s3/S3BucketContainer.h"
#include "stacks/s3/S3Client.h"
#include "stacks/s3/S3StackConfiguration.h"
#include "slicing/testing/S3StackTestSupport.h"
#include "stacks/s3/testing/S3TestServer.h"
#include "stacks/s3/testing/TestCertificates.h"

namespace kavrell {
namespace {

constexpr const char* kStackID = "2A3B4C5D-6E7F-4081-9293-A4B5C6D7E8F9";
constexpr const char* kArchiveID = "11111111-2222-4333-8444-555555555555";

// Each test gets its own server and certificates. The command under test learns of the authority
// only through the preference, while the fixture's own client is given the file directly, so the
// bucket can be inspected whether the preference is set or not.
class S3StackTlsTest : public testing::SliceRoundTripFixture {
 protected:
  static void SetUpTestSuite() {
    SliceRoundTripFixture::SetUpTestSuite();
    testing::usePrivateUserLibrary();  // this suite changes preferences
  }
  void SetUp() override {
    KAVRELL_SKIP_WITHOUT_S3RVER();
    SliceRoundTripFixture::SetUp();
    const std::string certificates = place_.at("certificates");
    std::filesystem::create_directories(certificates);
    certificates_ = TestCertificates::make(certificates, "127.0.0.1");
    // The options take the certificate and key files just made, so certificates_ has to be filled
    // first.
    server_ = std::make_unique<S3TestServer>(
        S3TestServer::Options{certificates_.certFile, certificates_.keyFile, S3TestServer::kBucket});
    makeArchive();
  }
  // The preference store is shared by the whole process, so an empty value is put back; otherwise
  // a later test would start with this authority already set.
  void TearDown() override { setCAFile(PlistValue()); }

  // Kept in this process only (never synchronized to the preferences file).
  static void setCAFile(const PlistValue& value) {
    PreferencesStore::shared()->setValue(StackAWSContainer::kCAFileKey, StackAWSContainer::kPreferencesDomain, value);
  }

  std::shared_ptr<StackS3ishConfiguration> configuration() const {
    auto reference = RepositoryPathReference::referenceToPath(archive());
    reference->setCachedRepUUID(std::string(kArchiveID));
    return testing::s3TestStackConfiguration(reference, kStackID, "Sealed", server_->endpoint());
  }

  // Runs one subcommand with a new command and configuration; an empty result means that it ended
  // without an exception.
  std::optional<KLException> stackUtility(int32_t subCommand) {
    auto command = StackUtilityCommand::make();
    command->setConfiguration(configuration());
    command->setSubCommand(subCommand);
    return runToEnd(command);
  }

  size_t objectsOfTheStack() {
    S3ClientConfig config = server_->clientConfig();
    // Set here and not through the preference, so counting works even while the command is being
    // refused.
    config.caFile = certificates_.caFile;
    size_t objects = 0;
    // Adds up the pages, since a listing may come in several; the prefix limits the count to the
    // stack's own objects.
    S3Client(config).listAllObjects("Sealed.klstack/", [&](const S3ListPage& page) { objects += page.objects.size(); });
    return objects;
  }

  TestCertificates certificates_;
  std::unique_ptr<S3TestServer> server_;
};

TEST_F(S3StackTlsTest, TheStackIsReachedOnlyWithTheAuthoritysFile) {
  std::optional<KLException> refused = stackUtility(StackUtilityCommand::kCreate);
  ASSERT_TRUE(refused) << "a server certificate of an unknown authority was accepted";
  // Both texts are searched, as the certificate may be mentioned in either one.
  const std::string said = std::string(refused->what()) + " " + refused->description();
  EXPECT_NE(said.find("certificate"), std::string::npos) << said;
  // The error text must not give away the server's secret key.
  EXPECT_EQ(said.find(S3TestServer::kSecretKey), std::string::npos) << said;
  // A refused create must leave nothing behind in the bucket.
  EXPECT_EQ(objectsOfTheStack(), 0u);

  // From here on the same command differs only in this preference, so its success is due to the
  // authority's file.
  setCAFile(PlistValue(certificates_.caFile));
  std::optional<KLException> created = stackUtility(StackUtilityCommand::kCreate);
  ASSERT_FALSE(created) << created->what() << " " << created->description();
  EXPECT_GT(objectsOfTheStack(), 0u);
  std::optional<KLException> probed = stackUtility(StackUtilityCommand::kProbe);
  EXPECT_FALSE(probed) << probed->what() << " " << probed->description();
  std::optional<KLException> destroyed = stackUtility(StackUtilityCommand::kDestroy);
  ASSERT_FALSE(destroyed) << destroyed->what() << " " << destroyed->description();
  EXPECT_EQ(objectsOfTheStack(), 0u);
}

}  // namespace
}  // namespace kavrell
