/*
 * Launches a script with its output and errors going into two pipes, waits for it, then stores and
 * logs the lines and the exit status. Two locks divide the state: mutex_ guards settings and
 * results, while the condition of executionLock_ tells cancel() whether there is a running child
 * to end. execute() gives up executionLock_ during the wait so that another thread can cancel.
 * Settings are read once, while the launch is prepared, so later changes do not reach the child.
 */
#include "ipc/CommandScriptExecutor.h"

#include <filesystem>
#include <sstream>
#include <unistd.h>
#include <utility>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/TextPipeReader.h"
#include "foundation/URLResourceChaparone.h"

namespace kavrell {

namespace {

// An empty path stays empty and is not resolved against the current folder. Normalizing works on
// the text alone: in /home, "x/../run.sh" becomes "/home/run.sh", whether or not the file exists.
std::string absoluteScriptPath(const std::string& path) {
  if (path.empty()) return path;
  return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

std::vector<std::string> linesOf(const std::shared_ptr<TextPipeReader>& reader) {
  auto lines = reader->lines();
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

}  // namespace

CommandScriptExecutor::CommandScriptExecutor(const std::string& scriptPath, int32_t type)
    : scriptPath_(absoluteScriptPath(scriptPath)), scriptType_(type) {}

CommandScriptExecutor::~CommandScriptExecutor() = default;

std::string CommandScriptExecutor::readableScriptType(int32_t type) { return type == kPrologue ? "Prologue" : "Epilog"; }

// Whole entries are compared, so "/usr/local/bin/extra" does not count as "/usr/local/bin". A path
// that already has the entry comes back unchanged, with its order kept.
std::string CommandScriptExecutor::scriptSearchPath(const std::optional<std::string>& path) {
  std::string value = path ? *path : kDefaultPath;
  std::vector<std::string> parts;
  std::stringstream stream(value);
  for (std::string part; std::getline(stream, part, ':');) parts.push_back(part);
  for (const auto& part : parts) {
    if (part == kLocalBin) return value;
  }
  // An empty value gets no colon, since ":/usr/local/bin" would begin with an empty entry, which
  // shells take as the current folder.
  return value.empty() ? std::string(kLocalBin) : value + ":" + kLocalBin;
}

std::map<std::string, std::string> CommandScriptExecutor::environment() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return environment_;
}

void CommandScriptExecutor::setEnvironment(std::map<std::string, std::string> environment) {
  std::lock_guard<std::mutex> guard(mutex_);
  environment_ = std::move(environment);
}

void CommandScriptExecutor::setRunAsUser(const ChildIdentity& identity) {
  std::lock_guard<std::mutex> guard(mutex_);
  runAsUser_ = identity;
}

std::optional<ChildIdentity> CommandScriptExecutor::runAsUser() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return runAsUser_;
}

bool CommandScriptExecutor::success() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return success_;
}

// Stays 0 when the launch fails, so 0 means a good run only together with success().
int32_t CommandScriptExecutor::status() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return status_;
}

std::vector<std::string> CommandScriptExecutor::outputLines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stdLines_;
}

std::vector<std::string> CommandScriptExecutor::errorLines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return errLines_;
}

// A root engine working for a user never runs that user's script as root: the child
// takes the user's ids and groups. An explicit identity wins; an identity that is the
// process's own real user needs no change (and could not set groups without root).
std::optional<ChildIdentity> CommandScriptExecutor::effectiveIdentity() const {
  // The getter locks mutex_, which is not recursive, so callers must not hold it.
  std::optional<ChildIdentity> identity = runAsUser();
  if (!identity && Process::isPrivileged() && Process::userID() != 0) {
    identity = ChildIdentity{Process::userID(), Process::groupID()};
  }
  if (identity && getuid() != 0 && identity->uid == getuid() && identity->gid == getgid()) identity.reset();
  return identity;
}

