/*
 * Turns the command line and the process's user IDs into either a mode to serve or a failure
 * message. The result of readUsers goes to chooseMode together with the identity, and an absent
 * list stays distinct from an empty one on the way, because the first asks for a per-user
 * switchboard and the second is an error.
 */
#include "agents/SwitchboardArguments.h"

#include <unistd.h>

#include <limits>

#include "foundation/Process.h"

namespace kavrell {

namespace {

// The leading decimal digits as a user ID; 0 when there are none or they overflow.
uint32_t leadingUserID(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + uint64_t(c - '0');
    // Checked after each digit, so the value is at most 4294967295 before the next step and cannot
    // overflow 64 bits; "4294967296" gives 0.
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return uint32_t(value);
}

}  // namespace

SwitchboardIdentity SwitchboardIdentity::current() {
  return {::getuid(), ::geteuid(), Process::userID()};
}

std::optional<std::vector<uint32_t>> SwitchboardArguments::readUsers(const std::vector<std::string>& arguments) {
  std::optional<std::vector<uint32_t>> users;
  for (const std::string& argument : arguments) {
    if (!users) {
      if (argument == "--users") users.emplace();
      continue;
    }
    const uint32_t user = argument.starts_with("-") ? 0 : leadingUserID(argument);
    if (user == 0) break;
    users->push_back(user);
  }
  return users;
}

std::string SwitchboardArguments::userServiceName(const SwitchboardIdentity& identity) {
  const uid_t user = identity.effectiveUser == 0 ? identity.workingUser : identity.effectiveUser;
  return std::string(kSystemServiceName) + "." + std::to_string(user);
}

SwitchboardArguments::Choice SwitchboardArguments::chooseMode(const std::optional<std::vector<uint32_t>>& users,
                                                              const SwitchboardIdentity& identity) {
  if (users) {
    if (users->empty()) return {std::nullopt, "empty --users list"};
    if (identity.realUser != 0) return {std::nullopt, "system switchboard must run as root"};
    SwitchboardMode mode{kSystemServiceName, *users};
    // A list from readUsers never holds 0, so root is not listed twice: {501, 502} becomes {501,
    // 502, 0}.
    mode.users.push_back(0);
    return {mode, {}};
  }
  if (identity.realUser == 0) return {std::nullopt, "missing --users"};
  return {SwitchboardMode{userServiceName(identity), {identity.realUser}}, {}};
}

}  // namespace kavrell
