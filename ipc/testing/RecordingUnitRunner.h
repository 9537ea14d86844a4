// A stand-in for the service manager's control program: records every call and
// answers "LoadState=loaded" for the units it enabled (a service also when its socket is).
// A user manager's calls are recorded with "--user=<uid>" in front; lingering as
// "enable-linger <uid>".
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/UnitRunner.h"

namespace kavrell::testing {

class RecordingUnitRunner : public UnitRunner {
 public:
  UnitRunResult run(const std::vector<std::string>& arguments, std::optional<uid_t> user) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string call = user ? "--user=" + std::to_string(*user) : "";
    for (const auto& word : arguments) call += (call.empty() ? "" : " ") + word;
    calls_.push_back(call);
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
    calls_.push_back("enable-linger " + std::to_string(user));
    UnitRunResult result;
    result.status = lingerStatus;
    return result;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  // The exit status enableLinger answers.
  int lingerStatus = 0;

  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
  }

 private:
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