ChildLaunch CommandScriptExecutor::makeLaunch() const {
  ChildLaunch launch;
  launch.program = scriptPath_;
  launch.identity = effectiveIdentity();
  // The child inherits nothing of the engine's environment: the user's basic
  // variables, the command's variables over them, and the search path rule.
  launch.environment = ChildProcess::standardEnvironment(launch.identity ? launch.identity->uid : geteuid());
  launch.environment.erase("PATH");
  std::optional<std::string> path;
  // environment() returns a copy that lives as long as the loop, so mutex_ is free while the
  // variables are merged. PATH is set aside because it must pass through scriptSearchPath.
  for (const auto& [name, value] : environment()) {
    if (name == "PATH") {
      path = value;
    } else {
      launch.environment[name] = value;
    }
  }
  launch.environment["PATH"] = scriptSearchPath(path);
  return launch;
}

void CommandScriptExecutor::execute() {
  const std::string typeName = readableScriptType(scriptType_);
  URLResourceChaparone access(scriptPath_);
  access.startAccessing();

  // Held until child_ is set, so a cancel() comes either before the launch, where it does nothing,
  // or after it, where it finds the child.
  executionLock_.lock();
  // Tells the code after the catch whether the exception came before the lock was released or
  // during the wait.
  bool holdingLock = true;
  LogLine outcome;
  try {
    auto output = TextPipeReader::make();
    auto errors = TextPipeReader::make();
    ChildLaunch launch = makeLaunch();
    launch.standardOutput = ChildOutput::toDescriptor(output->pipe().fileDescriptorForWriting());
    launch.standardError = ChildOutput::toDescriptor(errors->pipe().fileDescriptorForWriting());

    Logr::logFormat(kLogDebug, LogLine(), "launching %s", scriptPath_.c_str());
    auto child = std::make_shared<ChildProcess>(launch);
    // A reader sees the end of its pipe once all writing ends are closed, so this process must
    // drop its own copies or reading would never finish.
    output->pipe().closeWritingEnd();
    errors->pipe().closeWritingEnd();
    // Both pipes are read before the wait: a script that fills a pipe nobody empties would block
    // and never exit.
    output->startReading();
    errors->startReading();
    child_ = child;
    // Condition 1 is published after child_ is set, and the lock is free during the wait;
    // otherwise cancel() would block until the script ended.
    executionLock_.unlockWithCondition(1);
    holdingLock = false;

    ChildExit exit = child->wait();
    executionLock_.lock();
    holdingLock = true;
    auto outLines = linesOf(output);
    auto errLines = linesOf(errors);
    const bool succeeded = exit.succeeded();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Copied, not moved, because the same lines are logged below.
      stdLines_ = outLines;
      errLines_ = errLines;
      status_ = exit.code;
      success_ = succeeded;
    }

    if (!succeeded) {
      outcome = Logr::logFormat(kLogFailure, LogLine(), "%s exited with status %d", typeName.c_str(), exit.code);
    } else {
      outcome = Logr::logFormat(kLogMinutia, LogLine(), "%s executed", typeName.c_str());
    }
    for (const auto& line : outLines) Logr::log(kLogDetails, outcome, line);
    // Error lines are logged as warnings even when the script exits with 0.
    for (const auto& line : errLines) Logr::log(kLogWarning, outcome, line);
  } catch (const std::exception& e) {
    const KLException* known = asKLException(e);
    // Gives the log call a KLException for other exception types too.
    KLException wrapped(KLException::Process, e.what());
    outcome = Logr::logMessageWithExceptionDetails(kLogFailure, LogLine(), typeName + " failed to launch",
                                                   known ? known : &wrapped);
    std::lock_guard<std::mutex> guard(mutex_);
    success_ = false;
  }

  if (!holdingLock) executionLock_.lock();
  // Reached after a run and after a failed launch alike, so a later cancel() finds condition 2 and
  // leaves the old process group alone.
  executionLock_.unlockWithCondition(2);
  access.stopAccessing();
  Logr::log(kLogDetails, outcome, "executable", PlistValue(scriptPath_));
}

void CommandScriptExecutor::cancel() {
  executionLock_.lock();
  // The whole group: a program the script started would otherwise keep the output
  // pipes open, and execute() would wait for it.
  if (executionLock_.condition() == 1 && child_) child_->terminateGroup();
  executionLock_.unlock();
}

}  // namespace kavrell
