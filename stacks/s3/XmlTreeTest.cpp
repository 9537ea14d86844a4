// Answers of the service as the client reads them, hostile ones included.
#include <gtest/gtest.h>

#include "stacks/s3/S3Error.h"
#include "stacks/s3/S3XmlResults.h"
#include "stacks/s3/XmlTree.h"

namespace kavrell {
namespace {

void expectRefused(const std::string& document, const std::string& why) {
  try {
    XmlTree::parse(document);
    ADD_FAILURE() << "taken: " << why;
  } catch (const S3Error& error) {
    EXPECT_EQ(error.kind(), S3Error::Kind::Protocol) << why;
  }
}

TEST(XmlTree, HostileDocumentsAreRefused) {
  std::string deep;
  for (size_t i = 0; i < XmlTree::kMaxDepth + 1; ++i) deep += "<a>";
  for (size_t i = 0; i < XmlTree::kMaxDepth + 1; ++i) deep += "</a>";
  expectRefused(deep, "too deep");
  std::string wide = "<a>";
  for (size_t i = 0; i < XmlTree::kMaxElements; ++i) wide += "<b/>";
  expectRefused(wide + "</a>", "too many elements");
  expectRefused("<a>" + std::string(XmlTree::kMaxBytes, 'x') + "</a>", "too large");
  expectRefused("<!DOCTYPE a [<!ENTITY e \"x\"><!ENTITY f \"&e;&e;&e;&e;&e;\">]><a>&f;</a>", "entity expansion");
  expectRefused("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>", "external entity");
  expectRefused("<a>&undefined;</a>", "undefined entity");
  expectRefused("<a><b></a>", "malformed");
  expectRefused("", "empty");
}

TEST(XmlTree, NestedElementsKeepTheirText) {
  std::string nested;
  for (size_t i = 0; i < XmlTree::kMaxDepth; ++i) nested += "<a>";
  for (size_t i = 0; i < XmlTree::kMaxDepth; ++i) nested += "</a>";
  EXPECT_NO_THROW(XmlTree::parse(nested));
  const XmlElement root = XmlTree::parse("<r><k>a &amp; b</k><k>second</k><e/></r>");
  EXPECT_EQ(root.childText("k"), "a & b");
  EXPECT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.childText("missing"), "");
}

TEST(S3XmlResults, ListingsAreReadOrRefused) {
  const S3ListPage page = S3XmlResults::parseListResult(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>t/2=</NextContinuationToken>"
      "<Contents><Key>A.klstack/stack.plist</Key><Size>412</Size><ETag>&quot;e&quot;</ETag></Contents>"
      "<Contents><Key>no size</Key></Contents><Contents><Size>3</Size></Contents></ListBucketResult>");
  ASSERT_EQ(page.objects.size(), 2u);  // the entry without a key is left out
  EXPECT_EQ(page.objects[0].size, 412);
  EXPECT_EQ(page.objects[0].etag, "\"e\"");
  EXPECT_EQ(page.objects[1].size, 0);
  EXPECT_TRUE(page.isTruncated);
  EXPECT_EQ(page.nextContinuationToken, "t/2=");

  for (const char* bad : {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
                          "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",
                          "<ListBucketResult><Contents><Key>k</Key><Size>1x</Size></Contents></ListBucketResult>",
                          "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>",
                          "<Error><Code>InternalError</Code></Error>"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(S3XmlResults::parseListResult(bad), S3Error);
  }
}

TEST(S3XmlResults, DeleteAndCopyAnswersReportTheirErrors) {
  const auto failures = S3XmlResults::parseDeleteResult(
      "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b c</Key><Code>AccessDenied</Code>"
      "<Message>Access Denied</Message></Error></DeleteResult>");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].key, "b c");
  EXPECT_EQ(failures[0].code, "AccessDenied");
  EXPECT_TRUE(S3XmlResults::parseDeleteResult("<DeleteResult><Deleted><Key>a</Key></Deleted></DeleteResult>").empty());
  EXPECT_THROW(S3XmlResults::parseDeleteResult("<Other/>"), S3Error);

  S3ErrorBody error;
  EXPECT_TRUE(S3XmlResults::parseCopyResult("<CopyObjectResult><ETag>x</ETag></CopyObjectResult>", error));
  EXPECT_FALSE(S3XmlResults::parseCopyResult("<Error><Code>SlowDown</Code></Error>", error));
  EXPECT_EQ(error.code, "SlowDown");
  EXPECT_THROW(S3XmlResults::parseCopyResult("<Other/>", error), S3Error);

  EXPECT_EQ(S3XmlResults::parseErrorBody("<Error><Code>NoSuchKey</Code><Message>m</Message></Error>").code, "NoSuchKey");
  EXPECT_EQ(S3XmlResults::parseErrorBody("<html>proxy error</html>").code, "");
  EXPECT_EQ(S3XmlResults::parseErrorBody("not xml").code, "");
}

}  // namespace
}  // namespace kavrell
