// ActionSchedule: when an action runs by itself; the base of the calendar, interval and
// event kinds. It carries the power requests made before and after a run (codes of
// ActionPowerRequest: 0 none, 1 wake, 2 wake or power up, 4 sleep, 5 restart, 6 shut
// down). Schedules are values: copied, compared and keyed-archived under their class
// names. They are used on one thread at a time (the main thread of the scheduler and the
// client); the process-wide ordinal hooks are installed once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ActionSchedule;
using ActionScheduleRef = std::shared_ptr<ActionSchedule>;

// The schedule editor's additions (none in the scheduler): key-value access by ordinal
// keys such as "day3Enabled", and restoring a default choice when the last one goes.
struct ActionScheduleOrdinalHooks {
  std::function<std::optional<PlistValue>(const ActionSchedule&, const std::string& key)> valueForOrdinalKey;
  std::function<bool(ActionSchedule&, const PlistValue& value, const std::string& key)> setValueForOrdinalKey;
  std::function<void(ActionSchedule&)> setDefaultOrdinal;
};

class ActionSchedule : public PlistObject {
 public:
  static constexpr const char* kClassName = "ActionSchedule";
  static constexpr const char* kPrePowerKey = "pre-power";
  static constexpr const char* kPostPowerKey = "post-power";

  ActionSchedule() = default;

  // A schedule of the same class with every stored field of this one.
  virtual ActionScheduleRef copy() const;
  virtual std::string displayDescription() const { return "Abstract"; }
  // Whether the schedule can fire at all.
  virtual bool isValid() const { return false; }
  // The first time strictly after date at which the schedule fires; nothing when it is
  // not valid or fires at no such time. `now` stands for the current time, from which
  // the kinds that start at today's occurrence begin.
  std::optional<PlistDate> nextExecutionAfter(PlistDate date) const;
  virtual std::optional<PlistDate> nextExecutionAfter(PlistDate date, PlistDate now) const;
  virtual bool allowPowerRequests() const { return true; }
  // Clears both power requests when the schedule allows none.
  void fixPowerRequests();

  int32_t preActionPowerRequest() const { return preActionPowerRequest_; }
  void setPreActionPowerRequest(int32_t code) { preActionPowerRequest_ = code; }
  int32_t postActionPowerRequest() const { return postActionPowerRequest_; }
  void setPostActionPowerRequest(int32_t code) { postActionPowerRequest_ = code; }

  // Key-value access to keys the schedule does not have goes to the ordinal hooks;
  // without them (or when they decline) it raises "Bug" "undefined key".
  PlistValue valueForUndefinedKey(const std::string& key) const;
  void setValueForUndefinedKey(const PlistValue& value, const std::string& key);
  static void setOrdinalHooks(ActionScheduleOrdinalHooks hooks);
  static const ActionScheduleOrdinalHooks& ordinalHooks();

  // "ClassName.0xaddress(displayDescription)", for logs.
  std::string description() const override;
  std::string className() const override { return kClassName; }
  // Equal: the same class exactly and every stored field equal.
  bool isEqual(const PlistObject& other) const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // Reads the fields of this class and its bases; a field of the wrong kind raises
  // "Data" (ActionTypedDecoding.h). Absent fields read as 0, NO or nothing.
  virtual void decodeFields(KeyedUnarchiver& coder);

 protected:
  // Called with a schedule of exactly this class.
  virtual bool equalFields(const ActionSchedule& other) const;
  // Asks the editor's hook, when installed, to restore a default choice.
  void restoreDefaultOrdinal();

 private:
  int32_t preActionPowerRequest_ = 0;
  int32_t postActionPowerRequest_ = 0;
};

// Decodes a schedule of class T: every field is taken from the archive (the defaults of
// a new schedule do not apply).
template <typename T>
PlistObjectRef decodeActionSchedule(KeyedUnarchiver& coder) {
  auto schedule = std::make_shared<T>();
  schedule->decodeFields(coder);
  return schedule;
}

}  // namespace kavrell
