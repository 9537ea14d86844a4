/*
 * Builds, copies, names and decodes the cloud-drive configuration, leaning on the general defaults
 * and the folder kind's decoding and adding only its own display name.
 */
#include "stacks/StackUbiquitousConfiguration.h"

namespace kavrell {

std::shared_ptr<StackUbiquitousConfiguration> StackUbiquitousConfiguration::makeWithDefaults(
    PlistObjectRef repositoryReference) {
  return std::make_shared<StackUbiquitousConfiguration>(
      Private{}, *StackConfiguration::makeWithDefaults(std::move(repositoryReference)));
}

StackConfiguration::Ref StackUbiquitousConfiguration::copy() const {
  auto copied = std::make_shared<StackUbiquitousConfiguration>(*this);
  copied->forgetSaves();
  return copied;
}

std::string StackUbiquitousConfiguration::displayNameFromStackName(const std::string& name) {
  // Without the suffix find gives npos and the whole name is kept. "Home~klstack" becomes "Home",
  // and a name that starts with the suffix becomes empty.
  return name.substr(0, name.find(kStackNameSuffix));
}

std::string StackUbiquitousConfiguration::humanReadableDescription() const {
  if (!containerPath()) return "Undefined";
  const std::string folder = containerPath()->displayName();
  // A path without a usable name is described just like no path at all.
  if (folder.empty()) return "Undefined";
  return std::string(kCloudDriveName) + ":" + displayNameFromStackName(folder);
}

PlistObjectRef StackUbiquitousConfiguration::decode(KeyedUnarchiver& coder) {
  auto config = std::make_shared<StackUbiquitousConfiguration>(Private{});
  decodeFolderKind(*config, coder);
  return config;
}

}  // namespace kavrell
