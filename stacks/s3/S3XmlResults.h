// S3XmlResults: readers of the XML answers of the service (listing, multi-object
// delete, error bodies, copy results). Each raises S3Error (Kind::Protocol) for an
// answer it cannot take, never reads past what it was given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stacks/s3/S3Client.h"

namespace kavrell {

struct S3ErrorBody {
  std::string code;
  std::string message;
  std::string requestId;
  std::string key;
};

namespace S3XmlResults {

// ListBucketResult of ListObjectsV2. A truncated page without a continuation token is refused.
S3ListPage parseListResult(std::string_view body);
// DeleteResult: the keys the service could not delete, in order (empty: all deleted).
std::vector<S3ErrorBody> parseDeleteResult(std::string_view body);
// An Error document; a body that is not one gives an empty code.
S3ErrorBody parseErrorBody(std::string_view body);
// A CopyObject answer with status 200: true for CopyObjectResult, false when the body is
// an Error document (error then filled); anything else is refused.
bool parseCopyResult(std::string_view body, S3ErrorBody& error);

}  // namespace S3XmlResults
}  // namespace kavrell
