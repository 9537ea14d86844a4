#include "stacks/s3/S3XmlResults.h"

#include <charconv>

#include "stacks/s3/XmlTree.h"

namespace kavrell::S3XmlResults {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw S3Error(S3Error::Kind::Protocol, why); }

int64_t parseSize(const std::string& text) {
  if (text.empty()) return 0;
  int64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size() || size < 0) refuse("listing holds a bad size");
  return size;
}

S3ErrorBody errorOf(const XmlElement& element) {
  return {element.childText("Code"), element.childText("Message"), element.childText("RequestId"),
          element.childText("Key")};
}

}  // namespace

S3ListPage parseListResult(std::string_view body) {
  const XmlElement root = XmlTree::parse(body);
  if (root.name != "ListBucketResult") refuse("listing answer is not a ListBucketResult");
  S3ListPage page;
  for (const auto& element : root.children) {
    if (element.name != "Contents") continue;
    S3ObjectEntry entry{element.childText("Key"), parseSize(element.childText("Size")), element.childText("ETag")};
    if (!element.child("Key") || entry.key.empty()) continue;  // an entry without a key names nothing
    page.objects.push_back(std::move(entry));
  }
  const std::string truncated = root.childText("IsTruncated");
  if (truncated != "" && truncated != "true" && truncated != "false") refuse("listing holds a bad IsTruncated");
  page.isTruncated = truncated == "true";
  page.nextContinuationToken = root.childText("NextContinuationToken");
  if (page.isTruncated && page.nextContinuationToken.empty()) refuse("truncated listing without continuation token");
  return page;
}

std::vector<S3ErrorBody> parseDeleteResult(std::string_view body) {
  const XmlElement root = XmlTree::parse(body);
  if (root.name == "Error") {
    S3ErrorBody error = errorOf(root);
    if (error.code.empty()) error.code = "Error";
    return {error};
  }
  if (root.name != "DeleteResult") refuse("delete answer is not a DeleteResult");
  std::vector<S3ErrorBody> failures;
  for (const auto& element : root.children) {
    if (element.name != "Error") continue;
    S3ErrorBody failure = errorOf(element);
    if (failure.code.empty()) failure.code = "Error";
    failures.push_back(std::move(failure));
  }
  return failures;
}

S3ErrorBody parseErrorBody(std::string_view body) {
  if (body.empty()) return {};
  try {
    const XmlElement root = XmlTree::parse(body);
    if (root.name == "Error") return errorOf(root);
  } catch (const S3Error&) {
    // An error answer whose body we cannot read is still an error; its status tells it.
  }
  return {};
}

bool parseCopyResult(std::string_view body, S3ErrorBody& error) {
  const XmlElement root = XmlTree::parse(body);
  if (root.name == "CopyObjectResult") return true;
  if (root.name != "Error") refuse("copy answer is not a CopyObjectResult");
  error = errorOf(root);
  if (error.code.empty()) error.code = "Error";
  return false;
}

}  // namespace kavrell::S3XmlResults
