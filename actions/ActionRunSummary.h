// ActionRunSummary: the record of one run in progress: the time it was scheduled for and,
// while it waits, why. The scheduler attaches one to an action's summary when a run starts
// and sends it to the client and the monitor, which decode it securely with
// allowedClasses(). Keyed form: "hold" (text, left out when not held), "start" (date).
// A value: copied freely, used on one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ActionRunSummary : public PlistObject {
 public:
  using Ref = std::shared_ptr<const ActionRunSummary>;
  static constexpr const char* kClassName = "ActionRunSummary";
  static constexpr const char* kHoldKey = "hold";
  static constexpr const char* kStartKey = "start";
  // The hold reason of a run the scheduler has just started.
  static constexpr const char* kWaitingOnScheduler = "Waiting on scheduler";

  ActionRunSummary(std::optional<std::string> holdReason, std::optional<PlistDate> startTime)
      : holdReason_(std::move(holdReason)), startTime_(startTime) {}

  const std::optional<std::string>& holdReason() const { return holdReason_; }
  void setHoldReason(std::optional<std::string> reason) { holdReason_ = std::move(reason); }
  const std::optional<PlistDate>& startTime() const { return startTime_; }
  // A run summary exists only for a run in progress.
  bool isRunning() const { return true; }
  bool isHeld() const { return holdReason_.has_value(); }

  std::string className() const override { return kClassName; }
  std::string description() const override;
  bool isEqual(const PlistObject& other) const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // A field of another type raises "Data" "invalid action field".
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  static void registerForKeyedCoding();
  // What a secure decode of a run summary allows: the class and its two field types.
  static KeyedUnarchiver::ClassSet allowedClasses();

 private:
  std::optional<std::string> holdReason_;
  std::optional<PlistDate> startTime_;
};

}  // namespace kavrell
