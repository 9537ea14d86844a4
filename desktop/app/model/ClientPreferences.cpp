/*
 * Supplies fallback values for five preference keys, four of them constants and one taken from the
 * computer's host name.
 */
#include "desktop/app/model/ClientPreferences.h"

#include <unistd.h>

#include <climits>

namespace kavrell {

PlistValue ClientPreferences::registeredValue(const std::string& key) {
  if (key == kUseAdminPrivileges || key == kAutoShowQuickStart) return true;
  if (key == kLogRotationSchedule) return 4;
  if (key == kLogRotationKeep) return 5;
  if (key == kClientName) return defaultClientName();
  return {};
}

std::string ClientPreferences::defaultClientName() {
  // gethostname is told of one byte less than there is, so the last byte stays zero and a name cut
  // to fit is still terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "My Computer";
  std::string text(name);
  if (text.empty() || text.size() > 255) return "My Computer";
  return text;
}

}  // namespace kavrell
