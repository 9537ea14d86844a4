// The client against the local S3 server: each operation, paging, errors of the service.
#include "stacks/s3/S3Client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "stacks/s3/testing/S3Download.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace kavrell {
namespace {

std::vector<uint8_t> patternBytes(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  // i * 31 repeats every 256 bytes; i >> 8 moves each block on by one. With seed 3, byte 0 is 3
  // and byte 256 is 4, so swapped neighbouring blocks show up.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return bytes;
}

using Download = S3Download;

// Collects the keys of every page under prefix. A set makes the comparison independent of the
// listing's order. pages is added to, not reset, so the caller starts it at 0.
std::set<std::string> listedKeys(S3Client& client, const std::string& prefix, int* pages = nullptr) {
  std::set<std::string> keys;
  client.listAllObjects(prefix, [&](const S3ListPage& page) {
    if (pages) ++*pages;
    for (const auto& object : page.objects) keys.insert(object.key);
  });
  return keys;
}

class S3ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRELL_SKIP_WITHOUT_S3RVER();
    server_ = std::make_unique<S3TestServer>();
    client_ = std::make_unique<S3Client>(server_->clientConfig());
  }
  // Declared before client_ so that it is destroyed after it: the client closes its connections
  // while the server still runs.
  std::unique_ptr<S3TestServer> server_;
  std::unique_ptr<S3Client> client_;
};

TEST_F(S3ClientServerTest, ObjectsGoUpComeBackCopyAndGo) {
  client_->headBucket();
  const auto data = patternBytes(700000, 3);
  // Two pieces, as an upload hands over its buffers; a key with spaces.
  // (Only spaces: the test server decodes the copy source with decodeURI, which keeps %2B, %2C...)
  const std::string key = "Office Stack.klstack/slice_000001/000/01 a.data";
  const std::string etag = client_->putObject(
      key, {std::span(data).first(1000), std::span(data).subspan(1000)});
  EXPECT_FALSE(etag.empty());

  Download whole;
  client_->getObject(key, {}, whole);
  EXPECT_EQ(whole.bytes, data);
  EXPECT_EQ(whole.head.etag, etag);
  EXPECT_EQ(whole.head.totalSize, 700000);

  Download tail;
  // Asks for the last 576544 bytes. totalSize stays 700000 because it describes the object, not
  // this answer.
  client_->getObject(key, {.rangeStart = 123456, .ifMatch = etag}, tail);
  EXPECT_EQ(tail.head.httpStatus, 206);
  EXPECT_EQ(tail.head.totalSize, 700000);
  // The form with four iterators also compares the lengths, so a tail cut short fails.
  EXPECT_TRUE(std::equal(tail.bytes.begin(), tail.bytes.end(), data.begin() + 123456, data.end()));

  const std::string copy = "Office Stack.klstack/slice_000001/000/copy of 01 a.data";
  client_->copyObject(key, copy);
  Download copied;
  client_->getObject(copy, {}, copied);
  EXPECT_EQ(copied.bytes, data);

  const auto keys = listedKeys(*client_, "Office Stack.klstack/");
  EXPECT_EQ(keys, (std::set<std::string>{key, copy}));
  client_->deleteObject(key);
  EXPECT_EQ(listedKeys(*client_, ""), std::set<std::string>{copy});
  client_->deleteObjects({copy});
  EXPECT_TRUE(listedKeys(*client_, "").empty());
}

TEST_F(S3ClientServerTest, EmptyObjectRoundTrips) {
  client_->putObject("empty", {});
  Download download;
  client_->getObject("empty", {}, download);
  // The field starts at -1, so 0 shows that the answer gave a length.
  EXPECT_EQ(download.head.contentLength, 0);
  EXPECT_TRUE(download.bytes.empty());
}

