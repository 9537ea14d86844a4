/*
 * Hands calls from the scheduler's clients to a VarnixScheduler that it holds only weakly. Changes
 * go through onMainQueue and usually return before they are carried out; queries go through
 * answerOnMainQueue, which blocks until the reply has been made. Once the scheduler is gone,
 * changes are dropped and these queries answer with an empty value or 0. Preferences and listeners
 * come from their own shared objects instead. A metadata server launch first has its command
 * identifier checked, then goes to the starter given at construction.
 */
#include "scheduler/VarnixSchedulerService.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "foundation/Logr.h"
#include "ipc/ListenerConnectionMessaging.h"
#include "platform/ChildProcess.h"
#include "platform/Dispatch.h"
#include "platform/ReferenceDate.h"
#include "scheduler/VarnixScheduler.h"

namespace kavrell {

namespace {

// Compared with the method name of each incoming message, so it must be spelled as the protocol
// sends it; otherwise the question would go to the scheduling export.
constexpr const char* kListenerQuestion = "queryListenerForCommandIdentifier";
constexpr const char* kMetadataServerArgument = "--metadataserver";

// 0, and times that are no date, are none.
std::optional<PlistDate> dateOrNone(double seconds) {
  // Tested first because 0 would otherwise convert to a real date, the reference date itself.
  if (seconds == 0) return std::nullopt;
  return dateFromReferenceInterval(seconds);
}

// Ten digits are enough for the largest 32-bit process id, 2147483647, and few enough that
// std::stoull cannot overflow on 64 bits. The character is taken as unsigned because std::isdigit
// is undefined for negative values.
bool allDigits(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Dots are not accepted, so a name cannot hide a further part: "helper.a.b.812" yields the name
// "a.b" and is refused.
bool isCommandName(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
}

// The metadata server's environment: the scheduler's user, and the same library, runtime
// folder and local root, so it publishes in the same switchboard.
ChildEnvironment metadataServerEnvironment() {
  ChildEnvironment environment = ChildProcess::standardEnvironment(::getuid());
  environment["KLHELPER_CMD_TOOL"] = "no";
  // A variable that is unset or empty is not copied, so whatever the standard environment holds
  // for it stays.
  for (const char* name : {"KAVRELL_LOCAL_ROOT", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(name); value && *value) environment[name] = value;
  return environment;
}

}  // namespace

// An empty starter selects startEngineAsMetadataServer; tests pass their own so that no process is
// started.
VarnixSchedulerService::VarnixSchedulerService(std::weak_ptr<VarnixScheduler> scheduler,
                                               std::shared_ptr<CommandListenerService> listeners,
                                               std::shared_ptr<WBUserPreferences> preferences,
                                               MetadataServerStarter startMetadataServer)
    : scheduler_(std::move(scheduler)),
      listeners_(std::move(listeners)),
      preferences_(std::move(preferences)),
      startMetadataServer_(startMetadataServer ? std::move(startMetadataServer) : startEngineAsMetadataServer) {}

// Both exports are built once and copied into the handler, which picks one by method name. The
// result carries the scheduling protocol, and the listener question never reaches the scheduling
// handler.
ExportedObject VarnixSchedulerService::exported(const std::shared_ptr<VarnixSchedulerService>& service) {
  ExportedObject scheduling = exportScheduling(service);
  ExportedObject listening = listenerServiceExport(service->listeners_);
  return ExportedObject{scheduling.protocol, [scheduling, listening](Message& call, const MessageReply& reply) {
                          if (call.method == kListenerQuestion)
                            listening.handle(call, reply);
                          else
                            scheduling.handle(call, reply);
                        }};
}

// The closure copies the weak pointer and owns the work, not the service, so it can still run
// after the service is destroyed. The scheduler is looked up only when the work runs, and stays
// alive until it ends.
void VarnixSchedulerService::onMainQueue(std::function<void(VarnixScheduler&)> work) const {
  auto run = [scheduler = scheduler_, work = std::move(work)] {
    if (auto alive = scheduler.lock()) work(*alive);
  };
  // On the main queue already, the change is complete when the call returns.
  if (DispatchQueue::main().isCurrent())
    run();
  else
    DispatchQueue::main().async(std::move(run));
}

// Capturing by reference is enough here, since this call does not return before the closure has
// run.
void VarnixSchedulerService::answerOnMainQueue(const std::function<void(VarnixScheduler&)>& work,
                                               const std::function<void()>& orphan) const {
  // Answered before the call returns, so the caller's barrier comes after the reply.
  auto run = [&] {
    if (auto alive = scheduler_.lock())
      work(*alive);
    else
      orphan();
  };
  // Waiting for the main queue from the main queue itself would deadlock, so the work runs in
  // place.
  if (DispatchQueue::main().isCurrent())
    run();
  else
    DispatchQueue::main().sync(run);
}

// ---- Component ----

void VarnixSchedulerService::barrierWithCompletion(const std::function<void()>& completion) { completion(); }

void VarnixSchedulerService::queryComponentVersionWithReply(const std::function<void(std::string)>& reply) {
  reply(kSchedulerComponentVersion);
}

void VarnixSchedulerService::queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) {
  reply(kComponentBuildNumber);
}

void VarnixSchedulerService::willUninstallComponent() {
  onMainQueue([](VarnixScheduler& scheduler) { scheduler.setWillUninstall(); });
}

void VarnixSchedulerService::queryComponentPreferenceForKey(const std::string& key,
                                                            const std::function<void(PlistValue)>& reply) {
  reply(preferences_->valueForKey(key, VarnixScheduler::kDomain));
}

void VarnixSchedulerService::setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                                         const std::function<void(bool)>& reply) {
  // An equal value is neither written nor synchronized, and the caller is told false.
  const bool changed = !(preferences_->valueForKey(key, VarnixScheduler::kDomain) == value);
  if (changed) {
    preferences_->setValue(value, key, VarnixScheduler::kDomain);
    preferences_->synchronize();
  }
  // The reply goes out before the held actions are looked at, so a true answer says that the value
  // is stored, not that any held action has been released.
  reply(changed);
  if (!changed) return;
  // A changed limit takes effect at once.
  DispatchQueue::main().async([scheduler = scheduler_] {
    if (auto alive = scheduler.lock()) alive->checkHeldActions();
  });
}

void VarnixSchedulerService::queryListenerForCommandIdentifier(const std::string& identifier,
                                                               const PlistDictionary& info,
                                                               const ListenerReply& reply) {
  auto listener = listeners_->listenerForCommandIdentifier(identifier, info);
  // Roles are read only from a listener that was found; without one the reply is null with roles
  // 0.
  reply(listener, listener ? listener->roles() : 0);
}

// ---- Queries ----

void VarnixSchedulerService::queryVolatileInfoWithReply(const std::function<void(PlistDictionary)>& reply) {
  answerOnMainQueue([reply](VarnixScheduler& scheduler) { reply(scheduler.volatileInfoIncludingNextExecution(false)); },
              [reply] { reply({}); });
}

void VarnixSchedulerService::queryRunSummariesWithReply(const std::function<void(PlistDictionary)>& reply) {
  answerOnMainQueue([reply](VarnixScheduler& scheduler) { reply(scheduler.runSummaries()); }, [reply] { reply({}); });
}

void VarnixSchedulerService::queryNextScheduledActionInfoWithReply(const std::function<void(PlistDictionary)>& reply) {
  answerOnMainQueue([reply](VarnixScheduler& scheduler) { reply(scheduler.nextScheduledActionInfo()); },
              [reply] { reply({}); });
}

void VarnixSchedulerService::queryActionsInfoWithReply(const std::function<void(PlistArray)>& reply) {
  answerOnMainQueue([reply](VarnixScheduler& scheduler) { reply(scheduler.actionsInfo()); }, [reply] { reply({}); });
}

void VarnixSchedulerService::queryHoldTimeWithReply(const std::function<void(double)>& reply) {
  // On the main queue, behind any hold still being set.
  answerOnMainQueue(
      [reply](VarnixScheduler&) {
        // The hold is read from ActionSummary's static state, not from the scheduler object. No
        // hold is reported as 0, the same value that setHoldTime takes as none.
        const auto hold = ActionSummary::scheduleHoldDate();
        reply(hold ? referenceIntervalOfDate(*hold) : 0);
      },
      [reply] { reply(0); });
}

// ---- Schedule ----

void VarnixSchedulerService::setHoldTime(double holdTime) {
  // The conversion happens on the caller's side, so the queued work carries a date or nothing.
  onMainQueue([date = dateOrNone(holdTime)](VarnixScheduler& scheduler) { scheduler.setHoldTime(date); });
}

void VarnixSchedulerService::sabotageScheduleTime(double seconds) {
  // A span that is no number, or none, holds nothing.
  if (!(seconds > 0)) return;
  onMainQueue([seconds](VarnixScheduler& scheduler) { scheduler.sabotageScheduleTime(seconds); });
}

void VarnixSchedulerService::setActionToExecuteAt(const std::string& actionIdentifier, double time) {
  // The identifier is copied because the caller's string may be gone by the time the work runs.
  onMainQueue([actionIdentifier, date = dateOrNone(time)](VarnixScheduler& scheduler) {
    scheduler.setActionToExecuteAt(actionIdentifier, date);
  });
}

void VarnixSchedulerService::setActionSuspended(const std::string& actionIdentifier, bool suspended) {
  onMainQueue([actionIdentifier, suspended](VarnixScheduler& scheduler) {
    scheduler.setActionSuspended(actionIdentifier, suspended);
  });
}

void VarnixSchedulerService::quickCapture(const PlistArray& itemPaths, const std::string& archivePath) {
  // Paths are passed on as they came; nothing is checked at this level.
  onMainQueue([itemPaths, archivePath](VarnixScheduler& scheduler) { scheduler.quickCapture(itemPaths, archivePath); });
}

// ---- Metadata server ----

bool VarnixSchedulerService::isCommandIdentifier(const std::string& identifier) {
  static const std::string prefix = "helper.";
  if (identifier.compare(0, prefix.size(), prefix) != 0) return false;
  // For "helper.verify-stack.9" the last dot is at 19, giving the name from 7 to 18 and the pid
  // "9". In "helper.812" the last dot is the prefix's own, at 6; without the size test the length
  // below would wrap around and "812" would pass as both name and pid.
  const size_t dot = identifier.rfind('.');
  if (dot == std::string::npos || dot < prefix.size()) return false;
  const std::string pid = identifier.substr(dot + 1);
  // The digit test must come before std::stoull, which throws on text without a number. A value
  // such as 9999999999 passes the digit test but is refused by the pid_t limit where that type has
  // 32 bits.
  return isCommandName(identifier.substr(prefix.size(), dot - prefix.size())) && allDigits(pid) &&
         std::stoull(pid) > 0 && std::stoull(pid) <= uint64_t(std::numeric_limits<pid_t>::max());
}

std::optional<pid_t> VarnixSchedulerService::startEngineAsMetadataServer(const std::string& commandIdentifier) {
  WBFileInfo::Ref engine = VarnixScheduler::engineProgram();
  if (!engine) return std::nullopt;
  ChildLaunch request;
  request.program = engine->path();
  request.arguments = {kMetadataServerArgument, commandIdentifier};
  request.environment = metadataServerEnvironment();
  // The server's error output goes to the scheduler's own standard error.
  request.standardError = ChildOutput::toDescriptor(2);
  // Shared with the waiting thread below, which keeps the object alive after this function has
  // returned.
  auto server = std::make_shared<ChildProcess>(request);
  const pid_t pid = server->processIdentifier();
  // The server ends by itself once its command has gone; reaped then.
  std::thread([server] { server->wait(); }).detach();
  return pid;
}

void VarnixSchedulerService::launchMetadataService(const std::string& enginePath, const std::string& commandIdentifier,
                                                   const std::function<void(int32_t)>& reply) {
  // Whatever the caller names, only the scheduler's own engine runs, and only for an
  // engine's command.
  if (!isCommandIdentifier(commandIdentifier)) {
    Logr::debugFormat("%s refused for command '%s' (engine %s)", "-[VarnixScheduler launchMetadataService:]",
                      commandIdentifier.c_str(), enginePath.c_str());
    reply(0);
    return;
  }
  std::optional<pid_t> server;
  // A starter that throws must not keep the caller from getting its reply; the failure is logged
  // and answered with 0, as a starter returning nothing is.
  try {
    server = startMetadataServer_(commandIdentifier);
  } catch (const std::exception& e) {
    LogLine line = Logr::debugFormat("metadata server for %s could not start", commandIdentifier.c_str());
    Logr::log(kLogDetails, line, e);
  }
  reply(server ? int32_t(*server) : 0);
}

}  // namespace kavrell
