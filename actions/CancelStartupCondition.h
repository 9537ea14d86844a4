// CancelStartupCondition (tag 19): cancels a run that was due while the machine was
// shut down, that is one scheduled before the system started.
#pragma once

#include "actions/ActionCondition.h"

namespace kavrell {

class CancelStartupCondition : public ActionCondition {
 public:
  static constexpr const char* kClassName = "CancelStartupCondition";
  std::string className() const override { return kClassName; }
  std::string description() const override { return "Ignore if system was shutdown"; }
  unsigned behavior() const override { return kCancelBehavior; }
  bool test() const override;
};

}  // namespace kavrell