TEST_F(S3ClientServerTest, ListingFollowsPagesAndDeletesSplitAtAThousand) {
  S3ClientConfig config = server_->clientConfig();
  config.listPageSize = 100;
  S3Client client(config);
  std::vector<std::string> keys;
  // 1203 is above both limits: more than one page of 100, and more than the 1000 keys of one
  // delete request.
  for (int i = 0; i < 1203; ++i) keys.push_back("many/" + std::to_string(i));
  const uint8_t byte = 7;
  for (const auto& key : keys) client.putObject(key, {std::span(&byte, 1)});
  // Outside the prefix: it must be absent from the listing and survive the delete.
  client.putObject("other/x", {std::span(&byte, 1)});

  int pages = 0;
  const auto listed = listedKeys(client, "many/", &pages);
  EXPECT_EQ(listed, std::set<std::string>(keys.begin(), keys.end()));
  // Twelve pages of 100 keys and a last one of 3.
  EXPECT_EQ(pages, 13);
  S3ListPage first = client.listObjects("many/", "");
  EXPECT_EQ(first.objects.size(), 100u);
  EXPECT_EQ(first.objects.front().size, 1);

  client.deleteObjects(keys);  // two requests: 1000 and 203 keys
  EXPECT_EQ(listedKeys(client, ""), std::set<std::string>{"other/x"});
}

TEST_F(S3ClientServerTest, ServiceErrorsCarryTheirCodeAndAreNotRetried) {
  int waits = 0;
  S3ClientConfig config = server_->clientConfig();
  // Copied into otherBucket below with the rest of config, so waits counts for both clients.
  config.retrySleep = [&](std::chrono::milliseconds) { ++waits; };
  S3Client client(config);
  Download download;
  try {
    client.getObject("missing key", {}, download);
    FAIL() << "a missing object was read";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.kind(), S3Error::Kind::Service);
    EXPECT_EQ(error.httpStatus(), 404);
    EXPECT_EQ(error.code(), "NoSuchKey");
    EXPECT_EQ(error.key(), "missing key");
    const KLException exception = error.toException("problem downloading data");
    EXPECT_EQ(exception.name(), "IO");
    EXPECT_EQ(exception.reason(), "problem downloading data");
  }
  EXPECT_EQ(download.heads, 0);

  S3ClientConfig otherBucket = config;
  otherBucket.bucket = "no-such-bucket";
  S3Client stranger(otherBucket);
  try {
    stranger.headBucket();
    FAIL() << "a missing bucket was found";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.httpStatus(), 404);
    // An answer to HEAD has no body, yet the error must still carry a text.
    EXPECT_FALSE(error.message().empty());
  }
  EXPECT_THROW(stranger.listObjects("", ""), S3Error);
  EXPECT_EQ(waits, 0);
}

TEST_F(S3ClientServerTest, ConnectFailuresAreRetriedThenReported) {
  S3ClientConfig config = server_->clientConfig();
  // Read while the server still exists; the reset on the next line leaves server_ null.
  const uint16_t port = server_->port();
  server_.reset();  // nothing listens there any more
  config.endpoint = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::chrono::milliseconds> waits;
  config.retrySleep = [&](std::chrono::milliseconds delay) { waits.push_back(delay); };
  S3Client client(config);
  try {
    client.headBucket();
    FAIL() << "connected to nothing";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.kind(), S3Error::Kind::Connect);
  }
  // One wait before each of the four default retries, none after the last try.
  EXPECT_EQ(waits.size(), 4u);
}

