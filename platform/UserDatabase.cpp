/*
 * Runs the four reentrant passwd and group lookups through one retry loop, lookUp. Each public
 * function hands it a closure that calls the C function with the current buffer and copies the
 * wanted field into the caller's output while that buffer still exists. The output is assigned
 * only when an entry was found, so a failed lookup leaves the caller's value as it was.
 */
#include "platform/UserDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kavrell {

namespace {

// Entries of the group database can be large (long member lists): the buffer grows on
// ERANGE up to this size.
constexpr size_t kLargestBuffer = size_t(1) << 24;

size_t initialBufferSize(int sysconfName) {
  // sysconf answers -1 when the system states no size; the loop in lookUp then grows the buffer
  // from 1024.
  long suggested = sysconf(sysconfName);
  return suggested > 0 ? size_t(suggested) : 1024;
}

// Runs one reentrant lookup, growing the buffer on ERANGE. `call` answers the
// function's result code and sets `found` when an entry was returned.
template <typename Call>
int lookUp(int sysconfName, Call call) {
  std::vector<char> buffer(initialBufferSize(sysconfName));
  for (;;) {
    bool found = false;
    int err = call(buffer.data(), buffer.size(), found);
    // Starting from 1024, fourteen doublings reach the limit of 16 MiB; ERANGE at that size is
    // returned to the caller like any other error.
    if (err == ERANGE && buffer.size() < kLargestBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0) return err;
    // The C functions report a missing entry as code 0 with a null result, so success without an
    // entry becomes ENOENT here.
    return found ? 0 : ENOENT;
  }
}

}  // namespace

int UserDatabase::userNameForID(uint32_t uid, std::string& name) {
  return lookUp(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, size_t size, bool& found) {
    passwd entry{};
    passwd* result = nullptr;
    int err = getpwuid_r(uid_t(uid), &entry, buffer, size, &result);
    if (err == 0 && result && result->pw_name) {
      name = result->pw_name;
      found = true;
    }
    return err;
  });
}

int UserDatabase::groupNameForID(uint32_t gid, std::string& name) {
  return lookUp(_SC_GETGR_R_SIZE_MAX, [&](char* buffer, size_t size, bool& found) {
    group entry{};
    group* result = nullptr;
    int err = getgrgid_r(gid_t(gid), &entry, buffer, size, &result);
    if (err == 0 && result && result->gr_name) {
      name = result->gr_name;
      found = true;
    }
    return err;
  });
}

int UserDatabase::userIDForName(const std::string& name, uint32_t& uid) {
  return lookUp(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, size_t size, bool& found) {
    passwd entry{};
    passwd* result = nullptr;
    int err = getpwnam_r(name.c_str(), &entry, buffer, size, &result);
    if (err == 0 && result) {
      uid = uint32_t(result->pw_uid);
      found = true;
    }
    return err;
  });
}

int UserDatabase::groupIDForName(const std::string& name, uint32_t& gid) {
  return lookUp(_SC_GETGR_R_SIZE_MAX, [&](char* buffer, size_t size, bool& found) {
    group entry{};
    group* result = nullptr;
    int err = getgrnam_r(name.c_str(), &entry, buffer, size, &result);
    if (err == 0 && result) {
      gid = uint32_t(result->gr_gid);
      found = true;
    }
    return err;
  });
}

}  // namespace kavrell
