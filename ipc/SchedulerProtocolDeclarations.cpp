/*
 * Declares the scheduler's protocol and joins it to VarnixScheduling on both sides.
 * makeSchedulingDeclaration builds one method table in two variants, which differ only in the
 * classes a run summaries reply may carry. exportScheduling binds the names of the wider variant
 * to a scheduler in this process, while SchedulingProxy sends the same names to a remote one. A
 * method's name, argument order and use of ask or send must therefore agree in the table, the
 * bindings and the proxy.
 */
#include "ipc/SchedulerProtocolDeclarations.h"

#include "ipc/CommandProtocolDeclarations.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {

using namespace argument_classes;

namespace {

// Each row gives the name, one class list per argument, and the reply's lists or nullopt for a
// one-way method. Booleans are declared as numbers, as in setActionSuspended, because that is the
// class they travel as.
const ProtocolDeclaration* makeSchedulingDeclaration(ArgumentClasses runSummaryClasses) {
  return new ProtocolDeclaration(
      "VarnixScheduling",
      {&componentServingProtocol(), &componentPreferencingProtocol(), &commandListenerServiceProviderProtocol()},
      {{"queryVolatileInfoWithReply", {}, {{dictionary()}}},
       {"queryRunSummariesWithReply", {}, {{std::move(runSummaryClasses)}}},
       {"queryNextScheduledActionInfoWithReply", {}, {{dictionary()}}},
       {"queryActionsInfoWithReply", {}, {{array()}}},
       {"queryHoldTimeWithReply", {}, {{number()}}},
       {"setHoldTime", {number()}, std::nullopt},
       {"sabotageScheduleTime", {number()}, std::nullopt},
       {"setActionToExecuteAt", {text(), number()}, std::nullopt},
       {"setActionSuspended", {text(), number()}, std::nullopt},
       {"quickCapture", {array(), text()}, std::nullopt},
       {"launchMetadataService", {text(), text()}, {{number()}}}});
}

}  // namespace

const ProtocolDeclaration& schedulingProtocol() {
  static const ProtocolDeclaration& protocol = *makeSchedulingDeclaration(dictionary());
  return protocol;
}

// The list also holds for items inside the reply, so here a run summary object may be a value in
// the dictionary; schedulingProtocol would refuse it.
const ProtocolDeclaration& schedulerInterface() {
  static const ProtocolDeclaration& protocol = [] () -> const ProtocolDeclaration& {
    ArgumentClasses widened{KeyedArchiver::kDictionaryClass, KeyedArchiver::kStringClass};
    // Asked once, on first use: the class must be registered before that, or the list stays at
    // dictionary and string for the life of the process.
    if (isArchivedClassRegistered(kRunSummaryClassName)) widened.insert(kRunSummaryClassName);
    return *makeSchedulingDeclaration(std::move(widened));
  }();
  return protocol;
}

ExportedObject exportScheduling(std::shared_ptr<VarnixScheduling> scheduler) {
  static const ProtocolDispatcher<VarnixScheduling> dispatcher = [] {
    using S = VarnixScheduling;
    // Every name bound below must be in this declaration or its includes, otherwise onCall raises
    // "Bug" on the first export.
    ProtocolDispatcher<S> d(schedulerInterface());
    bindPreferencingComponent(d);
    d.on("queryVolatileInfoWithReply", &S::queryVolatileInfoWithReply)
        .on("queryRunSummariesWithReply", &S::queryRunSummariesWithReply)
        .on("queryNextScheduledActionInfoWithReply", &S::queryNextScheduledActionInfoWithReply)
        .on("queryActionsInfoWithReply", &S::queryActionsInfoWithReply)
        .on("queryHoldTimeWithReply", &S::queryHoldTimeWithReply)
        .on("setHoldTime", &S::setHoldTime)
        .on("sabotageScheduleTime", &S::sabotageScheduleTime)
        .on("setActionToExecuteAt", &S::setActionToExecuteAt)
        .on("setActionSuspended", &S::setActionSuspended)
        .on("quickCapture", &S::quickCapture)
        .on("launchMetadataService", &S::launchMetadataService);
    return d;
  }();
  // The bindings are made once, but each exported object gets its own copy of them and shares
  // ownership of its scheduler.
  return dispatcher.exported(std::move(scheduler));
}

// The query methods use ask because their rows declare a reply; with send, checkCall would refuse
// the call for its missing serial.
void SchedulingProxy::queryVolatileInfoWithReply(const std::function<void(PlistDictionary)>& reply) {
  remote_.ask("queryVolatileInfoWithReply", reply);
}
void SchedulingProxy::queryRunSummariesWithReply(const std::function<void(PlistDictionary)>& reply) {
  remote_.ask("queryRunSummariesWithReply", reply);
}
void SchedulingProxy::queryNextScheduledActionInfoWithReply(const std::function<void(PlistDictionary)>& reply) {
  remote_.ask("queryNextScheduledActionInfoWithReply", reply);
}
void SchedulingProxy::queryActionsInfoWithReply(const std::function<void(PlistArray)>& reply) {
  remote_.ask("queryActionsInfoWithReply", reply);
}
void SchedulingProxy::queryHoldTimeWithReply(const std::function<void(double)>& reply) {
  remote_.ask("queryHoldTimeWithReply", reply);
}
// The setters and quickCapture are one-way, so the caller gets no sign of whether the scheduler
// received or carried out the request.
void SchedulingProxy::setHoldTime(double holdTime) { remote_.send("setHoldTime", holdTime); }
void SchedulingProxy::sabotageScheduleTime(double seconds) { remote_.send("sabotageScheduleTime", seconds); }
void SchedulingProxy::setActionToExecuteAt(const std::string& actionIdentifier, double time) {
  remote_.send("setActionToExecuteAt", actionIdentifier, time);
}
void SchedulingProxy::setActionSuspended(const std::string& actionIdentifier, bool suspended) {
  remote_.send("setActionSuspended", actionIdentifier, suspended);
}
void SchedulingProxy::quickCapture(const PlistArray& itemPaths, const std::string& archivePath) {
  remote_.send("quickCapture", itemPaths, archivePath);
}
// Both arguments are texts, so the class check would not notice them swapped; their order here
// must match the interface. The process id travels as a number and is cast back to int32_t before
// reply gets it.
void SchedulingProxy::launchMetadataService(const std::string& enginePath, const std::string& commandIdentifier,
                                            const std::function<void(int32_t)>& reply) {
  remote_.ask("launchMetadataService", reply, enginePath, commandIdentifier);
}

}  // namespace kavrell
