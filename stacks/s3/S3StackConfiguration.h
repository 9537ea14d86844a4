// The two stack kinds whose container is a set of objects in an S3 bucket:
// StackAWSConfiguration (type 3, Amazon S3) and its subclass StackS3ishConfiguration
// (type 4, an S3-compatible service at an endpoint of the user's choice).
//
// File keys, beside the base's: "region", "bucket", "pkg" (the stack name) and
// "credentials.v1": the key identifier and the secret, trimmed, joined by one TAB, as
// UTF-16 big-endian text in the zlib blob format. Older files carry "ident" and "key"
// instead; they are still read. The S3-compatible kind adds "service" and either
// "endpoint" (a full URL) or "domain" (with the region, it makes
// https://s3.<region>.<domain>/).
//
// The secret: when a file is written and the user's Secret Service takes it, it is kept
// there under the stack's UUID and the file holds an empty one; reading a file with an
// empty secret asks the Secret Service. Where none answers, the secret stays in the
// file, which is written 0600, and a Caution says so once per process. The secret is
// never part of a description, a log line or an exception.
//
// Ownership and threads: as StackConfiguration (a plain value; copies are independent).
#pragma once

#include <optional>
#include <string>

#include "stacks/StackConfiguration.h"

namespace kavrell {

// What is wrong with a stack name; the first match in this order.
enum class StackNameProblem {
  None,
  Missing,               // absent or shorter than 2 characters
  TooLong,               // longer than 31 characters
  ProhibitedCharacter,   // see stackNameProblem
  EdgeSpace,             // begins or ends with a space
  SuccessiveSpaces,      // two spaces in a row
};

class StackAWSConfiguration : public StackConfiguration {
 public:
  static constexpr const char* kArchivedClassName = "StackAWSConfiguration";
  static constexpr const char* kRegionKey = "region";
  static constexpr const char* kBucketKey = "bucket";
  static constexpr const char* kStackNameKey = "pkg";
  static constexpr const char* kCredentialsKey = "credentials.v1";
  static constexpr const char* kIdentKey = "ident";  // files written before kCredentialsKey
  static constexpr const char* kKeyKey = "key";
  static constexpr const char* kDefaultRegion = "us-west-2";
  static constexpr const char* kServiceDomain = "amazonaws.com";
  static constexpr const char* kUndefinedContainerName = "(undefined)";
  // The Secret Service item of a stack's secret: this service, the stack's UUID as the
  // account.
  static constexpr const char* kSecretService = "com.kavrell.stack.s3";

  static std::shared_ptr<StackAWSConfiguration> makeWithDefaults(PlistObjectRef repositoryReference = nullptr);
  Ref copy() const override;

  // ---- Stored properties ----
  const std::string& serviceKeyIdentifier() const { return serviceKeyIdentifier_; }
  void setServiceKeyIdentifier(std::string value) { serviceKeyIdentifier_ = std::move(value); }
  const std::string& serviceAccessKey() const { return serviceAccessKey_; }
  void setServiceAccessKey(std::string value) { serviceAccessKey_ = std::move(value); }
  const std::string& region() const { return region_; }
  void setRegion(std::string value) { region_ = std::move(value); }
  const std::string& bucketName() const { return bucketName_; }
  void setBucketName(std::string value) { bucketName_ = std::move(value); }
  const std::string& stackName() const { return stackName_; }
  void setStackName(std::string value) { stackName_ = std::move(value); }

  // ---- Computed ----
  // The service's endpoint URL; always none for Amazon S3 (the client finds it).
  virtual std::optional<std::string> endpoint() const { return std::nullopt; }
  // stackName + ".klstack", or "(undefined)" without a stack name.
  std::string containerName() const override;
  // Stores the text as the stack name, unchanged.
  void setContainerName(const std::string& name) { stackName_ = name; }
  int type() const override { return 3; }
  std::string humanReadableType() const override { return "AWS S3"; }
  // "<bucket>:<stack name>", or "Undefined" while either is empty.
  std::string humanReadableDescription() const override;
  std::optional<std::string> url() const override;
  bool defined() const override { return !definitionProblem(); }
  // Whether credentials, region, bucket (and endpoint) are well formed.
  bool serviceDefined() const { return !serviceProblem(); }
  // The name of the first field that keeps the stack undefined, or none.
  std::optional<std::string> definitionProblem() const;
  virtual std::optional<std::string> serviceProblem() const;

