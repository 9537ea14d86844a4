// CommandScriptExecutor: runs a command's prologue or epilogue script as a child
// process, waits for it, collects its standard output and standard error as lines,
// logs a block of lines about the run and reports success (exit status 0).
//
// The script is executed directly (no interpreter is chosen for it) with a clean
// environment: only the variables given here, plus PATH (the given one, or
// "/usr/bin:/bin:/usr/sbin:/sbin", with "/usr/local/bin" appended when missing). When
// a user identity is set, or the engine runs as root for another user, the child runs
// with that user's ids and groups only. A script that cannot be started is logged as
// "<type> failed to launch"; nothing is raised to the caller.
//
// One executor runs one script once. execute() blocks its thread until the script
// ends; cancel() may be called from any other thread and terminates a running child.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/DispatchConditionLock.h"

namespace kavrell {

class CommandScriptExecutor {
 public:
  static constexpr int32_t kPrologue = 0;
  static constexpr int32_t kEpilogue = 1;
  static constexpr const char* kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
  static constexpr const char* kLocalBin = "/usr/local/bin";

  // type 0 is the prologue, any other value the epilogue. A relative path is taken
  // against the current folder, once, here.
  CommandScriptExecutor(const std::string& scriptPath, int32_t type);
  ~CommandScriptExecutor();
  CommandScriptExecutor(const CommandScriptExecutor&) = delete;
  CommandScriptExecutor& operator=(const CommandScriptExecutor&) = delete;

  // "Prologue" for 0, "Epilog" for any other type.
  static std::string readableScriptType(int32_t type);
  // The PATH a script gets for the PATH it was given (none: the default).
  static std::string scriptSearchPath(const std::optional<std::string>& path);

  const std::string& scriptPath() const { return scriptPath_; }
  int32_t scriptType() const { return scriptType_; }

  // Variables of the child's environment (set before execute).
  std::map<std::string, std::string> environment() const;
  void setEnvironment(std::map<std::string, std::string> environment);
  // The user the child runs as. Without one, a privileged engine working for another
  // user runs the child as that user; otherwise the child keeps the engine's ids.
  void setRunAsUser(const ChildIdentity& identity);
  std::optional<ChildIdentity> runAsUser() const;

  void execute();
  void cancel();

  bool success() const;
  // The child's termination status (its exit status, or the signal that ended it).
  int32_t status() const;
  std::vector<std::string> outputLines() const;
  std::vector<std::string> errorLines() const;

 private:
  std::optional<ChildIdentity> effectiveIdentity() const;
  ChildLaunch makeLaunch() const;
  void launchAndWait();

  const std::string scriptPath_;
  const int32_t scriptType_;

  mutable std::mutex mutex_;  // the fields below
  std::map<std::string, std::string> environment_;
  std::optional<ChildIdentity> runAsUser_;
  std::vector<std::string> stdLines_;
  std::vector<std::string> errLines_;
  bool success_ = false;
  int32_t status_ = 0;

  ConditionLock executionLock_{0};  // 0 not started, 1 running, 2 finished
  std::shared_ptr<ChildProcess> child_;
};

}  // namespace kavrell
