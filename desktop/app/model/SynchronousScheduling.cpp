/*
 * Turns each scheduler method into one blocking round trip: the method wraps its arguments in a
 * lambda, and onScheduler runs that lambda against a proxy for the remote side inside the
 * connection's synchronous block. The lambdas hold references to the caller's arguments, which
 * works only because the block is over before the method returns. Results come back solely through
 * the reply callbacks, since the methods all return void.
 */
#include "desktop/app/model/SynchronousScheduling.h"

#include "foundation/Logr.h"
#include "ipc/ComponentConnections.h"
#include "ipc/KLConnection.h"

namespace kavrell {

// The conditional tests the parameter before either branch runs, so moving from it in the first
// branch cannot spoil the test. A null argument, the header's default, selects the shared
// scheduler connection.
SynchronousScheduling::SynchronousScheduling(std::shared_ptr<KLConnection> connection)
    : connection_(connection ? std::move(connection) : schedulerConnection()) {}

// Both the round trip and the call itself sit inside the try, so a std::exception from either ends
// here and the public method returns normally. Anything thrown that is not a std::exception still
// passes through.
void SynchronousScheduling::onScheduler(const std::function<void(VarnixScheduling&)>& call) {
  try {
    connection_->performSynchronousBlock([&](const RemoteProxy& remote) {
      // The proxy is local to the block, so call must not keep the reference it is given.
      SchedulingProxy proxy(remote);
      call(proxy);
    });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

void SynchronousScheduling::barrierWithCompletion(const std::function<void()>& completion) {
  onScheduler([&](VarnixScheduling& s) { s.barrierWithCompletion(completion); });
}
void SynchronousScheduling::queryComponentVersionWithReply(const std::function<void(std::string)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryComponentVersionWithReply(reply); });
}
void SynchronousScheduling::queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryBuildNumberWithReply(reply); });
}
// With no reply to watch, the caller cannot tell a delivered notice from a failed one; a failure
// shows only in the debug log.
void SynchronousScheduling::didInstallComponent() {
  onScheduler([](VarnixScheduling& s) { s.didInstallComponent(); });
}
void SynchronousScheduling::willUninstallComponent() {
  onScheduler([](VarnixScheduling& s) { s.willUninstallComponent(); });
}
void SynchronousScheduling::queryComponentPreferenceForKey(const std::string& key,
                                                           const std::function<void(PlistValue)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryComponentPreferenceForKey(key, reply); });
}
// A caller that starts with false and lets reply overwrite it still holds false after a failed
// round trip, so silence and a false answer look alike unless it also records that reply ran.
void SynchronousScheduling::setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                                        const std::function<void(bool)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.setComponentPreferenceValue(value, key, reply); });
}
void SynchronousScheduling::queryListenerForCommandIdentifier(const std::string& commandIdentifier,
                                                              const PlistDictionary& info,
                                                              const ListenerReply& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryListenerForCommandIdentifier(commandIdentifier, info, reply); });
}
void SynchronousScheduling::queryVolatileInfoWithReply(const std::function<void(PlistDictionary)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryVolatileInfoWithReply(reply); });
}
void SynchronousScheduling::queryRunSummariesWithReply(const std::function<void(PlistDictionary)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryRunSummariesWithReply(reply); });
}
void SynchronousScheduling::queryNextScheduledActionInfoWithReply(const std::function<void(PlistDictionary)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryNextScheduledActionInfoWithReply(reply); });
}
void SynchronousScheduling::queryActionsInfoWithReply(const std::function<void(PlistArray)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryActionsInfoWithReply(reply); });
}
void SynchronousScheduling::queryHoldTimeWithReply(const std::function<void(double)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.queryHoldTimeWithReply(reply); });
}
void SynchronousScheduling::setHoldTime(double holdTime) {
  onScheduler([&](VarnixScheduling& s) { s.setHoldTime(holdTime); });
}
void SynchronousScheduling::sabotageScheduleTime(double seconds) {
  onScheduler([&](VarnixScheduling& s) { s.sabotageScheduleTime(seconds); });
}
void SynchronousScheduling::setActionToExecuteAt(const std::string& actionIdentifier, double time) {
  onScheduler([&](VarnixScheduling& s) { s.setActionToExecuteAt(actionIdentifier, time); });
}
void SynchronousScheduling::setActionSuspended(const std::string& actionIdentifier, bool suspended) {
  onScheduler([&](VarnixScheduling& s) { s.setActionSuspended(actionIdentifier, suspended); });
}
void SynchronousScheduling::quickCapture(const PlistArray& itemPaths, const std::string& archivePath) {
  onScheduler([&](VarnixScheduling& s) { s.quickCapture(itemPaths, archivePath); });
}
// The caller's result variable needs a starting value it can tell from an answer, since a failed
// call leaves it untouched.
void SynchronousScheduling::launchMetadataService(const std::string& enginePath, const std::string& commandIdentifier,
                                                  const std::function<void(int32_t)>& reply) {
  onScheduler([&](VarnixScheduling& s) { s.launchMetadataService(enginePath, commandIdentifier, reply); });
}

}  // namespace kavrell
