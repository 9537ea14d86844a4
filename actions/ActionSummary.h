// ActionSummary: what the scheduler and the client keep of one action document without
// keeping its item: identifier, titles, archive, schedule, the conditions that can veto a
// run in advance, the capture items, three warnings and a status, and the action's
// volatile scheduling state (next run, a run requested once, the dates events set,
// suspension, the run in progress), from which it computes the next run, the coming runs
// and the next date of interest.
//
// Made by the actions index for each document of the Actions folder (file names are fixed
// for a summary's life). Used on the main thread only; every change of the dates posts
// "ActionScheduleChangedNotification" (object: the summary) synchronously. The clock, the
// scheduler-wide hold date and the sanity check are process-wide settings.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/ActionCondition.h"
#include "actions/ActionEventSchedule.h"
#include "actions/ActionRunSummary.h"
#include "actions/ActionSchedule.h"
#include "platform/PlistValue.h"
#include "processing/MinimalItemArray.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

class ActionSummary : public std::enable_shared_from_this<ActionSummary> {
 public:
  using Ref = std::shared_ptr<ActionSummary>;
  using Clock = std::function<PlistDate()>;

  enum Status : int32_t {
    kRunnable = 1,   // no valid schedule: runs only when started
    kScheduled = 2,
    kSuspended = 3,
    kIgnoring = 4,   // ignoring events for now
    kInvalid = 5,    // one of the three warnings is set
  };

  static constexpr const char* kScheduleChangedNotification = "ActionScheduleChangedNotification";
  // Volatile information keys.
  static constexpr const char* kRunOnceKey = "RunOnce";
  static constexpr const char* kRunNextKey = "RunNext";
  static constexpr const char* kSuspendKey = "Suspend";
  static constexpr const char* kRunEventKey = "RunEvent";
  static constexpr const char* kIgnoreUntilKey = "IgnoreUntil";
  static constexpr const char* kRepeatEventKey = "RepeatEvent";
  static constexpr const char* kCanRepeatKey = "CanRepeat";

  // Reads the document of that name in the Actions folder.
  static Ref make(const std::string& fileName);
  explicit ActionSummary(std::string fileName) : fileName_(std::move(fileName)) {}
  ActionSummary(const ActionSummary&) = delete;
  ActionSummary& operator=(const ActionSummary&) = delete;

  // ---- Process-wide settings ----
  // The current time of every summary (the system clock unless replaced, for tests).
  static PlistDate now();
  static void setClock(Clock clock);
  // The scheduler's hold of every schedule; never set in other programs.
  static std::optional<PlistDate> scheduleHoldDate();
  static void setScheduleHoldDate(std::optional<PlistDate> date);
  // The client does not correct restored dates; on unless turned off.
  static void setSanityCheckEnabled(bool enabled);

  // ---- The document ----
  static std::string documentPath();
  std::string absolutePath() const;
  std::string fileURL() const;
  // Reads the document afresh, keeping the volatile state; a failure logs one
  // "Invalid action file" warning and leaves a summary that is not an action file.
  void reload();
  bool isActionFile() const { return fileDate_.has_value(); }
  // The last read succeeded and the document is still that file, unchanged.
  bool isCurrent() const;
  // When current, updateSchedule and its answer; otherwise reload and yes.
  bool refresh();

  // ---- Taken from the document ----
  const std::string& fileName() const { return fileName_; }
  const std::optional<std::string>& uuid() const { return uuid_; }
  const std::optional<PlistDate>& fileDate() const { return fileDate_; }
  const RepositoryReference::Ref& repositoryReference() const { return repositoryReference_; }
  std::optional<std::string> repositoryDisplayName() const;
  bool isRepositoryValid() const { return repositoryReference_ && repositoryReference_->valid(); }
  const std::string& shortTitle() const { return shortTitle_; }
  const std::string& actionTitle() const { return actionTitle_; }
  bool isCustomTitle() const { return customTitle_; }
  const std::shared_ptr<MinimalItemArray>& captureItems() const { return captureItems_; }
  const ActionScheduleRef& executionSchedule() const { return executionSchedule_; }
  const std::vector<ActionConditionRef>& predictiveConditions() const { return predictiveConditions_; }
  bool hasSchedule() const { return executionSchedule_ && executionSchedule_->isValid(); }
  bool runnable() const { return !actionWarning_; }
  std::string scheduleDescription() const;
  std::shared_ptr<const ActionEventSchedule> eventSchedule() const;
  bool repositoryWarning() const { return repositoryWarning_; }
  bool actionWarning() const { return actionWarning_; }
  bool scheduleWarning() const { return scheduleWarning_; }

  // ---- Status ----
  int32_t status();
  void reevaluateStatus();

