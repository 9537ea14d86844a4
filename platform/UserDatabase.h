// UserDatabase: names and numbers of users and groups from the system's user database
// (getpwuid_r, getgrgid_r, getpwnam_r, getgrnam_r; whatever name services the system is
// configured with stand behind them).
//
// Each lookup answers 0 when found, ENOENT when the database holds no such entry, or
// the errno of a failed lookup (a name service that cannot be reached), so callers can
// tell a user that does not exist from one that could not be looked up.
//
// Threads: stateless; every lookup uses its own buffer.
#pragma once

#include <cstdint>
#include <string>

namespace kavrell {

class UserDatabase {
 public:
  static int userNameForID(uint32_t uid, std::string& name);
  static int groupNameForID(uint32_t gid, std::string& name);
  static int userIDForName(const std::string& name, uint32_t& uid);
  static int groupIDForName(const std::string& name, uint32_t& gid);
};

}  // namespace kavrell
