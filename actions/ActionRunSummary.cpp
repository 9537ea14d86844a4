/*
 * Keeps the outcome of a run as two optional values, a hold reason and a start time, and stores
 * them by key. Decoding reads both and builds a new summary from them, with allowedClasses naming
 * the classes an archive of one may contain.
 */
#include "actions/ActionRunSummary.h"

#include <mutex>

#include "actions/ActionTypedDecoding.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

std::string ActionRunSummary::description() const {
  std::string text = std::string(kClassName) + "(start ";
  text += startTime_ ? std::to_string(referenceIntervalOfDate(*startTime_)) : std::string("none");
  if (holdReason_) text += ", held: " + *holdReason_;
  return text + ")";
}

bool ActionRunSummary::isEqual(const PlistObject& other) const {
  auto summary = dynamic_cast<const ActionRunSummary*>(&other);
  return summary && summary->holdReason_ == holdReason_ && summary->startTime_ == startTime_;
}

void ActionRunSummary::encodeWithCoder(KeyedArchiver& coder) const {
  // An unset value writes no key at all, so absence itself marks it.
  if (holdReason_) coder.encodeObject(PlistValue(*holdReason_), kHoldKey);
  if (startTime_) coder.encodeObject(PlistValue(*startTime_), kStartKey);
}

PlistObjectRef ActionRunSummary::decode(KeyedUnarchiver& coder) {
  auto hold = actioncoding::decodeString(coder, kHoldKey);
  auto start = actioncoding::decodeDate(coder, kStartKey);
  return std::make_shared<ActionRunSummary>(std::move(hold), start);
}

void ActionRunSummary::registerForKeyedCoding() {
  static std::once_flag once;
  // The flag makes repeated calls harmless, even from several threads at once.
  std::call_once(once, [] { registerArchivedClass(kClassName, {"NSObject"}, decode); });
}

KeyedUnarchiver::ClassSet ActionRunSummary::allowedClasses() {
  return {kClassName, KeyedArchiver::kStringClass, KeyedArchiver::kDateClass};
}

}  // namespace kavrell
