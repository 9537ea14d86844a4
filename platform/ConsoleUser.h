// ConsoleUser: whether a user is logged in at the console, as the login manager sees
// it. A user counts as logged in while the login manager's state of the user is
// "active" or "online"; on machines without a seat a session of the user stands for
// the console user. The state comes from a source that tests replace, so they run
// without a login manager.
//
// Watching: installLoginLogoutNotifiers hands back a LoginLogoutSource that, once added
// to a queue, looks at the console user at each change the login monitor (sd-login's,
// or a stand-in) tells of, and calls the log-in callback (the process's user is logged
// in) or the log-out callback on that queue. Changes come as the monitor tells them:
// the same state may be reported more than once.
//
// Thread-safe; a source is stopped when released, and then calls nothing more.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch.h"

namespace kavrell {

class DescriptorReadThread;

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

  // The process's (real) user, its name from the user database and the process's group.
  struct Identity {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  // Nullopt when the user database has no entry for the process's user (or cannot be asked).
  static std::optional<Identity> processUserIdentity();

  // Tells of login changes: its descriptor becomes readable at a change, and flush()
  // takes the news so it becomes readable again only at the next change.
  class LoginMonitor {
   public:
    virtual ~LoginMonitor() = default;
    virtual int descriptor() const = 0;
    virtual void flush() = 0;
  };
  // Null when no monitor can be made.
  using MonitorSource = std::function<std::unique_ptr<LoginMonitor>()>;
  // Replaces the monitor (tests); an empty function restores sd-login's.
  static void setMonitorSource(MonitorSource source);
  // sd-login's monitor of the users' states; null where there is none.
  static std::unique_ptr<LoginMonitor> loginManagerMonitor();

  struct LoginLogoutCallbacks {
    std::function<void(const std::string& name, uid_t uid, gid_t gid)> login;
    std::function<void()> logout;
    // The process's user is logged in but missing from the user database, so no log-in
    // can be reported (optional).
    std::function<void(uid_t uid)> unknownUser;
  };

  // The run-loop source of a watch: nothing is reported until it is added to a queue.
  class LoginLogoutSource {
   public:
    LoginLogoutSource(std::string name, LoginLogoutCallbacks callbacks, std::unique_ptr<LoginMonitor> monitor);
    ~LoginLogoutSource();
    LoginLogoutSource(const LoginLogoutSource&) = delete;
    LoginLogoutSource& operator=(const LoginLogoutSource&) = delete;
    // Starts reporting on the queue (once; later calls change nothing).
    void addToQueue(const DispatchQueue& queue);

   private:
    void changed();

    const std::string name_;
    const LoginLogoutCallbacks callbacks_;
    const std::unique_ptr<LoginMonitor> monitor_;
    DispatchQueue queue_;
    // Reports already queued are dropped once the source is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<DescriptorReadThread> reader_;
  };

  static constexpr int kInstalled = 0;
  static constexpr int kCallbackMissing = -1;
  static constexpr int kNoMonitor = -2;
  static constexpr int kOutOfMemory = -3;
  // Watches the console user under the name (which names the watching thread). Answers
  // kInstalled and sets `source`, or one of the failure codes and leaves it alone.
  static int installLoginLogoutNotifiers(const std::string& name, LoginLogoutCallbacks callbacks,
                                         std::unique_ptr<LoginLogoutSource>& source);
};

}  // namespace kavrell
