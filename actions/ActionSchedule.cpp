/*
 * Holds what the schedule kinds share: the two power requests with their comparison and archiving,
 * and the defaults of a schedule that never fires. The virtual methods let a derived kind supply
 * its own times and extend the comparison and decoding. Access to unknown keys goes to one
 * process-wide set of hooks, and raises an exception when no hook is set or the hook declines.
 */
#include "actions/ActionSchedule.h"

#include <cstdio>
#include <typeinfo>

#include "actions/ActionTypedDecoding.h"
#include "foundation/KLException.h"

namespace kavrell {

namespace {

// Being a function-local static, the set is built on first use, so hooks can be installed even
// from another file's static initialiser.
ActionScheduleOrdinalHooks& installedHooks() {
  static ActionScheduleOrdinalHooks hooks;
  return hooks;
}

[[noreturn]] void undefinedKey(const std::string& key) {
  throw KLException(KLException::Bug, "undefined key").setDetail(PlistValue(key), "Key");
}

}  // namespace

// Makes a plain ActionSchedule, so a derived kind that does not override this loses its class and
// its own fields in the copy.
ActionScheduleRef ActionSchedule::copy() const { return std::make_shared<ActionSchedule>(*this); }

std::optional<PlistDate> ActionSchedule::nextExecutionAfter(PlistDate date) const {
  return nextExecutionAfter(date, std::chrono::system_clock::now());
}

std::optional<PlistDate> ActionSchedule::nextExecutionAfter(PlistDate, PlistDate) const { return std::nullopt; }

void ActionSchedule::fixPowerRequests() {
  if (allowPowerRequests()) return;
  if (preActionPowerRequest_ != 0) preActionPowerRequest_ = 0;
  if (postActionPowerRequest_ != 0) postActionPowerRequest_ = 0;
}

PlistValue ActionSchedule::valueForUndefinedKey(const std::string& key) const {
  if (const auto& hook = installedHooks().valueForOrdinalKey) {
    if (auto value = hook(*this, key)) return *value;
  }
  undefinedKey(key);
}

void ActionSchedule::setValueForUndefinedKey(const PlistValue& value, const std::string& key) {
  if (const auto& hook = installedHooks().setValueForOrdinalKey) {
    if (hook(*this, value, key)) return;
  }
  undefinedKey(key);
}

void ActionSchedule::setOrdinalHooks(ActionScheduleOrdinalHooks hooks) { installedHooks() = std::move(hooks); }

const ActionScheduleOrdinalHooks& ActionSchedule::ordinalHooks() { return installedHooks(); }

void ActionSchedule::restoreDefaultOrdinal() {
  if (const auto& hook = installedHooks().setDefaultOrdinal) hook(*this);
}

std::string ActionSchedule::description() const {
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return className() + "." + address + "(" + displayDescription() + ")";
}

bool ActionSchedule::isEqual(const PlistObject& other) const {
  if (this == &other) return true;
  // The exact class match makes the cast below valid and lets overrides of equalFields cast to
  // their own class.
  if (typeid(*this) != typeid(other)) return false;
  return equalFields(static_cast<const ActionSchedule&>(other));
}

bool ActionSchedule::equalFields(const ActionSchedule& other) const {
  return preActionPowerRequest_ == other.preActionPowerRequest_ &&
         postActionPowerRequest_ == other.postActionPowerRequest_;
}

void ActionSchedule::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeInt64(preActionPowerRequest_, kPrePowerKey);
  coder.encodeInt64(postActionPowerRequest_, kPostPowerKey);
}

// A stored 4294967300, which is 2^32 + 4, is kept as 4.
void ActionSchedule::decodeFields(KeyedUnarchiver& coder) {
  // 32-bit fields keep the low 32 bits of what is stored, as a 32-bit read would.
  preActionPowerRequest_ = int32_t(actioncoding::decodeInteger(coder, kPrePowerKey));
  postActionPowerRequest_ = int32_t(actioncoding::decodeInteger(coder, kPostPowerKey));
}

}  // namespace kavrell
