// The client through the fault proxy: each fault ends in a clear failure or a retry that
// succeeds, and nothing is handed over twice.
#include <gtest/gtest.h>

#include <memory>

#include "stacks/s3/S3Client.h"
#include "stacks/s3/testing/S3Download.h"
#include "stacks/s3/testing/S3FaultProxy.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace kavrell {
namespace {

using Fault = S3FaultProxy::Fault;

using Download = S3Download;

// Fills length bytes with a pattern that shows lost or repeated blocks. i * 7 alone repeats every
// 256 bytes; i >> 9 adds one per 512 bytes, so byte 0 is 0 and byte 512 is 1 (3584 + 1, modulo
// 256). The whole repeats after 131072 bytes.
std::vector<uint8_t> patternBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return bytes;
}

int countOf(const std::vector<S3FaultProxy::Request>& requests, const std::string& method) {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                        [&](const auto& request) { return request.method == method; }));
}

class S3ClientFaultTest : public ::testing::Test {
 protected:
  // Must stay well above the 100000 bytes at which the body faults strike, or these would not hit
  // an unfinished body.
  static constexpr size_t kObjectSize = 300000;

  void SetUp() override {
    KAVRELL_SKIP_WITHOUT_S3RVER();
    server_ = std::make_unique<S3TestServer>();
    proxy_ = std::make_unique<S3FaultProxy>(server_->port());
    config_ = server_->clientConfig();
    config_.endpoint = proxy_->endpoint();
    // Counts the waits instead of sleeping, so the retries run at once. Clients built from a copy
    // of config_ count into the same waits_.
    config_.retrySleep = [this](std::chrono::milliseconds) { ++waits_; };
    client_ = std::make_unique<S3Client>(config_);
    data_ = patternBytes(kObjectSize);
    // Goes through the proxy before a test adds its rules; later counts therefore filter by
    // method.
    etag_ = client_->putObject("object", {std::span(data_)});
  }
  void TearDown() override {
    // Client first, since its connections end at the proxy, and the proxy was made for the
    // server's port.
    client_.reset();
    proxy_.reset();
    server_.reset();
  }

  std::unique_ptr<S3TestServer> server_;
  std::unique_ptr<S3FaultProxy> proxy_;
  S3ClientConfig config_;
  std::unique_ptr<S3Client> client_;
  std::vector<uint8_t> data_;
  std::string etag_;
  int waits_ = 0;
};

TEST_F(S3ClientFaultTest, BusyAnswersAreRetriedUntilTheTriesRunOut) {
  // Two 503 answers, then the third GET passes: three requests and two waits.
  proxy_->addRule({Fault::ServiceUnavailable, "GET", 0, 2});
  Download download;
  client_->getObject("object", {}, download);
  EXPECT_EQ(download.bytes, data_);
  EXPECT_EQ(countOf(proxy_->requests(), "GET"), 3);
  EXPECT_EQ(waits_, 2);

  // Five faults match the five tries exactly; with four, the last retry would succeed.
  proxy_->addRule({Fault::ServiceUnavailable, "HEAD", 0, 5});
  try {
    client_->headBucket();
    FAIL() << "five busy answers passed";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.httpStatus(), 503);
  }
  EXPECT_EQ(countOf(proxy_->requests(), "HEAD"), 5);  // the first try and four retries
}

TEST_F(S3ClientFaultTest, BrokenDownloadsRetryOnlyBeforeTheirFirstByte) {
  struct Case {
    const char* name;
    Fault fault;
    size_t bytes;
    bool succeeds;
    S3Error::Kind kind;
  };
  // Ten bytes end within the status line, so the handler has seen nothing and a whole retry is
  // possible. At 100000 the head and part of the body were handed over, and a retry would deliver
  // them twice. The kind is checked only where the download fails.
  const Case cases[] = {
      {"reset inside the head", Fault::ResetAfterBytes, 10, true, S3Error::Kind::Reset},
      {"cut inside the head", Fault::CutAfterBytes, 10, true, S3Error::Kind::Reset},
      {"reset inside the body", Fault::ResetAfterBytes, 100000, false, S3Error::Kind::Reset},
      {"cut inside the body", Fault::CutAfterBytes, 100000, false, S3Error::Kind::Reset},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    proxy_->addRule({testCase.fault, "GET", testCase.bytes, 1});
    Download download;
    try {
      client_->getObject("object", {}, download);
      EXPECT_TRUE(testCase.succeeds);
      EXPECT_EQ(download.bytes, data_);
    } catch (const S3Error& error) {
      EXPECT_FALSE(testCase.succeeds) << error.what();
      EXPECT_EQ(error.kind(), testCase.kind);
      EXPECT_EQ(error.key(), "object");
      EXPECT_EQ(download.heads, 1);
      EXPECT_LT(download.bytes.size(), kObjectSize);
      EXPECT_TRUE(std::equal(download.bytes.begin(), download.bytes.end(), data_.begin()));
    }
  }
}

