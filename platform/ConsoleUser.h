// ConsoleUser: whether a user is logged in at the console, as the login manager sees
// it. A user counts as logged in while the login manager's state of the user is
// "active" or "online"; on machines without a seat a session of the user stands for
// the console user. The state comes from a source that tests replace, so they run
// without a login manager.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace kavrell {

class ConsoleUser {
 public:
  // The login manager's state of a user ("active", "online", "lingering", "offline",
  // "closing"); nullopt when it cannot be told.
  using StateSource = std::function<std::optional<std::string>(uid_t)>;

  // The process's (real) user when it is logged in, else nullopt.
  static std::optional<uid_t> consoleUserID();
  static bool isLoggedIn(uid_t user);

  // Replaces the source (tests); an empty function restores the login manager.
  static void setStateSource(StateSource source);
  // The login manager's state of the user.
  static std::optional<std::string> loginManagerState(uid_t user);
};

}  // namespace kavrell
