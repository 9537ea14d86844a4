/*
 * Answers the monitor's peers by passing their calls to the application delegate. Calls that touch
 * state of the main queue are moved there: those with an answer wait for the block and then reply,
 * the window and history requests are queued and return at once. The life of the service runs from
 * make, which creates the vendor, through publish, which gives it a name, to shutdown. The mutex
 * guards only the vendor pointer, which these steps share with endpoint.
 */
#include "monitor/model/MonitorService.h"

#include <unistd.h>

#include "foundation/DispatchElastic.h"
#include "ipc/ListenerConnectionMessaging.h"
#include "monitor/model/MonitorApplicationDelegate.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Must match the method name carried by the incoming message, since exported() picks the handler
// by comparing the two.
constexpr const char* kListenerQuestion = "queryListenerForCommandIdentifier";

}  // namespace

MonitorService::MonitorService(std::shared_ptr<MonitorApplicationDelegate> application)
    : application_(std::move(application)) {}

MonitorService::~MonitorService() = default;

// Admission is built from the monitor's own effective user ID, so it follows the account the
// process runs under.
PeerAdmission MonitorService::admission() { return PeerAdmission::user(::geteuid()); }

// Joins two exports behind the monitoring protocol: the listener question goes to the listener
// service's handler, every other method to the monitoring one. Both handlers are captured by
// value, so they live as long as the returned object.
ExportedObject MonitorService::exported(const std::shared_ptr<MonitorService>& service) {
  ExportedObject monitoring = exportMonitoring(service);
  ExportedObject listening = listenerServiceExport(service->application_->listenerService());
  return ExportedObject{monitoring.protocol, [monitoring, listening](Message& call, const MessageReply& reply) {
                          // The listener is looked up (and made) on the main queue, as the
                          // activity window's panes live there.
                          if (call.method == kListenerQuestion)
                            ExecuteOnMain([&] { listening.handle(call, reply); });
                          else
                            monitoring.handle(call, reply);
                        }};
}

void MonitorService::barrierWithCompletion(const std::function<void()>& completion) { completion(); }

void MonitorService::queryComponentVersionWithReply(const std::function<void(std::string)>& reply) {
  reply(kMonitorComponentVersion);
}

void MonitorService::queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) {
  reply(kComponentBuildNumber);
}

void MonitorService::queryComponentPreferenceForKey(const std::string& key,
                                                    const std::function<void(PlistValue)>& reply) {
  reply(application_->defaults()->storedValueForKey(key));
}

void MonitorService::setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                                 const std::function<void(bool)>& reply) {
  bool stored = false;
  // The result is captured by reference and read right after, so this relies on ExecuteOnMain
  // returning only once the block has run. The reply is then sent from the calling thread.
  ExecuteOnMain([&] { stored = application_->setComponentPreference(value, key); });
  reply(stored);
}

void MonitorService::queryListenerForCommandIdentifier(const std::string& commandIdentifier,
                                                       const PlistDictionary& info, const ListenerReply& reply) {
  std::shared_ptr<CommandListener> listener;
  ExecuteOnMain([&] { listener = application_->listenerService()->listenerForCommandIdentifier(commandIdentifier, info); });
  // Without a listener the reply carries null and roles 0, which avoids calling roles() on
  // nothing.
  reply(listener, listener ? listener->roles() : 0);
}

void MonitorService::queryCanMonitorCommandName(const std::string& commandName,
                                                const std::function<void(bool)>& reply) {
  reply(MonitorApplicationDelegate::canMonitorCommandName(commandName));
}

void MonitorService::orderMonitorWindowFront() {
  // The block captures the application and not the service, so it can still run after the service
  // is gone.
  DispatchQueue::main().async([application = application_] { application->orderMonitorWindowFront(); });
}

// The window, when it lands, answers whether it is visible; until then it never is.
void MonitorService::orderMonitorWindowFrontIfVisible() {}

// No archive status window yet: it never has a status to show.
void MonitorService::orderStatusWindowFront() {}

void MonitorService::queryStatusWindowHasStatus(const std::function<void(bool)>& reply) { reply(false); }

void MonitorService::refreshRecentRepositoryCache() {
  DispatchQueue::main().async([application = application_] {
    // The hook may be unset, which makes the request a no-op. It is looked up when the block runs,
    // not when the call arrives.
    if (application->services().updateHistory) application->services().updateHistory();
  });
}

void MonitorService::queryRecentlyCapturedRepositoriesWithReply(const std::function<void(PlistArray)>& reply) {
  PlistArray answer;
  // Filled on the main queue and moved into the reply afterwards, so the reply itself does not run
  // inside the main queue's block.
  ExecuteOnMain([&] { answer = application_->recentlyCapturedRepositories(); });
  reply(std::move(answer));
}

void MonitorService::queryRepositoriesForItems(const PlistArray& itemPaths,
                                               const std::function<void(PlistArray)>& reply) {
  PlistArray answer;
  ExecuteOnMain([&] { answer = application_->findRepositoriesForItems(itemPaths); });
  reply(std::move(answer));
}

void MonitorService::setUserNotificationForType(int32_t kind, bool enabled) {
  // Nothing is sent back, so a caller that wants to know the resulting state has to ask
  // queryEnabledUserNotificationForType.
  application_->setUserNotificationForType(kind, enabled);
}

void MonitorService::queryEnabledUserNotificationForType(int32_t kind, const std::function<void(bool)>& reply) {
  reply(application_->deliversUserNotificationType(kind));
}

// A second call keeps the existing vendor. The service must already be owned by a shared_ptr,
// because shared_from_this throws otherwise; that rules out calling this from the constructor.
void MonitorService::make() {
  std::lock_guard lock(mutex_);
  if (vendor_) return;
  vendor_ = std::make_unique<KLConnectionServiceSingleton>(KLConnectionVendor::anonymousAddress(), 0600, admission(),
                                                           exported(shared_from_this()));
}

void MonitorService::publish() {
  std::lock_guard lock(mutex_);
  // Before make() or after shutdown() there is no vendor and the call does nothing.
  if (vendor_) vendor_->publishWithName(kMonitorPublishedName);
}

void MonitorService::shutdown() {
  std::unique_ptr<KLConnectionServiceSingleton> vendor;
  {
    std::lock_guard lock(mutex_);
    // The vendor is taken out under the lock but shut down outside it, so a slow shutdown does not
    // block endpoint() or publish(), and a handler that needs the mutex cannot deadlock with it. A
    // second call finds nothing to shut down.
    vendor = std::move(vendor_);
  }
  if (vendor) vendor->shutdown();
}

std::shared_ptr<SocketEndpoint> MonitorService::endpoint() const {
  std::lock_guard lock(mutex_);
  // Null before make() and again as soon as shutdown() has taken the vendor, so callers must
  // check.
  return vendor_ ? vendor_->endpoint() : nullptr;
}

}  // namespace kavrell
