/*
 * Keeps a condition's parameters in one dictionary, reads them with typed defaults, and turns the
 * stages of a run into the start and stop of watching. The typed getters build on parameterForKey,
 * and a time of day is stored as two integers under keys derived from one. A single flag pairs
 * each start of watching with one stop, whichever stage ends it. Decoding checks the types of the
 * parameters the kind declares before it takes over the dictionary.
 */
#include "actions/ActionCondition.h"

#include <algorithm>

#include "foundation/Archiving.h"
#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

const char* parameterTypeName(ActionCondition::ParameterType type) {
  return type == ActionCondition::ParameterType::Number ? "number" : "text";
}

bool hasType(const PlistValue& value, ActionCondition::ParameterType type) {
  return type == ActionCondition::ParameterType::Number ? value.isNumber() : value.isString();
}

}  // namespace

PlistValue ActionCondition::parameterForKey(const std::string& key) const {
  auto found = parameters_.find(key);
  return found == parameters_.end() ? PlistValue() : found->second;
}

void ActionCondition::setParameter(const PlistValue& value, const std::string& key) {
  if (value.isNone()) {
    // Erasing lets the dictionary become empty again, so encodeWithCoder can leave it out and
    // isEqual sees no difference from a key never set.
    parameters_.erase(key);
  } else {
    parameters_[key] = value;
  }
}

bool ActionCondition::boolParameterForKey(const std::string& key, bool defaultValue) const {
  PlistValue value = parameterForKey(key);
  return value.isNumber() ? value.boolValue() : defaultValue;
}

void ActionCondition::setBoolParameter(bool value, const std::string& key) { parameters_[key] = value; }

int64_t ActionCondition::intParameterForKey(const std::string& key, int64_t defaultValue) const {
  PlistValue value = parameterForKey(key);
  // A value of another type is treated like a missing one: text such as "ten" gives the default,
  // not an error.
  return value.isNumber() ? value.intValue() : defaultValue;
}

void ActionCondition::setIntParameter(int64_t value, const std::string& key) { parameters_[key] = value; }

// Clamps in 64 bits before narrowing to int, so a huge number cannot wrap into a plausible one. A
// stored hour of 30 reads as 23 and a minute of -5 as 0; defaults pass through the same limits.
ActionCondition::TimeOfDay ActionCondition::timeOfDayParameterForKey(const std::string& key, int defaultHour,
                                                                     int defaultMinute) const {
  // A hostile document's hour or minute must not send calendar arithmetic out of range.
  return {int(std::clamp<int64_t>(intParameterForKey(key + ".hr", defaultHour), 0, 23)),
          int(std::clamp<int64_t>(intParameterForKey(key + ".mn", defaultMinute), 0, 59))};
}

// Stores the numbers as given; the limits apply on reading.
void ActionCondition::setTimeOfDayParameter(TimeOfDay time, const std::string& key) {
  setIntParameter(time.hour, key + ".hr");
  setIntParameter(time.minute, key + ".mn");
}

PlistDate ActionCondition::timeParameterForKey(const std::string& key, int defaultHour, int defaultMinute) const {
  TimeOfDay time = timeOfDayParameterForKey(key, defaultHour, defaultMinute);
  return todayWithHour(time.hour, time.minute);
}

void ActionCondition::setTimeParameter(PlistDate date, const std::string& key) {
  int minutes = minuteOfDay(date);
  // Minute 1350 of the day splits into hour 22 and minute 30.
  setTimeOfDayParameter({minutes / 60, minutes % 60}, key);
}

void ActionCondition::actionIsHolding() {
  // Conditions that watch during the run also start here, as actionIsRunning only ever stops a
  // watch. A repeated call does nothing.
  if (monitoring_ || !(behavior() & (kWatchWhileHolding | kWatchWhileRunning))) return;
  monitoring_ = true;
  startMonitoringCondition();
}

void ActionCondition::actionIsRunning() {
  // Ends a watch meant for holding alone; one that covers the run goes on until actionIsFinished.
  if (!monitoring_ || (behavior() & kWatchWhileRunning)) return;
  stopMonitoringCondition();
  monitoring_ = false;
}

void ActionCondition::actionIsFinished() {
  if (!monitoring_) return;
  stopMonitoringCondition();
  monitoring_ = false;
}

void ActionCondition::fireConditionDidChange() {
  ActionConditionInfoRef info = actionInfo();
  // Gives null for a condition no shared_ptr owns, where shared_from_this would throw. The two
  // local references keep the run and the condition alive while observers are called.
  std::shared_ptr<ActionCondition> self = weak_from_this().lock();
  if (!info || !self) return;
  PlistDictionary userInfo{{kConditionKey, PlistValue(PlistObjectRef(self))}};
  NotificationCenter::defaultCenter().post(kDidChangeNotification, static_cast<const void*>(info.get()), userInfo);
}

void ActionCondition::encodeWithCoder(KeyedArchiver& coder) const {
  if (!parameters_.empty()) coder.encodeObject(PlistValue(parameters_), kParametersKey);
}

bool ActionCondition::isEqual(const PlistObject& other) const {
  // The class names must be compared first, because the cast that follows is unchecked.
  return other.className() == className() &&
         static_cast<const ActionCondition&>(other).parameters_ == parameters_;
}

void ActionCondition::decodeParameters(KeyedUnarchiver& coder) {
  PlistValue coded = decodeObjectForKey(coder, kParametersKey, {KeyedArchiver::kDictionaryClass});
  const PlistDictionary* parameters = coded.dictionary();
  if (!parameters) {
    // decodeKind builds the condition with its constructor, which may have set defaults; clearing
    // them makes a document without parameters decode to none.
    parameters_.clear();
    if (coded.isNone()) return;
    throw KLException(KLException::Data, "condition parameters are no dictionary").setDetail(className(), "Class");
  }
  // Checks just the keys the kind declares. A declared key may be absent, and an undeclared one is
  // kept whatever its type.
  for (const auto& [key, type] : parameterTypes()) {
    auto found = parameters->find(key);
    if (found != parameters->end() && !hasType(found->second, type)) {
      throw KLException(KLException::Data, "condition parameter of the wrong type")
          .setDetail(className(), "Class")
          .setDetail(key, "Key")
          .setDetail(parameterTypeName(type), "Expected");
    }
  }
  // Assigned after all checks, so a wrongly typed parameter leaves the previous dictionary
  // untouched.
  parameters_ = *parameters;
}

}  // namespace kavrell
