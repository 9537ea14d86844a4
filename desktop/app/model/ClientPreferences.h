// ClientPreferences: the client's preference domain and the keys the desktop client
// reads and writes in it, with their registered values. The other domains named here
// belong to the programs that read them; the client only moves values into them.
#pragma once

#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

struct ClientPreferences {
  static constexpr const char* kClientDomain = "com.kavrell.client";
  static constexpr const char* kSchedulerDomain = "com.kavrell.scheduler";
  static constexpr const char* kHelperDomain = "com.kavrell.helper";
  static constexpr const char* kMonitorDomain = "com.kavrell.monitor";

  // The name and version this client logs its start and end under.
  static constexpr const char* kProcessNameAndVersion = "Client-3.0.7.7";

  static constexpr const char* kUseAdminPrivileges = "KLUseAdminPrivileges";
  static constexpr const char* kClientName = "KLClientName";
  static constexpr const char* kAutoShowQuickStart = "KLAutoShowQuickStart";
  static constexpr const char* kLogRotationSchedule = "KLLogRotationSchedule";
  static constexpr const char* kLogRotationKeep = "KLLogRotationKeep";
  static constexpr const char* kHideNoAdminPrompt = "KLHideNoAdminPrompt";
  static constexpr const char* kUpgradeLevel = "KLUpgradeLevel";
  static constexpr const char* kWhatsNewShown = "KLWhatsNewShown";
  static constexpr const char* kFullDiskAccessPrompt = "KLFullDiskAccessPrompt";
  static constexpr const char* kUseSchedulerDaemon = "KLUseSchedulerDaemon";
  static constexpr const char* kInstallCommandLineTools = "KLInstallCommandLineTools";
  static constexpr const char* kInstallToolDir = "KLInstallToolDir";
  static constexpr const char* kInstallManPageDir = "KLInstallManPageDir";

  // The registered (fallback) value of a key of the client's domain; None for keys
  // without one. KLClientName depends on the computer's name.
  static PlistValue registeredValue(const std::string& key);
  // The computer's name when it is 1 to 255 characters long, else "My Computer".
  static std::string defaultClientName();
};

}  // namespace kavrell
