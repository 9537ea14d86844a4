// SwitchboardArguments: what the switchboard's command line and the process's users ask
// it to serve. With "--users" followed by user IDs it is the system switchboard (root
// only), serving those users and root's processes; without, the per-user switchboard of
// the user it runs for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavrell {

// The users of the process that decide the mode.
struct SwitchboardIdentity {
  uid_t realUser = 0;
  uid_t effectiveUser = 0;
  // The user the process works for (differs from the effective user only for root).
  uid_t workingUser = 0;

  static SwitchboardIdentity current();
};

struct SwitchboardMode {
  std::string serviceName;
  // The registries to make, in order (root's last in the system switchboard).
  std::vector<uint32_t> users;
};

class SwitchboardArguments {
 public:
  static constexpr const char* kSystemServiceName = "com.kavrell.switchboard";
  static constexpr int kFailureStatus = 2;

  // The IDs after "--users" (arguments before it are ignored), up to the first argument
  // that begins with "-" or reads as 0 (text that is no number included); none when
  // "--users" is absent.
  static std::optional<std::vector<uint32_t>> readUsers(const std::vector<std::string>& arguments);
  // The per-user service name "com.kavrell.switchboard.%u": the effective user, or the
  // working user when the effective user is root.
  static std::string userServiceName(const SwitchboardIdentity& identity);

  // The mode, or the failure message (the process then ends with kFailureStatus).
  struct Choice {
    std::optional<SwitchboardMode> mode;
    std::string failure;
  };
  static Choice chooseMode(const std::optional<std::vector<uint32_t>>& users, const SwitchboardIdentity& identity);
};

}  // namespace kavrell
