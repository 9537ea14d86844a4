// SwitchboardStartNotice: tells the programs that a switchboard (re)started, so that
// they connect again, resend their user and republish and resubscribe. The notice is a
// file "<service>.started" renamed into the folder of the service's socket, which the
// programs watch; a restart renames a new one over the old.
#pragma once

#include <string>

namespace kavrell {

class SwitchboardStartNotice {
 public:
  // Renames a new empty "<serviceName>.started" into folder (absolute; walked without
  // following links of other owners). Answers 0 or the errno of the step that failed.
  static int post(const std::string& folder, const std::string& serviceName);
};

}  // namespace kavrell
