// SessionServices: what the monitor does in the user's session for engine commands that
// cannot: resolve an archive bookmark (possibly mounting its volume), read a password from
// the user's keychain, run a prologue or epilogue script. Requests and answers are
// switchboard notifications matched by the command identifier.
//
// A request is served only after its command was verified (CommandVerification): anyone
// can post one, and an answer may carry a password or run a script as this user. A
// refused or malformed request gets a Caution line and the failure answer (status 1, no
// password, "ScriptSuccess" NO); a script must also be a regular file owned by the user
// or root that neither group nor others may write, in a folder they may not write.
// Nothing of a request's contents (bookmark, account, password, script path,
// environment) is logged.
//
// While a resolution runs, status 2 is posted at once and every 150 s; while a script
// runs, a status without "ScriptSuccess" at once and every 30 s. Timers come from the
// SessionTimers port (the main queue in the program, a hand-driven clock in tests).
// Verification, resolution and scripts run on the work queue, timers and answers that
// end them on the main queue. Held by std::shared_ptr; stop() before the last release.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/SwitchboardNotifications.h"
#include "monitor/model/CommandPeerVerifier.h"
#include "monitor/model/SessionRequest.h"
#include "platform/Keychain.h"

namespace kavrell {

class CommandScriptExecutor;

class SessionTimer {
 public:
  virtual ~SessionTimer() = default;
  virtual void invalidate() = 0;
};

class SessionTimers {
 public:
  virtual ~SessionTimers() = default;
  // fire runs every interval until the timer is invalidated.
  virtual std::shared_ptr<SessionTimer> repeating(std::chrono::seconds interval, std::function<void()> fire) = 0;
  // Dispatch timers on the main queue.
  static std::shared_ptr<SessionTimers> onMainQueue();
};

// Mounts the volume of a UUID so a bookmark on it can resolve (the desktop may ask the
// user to authorise it); false when it cannot.
class SessionVolumeMounting {
 public:
  virtual ~SessionVolumeMounting() = default;
  virtual bool mountVolumeWithUUID(const std::string& uuid) = 0;
};

class SessionServices : public std::enable_shared_from_this<SessionServices> {
 public:
  static constexpr std::chrono::seconds kResolutionStatusInterval{150};
  static constexpr std::chrono::seconds kScriptStatusInterval{30};
  static constexpr const char* kKeychainService = "Kavrell";
  static constexpr const char* kCancelObserverPrefix = "monitor.script.cancel.";

  struct Resolution {
    std::optional<std::string> path;  // the bookmark's path, when it gave one
    bool resolved = false;            // the item is there
  };
  using BookmarkResolver = std::function<Resolution(const PlistData& bookmark)>;
  using Queue = std::function<void(std::function<void()>)>;

  struct Ports {
    std::shared_ptr<SwitchboardNotifications> switchboard;
    std::shared_ptr<CommandVerification> verification;
    std::shared_ptr<Keychain> keychain;
    std::shared_ptr<SessionTimers> timers;
    BookmarkResolver resolveBookmark;  // none: standardResolver(nullptr)
    Queue main;                        // none: the main queue
    Queue work;                        // none: the default-priority global queue
    uid_t user = 0;                    // the session's user
  };

  static std::shared_ptr<SessionServices> make(Ports ports);
  // Resolves through the bookmark data, mounting the volume of its UUID when it is not
  // there and a mounter is given.
  static BookmarkResolver standardResolver(std::shared_ptr<SessionVolumeMounting> mounting);
  // Why the script may not run as this user's, or none.
  static std::optional<std::string> scriptFileRefusal(const std::string& path, uid_t user);

  // Subscribes to the three requests; stop() removes every observer.
  void start();
  void stop();

  // The observers' handlers, on the delivering thread.
  void bookmarkResolutionRequested(const PlistDictionary& userInfo);
  void keychainPasswordRequested(const PlistDictionary& userInfo);
  void runScriptRequested(const PlistDictionary& userInfo);

 private:
  explicit SessionServices(Ports ports);
  void resolveVerified(const BookmarkResolutionRequest& request);
  void runVerified(const CommandScriptRequest& request);
  void postResolution(const std::string& commandID, int status, const std::optional<std::string>& path);
  void postScriptStatus(const std::string& commandID, std::optional<bool> success);
  void refuse(const char* request, const std::string& commandID, const std::string& reason);

  Ports ports_;
};

}  // namespace kavrell
