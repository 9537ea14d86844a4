// UserInfo: the accounts of the machine's user database, in database order, and among
// them the regular users (Linux convention: user id 1000 or above, other than the
// unprivileged account 65534), whose homes the standard exclusions cover.
//
// Threads: the shared list is kept under a lock; a UserInfo itself is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavrell {

class UserInfo {
 public:
  struct User {
    std::string user;  // account name
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string home;  // home folder path
  };

  explicit UserInfo(std::vector<User> users);

  // The shared list, built on first use and kept.
  static std::shared_ptr<UserInfo> userInfo();
  // Drops the shared list and builds it again from the user database.
  static std::shared_ptr<UserInfo> currentUserInfo();
  // Puts a list in place of the shared one (tests stand in for the user database;
  // null makes the next userInfo() read the database again).
  static void setUserInfo(const std::shared_ptr<UserInfo>& info);
  static bool isRegularUser(uint32_t uid);

  const std::vector<User>& users() const { return users_; }
  const std::vector<User>& regularUserInfo() const { return regularUsers_; }

 private:
  static std::shared_ptr<UserInfo> readDatabase();
  std::vector<User> users_;
  std::vector<User> regularUsers_;
};

}  // namespace kavrell
