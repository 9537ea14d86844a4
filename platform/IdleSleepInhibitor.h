// IdleSleepInhibitor: keeps the machine from going to sleep while it is idle, for as
// long as work runs, through the login manager's inhibitor lock of the kind "idle" in
// mode "block" (who "Kavrell", why the description). The login manager answers the
// request with a file descriptor; the hold lasts until that descriptor is closed.
// Sleep that the user asks for is never blocked.
//
// Where no login manager answers (no system bus, as in containers), the hold is not
// taken and the reason is kept for the caller to log; nothing fails.
//
// One object holds at most one lock; hold() replaces a lock it holds. All operations
// may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace kavrell {

class IdleSleepInhibitor {
 public:
  static constexpr const char* kWhat = "idle";
  static constexpr const char* kMode = "block";
  static constexpr const char* kWho = "Kavrell";

  // Asks for an inhibitor lock; answers its descriptor (now the caller's), or -1 and
  // the reason in `failure`.
  using InhibitCall = std::function<int(const std::string& what, const std::string& who, const std::string& why,
                                        const std::string& mode, std::string& failure)>;

  // The login manager's Inhibit call over the system bus, or the bus at that address.
  static InhibitCall loginManagerCall(const std::string& busAddress = "");

  explicit IdleSleepInhibitor(InhibitCall call = loginManagerCall());
  ~IdleSleepInhibitor();  // releases the hold
  IdleSleepInhibitor(const IdleSleepInhibitor&) = delete;
  IdleSleepInhibitor& operator=(const IdleSleepInhibitor&) = delete;

  // Takes the hold with the description; true when it is held.
  bool hold(const std::string& why);
  void release();
  bool isHeld() const;
  // Why the last hold() was not taken; empty after one that was.
  std::string lastFailure() const;

 private:
  InhibitCall call_;
  mutable std::mutex mutex_;
  int descriptor_ = -1;
  std::string failure_;
};

}  // namespace kavrell
