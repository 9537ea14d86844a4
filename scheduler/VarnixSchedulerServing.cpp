// VarnixScheduler: what its service asks of it (run requests, suspension, one-time
// captures, the information the callers show) and the service's endpoint.
#include <algorithm>

#include "actions/ActionItem.h"
#include "actions/CaptureVerb.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "platform/ReferenceDate.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandListenerServiceVendor.h"
#include "repository/package/RepositoryPathReference.h"
#include "scheduler/SchedulerPowerRequests.h"
#include "scheduler/VarnixScheduler.h"
#include "scheduler/VarnixSchedulerService.h"

namespace kavrell {

namespace {

// Only the wording of the log hangs on this: a request 2 s ahead, or one already past, is logged
// as "immediately", one 10 s ahead with its date. When the run starts is not touched by it.
constexpr double kImmediateSeconds = 3;
constexpr auto kVolatileSaveDelay = std::chrono::seconds(10);

// Measured on the clock of ActionSummary, not the system's, so it agrees with the dates the
// summaries use. A date already past gives a negative number.
double secondsUntil(PlistDate date) { return std::chrono::duration<double>(date - ActionSummary::now()).count(); }

// The UUID is not part of the message: it is attached, as "actionID", to the line that the first
// call returns, so the plain line has to be logged first.
void logWithAction(const std::string& message, const std::string& uuid) {
  LogLine line = Logr::log(kLogPlain, nullptr, message);
  Logr::log(kLogSubrosa, line, "actionID", PlistValue(uuid));
}

// Absolute paths and file URLs; a relative path means nothing to the scheduler.
PlistArray absoluteItems(const PlistArray& items) {
  PlistArray kept;
  for (const auto& item : items)
    if (const std::string* text = item.string(); text && (text->rfind('/', 0) == 0 || text->rfind("file:", 0) == 0))
      kept.push_back(item);
  return kept;
}

// The order of the words is fixed, so a summary with a schedule and an archive warning gives
// "archive,schedule". Without warnings the text is empty, and actionEntry then leaves "warn" out.
std::string warnings(const ActionSummary& summary) {
  std::vector<std::string> words;
  if (summary.repositoryWarning()) words.push_back("archive");
  if (summary.actionWarning()) words.push_back("action");
  if (summary.scheduleWarning()) words.push_back("schedule");
  std::string joined;
  for (const auto& word : words) joined += (joined.empty() ? "" : ",") + word;
  return joined;
}

// The first six keys in order, until one has no value; then the three that apply.
PlistDictionary actionEntry(ActionSummary& summary) {
  PlistDictionary entry;
  const auto reference = summary.repositoryReference();
  const std::optional<std::string> archivePath = reference ? reference->path() : std::nullopt;
  const std::optional<std::string> archiveName = summary.repositoryDisplayName();
  // The keys build on one another: without a UUID none of the six is set, with a UUID but an empty
  // title only "uuid" is.
  const bool titled = summary.uuid() && !summary.actionTitle().empty();
  if (titled) {
    entry["uuid"] = *summary.uuid();
    entry["title"] = summary.actionTitle();
    entry["status"] = int64_t(summary.status());
    entry["runnable"] = summary.runnable();
    // The archive's name is given only along with its path; a name without a path is left out.
    if (archivePath) {
      entry["reppath"] = *archivePath;
      if (archiveName) entry["repname"] = *archiveName;
    }
  } else if (summary.uuid()) {
    entry["uuid"] = *summary.uuid();
  }
  if (summary.hasSchedule()) entry["scheduledesc"] = summary.scheduleDescription();
  if (const auto next = summary.nextExecution())
    entry["next"] = stringWithReadableDateTime(next, 2 | kNoRelativeDateStyle, 1);
  if (const std::string warn = warnings(summary); !warn.empty()) entry["warn"] = warn;
  return entry;
}

}  // namespace

// The service gets a weak pointer because the scheduler owns the service, and a strong one back
// would keep both alive for good. weak_from_this() is empty until a shared_ptr owns the scheduler,
// so this cannot be called from the constructor.
void VarnixScheduler::startService() {
  service_ = std::make_shared<VarnixSchedulerService>(weak_from_this(), CommandListenerService::sharedService(),
                                                      environment_.preferences);
  // Without publishing, service_ still exists and can be used within the process; only the
  // endpoint is missing.
  if (!environment_.publishListenerService) return;
  // One endpoint: callers reach the scheduler there, and commands the running actions'
  // listeners.
  try {
    // If the vendor's constructor throws a KLException, listenerVendor_ is not assigned, the
    // failure is logged and the scheduler goes on without an endpoint.
    listenerVendor_ = std::make_unique<CommandListenerServiceVendor>(CommandListenerService::sharedService(), kServiceName,
                                                                     VarnixSchedulerService::exported(service_));
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogWarning, nullptr, "Scheduler service could not be published", &e);
  }
}

