// StackAWSContainer: a stack container kept as objects of one S3 bucket. Every file of
// the tree is one object whose key is the file's container path
// ("Office.klstack/slice_000012/000/07.data"); folders exist only as key prefixes.
// StackS3ishContainer is the same for S3-compatible services (the difference lies in
// the configuration's endpoint).
//
// Whole slices only: moving a folder (committing a slice) copies its parts first and
// its "slice.index" last, then deletes the old keys, the old index first. So a slice
// prefix holding no "slice.index" is the remains of a cut upload or commit: a listing
// leaves it out of the tree, and the first write of the container's session deletes
// its objects.
//
// Ownership and threads: as StackContainer. The S3 client is made on first use and
// shared with the container's streams (which may outlive the container); endSession
// shuts it down.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "stacks/StackContainer.h"
#include "stacks/s3/S3ClientConfig.h"

namespace kavrell {

class S3Client;
class StackAWSConfiguration;

class StackAWSContainer : public StackContainer {
 public:
  // Preferences of the domain kPreferencesDomain (seconds; a CA file path).
  static constexpr const char* kPreferencesDomain = "com.kavrell.helper";
  static constexpr const char* kRegularTimeoutKey = "KLAWSTimeoutRegular";
  static constexpr const char* kTransferTimeoutKey = "KLAWSTimeoutTransfer";
  static constexpr const char* kCAFileKey = "KLAWSCAFile";
  // SigV4 needs a region; an S3-compatible service given none gets this one.
  static constexpr const char* kFallbackRegion = "us-east-1";

  struct Private {};
  // A container for the configuration and the identifier of its archive.
  static std::shared_ptr<StackAWSContainer> make(const StackAWSConfiguration& configuration,
                                                 const std::string& repositoryID);
  StackAWSContainer(Private, const StackAWSConfiguration& configuration, StackContainerIdentity identity);
  ~StackAWSContainer() override;

  // The client settings of a configuration: credentials, region, bucket, endpoint, and
  // the time-outs and CA file of the preferences. An http endpoint that is not on the
  // loopback interface is logged as a Caution.
  static S3ClientConfig clientConfigFor(const StackAWSConfiguration& configuration);
  // KLAWSTimeoutRegular: used when 10..120, else the default of the client.
  static std::chrono::seconds regularTimeout(const PlistValue& preference);
  // KLAWSTimeoutTransfer: default 120, clamped to 20..600.
  static std::chrono::seconds transferTimeout(const PlistValue& preference);
  // Whether the endpoint URL is plain http to a host other than the loopback.
  static bool isInsecureEndpoint(const std::string& endpoint);

  // The client configuration this container uses (tests shorten its waits).
  const S3ClientConfig& clientConfig() const { return clientConfig_; }
  void setClientConfig(S3ClientConfig config) { clientConfig_ = std::move(config); }
  // The client, made on first use; "IO" after endSession.
  std::shared_ptr<S3Client> client();

  std::string packageFolderDescription() const override;
  bool atomic() const override { return false; }
  void endSession() override;
  void populateStatus(StackContainerStatus& status) override;
  void willCreateContainer() override;
  // Also deletes the slice prefixes left out of the tree for want of an index.
  void destroyContainer() override;
  std::vector<std::string> listStacks() override;

  void readContentsOfFolder(StackContainerFolder& folder) override;
  void createFolder(StackContainerFolder& folder) override { (void)folder; }
  void removeItems(const std::vector<ItemRef>& items) override;
  void removeItem(StackContainerItem& item) override;
  bool removeEmptyFolder(StackContainerFolder& folder) override;
  ItemRef moveItem(const ItemRef& item, FolderRef folder, std::optional<std::string> name) override;
  std::shared_ptr<StackFileStream> startReadingFile(const FileRef& file) override;
  std::shared_ptr<StackFileStream> startWritingFile(const FileRef& file) override;

  // The keys of slice prefixes left out of the tree for want of an index.
  std::vector<std::string> leftoverKeys() const;
  // Keys in the delete requests a removal makes, one after the other: each slice's first
  // part, then its other objects, then its index. A removal cut short leaves an index
  // without its first part, which no lost object leaves alone: objects lost from a slice
  // still in use (its index, or its index and its first part) show as damage.
  static std::vector<std::vector<std::string>> removalOrder(std::vector<std::string> keys);

 private:
  struct Listed {
    std::string key;
    int64_t size;
  };
  void insertListedObjects(const std::vector<Listed>& objects);
  std::vector<Listed> withoutIndexlessSlices(std::vector<Listed> objects);
  void removeLeftovers();
  void deleteKeys(const std::vector<std::vector<std::string>>& requests, const std::string& reason);

  std::string region_;
  std::string bucketName_;
  std::optional<std::string> definitionProblem_;
  S3ClientConfig clientConfig_;
  mutable std::mutex clientLock_;
  std::shared_ptr<S3Client> client_;
  bool ended_ = false;
  std::map<std::string, std::vector<std::string>> leftovers_;  // slice folder name -> keys; under clientLock_
};

// The S3-compatible kind: no difference of its own.
class StackS3ishContainer : public StackAWSContainer {
 public:
  using StackAWSContainer::StackAWSContainer;
};

}  // namespace kavrell
