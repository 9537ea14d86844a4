// KickStart: the boot-time tool (program kavrell-kickstart) that makes sure the background
// scheduler of each user named on its command line runs in that user's service manager.
// Each user is handled in a process of its own (a fork of this one, which the tool
// waits for); that process never changes its ids: it asks the user's manager through
// UnitRunner::runAsUser, a child with the user's ids and groups. Everything is logged to
// the system log; only a failed fork ends the tool early (status 2).
//
// One thread: run forks, and the forked process must not find other threads' locks held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavrell {

class UnitRunner;

class KickStart {
 public:
  static constexpr uid_t kFirstUser = 500;
  static constexpr int kForkFailureStatus = 2;
  static constexpr const char* kSchedulerUnit = "com.kavrell.scheduler.service";

  // The user an argument names: all decimal digits, within 32 bits, 500 and up, not
  // the "no user" id. None for anything else.
  static std::optional<uid_t> userFromArgument(const std::string& argument);

  explicit KickStart(std::shared_ptr<UnitRunner> runner);

  // The pause before the user's manager is asked (the manager may still be starting).
  void setSettleDelay(std::chrono::milliseconds delay) { settleDelay_ = delay; }
  // Whether a user has an account: 0, ENOENT, or the errno of a failed lookup.
  void setAccountLookup(std::function<int(uid_t)> lookup) { accountLookup_ = std::move(lookup); }

  // The whole program: handles each argument in order; answers the exit status.
  int run(const std::vector<std::string>& arguments);
  // What the forked process of one user does.
  void handleUser(uid_t user);

 private:
  // The status of "systemctl --user <verb> <scheduler unit>" as the user; none when
  // the child could not take the user's identity (logged).
  std::optional<int> runSystemctl(uid_t user, const std::string& verb);
  // Forks the process of user and waits for it; false when the fork failed.
  bool kickStartUserProcess(uid_t user);

  std::shared_ptr<UnitRunner> runner_;
  std::chrono::milliseconds settleDelay_{4000};
  std::function<int(uid_t)> accountLookup_;
};

}  // namespace kavrell
