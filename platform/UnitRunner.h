// UnitRunner: runs the service manager's control program for the installer, which
// loads ("enable --now"), unloads ("disable --now") and asks about ("show -p LoadState")
// its units. SystemctlUnitRunner runs /usr/bin/systemctl (with --user for a user's
// units) as a child and waits for it; tests put a recording stand-in in its place with
// UnitRunner::setShared. Threads: run may be called from any thread; setShared is for
// start-up and tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kavrell {

struct UnitRunResult {
  int status = -1;  // the exit status; -1 when the program could not run or was killed
  std::string standardOutput;
  std::string standardError;
  bool succeeded() const { return status == 0; }
};

class UnitRunner {
 public:
  virtual ~UnitRunner() = default;
  // Runs the control program with the arguments (for the user's manager when userUnits).
  virtual UnitRunResult run(const std::vector<std::string>& arguments, bool userUnits) = 0;

  // The runner the installer uses: a SystemctlUnitRunner unless one was set.
  static std::shared_ptr<UnitRunner> shared();
  static void setShared(std::shared_ptr<UnitRunner> runner);
};

class SystemctlUnitRunner : public UnitRunner {
 public:
  static constexpr const char* kProgram = "/usr/bin/systemctl";
  UnitRunResult run(const std::vector<std::string>& arguments, bool userUnits) override;
};

}  // namespace kavrell
