// TestCommand: a stand-in for a concrete command in the tests of the command base. It
// answers the name "verify" (so the table gives it the display name "Verify"), runs a
// body given by the test as its execute(), and opens the protected auto-connect steps.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/Command.h"

namespace kavrell::testing {

class TestCommand : public Command {
 public:
  static constexpr const char* kName = "verify";
  static constexpr const char* kTableClassName = "VerifyCommand";

  static std::shared_ptr<TestCommand> make(bool cancelable = true) {
    auto command = std::shared_ptr<TestCommand>(new TestCommand());
    command->setCanCancel(cancelable);
    return command;
  }
  // Makes commandForName("verify") answer a new TestCommand while it lives.
  class Registration {
   public:
    Registration() {
      CommandInfo::registerCommandClass(kTableClassName, [] { return std::shared_ptr<Command>(make()); });
    }
    ~Registration() { CommandInfo::registerCommandClass(kTableClassName, {}); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };

  std::optional<std::string> commandName() const override { return std::string(kName); }
  std::string functionalDescriptionBrief(bool brief) const override {
    return brief ? "Verify test" : "Verify test subject";
  }
  void execute() override {
    ++executeCount;
    if (body) body(*this);
  }

  using Command::monitorProcessStatusDidStart;
  using Command::statusMonitorLonely;

  std::function<void(TestCommand&)> body;
  std::atomic<int> executeCount{0};

  ~TestCommand() override { --liveCounter(); }
  // How many test commands exist: a run thread keeps its command until its last step,
  // so a test waits for none to be left before the next one reads the log.
  static int liveCount() { return liveCounter().load(); }

 private:
  TestCommand() { ++liveCounter(); }
  static std::atomic<int>& liveCounter() {
    static std::atomic<int> count{0};
    return count;
  }
};

}  // namespace kavrell::testing
