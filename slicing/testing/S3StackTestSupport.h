// An S3 stack configuration of the local S3 test server, as the stack tests make one.
#pragma once

#include <memory>
#include <string>

#include "stacks/s3/S3StackConfiguration.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace kavrell::testing {

// The stack "Offsite" in the server's bucket under the stack name, with the server's keys.
inline std::shared_ptr<StackS3ishConfiguration> s3TestStackConfiguration(PlistObjectRef archiveReference,
                                                                         const std::string& stackID,
                                                                         const std::string& stackName,
                                                                         const std::string& endpoint) {
  auto config = StackS3ishConfiguration::makeWithDefaults(std::move(archiveReference));
  config->setUUID(stackID);
  config->setName(std::string("Offsite"));
  config->setServiceKeyIdentifier(S3TestServer::kKeyIdentifier);
  config->setServiceAccessKey(S3TestServer::kSecretKey);
  config->setBucketName(S3TestServer::kBucket);
  config->setStackName(stackName);
  config->setRegion("us-east-1");
  config->setEndpoint(endpoint);
  return config;
}

}  // namespace kavrell::testing
