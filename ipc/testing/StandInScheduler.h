// A stand-in for the scheduler agent, for tests of its callers: serves VarnixScheduling
// with canned answers (the actions, run summaries and metadata-server process id it is
// given, a hold time it keeps) and records every call that carries arguments, one line
// each, in memory and, when given a path, appended to that file:
//   hold <seconds>                  setHoldTime
//   sabotage <seconds>              sabotageScheduleTime
//   execute <id> <seconds>          setActionToExecuteAt
//   suspend <id> YES|NO             setActionSuspended
//   quickCapture <count> <archive>  quickCapture
//   metadata <engine> <command>     launchMetadataService
//   preference <key>                queryComponentPreferenceForKey
//   setPreference <key> <value>     setComponentPreferenceValue (refused)
//   listener <command>              queryListenerForCommandIdentifier (none given)
// Times are seconds since the reference date with six decimals. serve() runs one in a
// process of its own: it publishes "com.kavrell.scheduler" in the process's switchboard,
// writes "ready" to "<record>.ready" once the switchboard has taken it, and serves until
// the process is killed. Calls may come from several connections' queues.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/KLConnectionVendor.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/SocketSwitchboardLink.h"
#include "ipc/SwitchboardConnectionNotifications.h"

namespace kavrell::testing {

class StandInScheduler : public VarnixScheduling {
 public:
  explicit StandInScheduler(PlistArray actions, std::optional<std::string> recordPath = std::nullopt)
      : actions_(std::move(actions)), recordPath_(std::move(recordPath)) {}

  // Answers the actions and the hold time from another thread a while after the link's
  // barrier has passed, as a scheduler answering from its own queue may.
  bool answersLate = false;

  // Canned answers besides the actions; set before the first call.
  PlistDictionary runSummaries;
  PlistDictionary volatileInfo;
  PlistDictionary nextScheduledAction;
  int32_t metadataServer = 0;

  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override {
    reply(kSchedulerComponentVersion);
  }
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override { reply(kComponentBuildNumber); }
  void didInstallComponent() override {}
  void willUninstallComponent() override {}
  void queryComponentPreferenceForKey(const std::string& key, const std::function<void(PlistValue)>& reply) override {
    record("preference " + key);
    reply(PlistValue());
  }
  void setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                   const std::function<void(bool)>& reply) override {
    record("setPreference " + key + " " + value.description());
    reply(false);
  }
  void queryListenerForCommandIdentifier(const std::string& identifier, const PlistDictionary&,
                                         const ListenerReply& reply) override {
    record("listener " + identifier);
    reply(nullptr, 0);
  }
  void queryVolatileInfoWithReply(const std::function<void(PlistDictionary)>& reply) override { reply(volatileInfo); }
  void queryRunSummariesWithReply(const std::function<void(PlistDictionary)>& reply) override { reply(runSummaries); }
  void queryNextScheduledActionInfoWithReply(const std::function<void(PlistDictionary)>& reply) override {
    reply(nextScheduledAction);
  }
  void queryActionsInfoWithReply(const std::function<void(PlistArray)>& reply) override {
    answer([reply, actions = actions_] { reply(actions); });
  }
  void queryHoldTimeWithReply(const std::function<void(double)>& reply) override {
    std::lock_guard lock(mutex_);
    answer([reply, time = holdTime_] { reply(time); });
  }
  void setHoldTime(double time) override {
    {
      std::lock_guard lock(mutex_);
      holdTime_ = time;
    }
    record("hold " + seconds(time));
  }
  void sabotageScheduleTime(double time) override { record("sabotage " + seconds(time)); }
  void setActionToExecuteAt(const std::string& identifier, double time) override {
    record("execute " + identifier + " " + seconds(time));
  }
  void setActionSuspended(const std::string& identifier, bool suspended) override {
    record("suspend " + identifier + (suspended ? " YES" : " NO"));
  }
  void quickCapture(const PlistArray& items, const std::string& archive) override {
    record("quickCapture " + std::to_string(items.size()) + " " + archive);
  }
  void launchMetadataService(const std::string& engine, const std::string& command,
                             const std::function<void(int32_t)>& reply) override {
    record("metadata " + engine + " " + command);
    reply(metadataServer);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  [[noreturn]] static void serve(PlistArray actions, const std::string& recordPath, bool answersLate = false) {
    InstalledSwitchboard switchboard = installSocketSwitchboardConnection();
    auto scheduler = std::make_shared<StandInScheduler>(std::move(actions), recordPath);
    scheduler->answersLate = answersLate;
    KLConnectionServiceSingleton vendor(KLConnectionVendor::anonymousAddress(), 0600, PeerAdmission::user(::geteuid()),
                                        exportScheduling(scheduler));
    vendor.publishWithName(kSchedulerPublishedName);
    switchboard.connection->barrier();
    std::ofstream(recordPath + ".ready") << "ready\n";
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  void answer(std::function<void()> reply) {
    if (!answersLate) return reply();
    std::thread([reply = std::move(reply)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reply();
    }).detach();
  }
  static std::string seconds(double time) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", time);
    return text;
  }
  void record(const std::string& line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    if (recordPath_) std::ofstream(*recordPath_, std::ios::app) << line << "\n";
  }

  PlistArray actions_;
  std::optional<std::string> recordPath_;
  std::mutex mutex_;
  double holdTime_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace kavrell::testing
