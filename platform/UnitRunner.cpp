/*
 * Runs systemctl and loginctl as child processes and hands back their exit status and both
 * outputs. Each call fills a launch description with program, arguments, environment and, where
 * needed, the identity to run under. The plain calls turn a failed launch into a result with
 * status -1, while runAsUser lets the exception reach its caller. The runner shared by the process
 * is kept behind a mutex and made on first use.
 */
#include "platform/UnitRunner.h"

#include <unistd.h>

#include <cerrno>

#include <exception>
#include <mutex>

#include "platform/ChildProcess.h"
#include "platform/PlistValue.h"
#include "platform/UserDatabase.h"

namespace kavrell {

namespace {

struct SharedRunner {
  std::mutex mutex;
  std::shared_ptr<UnitRunner> runner;
};

// Never destroyed: a thread still installing at exit must find it.
SharedRunner& sharedRunner() {
  static SharedRunner& shared = *new SharedRunner;
  return shared;
}

UnitRunResult runChildRaising(ChildLaunch& launch) {
  launch.standardOutput = ChildOutput::pipe();
  launch.standardError = ChildOutput::pipe();
  UnitRunResult result;
  ChildProcess child(launch);
  // Output is collected before the wait: a child blocked on a full pipe would never exit.
  ChildOutputText text = child.collectOutput();
  ChildExit exit = child.wait();
  result.standardOutput = std::move(text.standardOutput);
  result.standardError = std::move(text.standardError);
  // A child killed by a signal has no exit code of its own, so it reports -1, the same status as a
  // program that never ran.
  result.status = exit.signaled ? -1 : exit.code;
  return result;
}

// Turns an exception from the launch into a result: status keeps its initial -1 and the reason
// stands where the program's own error text would be.
UnitRunResult runChild(ChildLaunch& launch) {
  try {
    return runChildRaising(launch);
  } catch (const std::exception& e) {
    UnitRunResult result;
    result.standardError = e.what();
    return result;
  }
}

UnitRunResult refused(const std::string& reason) {
  UnitRunResult result;
  result.standardError = reason;
  return result;
}

}  // namespace

std::shared_ptr<UnitRunner> UnitRunner::shared() {
  auto& shared = sharedRunner();
  std::lock_guard<std::mutex> guard(shared.mutex);
  // Made on first use, and again after setShared(nullptr). The caller gets its own shared pointer,
  // so a runner replaced meanwhile lives on until that caller is done.
  if (!shared.runner) shared.runner = std::make_shared<SystemctlUnitRunner>();
  return shared.runner;
}

void UnitRunner::setShared(std::shared_ptr<UnitRunner> runner) {
  auto& shared = sharedRunner();
  std::lock_guard<std::mutex> guard(shared.mutex);
  shared.runner = std::move(runner);
}

SystemctlUnitRunner::UserManager SystemctlUnitRunner::userManager(uid_t user, uid_t caller) {
  UserManager manager;
  // Compared before the test for root, so that root asking for its own units (0, 0) gets plain
  // "--user" and no machine name.
  if (caller == user) {
    manager.arguments = {"--user"};
    return manager;
  }
  if (caller != 0) {
    manager.refusal = "the units of user " + std::to_string(user) + " cannot be managed by user " + std::to_string(caller);
    return manager;
  }
  std::string name;
  // The machine argument is built from the account name, so an id without one is refused here
  // rather than sent on with an empty name.
  if (UserDatabase::userNameForID(user, name) != 0 || name.empty()) {
    manager.refusal = "user " + std::to_string(user) + " has no account, so its units have no manager";
    return manager;
  }
  manager.arguments = {"--user", "--machine=" + name + "@.host"};
  manager.asRoot = true;
  return manager;
}

UnitRunResult SystemctlUnitRunner::run(const std::vector<std::string>& arguments, std::optional<uid_t> user) {
  ChildLaunch launch;
  launch.program = kProgram;
  launch.environment = ChildProcess::standardEnvironment(::geteuid());
  // Without a user no "--user" is added, and the arguments reach the system's manager.
  if (user) {
    // The real id decides who asks, since the effective one may be lowered for the time of the
    // work. With real id 0 and effective id 1000, the units of user 1000 are still addressed as
    // root.
    UserManager manager = userManager(*user, ::getuid());
    if (!manager.refusal.empty()) return refused(manager.refusal);
    launch.arguments = manager.arguments;
    if (manager.asRoot) {
      // Root's work for a user may run with the user's effective id; the manager
      // is named, so the call itself runs as root.
      launch.identity = ChildIdentity{0, 0};
      launch.environment = ChildProcess::standardEnvironment(0);
    } else if (const char* runtime = ::getenv("XDG_RUNTIME_DIR")) {
      // The user's own manager is found through the user's runtime folder and bus.
      launch.environment["XDG_RUNTIME_DIR"] = runtime;
    }
  }
  // The words that choose the manager come first, then the caller's: {"--user", "show",
  // "x.service"}.
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  return runChild(launch);
}

UnitRunResult SystemctlUnitRunner::enableLinger(uid_t user) {
  ChildLaunch launch;
  launch.program = kLoginProgram;
  launch.arguments = {"enable-linger", std::to_string(user)};
  launch.environment = ChildProcess::standardEnvironment(::geteuid());
  // As in run, a process whose real id is root makes the call with root's ids, even while its
  // effective id is a user's.
  if (::getuid() == 0) {
    launch.identity = ChildIdentity{0, 0};
    launch.environment = ChildProcess::standardEnvironment(0);
  }
  return runChild(launch);
}

UnitRunResult SystemctlUnitRunner::runAsUser(const std::vector<std::string>& arguments, uid_t user) {
  std::optional<ChildIdentity> identity = ChildIdentity::forUser(user);
  if (!identity)
    raisePlistFailure("Process", "failed to launch",
                      {{"Path", PlistValue(std::string(kProgram))},
                       {"API", PlistValue(std::string("getpwuid"))},
                       {"POSIXErr", PlistValue(int64_t(ENOENT))}});
  ChildLaunch launch;
  launch.program = kProgram;
  launch.identity = identity;
  launch.environment = {{"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(user)}};
  launch.arguments = {"--user"};
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  // The raising form, so that a failed launch reaches the caller as an exception and not as status
  // -1.
  return runChildRaising(launch);
}

}  // namespace kavrell