TEST_F(S3ClientFaultTest, ARangedRestartAsksForTheSameVersion) {
  Download tail;
  client_->getObject("object", {.rangeStart = 1000, .ifMatch = etag_}, tail);
  const auto request = proxy_->requests().back();
  EXPECT_EQ(request.headers.at("range"), "bytes=1000-");
  EXPECT_EQ(request.headers.at("if-match"), etag_);
  EXPECT_EQ(tail.bytes.size(), kObjectSize - 1000);
}

TEST_F(S3ClientFaultTest, AStalledTransferTimesOutAsDataTimeout) {
  S3ClientConfig config = config_;
  config.transferTimeout = std::chrono::seconds(1);
  S3Client client(config);
  // The stall comes before the first byte, so no head reaches the handler and each time-out is
  // retried. Five stalls of one second use up all tries, about five seconds in total.
  proxy_->addRule({Fault::StallAfterBytes, "GET", 0, 5});
  Download download;
  try {
    client.getObject("object", {}, download);
    FAIL() << "a stalled download ended";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.kind(), S3Error::Kind::Timeout);
    const KLException exception = error.toException("problem downloading data");
    ASSERT_TRUE(exception.details().count(".Explain"));
    EXPECT_EQ(*exception.details().at(".Explain").string(), "datatimeout");
  }
  EXPECT_EQ(countOf(proxy_->requests(), "GET"), 5);
}

TEST_F(S3ClientFaultTest, ACopyAnswered200WithAnErrorFails) {
  // Status 200 is not retryable by itself; the code InternalError in the body makes it so. The
  // rule serves one answer, so the second try copies.
  proxy_->addRule({Fault::CopyErrorIn200, "", 0, 1, "InternalError"});
  client_->copyObject("object", "copy one");  // retried, then done
  Download copied;
  client_->getObject("copy one", {}, copied);
  EXPECT_EQ(copied.bytes, data_);

  // AccessDenied is in neither retry list, so the first answer is final and keeps its status 200.
  proxy_->addRule({Fault::CopyErrorIn200, "", 0, 1, "AccessDenied"});
  try {
    client_->copyObject("object", "copy two");
    FAIL() << "a failed copy passed";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.code(), "AccessDenied");
    EXPECT_EQ(error.httpStatus(), 200);
  }
}

TEST_F(S3ClientFaultTest, AKeyTheServiceFailedToDeleteIsNamed) {
  const uint8_t byte = 1;
  for (const char* key : {"k1", "k2", "k3"}) client_->putObject(key, {std::span(&byte, 1)});
  proxy_->addRule({Fault::DeleteKeyError, "", 0, 1, "AccessDenied", "k2"});
  try {
    client_->deleteObjects({"k1", "k2", "k3"});
    FAIL() << "a failed delete passed";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.key(), "k2");
    EXPECT_EQ(error.code(), "AccessDenied");
    EXPECT_EQ(error.toException("delete object request failed").reason(), "delete object request failed");
  }
}

TEST_F(S3ClientFaultTest, AnUploadDamagedOnTheWayIsSentAgainWhole) {
  proxy_->addRule({Fault::FlipUploadByte, "PUT", 12345, 1});
  // 17 bytes longer than the object of SetUp, so its length cannot be mistaken for that upload.
  const auto other = patternBytes(kObjectSize + 17);
  client_->putObject("uploaded", {std::span(other).first(5000), std::span(other).subspan(5000)});
  EXPECT_EQ(proxy_->badDigests(), 1);
  // Taken before the GET below, so that back() is still the repeated PUT.
  const auto requests = proxy_->requests();
  EXPECT_EQ(requests.back().bodyLength, other.size());
  Download download;
  client_->getObject("uploaded", {}, download);
  EXPECT_EQ(download.bytes, other);
}

}  // namespace
}  // namespace kavrell
