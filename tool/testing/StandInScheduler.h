// A stand-in for the scheduler agent, for tests of the tool's scheduler verbs: serves
// VarnixScheduling with a fixed list of actions and a hold time it keeps, and appends
// every call that changes something to a record file, one line each:
//   hold <seconds>            setHoldTime
//   execute <id> <seconds>    setActionToExecuteAt
//   suspend <id> YES|NO       setActionSuspended
// (times as seconds since the reference date, six decimals). serve() runs it in a
// process of its own: it publishes "com.kavrell.scheduler" in the process's switchboard,
// writes "ready" beside the record file once the switchboard has taken it, and serves
// until the process is killed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/KLConnectionVendor.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/SocketSwitchboardLink.h"
#include "ipc/SwitchboardConnectionNotifications.h"

namespace kavrell::testing {

class StandInScheduler : public VarnixScheduling {
 public:
  StandInScheduler(PlistArray actions, std::string recordPath)
      : actions_(std::move(actions)), recordPath_(std::move(recordPath)) {}

  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override {
    reply(kSchedulerComponentVersion);
  }
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override { reply(kComponentBuildNumber); }
  void didInstallComponent() override {}
  void willUninstallComponent() override {}
  void queryComponentPreferenceForKey(const std::string&, const std::function<void(PlistValue)>& reply) override {
    reply(PlistValue());
  }
  void setComponentPreferenceValue(const PlistValue&, const std::string&, const std::function<void(bool)>& reply) override {
    reply(false);
  }
  void queryListenerForCommandIdentifier(const std::string&, const PlistDictionary&, const ListenerReply& reply) override {
    reply(nullptr, 0);
  }
  void queryVolatileInfoWithReply(const std::function<void(PlistDictionary)>& reply) override { reply({}); }
  void queryRunSummariesWithReply(const std::function<void(PlistDictionary)>& reply) override { reply({}); }
  void queryNextScheduledActionInfoWithReply(const std::function<void(PlistDictionary)>& reply) override { reply({}); }
  void queryActionsInfoWithReply(const std::function<void(PlistArray)>& reply) override { reply(actions_); }
  void queryHoldTimeWithReply(const std::function<void(double)>& reply) override {
    std::lock_guard lock(mutex_);
    reply(holdTime_);
  }
  void setHoldTime(double time) override {
    std::lock_guard lock(mutex_);
    holdTime_ = time;
    record("hold " + seconds(time));
  }
  void sabotageScheduleTime(double) override {}
  void setActionToExecuteAt(const std::string& identifier, double time) override {
    std::lock_guard lock(mutex_);
    record("execute " + identifier + " " + seconds(time));
  }
  void setActionSuspended(const std::string& identifier, bool suspended) override {
    std::lock_guard lock(mutex_);
    record("suspend " + identifier + (suspended ? " YES" : " NO"));
  }
  void quickCapture(const PlistArray&, const std::string&) override {}
  void launchMetadataService(const std::string&, const std::string&, const std::function<void(int32_t)>& reply) override {
    reply(0);
  }

  [[noreturn]] static void serve(PlistArray actions, const std::string& recordPath) {
    InstalledSwitchboard switchboard = installSocketSwitchboardConnection();
    auto scheduler = std::make_shared<StandInScheduler>(std::move(actions), recordPath);
    KLConnectionServiceSingleton vendor(KLConnectionVendor::anonymousAddress(), 0600, PeerAdmission::user(::geteuid()),
                                        exportScheduling(scheduler));
    vendor.publishWithName(kSchedulerPublishedName);
    switchboard.connection->barrier();
    std::ofstream(recordPath + ".ready") << "ready\n";
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  static std::string seconds(double time) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", time);
    return text;
  }
  void record(const std::string& line) { std::ofstream(recordPath_, std::ios::app) << line << "\n"; }

  PlistArray actions_;
  std::string recordPath_;
  std::mutex mutex_;
  double holdTime_ = 0;
};

}  // namespace kavrell::testing