  // ---- Rules ----
  // 2 to 63 ASCII letters, digits or hyphens, not beginning or ending with a hyphen.
  static bool obeysLabelRule(const std::string& text);
  // Present, and every "."-separated part obeys the label rule.
  static bool obeysDottedNameRule(const std::optional<std::string>& text);
  // The problem of a stack name; for ProhibitedCharacter, the character (UTF-8) too.
  static StackNameProblem stackNameProblem(const std::optional<std::string>& name,
                                           std::string* offending = nullptr);
  // The text percent-encoded with the characters allowed in a URL path kept.
  static std::string percentEncodedPath(const std::string& text);

  // ---- Keyed coding and files ----
  std::string className() const override { return kArchivedClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  // The file may hold the secret (no Secret Service): never readable by others.
  mode_t fileMode() const override { return 0600; }
  // Makes both S3 kinds readable from configuration files (once per process).
  static void registerKinds();
  static PlistObjectRef decode(KeyedUnarchiver& coder);

  StackAWSConfiguration(Private p, const StackConfiguration& base) : StackConfiguration(base) { (void)p; }
  explicit StackAWSConfiguration(Private p) : StackConfiguration(p) {}

 protected:
  // The stored fields of this kind from the coder (the base's are read first).
  void decodeAWS(KeyedUnarchiver& coder);
  bool sameAWSFields(const StackAWSConfiguration& other) const;

 private:
  void decodeCredentials(KeyedUnarchiver& coder);
  std::string secretForFile() const;

  std::string serviceKeyIdentifier_;
  std::string serviceAccessKey_;
  std::string region_ = kDefaultRegion;
  std::string bucketName_;
  std::string stackName_;
};

class StackS3ishConfiguration : public StackAWSConfiguration {
 public:
  static constexpr const char* kArchivedClassName = "StackS3ishConfiguration";
  static constexpr const char* kServiceKey = "service";
  static constexpr const char* kEndpointKey = "endpoint";
  static constexpr const char* kDomainKey = "domain";

  // Like the Amazon kind but with an empty region.
  static std::shared_ptr<StackS3ishConfiguration> makeWithDefaults(PlistObjectRef repositoryReference = nullptr);
  Ref copy() const override;

  const std::optional<std::string>& serviceName() const { return serviceName_; }
  void setServiceName(std::optional<std::string> value) { serviceName_ = std::move(value); }
  bool endpointUsesURL() const { return endpointUsesURL_; }
  void setEndpointUsesURL(bool value) { endpointUsesURL_ = value; }
  const std::optional<std::string>& endpointDomain() const { return endpointDomain_; }
  void setEndpointDomain(std::optional<std::string> value) { endpointDomain_ = std::move(value); }
  const std::optional<std::string>& endpointURL() const { return endpointURL_; }

  // URL mode: endpointURL. Domain mode: https://s3.<region>.<domain>/ when the region
  // is one label and the domain a dotted name; else none.
  std::optional<std::string> endpoint() const override;
  // Switches to URL mode and stores the text with a trailing "/" (none stores none).
  void setEndpoint(const std::optional<std::string>& url);

  int type() const override { return 4; }
  // serviceName when given, else "S3-Compatible".
  std::string humanReadableType() const override;
  std::optional<std::string> url() const override;
  std::optional<std::string> serviceProblem() const override;
  // Whether the text is an http or https URL with a host.
  static bool isServiceURL(const std::string& text);

  std::string className() const override { return kArchivedClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

  StackS3ishConfiguration(Private p, const StackConfiguration& base) : StackAWSConfiguration(p, base) {
    setRegion("");
  }
  explicit StackS3ishConfiguration(Private p) : StackAWSConfiguration(p) {}

 private:
  std::optional<std::string> serviceName_;
  bool endpointUsesURL_ = false;
  std::optional<std::string> endpointDomain_;
  std::optional<std::string> endpointURL_;
};

}  // namespace kavrell
