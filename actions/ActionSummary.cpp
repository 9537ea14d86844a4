/*
 * Keeps an in-memory picture of one action document: its titles, archive, schedule, next run dates
 * and status. A refresh compares the file with the date and identity noted at the last load; if
 * they match, only the schedule is updated, otherwise the whole document is read again. Setters
 * store run dates and states that change between loads and post a notification when listeners need
 * to know. The status is worked out lazily, behind a flag that reloads and some setters raise. The
 * clock and the hold date are shared by the whole process and guarded by one mutex, which does not
 * cover the fields of a summary.
 */
#include "actions/ActionSummary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "actions/ActionItem.h"
#include "actions/CaptureVerb.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

struct SummarySettings {
  std::mutex mutex;
  ActionSummary::Clock clock;
  std::optional<PlistDate> holdDate;
};

// The local static is built at first use, and the language makes that safe when several threads
// arrive at once.
SummarySettings& settings() {
  static SummarySettings shared;
  return shared;
}

PlistDate modificationDateOf(const struct stat& info) {
  // Seconds and nanoseconds are added before the cast, so the fraction is kept as far as the unit
  // of PlistDate allows.
  return PlistDate(std::chrono::duration_cast<PlistDate::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

// ---- Process-wide settings ----

PlistDate ActionSummary::now() {
  SummarySettings& s = settings();
  std::lock_guard lock(s.mutex);
  // An empty clock means system time. A clock that was set is called with the mutex held, so it
  // must not call now or the other settings functions itself.
  return s.clock ? s.clock() : std::chrono::system_clock::now();
}

void ActionSummary::setClock(Clock clock) {
  SummarySettings& s = settings();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}

std::optional<PlistDate> ActionSummary::scheduleHoldDate() {
  SummarySettings& s = settings();
  std::lock_guard lock(s.mutex);
  return s.holdDate;
}

void ActionSummary::setScheduleHoldDate(std::optional<PlistDate> date) {
  SummarySettings& s = settings();
  std::lock_guard lock(s.mutex);
  s.holdDate = date;
}

// ---- The document ----

ActionSummary::Ref ActionSummary::make(const std::string& fileName) {
  // The caller gets a summary even when the document is absent or cannot be read; the missing file
  // date then marks it as not loaded.
  auto summary = std::make_shared<ActionSummary>(fileName);
  summary->reload();
  return summary;
}

std::string ActionSummary::documentPath() {
  return KLPath::userKLPreferencesPathToGroup(ActionItem::kActionsGroup)->path();
}

std::string ActionSummary::absolutePath() const {
  return KLPath::userKLPreferencesPathToGroup(ActionItem::kActionsGroup)->pathToFile(fileName_);
}

std::string ActionSummary::fileURL() const {
  return KLPath::userKLPreferencesPathToGroup(ActionItem::kActionsGroup)->urlToFile(fileName_);
}

void ActionSummary::clearDocumentFields() {
  uuid_.reset();
  fileDate_.reset();
  repositoryReference_.reset();
  shortTitle_.clear();
  actionTitle_.clear();
  customTitle_ = false;
  nextExecution_.reset();
  executionSchedule_.reset();
  predictiveConditions_.clear();
  captureItems_.reset();
  repositoryWarning_ = actionWarning_ = scheduleWarning_ = false;
}

void ActionSummary::reload() {
  // Taken before the fields are cleared, and given back only after the new document has been read
  // without an error.
  const std::optional<PlistDictionary> kept = volatileInfo();
  clearDocumentFields();
  const std::string path = absolutePath();
  struct stat info;
  // lstat does not follow links, so only a missing directory entry leaves quietly here. A link
  // whose target is gone passes this line, fails in the stat below and is logged.
  if (::lstat(path.c_str(), &info) != 0) return;  // no document: not an action file
  try {
    // Examined before the read: a change during the read then shows at the next refresh.
    if (::stat(path.c_str(), &info) != 0)
      throw KLException(KLException::IO, "cannot examine action document").setPOSIXErr(errno, "stat").setStrPath(path);
    readDocument();
    setVolatileInfo(kept);
    // Set only after a successful read, because a file date is what lets isCurrent accept the
    // loaded state.
    fileDate_ = modificationDateOf(info);
    fileIdentity_ = {info.st_dev, info.st_ino, info.st_size};
    statusNeedsEvaluation_ = true;
  } catch (const std::exception& e) {
    // Without a file date the summary is not current, so the next refresh tries the document
    // again.
    fileDate_.reset();
    LogLine line = Logr::logMessageWithExceptionDetails(kLogWarning, LogLine(), "Invalid action file",
                                                        dynamic_cast<const KLException*>(&e));
    Logr::log(kLogDetails, line, "path", PlistValue(path));
  }
}

void ActionSummary::readDocument() {
  ActionItem::Ref item = ActionItem::actionItemFromFile(absolutePath());
  uuid_ = item->uuid();
  repositoryReference_ = item->repositoryReference();
  actionTitle_ = item->displayDescription();
  shortTitle_ = item->shortDescription();
  customTitle_ = item->customDescription().has_value();
  ActionVerb::Ref verb = item->verb();
  actionWarning_ = !verb || !verb->isValid();
  // The summary keeps a copy of its own, apart from the item, which is dropped at the end of this
  // function.
  if (auto schedule = std::dynamic_pointer_cast<const ActionSchedule>(item->schedule()))
    executionSchedule_ = schedule->copy();
  if (auto capture = std::dynamic_pointer_cast<CaptureVerb>(verb)) captureItems_ = capture->captureSet();
  for (const PlistValue& value : item->conditions()) {
    // Only conditions that can both look ahead and cancel a run are kept, as only they can rule
    // out a future date. A value that decodes to nothing is skipped.
    ActionConditionRef condition = ActionCondition::fromDecodedValue(value);
    if (condition && condition->isPredictive() && condition->canCancelAction())
      predictiveConditions_.push_back(condition);
  }
  // Follows the filling of the schedule and the conditions. Starting three seconds back keeps a
  // run that has just come due: at 22:00:02 the search starts from 21:59:59, before a run at
  // 22:00:00.
  nextExecution_ = nextScheduledExecutionAfter(now() - std::chrono::seconds(3));
  scheduleWarning_ = executionSchedule_ && !executionSchedule_->isValid();
}

bool ActionSummary::isCurrent() const {
  if (!fileDate_) return false;
  const std::string path = absolutePath();
  struct stat info;
  // Read access is asked for separately, because a change of permissions leaves the modification
  // date as it was.
  if (::stat(path.c_str(), &info) != 0 || ::access(path.c_str(), R_OK) != 0) return false;
  // The identity catches a replacement within one tick of the file system's clock.
  return modificationDateOf(info) == *fileDate_ &&
         FileIdentity{info.st_dev, info.st_ino, info.st_size} == fileIdentity_;
}

// Returns true after any reload, even a failed one; for a current document the answer is that of
// updateSchedule.
bool ActionSummary::refresh() {
  if (isCurrent()) return updateSchedule();
  reload();
  return true;
}

// ---- Plain accessors ----

std::optional<std::string> ActionSummary::repositoryDisplayName() const {
  return repositoryReference_ ? repositoryReference_->displayName() : std::nullopt;
}

std::string ActionSummary::scheduleDescription() const {
  return executionSchedule_ ? executionSchedule_->displayDescription() : std::string();
}

std::shared_ptr<const ActionEventSchedule> ActionSummary::eventSchedule() const {
  return std::dynamic_pointer_cast<const ActionEventSchedule>(executionSchedule_);
}

// ---- Status ----

int32_t ActionSummary::status() {
  if (statusNeedsEvaluation_) evaluateStatus();
  return status_;
}

void ActionSummary::reevaluateStatus() {
  statusNeedsEvaluation_ = true;
  evaluateStatus();
}

void ActionSummary::evaluateStatus() {
  auto events = eventSchedule();
  // An action that waits for its archive to appear needs no reachable archive now.
  const bool waitsForArchive = events && events->event() == ActionEventSchedule::kRepositoryEvent;
  repositoryWarning_ = !waitsForArchive && !isRepositoryValid();
  // The order of the cases sets the precedence: a warning hides everything else, and a suspended
  // action reads as suspended even while it is ignoring events. Ignoring is reported for event
  // schedules only.
  if (actionWarning_ || scheduleWarning_ || repositoryWarning_) {
    status_ = kInvalid;
  } else if (hasSchedule()) {
    status_ = suspended_ ? kSuspended : (events && isIgnoring() ? kIgnoring : kScheduled);
  } else {
    status_ = kRunnable;
  }
  statusNeedsEvaluation_ = false;
}

// ---- Setters ----

bool ActionSummary::store(std::optional<PlistDate>& field, const std::optional<PlistDate>& date) {
  // Two empty dates compare equal, so clearing a field that is already empty is no change and
  // posts nothing.
  if (field == date) return false;
  field = date;
  return true;
}

void ActionSummary::postUnlessSuspended(bool changed) {
  // While suspended, a new date is stored without a notification; setSuspended posts one when the
  // suspension ends.
  if (changed && !suspended_) fireScheduleChangedNotification();
}

void ActionSummary::setNextExecution(std::optional<PlistDate> date) { postUnlessSuspended(store(nextExecution_, date)); }

void ActionSummary::setEventExecution(std::optional<PlistDate> date) {
  postUnlessSuspended(store(eventExecution_, date));
}

void ActionSummary::setIgnoreUntil(std::optional<PlistDate> date) {
  auto events = eventSchedule();
  // Without an event schedule that ignores, the date is replaced by none, which also clears one
  // stored earlier. setRepeatExecution does the same for repeating.
  if (!events || !events->ignore()) date.reset();
  statusNeedsEvaluation_ = true;
  postUnlessSuspended(store(ignoreUntil_, date));
}

void ActionSummary::setRepeatExecution(std::optional<PlistDate> date) {
  auto events = eventSchedule();
  if (!events || !events->repeat()) date.reset();
  postUnlessSuspended(store(repeatExecution_, date));
}

void ActionSummary::setOnceExecution(std::optional<PlistDate> date) {
  // Unlike the other dates, this one is announced even when it is unchanged or the action is
  // suspended.
  onceExecution_ = date;
  fireScheduleChangedNotification();
}

void ActionSummary::setCanRepeat(bool armed) {
  if (canRepeat_ == armed) return;
  canRepeat_ = armed;
  fireScheduleChangedNotification();
}

void ActionSummary::setSuspended(bool suspended) {
  // An action without a schedule cannot be suspended: the request then counts as false, which also
  // lifts an existing suspension.
  const bool effective = suspended && hasSchedule();
  if (effective == suspended_) return;
  suspended_ = effective;
  statusNeedsEvaluation_ = true;
  fireScheduleChangedNotification();
}

void ActionSummary::setRunSummary(ActionRunSummary::Ref summary) {
  // The same object, two absent summaries or two with equal contents all count as no change.
  const bool same = summary == runSummary_ || (summary && runSummary_ && summary->isEqual(*runSummary_));
  if (same) return;
  // Attaching or removing a run always counts; a new hold reason alone does not.
  const bool sameStart = summary && runSummary_ && summary->startTime() == runSummary_->startTime();
  // The start times have to be compared before this move, which overwrites the old summary. A
  // summary with the same start time is stored silently; a different start, or a change to or from
  // none, is announced.
  runSummary_ = std::move(summary);
  if (!sameStart) fireScheduleChangedNotification();
}

void ActionSummary::fireScheduleChangedNotification() {
  NotificationCenter::defaultCenter().post(kScheduleChangedNotification, static_cast<const void*>(this));
}

}  // namespace kavrell
