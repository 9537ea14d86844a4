// ActionEventSchedule: runs an action when something happens (a volume connects, the user
// logs in or out, captured items change, an application launches or quits, an archive
// needs repair) instead of at given times. It answers whether an event concerns its
// action, keeps the scheduler's per-action event state and gives the run, ignore-until
// and repeat dates. Used on the main thread; the round date is process-wide.
#pragma once

#include <functional>
#include <vector>

#include "actions/ActionSchedule.h"

namespace kavrell {

// What an event schedule needs to know of its action (its summary provides it).
struct EventScheduleAction {
  std::vector<std::string> captureItemPaths;
  std::optional<std::string> archivePath;
  std::string title;
};

class ActionEventSchedule : public ActionSchedule {
 public:
  static constexpr const char* kClassName = "ActionEventSchedule";
  enum Event : int32_t {
    kNoEvent = 0,
    kSourceItemEvent = 1,
    kRepositoryEvent = 2,
    kLogInEvent = 3,
    kLogOutEvent = 4,
    kItemChangedEvent = 5,
    kAppLaunchedEvent = 6,
    kAppTerminatedEvent = 7,
    kNeedsRepairEvent = 8,
  };
  static constexpr const char* kEventKey = "event";
  static constexpr const char* kParamsKey = "params";
  static constexpr const char* kDelayKey = "delay";
  static constexpr const char* kIgnoreKey = "ignore";
  static constexpr const char* kIgnoreDurationKey = "ignoreDuration";
  static constexpr const char* kIgnoreScaleKey = "ignoreScale";
  static constexpr const char* kRepeatKey = "repeat";
  static constexpr const char* kRepeatDurationKey = "repeatDuration";
  static constexpr const char* kRepeatScaleKey = "repeatScale";
  static constexpr const char* kAppIDKey = "app.id";
  static constexpr const char* kAppDisplayKey = "app.display";
  static constexpr const char* kUseSchedulerDaemonKey = "KLUseSchedulerDaemon";
  static constexpr const char* kClientDomain = "com.kavrell.client";

  // The archive volume event, at once, ignore off with 1 hour, repeat off with 1 day.
  ActionEventSchedule() = default;

  static std::optional<std::string> nameForEvent(int32_t event);
  // Whether the background scheduler may run actions while the user is logged out
  // (KLUseSchedulerDaemon of com.kavrell.client unless replaced, for tests).
  static bool schedulerDaemonAllowed();
  static void setSchedulerDaemonSource(std::function<bool()> source);

  int32_t event() const { return event_; }
  void setEvent(int32_t event) { event_ = event; }
  const std::optional<PlistDictionary>& eventParameters() const { return eventParameters_; }
  void setEventParameters(std::optional<PlistDictionary> parameters) { eventParameters_ = std::move(parameters); }
  uint64_t delay() const { return delay_; }
  void setDelay(uint64_t minutes) { delay_ = minutes; }
  bool ignore() const { return ignore_; }
  void setIgnore(bool ignore) { ignore_ = ignore; }
  uint64_t ignoreDuration() const { return ignoreDuration_; }
  void setIgnoreDuration(uint64_t count) { ignoreDuration_ = count; }
  int32_t ignoreScale() const { return ignoreScale_; }
  void setIgnoreScale(int32_t scale) { ignoreScale_ = scale; }
  bool repeat() const { return repeat_; }
  void setRepeat(bool repeat) { repeat_ = repeat; }
  uint64_t repeatDuration() const { return repeatDuration_; }
  void setRepeatDuration(uint64_t count) { repeatDuration_ = count; }
  int32_t repeatScale() const { return repeatScale_; }
  void setRepeatScale(int32_t scale) { repeatScale_ = scale; }

  std::optional<std::string> appBundleID() const;
  std::optional<std::string> appDisplayName() const;
  std::optional<std::string> eventName() const { return nameForEvent(event_); }
  // Stateful kinds record their events (all but 0, 5 and unknown kinds).
  bool stateful() const;
  std::optional<std::string> shortDescription() const;

  // Invalid only for a log-out schedule while the background scheduler is not allowed.
  bool isValid() const override;
  std::string displayDescription() const override;
  bool allowPowerRequests() const override { return false; }

  // Whether one of the paths lies on the volume with the synthetic identifier; a path
  // whose volume cannot be examined is skipped.
  static bool matchItems(const std::vector<std::string>& paths, const std::string& volumeIdentifier);
  bool eventTriggersAction(const PlistDictionary& event, const EventScheduleAction& action) const;

  // Event state: a dictionary of the events recorded for the action, each key mapped to YES.
  bool associatedWithEvent(const PlistDictionary& event, const PlistDictionary& state) const;
  void addEvent(const PlistDictionary& event, PlistDictionary& state) const;
  void removeEvent(const PlistDictionary& event, PlistDictionary& state) const;
  static bool hasState(const PlistDictionary& state) { return !state.empty(); }
  static bool isActionImpliedByState(const PlistDictionary& state) { return hasState(state); }

  // The minute that event runs are rounded to, shared by all event schedules of the
  // process (a log-out schedule's lies a minute later); `now` is the current time.
  PlistDate roundDate(PlistDate now) const;
  PlistDate effectiveRunDate(PlistDate now) const;
  std::optional<PlistDate> effectiveIgnoreDate(PlistDate now) const;
  std::optional<PlistDate> effectiveRepeatDate(PlistDate now) const;
  // Forgets the kept round date (tests).
  static void resetRoundDate();

  ActionScheduleRef copy() const override;
  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeFields(KeyedUnarchiver& coder) override;

 protected:
  bool equalFields(const ActionSchedule& other) const override;

 private:
  std::optional<std::string> parameter(const char* key) const;
  // The key under which an event of this kind is recorded; nothing for kinds not recorded.
  std::optional<std::string> stateKey(const PlistDictionary& event) const;
  bool logOutTriggers(const PlistDictionary& event, const EventScheduleAction& action) const;

  int32_t event_ = kRepositoryEvent;
  std::optional<PlistDictionary> eventParameters_;
  uint64_t delay_ = 0;
  bool ignore_ = false;
  uint64_t ignoreDuration_ = 1;
  int32_t ignoreScale_ = 1;
  bool repeat_ = false;
  uint64_t repeatDuration_ = 1;
  int32_t repeatScale_ = 2;
};

}  // namespace kavrell
