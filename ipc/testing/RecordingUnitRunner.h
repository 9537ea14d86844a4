// A stand-in for the service manager's control program: records every call and
// answers "LoadState=loaded" for the units it enabled (a service also when its socket is).
// A user manager's calls are recorded with "--user=<uid>" in front; lingering as
// "enable-linger <uid>"; a call as the user (runAsUser) as "--as=<uid> <arguments>",
// answered with the status set for its verb (0 unless set). With a journal descriptor,
// every call is also written there as a line, so calls made by a forked process reach
// the test.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "platform/UnitRunner.h"

namespace kavrell::testing {

class RecordingUnitRunner : public UnitRunner {
 public:
  UnitRunResult run(const std::vector<std::string>& arguments, std::optional<uid_t> user) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string call = user ? "--user=" + std::to_string(*user) : "";
    for (const auto& word : arguments) call += (call.empty() ? "" : " ") + word;
    record(call);
    UnitRunResult result;
    result.status = 0;
    if (arguments.size() == 4 && arguments[0] == "show") {
      // A service started by its socket is known to the manager as soon as the socket is.
      const std::string& unit = arguments[3];
      std::string socket = unit.substr(0, unit.rfind('.')) + ".socket";
      bool known = loaded_.count(unit) || loaded_.count(socket);
      result.standardOutput = std::string("LoadState=") + (known ? "loaded" : "not-found") + "\n";
    }
    if (arguments.size() > 2 && arguments[0] == "enable") loaded_.insert(arguments.begin() + 2, arguments.end());
    if (arguments.size() > 2 && arguments[0] == "disable") {
      for (size_t i = 2; i < arguments.size(); ++i) loaded_.erase(arguments[i]);
    }
    return result;
  }
  UnitRunResult enableLinger(uid_t user) override {
    std::lock_guard<std::mutex> guard(mutex_);
    record("enable-linger " + std::to_string(user));
    UnitRunResult result;
    result.status = lingerStatus;
    return result;
  }
  UnitRunResult runAsUser(const std::vector<std::string>& arguments, uid_t user) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string call = "--as=" + std::to_string(user);
    for (const auto& word : arguments) call += " " + word;
    record(call);
    if (asUserLaunchFailure)
      raisePlistFailure("Process", "failed to launch",
                        {{"API", PlistValue(asUserLaunchFailure->first)},
                         {"POSIXErr", PlistValue(int64_t(asUserLaunchFailure->second))}});
    UnitRunResult result;
    auto status = asUserStatus.find(arguments.empty() ? "" : arguments[0]);
    result.status = status == asUserStatus.end() ? 0 : status->second;
    return result;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  // The exit status enableLinger answers.
  int lingerStatus = 0;
  // The status runAsUser answers per verb; -1 stands for a program ended by a signal.
  std::map<std::string, int> asUserStatus;
  // When set, runAsUser raises the launch failure of this step ("API") and errno.
  std::optional<std::pair<std::string, int>> asUserLaunchFailure;
  // Where each call is also written as a line (-1: nowhere); stays the test's.
  int journal = -1;

  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
  }

 private:
  void record(const std::string& call) {
    calls_.push_back(call);
    if (journal < 0) return;
    const std::string line = "unit: " + call + "\n";
    ssize_t written;
    do {
      written = ::write(journal, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> loaded_;
};

// Puts a recording runner in place while it lives.
class ScopedRecordingRunner {
 public:
  ScopedRecordingRunner() : runner(std::make_shared<RecordingUnitRunner>()) { UnitRunner::setShared(runner); }
  ~ScopedRecordingRunner() { UnitRunner::setShared(nullptr); }
  std::shared_ptr<RecordingUnitRunner> runner;
};

}  // namespace kavrell::testing
