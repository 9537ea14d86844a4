// TLS to the local server with a certificate of a test authority: refused without the
// authority's file, accepted with it, refused for a certificate of another name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "stacks/s3/S3Client.h"
#include "stacks/s3/testing/S3TestServer.h"
#include "stacks/s3/testing/TestCertificates.h"

namespace kavrell {
namespace {

class S3ClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRELL_SKIP_WITHOUT_S3RVER();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavrell-tls.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable string. folder_ is set only after
    // success, and TearDown deletes nothing while it is empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Each test of the fixture calls this first, with the name its certificate is made for.
  // certificates_ keeps the paths so that the test can hand the authority's file to the client.
  S3ClientConfig startServer(const std::string& certifiedName) {
    std::filesystem::create_directories(folder_ + "/" + certifiedName);
    certificates_ = TestCertificates::make(folder_ + "/" + certifiedName, certifiedName);
    server_ = std::make_unique<S3TestServer>(
        S3TestServer::Options{certificates_.certFile, certificates_.keyFile, S3TestServer::kBucket});
    return server_->clientConfig();
  }

  std::string folder_;
  TestCertificates certificates_;
  std::unique_ptr<S3TestServer> server_;
};

TEST_F(S3ClientTlsTest, TheServerIsTrustedOnlyThroughTheCAFile) {
  S3ClientConfig config = startServer("127.0.0.1");
  // Without https the refusal below would not be about TLS at all.
  ASSERT_EQ(config.endpoint.rfind("https://", 0), 0u);
  {
    S3Client client(config);
    try {
      client.headBucket();
      FAIL() << "an unknown authority was trusted";
    } catch (const S3Error& error) {
      EXPECT_EQ(error.kind(), S3Error::Kind::Tls) << error.what();
    }
  }
  // Same server and certificate; only the authority's file differs. The client above holds its own
  // copy of config, so a new one is needed.
  config.caFile = certificates_.caFile;
  S3Client client(config);
  client.headBucket();
  const std::string text = "over TLS";
  client.putObject("tls object", {std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
  EXPECT_EQ(client.listObjects("", "").objects.size(), 1u);
}

TEST_F(S3ClientTlsTest, ACertificateForAnotherNameIsRefused) {
  S3ClientConfig config = startServer("s3.example.com");
  // With the authority known, the name is the one thing left to refuse: the server is reached at
  // its local address, not at s3.example.com.
  config.caFile = certificates_.caFile;
  S3Client client(config);
  try {
    client.headBucket();
    FAIL() << "a certificate for another name was accepted";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.kind(), S3Error::Kind::Tls) << error.what();
  }
}

TEST(S3ClientTls, AnUnreadableCAFileIsRefused) {
  S3ClientConfig config;
  // Nothing has to listen on this port: the constructor itself must throw over the file, before a
  // request is made.
  config.endpoint = "https://127.0.0.1:9";
  config.bucket = "b";
  config.caFile = "/nonexistent/ca.pem";
  try {
    S3Client client(config);
    FAIL() << "a missing CA file was taken";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.kind(), S3Error::Kind::Tls);
  }
}

}  // namespace
}  // namespace kavrell