  // ---- Volatile state ----
  // The action's next run: the stored next execution, event and (armed) repeat dates no
  // earlier than the hold, or the once execution when earlier; nothing while running.
  std::optional<PlistDate> nextExecution() const;
  const std::optional<PlistDate>& storedNextExecution() const { return nextExecution_; }
  void setNextExecution(std::optional<PlistDate> date);
  const std::optional<PlistDate>& onceExecution() const { return onceExecution_; }
  void setOnceExecution(std::optional<PlistDate> date);
  bool willRunOnce() const { return onceExecution_.has_value(); }
  const std::optional<PlistDate>& eventExecution() const { return eventExecution_; }
  void setEventExecution(std::optional<PlistDate> date);
  const std::optional<PlistDate>& ignoreUntil() const { return ignoreUntil_; }
  // Taken only when the event schedule ignores events; cleared otherwise.
  void setIgnoreUntil(std::optional<PlistDate> date);
  bool isIgnoring() const { return ignoreUntil_ && *ignoreUntil_ > now(); }
  const std::optional<PlistDate>& repeatExecution() const { return repeatExecution_; }
  // Taken only when the event schedule repeats; cleared otherwise.
  void setRepeatExecution(std::optional<PlistDate> date);
  bool canRepeat() const { return canRepeat_; }
  void setCanRepeat(bool armed);
  bool isSuspended() const { return suspended_; }
  // Only an action with a valid schedule can be suspended.
  void setSuspended(bool suspended);
  const ActionRunSummary::Ref& runSummary() const { return runSummary_; }
  void setRunSummary(ActionRunSummary::Ref summary);

  // The dictionary the scheduler saves between launches; nothing when there is nothing
  // to save. Dates are seconds since 2001-01-01 UTC.
  std::optional<PlistDictionary> volatileInfo() const { return volatileInfoIncludingNextExecution(false); }
  std::optional<PlistDictionary> volatileInfoIncludingNextExecution(bool includeNext) const;
  // Restores a saved dictionary (a key of the wrong type counts as absent), then checks
  // the dates against the schedule.
  void setVolatileInfo(const std::optional<PlistDictionary>& info);
  void sanityCheck();

  // ---- Computations ----
  // The schedule's first candidate after date that no predictive condition vetoes;
  // vetoed candidates are passed over only within 1.1 days of date.
  std::optional<PlistDate> nextScheduledExecutionAfter(PlistDate date) const;
  // Up to count coming runs after date (at most 48), none after upTo, ascending.
  std::vector<PlistDate> nextExecutionsAfter(size_t count, PlistDate date, const std::optional<PlistDate>& upTo) const;
  // The first point of the repeat grid strictly after the instant; nothing without a
  // repeating event schedule and a repeat date, or beyond the calendar's range.
  std::optional<PlistDate> nextRepeatAfter(PlistDate instant) const;
  // Brings the dates up to date with now; answers (and announces) whether any changed.
  bool updateSchedule();
  // The action's next run unless more than 20 s overdue, or the end of the ignore period
  // when earlier.
  std::optional<PlistDate> nextInterestingEvent() const;
  PlistDate sortableNextExecution() const;
  int32_t preActionPowerRequest() const;
  int32_t postActionPowerRequest() const;
  std::optional<PlistDate> preActionPowerRequestDate() const;

  void fireScheduleChangedNotification();

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  void clearDocumentFields();
  void readDocument();
  void evaluateStatus();
  bool isHeld() const;
  bool vetoes(PlistDate date) const;
  std::optional<PlistDate> stepRepeat(PlistDate date, long steps) const;
  void collectRepeats(std::vector<PlistDate>& runs, size_t wanted, PlistDate date,
                      const std::optional<PlistDate>& upTo) const;
  void restoreEventDates(const PlistDictionary& info);
  void checkNextExecution();
  void checkEventExecution();
  // Stores the date when it differs; answers whether it did.
  static bool store(std::optional<PlistDate>& field, const std::optional<PlistDate>& date);
  void postUnlessSuspended(bool changed);

  const std::string fileName_;
  std::optional<std::string> uuid_;
  std::optional<PlistDate> fileDate_;
  FileIdentity fileIdentity_;
  RepositoryReference::Ref repositoryReference_;
  std::string shortTitle_;
  std::string actionTitle_;
  bool customTitle_ = false;
  ActionScheduleRef executionSchedule_;
  std::vector<ActionConditionRef> predictiveConditions_;
  std::shared_ptr<MinimalItemArray> captureItems_;
  bool repositoryWarning_ = false;
  bool actionWarning_ = false;
  bool scheduleWarning_ = false;
  int32_t status_ = kRunnable;
  bool statusNeedsEvaluation_ = true;

  std::optional<PlistDate> nextExecution_;
  std::optional<PlistDate> onceExecution_;
  std::optional<PlistDate> eventExecution_;
  std::optional<PlistDate> ignoreUntil_;
  std::optional<PlistDate> repeatExecution_;
  bool canRepeat_ = false;
  bool suspended_ = false;
  ActionRunSummary::Ref runSummary_;
};

}  // namespace kavrell
