// Known-answer tests: the signed examples of Amazon's S3 Signature Version 4 documentation.
#include "stacks/s3/SigV4Signer.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct KnownAnswer {
  const char* name;
  SigV4Request request;
  const char* signature;
};

TEST(SigV4Signer, PublishedExamplesGiveTheirSignatures) {
  const SigV4Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1");
  const std::string date = "20130524T000000Z";
  const std::string host = "examplebucket.s3.amazonaws.com";
  const KnownAnswer cases[] = {
      {"GET object with range",
       {"GET", "/test.txt", {},
        {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}},
        kEmptyHash},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT", SigV4Signer::uriEncode("/test$file.text", true), {},
        {{"Host", host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", date},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", SigV4Signer::sha256Hex(std::string("Welcome to Amazon S3."))}},
        SigV4Signer::sha256Hex(std::string("Welcome to Amazon S3."))},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& knownAnswer : cases) {
    SCOPED_TRACE(knownAnswer.name);
    const std::string header = signer.authorization(knownAnswer.request, date);
    EXPECT_EQ(header.substr(header.find("Signature=") + 10), knownAnswer.signature);
    EXPECT_EQ(header.rfind("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,", 0), 0u);
  }
}

TEST(SigV4Signer, EncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(SigV4Signer::uriEncode("a b/c+d~e_f.g-h*", true), "a%20b/c%2Bd~e_f.g-h%2A");
  EXPECT_EQ(SigV4Signer::uriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(SigV4Signer::uriEncode("\xc3\xa9", false), "%C3%A9");
  EXPECT_EQ(SigV4Signer::canonicalQuery({{"prefix", "A b"}, {"list-type", "2"}, {"continuation-token", "x=/"}}),
            "continuation-token=x%3D%2F&list-type=2&prefix=A%20b");
}

}  // namespace
}  // namespace kavrell
