// A fixture for the tests of a scheduler in this process: preferences, an actions folder
// and stand-ins of the test's own, the log captured, and the scheduler stopped (its last
// delayed work served) at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "actions/testing/ActionsFolder.h"
#include "commands/EngineCommands.h"
#include "foundation/testing/TestSupport.h"
#include "ipc/testing/ServeMainQueue.h"
#include "platform/testing/TestSupport.h"
#include "scheduler/testing/SchedulerStandIns.h"

namespace kavrell::testing {

class SchedulerFixture : public ::testing::Test {
 protected:
  // Real waits end at their condition; this only ends a hang.
  static constexpr std::chrono::seconds kHangLimit{60};

  static void SetUpTestSuite() { registerEngineCommands(); }

  void SetUp() override {
    PreferencesStore::Roots roots{folder_.at("user"), folder_.at("local")};
    preferences_ = std::make_shared<WBUserPreferences>(std::make_shared<PreferencesStore>(roots));
  }
  void TearDown() override {
    if (scheduler_) scheduler_->stopScheduler();
    serveMainQueueUntil([] { return false; }, std::chrono::milliseconds(200));
    scheduler_.reset();
  }

  std::shared_ptr<VarnixScheduler> makeScheduler(const std::function<void(VarnixScheduler::Environment&)>& adjust = {}) {
    VarnixScheduler::Environment environment = standIns_.environment(preferences_);
    if (adjust) adjust(environment);
    scheduler_ = std::make_shared<VarnixScheduler>(environment);
    scheduler_->startScheduler();
    return scheduler_;
  }
  ActionSummary::Ref summary(const std::string& uuid) const { return scheduler_->actionsIndex()->summaryForUUID(uuid); }

  std::string logText() {
    std::string all;
    for (const auto& line : log_.logger()->flushed()) all += line;
    return all;
  }
  bool logHas(const std::string& text) { return logText().find(text) != std::string::npos; }
  bool serveUntil(const std::function<bool()>& done) { return serveMainQueueUntil(done, kHangLimit); }

  TemporaryFolder folder_{"scheduler"};
  SharedCaptureLogr log_;
  ActionsFolder actions_;
  SchedulerStandIns standIns_;
  std::shared_ptr<WBUserPreferences> preferences_;
  std::shared_ptr<VarnixScheduler> scheduler_;
};

}  // namespace kavrell::testing