// The name look-up counts against the connect time-out: a look-up that never answers
// ends as a connect failure, retried as connect failures are; one that answers is used.
TEST_F(S3ClientServerTest, NameLookupIsPartOfTheConnectTimeout) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};
  };
  // Shared with the look-up by value: a blocked look-up outlives the try that gave up on it, so it
  // must hold the gate itself.
  auto gate = std::make_shared<Gate>();
  S3ClientConfig config = server_->clientConfig();
  config.endpoint = "http://s3.kavrell.invalid:" + std::to_string(server_->port());
  config.connectTimeout = std::chrono::seconds(1);
  config.maxRetries = 2;
  config.addressLookup = [gate](const std::string&, uint16_t) -> std::vector<ResolvedAddress> {
    ++gate->calls;
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    return {};
  };
  try {
    // The temporary client is destroyed as the error leaves this statement, while the look-ups
    // still wait for the gate. Its destructor must therefore not wait for them, or the test would
    // hang.
    S3Client(config).headBucket();
    // Not FAIL, which would return here and leave the gate closed for the waiting look-ups.
    ADD_FAILURE() << "a look-up that never answered connected";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.kind(), S3Error::Kind::Connect);
    EXPECT_NE(std::string(error.what()).find("no answer within the connect time-out"), std::string::npos)
        << error.what();
  }
  // Each try started a look-up of its own (a thread may still be on its way to it).
  for (int i = 0; i < 600 && gate->calls.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate->calls.load(), 3);
  {
    // Set under the mutex, so a look-up cannot miss the change between testing open and going to
    // sleep.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();

  auto asked = std::make_shared<std::vector<std::string>>();
  config.connectTimeout = std::chrono::seconds(60);
  config.endpoint = "http://localhost:" + std::to_string(server_->port());
  config.addressLookup = [asked](const std::string& host, uint16_t port) {
    asked->push_back(host);
    return HttpAddressResolver::systemLookup("127.0.0.1", port);
  };
  S3Client(config).headBucket();
  EXPECT_EQ(*asked, std::vector<std::string>{"localhost"});
}

TEST_F(S3ClientServerTest, AShutDownClientRefusesWork) {
  client_->headBucket();
  client_->shutdown();
  client_->shutdown();
  try {
    client_->headBucket();
    FAIL() << "a shut-down client worked";
  } catch (const S3Error& error) {
    EXPECT_EQ(error.kind(), S3Error::Kind::Usage);
  }
}

TEST_F(S3ClientServerTest, ManyThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest by reference, which
    // holds because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      try {
        // Each thread has its own length and seed (thread 0: 50000 bytes, thread 7: 57000), so an
        // answer given to the wrong thread shows as a difference.
        const auto data = patternBytes(50000 + t * 1000, static_cast<uint8_t>(t));
        for (int round = 0; round < 5; ++round) {
          const std::string key = "thread" + std::to_string(t) + "/" + std::to_string(round);
          client_->putObject(key, {std::span(data)});
          Download download;
          client_->getObject(key, {}, download);
          if (download.bytes != data) ++failures;
        }
      } catch (const S3Error& error) {
        // Caught inside the thread, since an exception that leaves a thread's function ends the
        // whole process.
        ADD_FAILURE() << error.what();
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(listedKeys(*client_, "thread").size(), 40u);
}

// A reader that keeps the download waiting holds the socket unread; that wait is no
// transfer time-out, which counts only while the client waits for bytes.
TEST_F(S3ClientServerTest, ASlowReaderIsNoTimeout) {
  S3ClientConfig config = server_->clientConfig();
  config.transferTimeout = std::chrono::seconds(1);
  // No second try may hide a time-out.
  config.maxRetries = 0;
  S3Client client(config);
  const auto data = patternBytes(4 << 20, 9);
  client.putObject("big", {std::span(data)});
  class SlowDownload : public Download {
   public:
    bool onData(std::span<const uint8_t> chunk) override {
      // bytes is empty only before the first chunk is stored, so the pause happens once; at 2500
      // ms it is well over the time-out of 1000 ms.
      if (bytes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return Download::onData(chunk);
    }
  } download;
  client.getObject("big", {}, download);
  EXPECT_EQ(download.bytes, data);
}

TEST(S3ClientConfig, BadEndpointsAreRefused) {
  // In turn: a scheme other than http and https, no host, port 0, a port above 65535, and user
  // information before the host.
  for (const char* endpoint : {"ftp://host", "http://", "http://host:0", "http://host:99999", "http://user@host"}) {
    SCOPED_TRACE(endpoint);
    S3ClientConfig config;
    config.endpoint = endpoint;
    config.bucket = "b";
    // Braces are needed: S3Client(config); as a statement would declare a variable named config.
    // The constructor itself must throw, before any request.
    EXPECT_THROW(S3Client{config}, S3Error);
  }
}

}  // namespace
}  // namespace kavrell
