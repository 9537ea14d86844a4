/*
 * Turns the account database into snapshots handed out as shared pointers, so a caller keeps the
 * list it was given even after another call replaces the shared one. The regular users are picked
 * out once, when a snapshot is built.
 */
#include "processing/UserInfo.h"

#include <pwd.h>

#include <mutex>

namespace kavrell {

namespace {

std::mutex sharedLock;
std::shared_ptr<UserInfo> sharedInfo;

constexpr uint32_t kFirstRegularUID = 1000;
constexpr uint32_t kNobodyUID = 65534;

}  // namespace

UserInfo::UserInfo(std::vector<User> users) : users_(std::move(users)) {
  for (const auto& user : users_) {
    if (isRegularUser(user.uid)) regularUsers_.push_back(user);
  }
}

bool UserInfo::isRegularUser(uint32_t uid) {
  // UINT32_MAX is uid_t's -1, which system calls take as "no id"; so 999, 65534 and 4294967295
  // fail while 1000 and 65535 pass.
  return uid >= kFirstRegularUID && uid != kNobodyUID && uid != UINT32_MAX;
}

std::shared_ptr<UserInfo> UserInfo::readDatabase() {
  // The enumeration keeps state in the C library: one reader at a time (the caller
  // holds sharedLock).
  std::vector<User> users;
  setpwent();
  while (struct passwd* entry = getpwent()) {
    // The texts are copied at once because the next getpwent() may overwrite the entry; a null
    // name or home becomes empty text.
    users.push_back(User{entry->pw_name ? entry->pw_name : "", uint32_t(entry->pw_uid), uint32_t(entry->pw_gid),
                         entry->pw_dir ? entry->pw_dir : ""});
  }
  endpwent();
  return std::make_shared<UserInfo>(std::move(users));
}

std::shared_ptr<UserInfo> UserInfo::userInfo() {
  std::lock_guard<std::mutex> lock(sharedLock);
  // Only a null pointer triggers a read: a list without accounts is kept like any other.
  if (!sharedInfo) sharedInfo = readDatabase();
  return sharedInfo;
}

std::shared_ptr<UserInfo> UserInfo::currentUserInfo() {
  std::lock_guard<std::mutex> lock(sharedLock);
  sharedInfo = readDatabase();
  return sharedInfo;
}

void UserInfo::setUserInfo(const std::shared_ptr<UserInfo>& info) {
  std::lock_guard<std::mutex> lock(sharedLock);
  sharedInfo = info;
}

}  // namespace kavrell