void VarnixScheduler::saveVolatileSoon() {
  // Each call moves the one timer on again, so a burst of changes is saved once: changes at 0, 4
  // and 8 s lead to a save at 18 s. Without a timer nothing is put off or saved here.
  if (syncronizePreferencesTimer_) syncronizePreferencesTimer_.setNextFireTime(DispatchClock::now() + kVolatileSaveDelay);
}

// Asks for one run at the date, or with no date takes an earlier request back. A UUID the index
// does not know, or a missing index, changes nothing.
void VarnixScheduler::setActionToExecuteAt(const std::string& uuid, std::optional<PlistDate> date) {
  Logr::debugFormat("%s action=%s toExecuteAt=%f", "-[VarnixScheduler setAction:toExecuteAt:]", uuid.c_str(),
                    date ? referenceIntervalOfDate(*date) : 0.0);
  auto summary = actionsIndex_ ? actionsIndex_->summaryForUUID(uuid) : nullptr;
  if (!summary) return;
  flagGlobalScheduleChange();
  if (date) {
    const std::string when = secondsUntil(*date) <= kImmediateSeconds
                                 ? std::string("immediately")
                                 : "at " + stringWithReadableDurableDateTime(date);
    logWithAction("Action '" + summary->actionTitle() + "' set to run " + when, uuid);
  } else if (summary->onceExecution()) {
    // Logged only if there was a request to cancel. This reads the old value, so it has to come
    // before setOnceExecution below replaces it.
    logWithAction("Action '" + summary->actionTitle() + "' run request canceled", uuid);
  }
  summary->setOnceExecution(date);
  saveVolatileSoon();
}

void VarnixScheduler::setActionSuspended(const std::string& uuid, bool suspended) {
  auto summary = actionsIndex_ ? actionsIndex_->summaryForUUID(uuid) : nullptr;
  // Asking for the state the action already has ends here, so it is neither logged nor saved and
  // flags no change of the schedule.
  if (!summary || summary->isSuspended() == suspended) return;
  summary->setSuspended(suspended);
  logWithAction(std::string(suspended ? "Suspended" : "Activated") + " schedule for " + summary->actionTitle() + " action",
                uuid);
  flagGlobalScheduleChange();
  // The new state is set above before the schedule is worked out again, so that the update goes by
  // it.
  summary->updateSchedule();
  saveVolatileSoon();
}

void VarnixScheduler::quickCapture(const PlistArray& items, const std::string& archivePath) {
  const PlistArray paths = absoluteItems(items);
  // Relative items are dropped silently as long as one absolute item is left. The archive must be
  // a plain absolute path: a file URL is accepted among the items but not here.
  if (paths.empty() || archivePath.rfind('/', 0) != 0) {
    Logr::debugFormat("%s ignored: no absolute items or archive path", "-[VarnixScheduler quickCapture:toRepository:]");
    return;
  }
  auto verb = std::make_shared<CaptureVerb>();
  verb->captureSet()->setPaths(WBPath::arrayFromPathsOrURLs(paths));
  auto action = ActionItem::make();
  action->setRepositoryReference(RepositoryPathReference::referenceToPath(archivePath));
  action->setVerb(verb);
  startAction(action, ActionSummary::now(), true);
}

PlistArray VarnixScheduler::actionsInfo() const {
  PlistArray info;
  // Before there is an index the callers get an empty list, not an error.
  if (!actionsIndex_) return info;
  const auto summaries = actionsIndex_->actionSummaries();
  info.reserve(summaries.size());
  for (const auto& summary : summaries) {
    PlistValue entry(actionEntry(*summary));
    info.push_back(std::move(entry));
  }
  return info;
}

PlistDictionary VarnixScheduler::nextScheduledActionInfo() const {
  // A power request scheduled after the actions comes next (a sleep, a shutdown).
  if (powerRequests_ && powerRequests_->postActionRequest()) {
    const ActionPowerRequest& request = *powerRequests_->postActionRequest();
    // A request without a description still gives a "title", an empty one, so both keys are there
    // whenever the dictionary is not empty.
    return {{"time", request.date()}, {"title", request.requestDescription().value_or("")}};
  }
  // Both the action and its time must be known; otherwise the empty dictionary says that nothing
  // is coming.
  if (!nextActionSummary_ || !nextExecutionTime_) return {};
  return {{"time", *nextExecutionTime_}, {"title", nextActionSummary_->actionTitle()}};
}

PlistDictionary VarnixScheduler::runSummaries() const {
  PlistDictionary summaries;
  if (!actionsIndex_) return summaries;
  // A running action that the index does not know, or whose summary has no run summary, is
  // skipped, so the result can have fewer entries than runningActions_.
  for (const auto& [uuid, running] : runningActions_)
    if (auto summary = actionsIndex_->summaryForUUID(uuid); summary && summary->runSummary())
      summaries[uuid] = PlistValue(PlistObjectRef(summary->runSummary()));
  return summaries;
}

}  // namespace kavrell
