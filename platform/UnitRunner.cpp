#include "platform/UnitRunner.h"

#include <unistd.h>

#include <exception>
#include <mutex>

#include "platform/ChildProcess.h"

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

}  // namespace

std::shared_ptr<UnitRunner> UnitRunner::shared() {
  auto& shared = sharedRunner();
  std::lock_guard<std::mutex> guard(shared.mutex);
  if (!shared.runner) shared.runner = std::make_shared<SystemctlUnitRunner>();
  return shared.runner;
}

void UnitRunner::setShared(std::shared_ptr<UnitRunner> runner) {
  auto& shared = sharedRunner();
  std::lock_guard<std::mutex> guard(shared.mutex);
  shared.runner = std::move(runner);
}

UnitRunResult SystemctlUnitRunner::run(const std::vector<std::string>& arguments, bool userUnits) {
  ChildLaunch launch;
  launch.program = kProgram;
  if (userUnits) launch.arguments.push_back("--user");
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  // The user's manager is found through the user's runtime folder and bus.
  launch.environment = ChildProcess::standardEnvironment(::geteuid());
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); userUnits && runtime) {
    launch.environment["XDG_RUNTIME_DIR"] = runtime;
  }
  launch.standardOutput = ChildOutput::pipe();
  launch.standardError = ChildOutput::pipe();
  UnitRunResult result;
  try {
    ChildProcess child(launch);
    ChildOutputText text = child.collectOutput();
    ChildExit exit = child.wait();
    result.standardOutput = std::move(text.standardOutput);
    result.standardError = std::move(text.standardError);
    result.status = exit.signaled ? -1 : exit.code;
  } catch (const std::exception& e) {
    result.standardError = e.what();
  }
  return result;
}

}  // namespace kavrell
