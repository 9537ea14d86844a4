// Responses fed to the parser in pieces, as sockets deliver them.
#include "stacks/s3/HttpResponseParser.h"

#include <gtest/gtest.h>

#include "stacks/s3/S3Error.h"

namespace kavrell {
namespace {

// What one run of parse() leaves behind. The body is gathered piece by piece through the sink, so
// it can hold bytes even when the run ends in a failure; failure stays empty unless an S3Error was
// thrown.
struct Parsed {
  int status = 0;
  std::string body;
  bool complete = false;
  std::optional<S3Error::Kind> failure;
};

// Feeds the response in pieces of pieceSize bytes, then ends the connection.
Parsed parse(const std::string& response, size_t pieceSize, bool forHead = false) {
  Parsed parsed;
  HttpResponseParser parser(forHead);
  parser.setBodySink([&](const char* data, size_t length) {
    parsed.body.append(data, length);
    return true;
  });
  try {
    size_t offset = 0;
    while (offset < response.size() && !parser.messageComplete()) {
      const size_t length = std::min(pieceSize, response.size() - offset);
      const size_t taken = parser.feed(response.data() + offset, length);
      // Taking fewer bytes than offered means that the answer ended inside this piece. In the
      // "longer than announced" case the answer ends at byte 40 of 43: pieces of 7 are caught
      // here, in the piece from 35 to 42, while pieces of 1 leave the loop at byte 40 and are
      // caught after it.
      if (taken < length) throw S3Error(S3Error::Kind::Protocol, "longer than announced");
      offset += taken;
    }
    // Bytes after the end of the answer: the client refuses them (it never pipelines).
    if (offset < response.size()) throw S3Error(S3Error::Kind::Protocol, "longer than announced");
    // Stands for the closing of the connection. It completes a body that has neither a length nor
    // chunks, and turns an answer cut short into a failure.
    parser.finish();
  } catch (const S3Error& error) {
    parsed.failure = error.kind();
  }
  parsed.status = parser.head().status;
  parsed.complete = parser.messageComplete();
  return parsed;
}

TEST(HttpResponseParser, ResponsesParseWhateverTheirPieces) {
  struct Case {
    const char* name;
    std::string response;
    bool forHead;
    int status;
    std::string body;
    std::optional<S3Error::Kind> failure;
  };
  // The expected body is what remains once the framing is gone: chunks of 3 and 2 bytes give the
  // five of "hello", and an interim 100 answer gives way to the 204 behind it.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"x\"\r\n\r\nhello", false, 200, "hello", {}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", false, 200,
       "hello", {}},
      {"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", false, 200, "hello", {}},
      {"continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false, 204, "", {}},
      {"head request", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n", true, 404, "", {}},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false, 200, "hello", S3Error::Kind::Reset},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Len", false, 0, "", S3Error::Kind::Reset},
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, 200, "he",
       S3Error::Kind::Protocol},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, 0, "", S3Error::Kind::Protocol},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, 0, "",
       S3Error::Kind::Protocol},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, "", S3Error::Kind::Protocol},
      {"huge head", "HTTP/1.1 200 OK\r\nX: " + std::string(HttpResponseParser::kMaxHeadBytes, 'a') + "\r\n\r\n", false, 0,
       "", S3Error::Kind::Protocol},
  };
  for (const auto& testCase : cases) {
    // Single bytes split every line ending and number between calls, 7 cuts at uneven places, and
    // 1 MiB hands a short response over whole.
    for (size_t pieceSize : {size_t(1), size_t(7), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(testCase.name) + ", pieces of " + std::to_string(pieceSize));
      const Parsed parsed = parse(testCase.response, pieceSize, testCase.forHead);
      EXPECT_EQ(parsed.failure, testCase.failure);
      if (testCase.failure) continue;
      EXPECT_TRUE(parsed.complete);
      EXPECT_EQ(parsed.status, testCase.status);
      EXPECT_EQ(parsed.body, testCase.body);
    }
  }
}

TEST(HttpResponseParser, TooManyHeaderLinesAreRefused) {
  std::string response = "HTTP/1.1 200 OK\r\n";
  // The bound is inclusive, so this makes kMaxHeaders + 1 lines, one more than allowed, with
  // distinct names.
  for (size_t i = 0; i <= HttpResponseParser::kMaxHeaders; ++i) response += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(parse(response + "\r\n", 4096).failure, S3Error::Kind::Protocol);
}

}  // namespace
}  // namespace kavrell
