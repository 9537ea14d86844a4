// ActionConditionEffects: what an action item asks of each of its conditions when it
// looks for the one that cancels, holds or stops it. The condition classes implement
// it; an object in the "Conditions" list that does not answers no to all three.
#pragma once

namespace kavrell {

class ActionConditionEffects {
 public:
  virtual ~ActionConditionEffects() = default;
  // The condition may have the effect and its test holds now; asked afresh each time.
  virtual bool shouldCancelAction() const = 0;
  virtual bool shouldHoldAction() const = 0;
  virtual bool shouldStopAction() const = 0;
};

}  // namespace kavrell
