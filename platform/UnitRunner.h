// UnitRunner: runs the service manager's control programs for the installer, which
// loads ("enable --now"), unloads ("disable --now") and asks about ("show -p LoadState")
// its units, and lets a user's units run without a login (lingering). runAsUser reaches
// a user's own manager the way the user would: as a child with the user's ids and groups.
// SystemctlUnitRunner runs /usr/bin/systemctl and /usr/bin/loginctl as children and
// waits for them; tests put a recording stand-in in its place with UnitRunner::setShared.
// Threads: run may be called from any thread; setShared is for start-up and tests.
//
// A user's units belong to that user's own manager. The user reaches it with
// "systemctl --user". Root must name it ("--machine=<name>@.host"): a plain "--user"
// from root reaches root's own manager. Any other process is refused.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavrell {

struct UnitRunResult {
  int status = -1;  // the exit status; -1 when the program could not run, was refused or killed
  std::string standardOutput;
  std::string standardError;
  bool succeeded() const { return status == 0; }
};

class UnitRunner {
 public:
  virtual ~UnitRunner() = default;
  // Runs the control program with the arguments, for the manager of user when given,
  // else for the system's.
  virtual UnitRunResult run(const std::vector<std::string>& arguments, std::optional<uid_t> user) = 0;
  // Keeps the manager of user running while the user is not logged in.
  virtual UnitRunResult enableLinger(uid_t user) = 0;
  // Runs "systemctl --user" with the arguments as user (ids and groups from the user
  // database; root's own ids never change), with XDG_RUNTIME_DIR=/run/user/<uid> alone
  // in its environment. Raises "Process" / "failed to launch" (details "API",
  // "POSIXErr") when it cannot start the program as that user.
  virtual UnitRunResult runAsUser(const std::vector<std::string>& arguments, uid_t user) = 0;

  // The runner the installer uses: a SystemctlUnitRunner unless one was set.
  static std::shared_ptr<UnitRunner> shared();
  static void setShared(std::shared_ptr<UnitRunner> runner);
};

class SystemctlUnitRunner : public UnitRunner {
 public:
  static constexpr const char* kProgram = "/usr/bin/systemctl";
  static constexpr const char* kLoginProgram = "/usr/bin/loginctl";
  UnitRunResult run(const std::vector<std::string>& arguments, std::optional<uid_t> user) override;
  UnitRunResult enableLinger(uid_t user) override;
  UnitRunResult runAsUser(const std::vector<std::string>& arguments, uid_t user) override;

  // The words that address the manager of user from a process with the real user id
  // caller, and whether the call runs as root; none (with the reason) when refused.
  struct UserManager {
    std::vector<std::string> arguments;
    bool asRoot = false;
    std::string refusal;  // not empty when refused
  };
  static UserManager userManager(uid_t user, uid_t caller);
};

}  // namespace kavrell
