// StandInCommand: a CommandMessaging for the helper runtime's tests, which cannot link
// the command library. It records the messages that steer it (with the thread each came
// on), attaches direct listeners through real ListenerDirectConnections that the test
// then drives as a command's monitor would, and answers queries from its fields. A test
// may make any message raise (failWith), as a lost link would.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "ipc/CommandMessaging.h"
#include "ipc/ListenerDirectConnection.h"

namespace kavrell::testing {

// Nearly every message passes through note(), which either logs it with its thread or throws the
// failure set by failWith, so a failed message changes no state and gives no reply. Replies run
// inline on the calling thread with the mutex released. The run state is driven by the test: run
// and cancelFrom are only logged, and setFinished alone changes what the queries answer. Direct
// listeners are kept in a map by identifier, from addDirectListener until
// removeListenerWithIdentifier, and connection() hands them to the test.
class StandInCommand : public CommandMessaging {
 public:
  struct Message {
    std::string name;
    std::thread::id thread;
    // Stays 0 for other messages, so a cancel from source 0 is told apart only by its name.
    int64_t value = 0;  // the cancel source
    std::string text;   // the identifier removed, the hold reason, the action identifier
  };

  explicit StandInCommand(std::string processIdentifier = "helper.verify.4711")
      : processIdentifier_(std::move(processIdentifier)) {}

