// StackUbiquitousConfiguration: the cloud-drive kind (type 2). Here the cloud drive is a
// synced folder: a folder that a sync client or a file-system mount keeps level with a
// cloud service. It is stored and located as the folder kind (its bookmark under "path")
// and differs in its container: parts of 128 MiB, no full data verification. Nothing
// here learns whether a file has reached the far side.
//
// Ownership and threads: as StackConfiguration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "stacks/StackConfiguration.h"

namespace kavrell {

class StackUbiquitousConfiguration : public StackURLConfiguration {
 public:
  static constexpr const char* kArchivedClassName = "StackUbiquitousConfiguration";
  // What the container is called: a synced folder reports no cloud-drive name.
  static constexpr const char* kCloudDriveName = "Cloud Drive";
  static constexpr const char* kStackNameSuffix = "~klstack";

  static std::shared_ptr<StackUbiquitousConfiguration> makeWithDefaults(PlistObjectRef repositoryReference = nullptr);
  Ref copy() const override;

  int type() const override { return 2; }
  std::string humanReadableType() const override { return "Cloud Drive Document"; }
  // "<cloud drive>:<stack name>", or "Undefined" without a folder name.
  std::string humanReadableDescription() const override;
  // The folder's name with everything from the first "~klstack" on cut off.
  static std::string displayNameFromStackName(const std::string& name);

  std::string className() const override { return kArchivedClassName; }

  explicit StackUbiquitousConfiguration(Private p) : StackURLConfiguration(p) {}
  StackUbiquitousConfiguration(Private p, const StackConfiguration& base) : StackURLConfiguration(p, base) {}
  static PlistObjectRef decode(KeyedUnarchiver& coder);
};

}  // namespace kavrell
