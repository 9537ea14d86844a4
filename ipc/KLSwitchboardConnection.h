// KLSwitchboardConnection: this process's connection to the switchboard, the registry of
// named endpoints and relay of notifications between the system's programs. It keeps
// the process's observers (its subscriber) and published endpoints itself and sends all
// of them again, with the user it works for, on every new link: after the link was lost,
// after a restarted switchboard announced itself, or when it moves from the system
// switchboard to the user's own.
//
// Every wait is bounded by the call limit; a wait that runs out tears the link down so a
// late answer never reaches a later call, and a lost link ends every wait at once.
// Made through make(); any thread may use it. Observer blocks run on the link's threads
// (callers that need another thread move the work there themselves).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "ipc/SwitchboardLink.h"
#include "ipc/SwitchboardSubscriber.h"

namespace kavrell {

class KLSwitchboardConnection : public std::enable_shared_from_this<KLSwitchboardConnection> {
 public:
  using ObserverBlock = LocalObserver::Block;
  using PublicationBlock = std::function<void()>;

  static constexpr const char* kSystemServiceName = "com.kavrell.switchboard";
  static constexpr const char* kPublishedNotification = "SwitchboardEndpointPublished";
  static constexpr const char* kRedactedNotification = "SwitchboardEndpointRedacted";
  static constexpr const char* kSwitchboardSource = "Switchboard";

  // The per-user switchboard service of this process: "com.kavrell.switchboard.%u" with
  // the effective user, or with the user the process works for when it runs as root.
  static std::string userSwitchboardServiceName();
  static std::string userSwitchboardServiceName(uid_t effectiveUser, uid_t workingUser);

  // user: the user this process works for (sent with setUser on every new link).
  static std::shared_ptr<KLSwitchboardConnection> make(std::shared_ptr<SwitchboardLink> link, uint32_t user,
                                                       std::string userServiceName);
  ~KLSwitchboardConnection();
  KLSwitchboardConnection(const KLSwitchboardConnection&) = delete;
  KLSwitchboardConnection& operator=(const KLSwitchboardConnection&) = delete;

  // The process's shared connection (none until one is set at start).
  static std::shared_ptr<KLSwitchboardConnection> shared();
  static void setShared(std::shared_ptr<KLSwitchboardConnection> connection);

  bool connected() const;
  // The current link's service name, else the per-user one.
  std::string identifier() const;
  // The switchboard's calls, connecting first when needed; null when none answers.
  std::shared_ptr<SwitchboardCalls> switchboardProxy();
  // A barrier round trip, connecting first when needed; false (the failure in error) when
  // no switchboard answered within the call limit.
  bool ping(std::optional<KLException>* error = nullptr);
  // Returns once the switchboard has handled every message sent before; raises "IPC"
  // when it cannot say so within the call limit.
  void barrier();
  void disconnect();
  void setCallLimit(std::chrono::milliseconds limit);

  // Observers. An ID names the observer within the process (a second registration
  // under it replaces the first, here and in the switchboard); without one a new
  // ".anon.<n>" ID is made. Returns the ID. A source of none observes every source.
  std::string addObserver(const std::optional<std::string>& observerID, const std::string& name,
                          const std::optional<std::string>& source, ObserverBlock block);
  std::string addObserver(const std::optional<std::string>& observerID, const std::string& name, ObserverBlock block);
  void removeObserver(const std::string& observerID);
  void removeObserversWithPrefix(const std::string& prefix);
  void removeAllObservers();
  // Watches a published name: published runs at once when the name is published now and
  // at every later publication; redacted runs at every redaction. Either may be empty.
  void addObserver(const std::string& observerID, const std::string& whenName, PublicationBlock published,
                   PublicationBlock redacted);
  void removePublishedObserver(const std::string& observerID, const std::string& name);

  void postNotification(const std::string& name, const std::optional<std::string>& source,
                        const PlistDictionary& userInfo);

  // Publications, kept and published again on every new link until redacted.
  void publishEndpoint(std::shared_ptr<ComponentEndpoint> endpoint, const std::string& name);
  void redactEndpoint(const std::string& name);
  void queryEndpoint(const std::string& name, SwitchboardCalls::EndpointReply reply);
  // The endpoint published under name, or null; raises "IPC" when the switchboard does
  // not answer within the call limit.
  std::shared_ptr<ComponentEndpoint> endpointForName(const std::string& name);

  // A switchboard announced its start under serviceName: move to the right switchboard
  // and register everything there.
  void switchboardDidStart(const std::string& serviceName);

  SwitchboardSubscriber& subscriber() { return subscriber_; }

 private:
  struct PendingReply;

  KLSwitchboardConnection(std::shared_ptr<SwitchboardLink> link, uint32_t user, std::string userServiceName);
  void installHandlers();
  void setupProxy(SwitchboardCalls& calls);
  void linkLost();
  // Sends through the proxy and waits for the reply that send's callback reports.
  std::shared_ptr<PendingReply> awaitReply(
      const std::function<void(SwitchboardCalls&, const std::shared_ptr<PendingReply>&)>& send, const char* what);
  // Ends the waits of the pending calls that which picks (all without one).
  void failPendingReplies(const std::function<bool(const PendingReply&)>& which = nullptr);

  const std::shared_ptr<SwitchboardLink> link_;
  const uint32_t user_;
  const std::string userServiceName_;
  SwitchboardSubscriber subscriber_;
  std::atomic<int64_t> callLimitMilliseconds_;

  std::mutex publishedLock_;
  std::map<std::string, std::shared_ptr<ComponentEndpoint>> published_;

  std::mutex pendingLock_;
  std::vector<std::weak_ptr<PendingReply>> pending_;
  // Counts the links made, so a late loss report of an earlier one is told apart.
  std::atomic<uint64_t> linkNumber_{0};
};

}  // namespace kavrell