  // Every message from now on raises this exception (none: they work again).
  void failWith(std::optional<KLException> failure) {
    std::lock_guard<std::mutex> guard(mutex_);
    failure_ = std::move(failure);
  }
  void setFinished(bool finished) { finished_.store(finished); }

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
  }
  std::vector<std::string> messageNames() const {
    std::vector<std::string> names;
    // messages() returns a copy taken under the lock, so this loop runs unlocked while other
    // threads may still add messages.
    for (const auto& message : messages()) names.push_back(message.name);
    return names;
  }
  // The direct listener connection made for the identifier (null when none or removed).
  std::shared_ptr<ListenerDirectConnection> connection(const std::string& identifier) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = connections_.find(identifier);
    // The caller gets shared ownership, so a connection already fetched outlives its removal from
    // the map.
    return found == connections_.end() ? nullptr : found->second;
  }

  void barrierWithCompletion(const std::function<void()>& completion) override {
    // When a failure is set this throws, and the completion is never called.
    note("barrier");
    completion();
  }
  // This and the build number skip note(): they are not logged and still answer while a failure is
  // set.
  void queryComponentVersionWithReply(const Reply<std::string>& reply) override { reply(kHelperComponentVersion); }
  void queryBuildNumberWithReply(const Reply<uint32_t>& reply) override { reply(kComponentBuildNumber); }
  void didInstallComponent() override { note("didInstallComponent"); }
  void willUninstallComponent() override { note("willUninstallComponent"); }
  void queryNameWithReply(const Reply<std::string>& reply) override {
    note("queryName");
    reply("verify");
  }
  void queryHumanReadableNameWithReply(const Reply<std::string>& reply) override {
    note("queryHumanReadableName");
    reply("Verify");
  }
  void queryProcessIdentifierWithReply(const Reply<std::string>& reply) override {
    note("queryProcessIdentifier");
    reply(processIdentifier_);
  }
  void setProcessIdentifier(std::optional<std::string>) override { note("setProcessIdentifier"); }
  void setCustomDescription(const std::optional<std::string>&) override { note("setCustomDescription"); }
  void setActionUUID(std::optional<std::string> uuid) override {
    // Must come before the lock below, since note() takes the same non-recursive mutex. A cleared
    // identifier is logged as empty text, just like an empty one; queryActionUUID still tells them
    // apart.
    note("setActionUUID", 0, uuid.value_or(""));
    std::lock_guard<std::mutex> guard(mutex_);
    actionUUID_ = std::move(uuid);
  }
  void queryActionUUIDWithReply(const Reply<std::optional<std::string>>& reply) override {
    note("queryActionUUID");
    std::optional<std::string> uuid;
    {
      // Copied in a scope of its own so that the reply runs unlocked and may send further messages
      // here without deadlock.
      std::lock_guard<std::mutex> guard(mutex_);
      uuid = actionUUID_;
    }
    reply(uuid);
  }
  void queryDisplayDescriptionWithReply(const Reply<std::string>& reply) override {
    note("queryDisplayDescription");
    reply("Verify");
  }
  void holdWithReason(const std::string& reason) override {
    note("holdWithReason", 0, reason);
    // Set only after note() has returned, so a hold that raised leaves the flag as it was.
    held_.store(true);
  }
  void releaseHold() override {
    note("releaseHold");
    held_.store(false);
  }
  void setPrologScriptPath(std::shared_ptr<WBPath>) override { note("setPrologScriptPath"); }
  void setEpilogScriptPath(std::shared_ptr<WBPath>) override { note("setEpilogScriptPath"); }
  void setScriptsNeedUI(bool) override { note("setScriptsNeedUI"); }
  void setMonitorAutoconnect(bool) override { note("setMonitorAutoconnect"); }
  void setPerilousMode(bool) override { note("setPerilousMode"); }
  void redirectLogPathToFile(int) override { note("redirectLogPathToFile"); }

  std::string addDirectListener(const std::shared_ptr<CommandListener>& listener) override {
    note("addDirectListener");
    auto connection = std::make_shared<ListenerDirectConnection>(listener, processIdentifier_);
    std::lock_guard<std::mutex> guard(mutex_);
    // The map shares ownership, and its key is the identifier returned to the caller, which
    // connection() and the removal look up.
    connections_[connection->connectionIdentifier()] = connection;
    return connection->connectionIdentifier();
  }
  void addListenerToPublishedService(const std::string&) override { note("addListenerToPublishedService"); }
  void removeListenerWithIdentifier(const std::string& identifier) override {
    note("removeListenerWithIdentifier", 0, identifier);
    std::lock_guard<std::mutex> guard(mutex_);
    // Erasing an unknown identifier does nothing, though the message is still logged.
    connections_.erase(identifier);
  }

  void queryRunStateWithReply(const std::function<void(bool, bool, bool)>& reply) override {
    note("queryRunState");
    // The order is running, finished, held. A new object answers true, false, false, even before
    // run(); after setFinished(true) and a hold it answers false, true, true.
    reply(!finished_.load(), finished_.load(), held_.load());
  }
  void queryIsRunningWithReply(const Reply<bool>& reply) override {
    note("queryIsRunning");
    reply(!finished_.load());
  }
  void queryIsFinishedWithReply(const Reply<bool>& reply) override {
    note("queryIsFinished");
    reply(finished_.load());
  }
  void run() override { note("run"); }
  void runWithReply(ExceptionDataReply) override { note("runWithReply"); }
  void queryExecutionExceptionDataWithReply(const ExceptionDataReply& reply) override {
    note("queryExecutionExceptionData");
    // Reports no exception, whatever the finished flag says.
    reply(std::nullopt);
  }
  void cancelFrom(int32_t source) override { note("cancelFrom", source); }

 private:
  void note(const std::string& name, int64_t value = 0, const std::string& text = {}) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Throws a copy and keeps the failure, so later messages raise too until failWith is given
    // none. The guard frees the mutex as the exception leaves.
    if (failure_) throw *failure_;
    messages_.push_back({name, std::this_thread::get_id(), value, text});
  }

  const std::string processIdentifier_;
  // Guards the failure, the log, the connections and the action identifier; the two flags are
  // atomic and are read without it.
  mutable std::mutex mutex_;
  std::optional<KLException> failure_;
  std::vector<Message> messages_;
  std::map<std::string, std::shared_ptr<ListenerDirectConnection>> connections_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> held_{false};
  std::optional<std::string> actionUUID_;
};

}  // namespace kavrell::testing
