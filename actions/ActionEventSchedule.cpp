/*
 * Decides whether an event, such as a volume connecting or an application quitting, starts an
 * action, and works out when that action runs, repeats and stops being ignored.
 * eventTriggersAction compares the event's dictionary with the action's paths or with the
 * application chosen in the schedule. addEvent and removeEvent keep track of current conditions in
 * a dictionary owned by the caller, which associatedWithEvent consults. Delayed and repeated dates
 * are counted from a rounded minute shared by all schedules in the process until resetRoundDate
 * clears it.
 */
#include "actions/ActionEventSchedule.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "actions/ActionTypedDecoding.h"
#include "foundation/CalendarDate.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "processing/MinimalItemArray.h"

namespace kavrell {

namespace {

// A row's position is its event kind, so rows must stay in the order of the event constants. The
// "%@" in a description is replaced by the application's name in shortDescription.
struct EventKind {
  const char* name;
  const char* shortDescription;
};

// Indexed by event kind; kind 0 has no name.
constexpr EventKind kEventKinds[] = {
    {nullptr, nullptr},
    {"SourceItemEvent", "item volume connects"},
    {"RepositoryEvent", "archive volume connects"},
    {"LogInEvent", "user logs in"},
    {"LogOutEvent", "user logs out"},
    {"ItemChangedEvent", "capture items change"},
    {"AppLaunchedEvent", "%@ launches"},
    {"AppTerminatedEvent", "%@ quits"},
    {"NeedsRepairEvent", "archive needs repair"},
};

const EventKind* kindOf(int32_t event) {
  // The table has nine rows, so kinds 1 to 8 are accepted. Zero, negative and larger numbers give
  // null, which callers treat as an unknown event.
  if (event < 1 || event >= int32_t(std::size(kEventKinds))) return nullptr;
  return &kEventKinds[event];
}

// A function-local static returned by reference, so the setter and the reader share one slot.
// While it is empty, schedulerDaemonAllowed falls back to the user preference.
std::function<bool()>& schedulerDaemonSource() {
  static std::function<bool()> source;
  return source;
}

// One date for the whole process, not one per schedule, so that schedules handling events close
// together count from the same minute.
std::optional<PlistDate>& keptRoundDate() {
  static std::optional<PlistDate> kept;
  return kept;
}

std::string stringOf(const PlistDictionary& dictionary, const char* key) {
  auto found = dictionary.find(key);
  return found == dictionary.end() ? std::string() : found->second.stringValue();
}

bool holdsYes(const PlistDictionary& state, const std::string& key) {
  auto found = state.find(key);
  return found != state.end() && found->second.boolValue();
}

// A missing or non-array "paths" gives an empty list, and entries that are not texts are skipped.
std::vector<std::string> pathsOfEvent(const PlistDictionary& event) {
  std::vector<std::string> paths;
  auto found = event.find("paths");
  if (found == event.end() || !found->second.array()) return paths;
  for (const PlistValue& path : *found->second.array()) {
    if (path.string()) paths.push_back(*path.string());
  }
  return paths;
}

std::vector<WBPathRef> pathObjects(const std::vector<std::string>& paths) {
  std::vector<WBPathRef> objects;
  for (const std::string& path : paths) objects.push_back(WBPath::pathWithPath(path));
  return objects;
}

}  // namespace

std::optional<std::string> ActionEventSchedule::nameForEvent(int32_t event) {
  const EventKind* kind = kindOf(event);
  return kind ? std::optional<std::string>(kind->name) : std::nullopt;
}

bool ActionEventSchedule::schedulerDaemonAllowed() {
  if (schedulerDaemonSource()) return schedulerDaemonSource()();
  return WBUserPreferences::sharedPreferences()->boolForKey(kUseSchedulerDaemonKey, kClientDomain);
}

void ActionEventSchedule::setSchedulerDaemonSource(std::function<bool()> source) {
  schedulerDaemonSource() = std::move(source);
}

// Returns nothing in three cases: no parameters, no such key, or a value that is not a text.
std::optional<std::string> ActionEventSchedule::parameter(const char* key) const {
  if (!eventParameters_) return std::nullopt;
  auto found = eventParameters_->find(key);
  if (found == eventParameters_->end() || !found->second.string()) return std::nullopt;
  return *found->second.string();
}

std::optional<std::string> ActionEventSchedule::appBundleID() const { return parameter(kAppIDKey); }

std::optional<std::string> ActionEventSchedule::appDisplayName() const { return parameter(kAppDisplayKey); }

bool ActionEventSchedule::stateful() const { return kindOf(event_) && event_ != kItemChangedEvent; }

std::optional<std::string> ActionEventSchedule::shortDescription() const {
  const EventKind* kind = kindOf(event_);
  if (!kind) return std::nullopt;
  std::string text = kind->shortDescription;
  if (size_t at = text.find("%@"); at != std::string::npos) {
    // "%@ quits" with the display name "Editor" becomes "Editor quits"; without a name it reads
    // "application quits".
    text.replace(at, 2, appDisplayName().value_or("application"));
  }
  return text;
}

bool ActionEventSchedule::isValid() const { return event_ != kLogOutEvent || schedulerDaemonAllowed(); }

std::string ActionEventSchedule::displayDescription() const {
  std::optional<std::string> what = shortDescription();
  if (!what) return "";
  // For a log-in event, delay 0 gives "When user logs in", 1 gives "1 minute after user logs in"
  // and 5 gives "5 minutes after user logs in".
  if (delay_ == 0) return "When " + *what;
  char prefix[64];
  snprintf(prefix, sizeof prefix, "%" PRIu64 " %s after ", delay_, delay_ == 1 ? "minute" : "minutes");
  return prefix + *what;
}

// One path on the volume is enough, and the search stops there. An empty list of paths never
// matches.
bool ActionEventSchedule::matchItems(const std::vector<std::string>& paths, const std::string& volumeIdentifier) {
  for (const std::string& path : paths) {
    try {
      WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(path);
      if (volume && volume->syntheticUUID() == volumeIdentifier) return true;
    } catch (const std::exception&) {
      // A volume that cannot be examined does not match; the other paths still may.
    }
  }
  return false;
}

bool ActionEventSchedule::logOutTriggers(const PlistDictionary& event, const EventScheduleAction& action) const {
  // The key is checked first because at() throws when it is missing. Testing the event before the
  // permission also keeps the warning below to real log-out events.
  if (event.count("what") == 0 || event.at("what").intValue() != 2) return false;
  if (schedulerDaemonAllowed()) return true;
  LogLine line = Logr::log(kLogWarning, "Ignored event schedule for " + action.title + " action");
  Logr::log(kLogDetails, line, "Scheduler is not authorized to run actions while the user is logged out");
  return false;
}

bool ActionEventSchedule::eventTriggersAction(const PlistDictionary& event, const EventScheduleAction& action) const {
  switch (event_) {
    case kSourceItemEvent: return matchItems(action.captureItemPaths, stringOf(event, "DiskIdentifier"));
    case kRepositoryEvent:
      return action.archivePath && matchItems({*action.archivePath}, stringOf(event, "DiskIdentifier"));
    case kLogInEvent: return event.count("what") && event.at("what").intValue() == 1;
    case kLogOutEvent: return logOutTriggers(event, action);
    case kItemChangedEvent: {
      MinimalItemArray items(pathObjects(action.captureItemPaths));
      return !items.indexesOfItemsMatching(pathObjects(pathsOfEvent(event))).empty();
    }
    case kAppLaunchedEvent:
    // Without a chosen application nothing matches, not even an event that lacks an application ID
    // and so yields an empty text.
    case kAppTerminatedEvent: return appBundleID() && *appBundleID() == stringOf(event, kAppIDKey);
    case kNeedsRepairEvent: return action.archivePath && *action.archivePath == stringOf(event, "rep.path");
    default: return false;
  }
}

// Names the entry that stands for this event in the state: the disk for volume events, so several
// volumes are tracked side by side, the event name for log-in, log-out and repair, and the
// schedule's own application for launches and quits. Item changes have no key and leave the state
// untouched.
std::optional<std::string> ActionEventSchedule::stateKey(const PlistDictionary& event) const {
  switch (event_) {
    case kSourceItemEvent:
    case kRepositoryEvent: return stringOf(event, "DiskIdentifier");
    case kLogInEvent:
    case kLogOutEvent:
    case kNeedsRepairEvent: return eventName();
    case kAppLaunchedEvent:
    case kAppTerminatedEvent: return appBundleID();
    default: return std::nullopt;
  }
}

void ActionEventSchedule::addEvent(const PlistDictionary& event, PlistDictionary& state) const {
  if (auto key = stateKey(event)) state[*key] = PlistValue(true);
}

void ActionEventSchedule::removeEvent(const PlistDictionary& event, PlistDictionary& state) const {
  if (auto key = stateKey(event)) state.erase(*key);
}

bool ActionEventSchedule::associatedWithEvent(const PlistDictionary& event, const PlistDictionary& state) const {
  switch (event_) {
    case kSourceItemEvent:
    case kRepositoryEvent: return holdsYes(state, stringOf(event, "DiskIdentifier"));
    case kLogInEvent:
    case kLogOutEvent: return true;
    case kAppLaunchedEvent:
    case kAppTerminatedEvent: return holdsYes(state, stringOf(event, kAppIDKey));
    // Presence alone counts here, whatever the value, unlike holdsYes. The literal has to stay the
    // same as the event name under which stateKey files it.
    case kNeedsRepairEvent: return state.count("NeedsRepairEvent") != 0;
    default: return false;
  }
}

PlistDate ActionEventSchedule::roundDate(PlistDate now) const {
  std::optional<PlistDate>& kept = keptRoundDate();
  // The kept minute is reused until it is more than 30 seconds old. Kept at 10:00:00, it still
  // serves a call at 10:00:25; at 10:00:40, with minute again 10:00:00, it is replaced by
  // 10:01:00. The first call has nothing kept and takes minute itself.
  if (!kept || *kept < now - std::chrono::seconds(30)) {
    PlistDate minute = dateWithHour(now, -1, -1);
    kept = kept ? minute + std::chrono::minutes(1) : minute;
  }
  // The extra minute for log-out is added to the result and not to the kept date, so other
  // schedules are unaffected.
  return event_ == kLogOutEvent ? *kept + std::chrono::seconds(60) : *kept;
}

void ActionEventSchedule::resetRoundDate() { keptRoundDate().reset(); }

PlistDate ActionEventSchedule::effectiveRunDate(PlistDate now) const {
  if (delay_ == 0) return now;
  // The delay is capped at INT32_MAX before the conversion, so a huge unsigned value cannot turn
  // negative where long has 32 bits.
  return dateOffsetBy(roundDate(now), long(std::min<uint64_t>(delay_, INT32_MAX)), kScaleMinute);
}

std::optional<PlistDate> ActionEventSchedule::effectiveIgnoreDate(PlistDate now) const {
  if (!ignore_) return std::nullopt;
  // Counted from the run date, so the delay comes on top: a delay of 5 and an ignore duration of
  // 10, both in minutes, end 15 minutes after the rounded minute.
  return dateOffsetBy(effectiveRunDate(now), long(std::min<uint64_t>(ignoreDuration_, INT32_MAX)),
                      unsigned(ignoreScale_));
}

std::optional<PlistDate> ActionEventSchedule::effectiveRepeatDate(PlistDate now) const {
  if (!repeat_) return std::nullopt;
  // Without a delay effectiveRunDate returns the exact now, so the rounded minute is taken
  // directly to keep repeats on it.
  PlistDate from = delay_ != 0 ? effectiveRunDate(now) : roundDate(now);
  return dateOffsetBy(from, long(std::min<uint64_t>(repeatDuration_, INT32_MAX)), unsigned(repeatScale_));
}

ActionScheduleRef ActionEventSchedule::copy() const { return std::make_shared<ActionEventSchedule>(*this); }

bool ActionEventSchedule::equalFields(const ActionSchedule& other) const {
  // The cast is unchecked, so callers must pass an ActionEventSchedule. Of the event parameters
  // just the application ID is compared; a different display name does not make schedules unequal.
  const auto& o = static_cast<const ActionEventSchedule&>(other);
  return ActionSchedule::equalFields(other) && event_ == o.event_ && delay_ == o.delay_ && ignore_ == o.ignore_ &&
         ignoreDuration_ == o.ignoreDuration_ && ignoreScale_ == o.ignoreScale_ && repeat_ == o.repeat_ &&
         repeatDuration_ == o.repeatDuration_ && repeatScale_ == o.repeatScale_ && appBundleID() == o.appBundleID();
}

void ActionEventSchedule::encodeWithCoder(KeyedArchiver& coder) const {
  ActionSchedule::encodeWithCoder(coder);
  coder.encodeInt64(event_, kEventKey);
  // Parameters are written for the two application events alone, so those left from an earlier
  // choice of event do not reach the archive.
  if ((event_ == kAppLaunchedEvent || event_ == kAppTerminatedEvent) && eventParameters_) {
    coder.encodeObject(PlistValue(*eventParameters_), kParamsKey);
  }
  coder.encodeInt64(int64_t(delay_), kDelayKey);
  coder.encodeBool(ignore_, kIgnoreKey);
  coder.encodeInt64(int64_t(ignoreDuration_), kIgnoreDurationKey);
  coder.encodeInt64(ignoreScale_, kIgnoreScaleKey);
  coder.encodeBool(repeat_, kRepeatKey);
  coder.encodeInt64(int64_t(repeatDuration_), kRepeatDurationKey);
  coder.encodeInt64(repeatScale_, kRepeatScaleKey);
}

void ActionEventSchedule::decodeFields(KeyedUnarchiver& coder) {
  ActionSchedule::decodeFields(coder);
  // An unknown number is kept as it is; kindOf then returns null and the switches take their
  // default branch.
  event_ = int32_t(actioncoding::decodeInteger(coder, kEventKey));
  eventParameters_ = actioncoding::decodeDictionary(coder, kParamsKey);
  // A negative stored value wraps to a very large one: -1 becomes 2^64 - 1, which the date methods
  // cap at INT32_MAX.
  delay_ = uint64_t(actioncoding::decodeInteger(coder, kDelayKey));
  ignore_ = actioncoding::decodeBool(coder, kIgnoreKey, actioncoding::BoolForm::BooleanOnly);
  ignoreDuration_ = uint64_t(actioncoding::decodeInteger(coder, kIgnoreDurationKey));
  ignoreScale_ = int32_t(actioncoding::decodeInteger(coder, kIgnoreScaleKey));
  repeat_ = actioncoding::decodeBool(coder, kRepeatKey, actioncoding::BoolForm::BooleanOnly);
  repeatDuration_ = uint64_t(actioncoding::decodeInteger(coder, kRepeatDurationKey));
  repeatScale_ = int32_t(actioncoding::decodeInteger(coder, kRepeatScaleKey));
}

}  // namespace kavrell
