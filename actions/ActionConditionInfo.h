// ActionConditionInfo: what a condition needs to know of the run it belongs to. The
// running action adopts it and hands itself to its action's conditions for the time of
// the run; a condition keeps it weakly, so a run that has gone is never asked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

class ActionConditionInfo {
 public:
  virtual ~ActionConditionInfo() = default;

  // The date the run was scheduled for.
  virtual std::optional<PlistDate> scheduledExecutionTime() const = 0;
  virtual bool isRunOnce() const = 0;
  // The item paths of the action's capture verb; nullopt when the verb captures nothing
  // (it is no capture verb).
  virtual std::optional<std::vector<std::string>> captureItemPaths() const = 0;
  // The action's archive; nullptr when it has none.
  virtual RepositoryReference::Ref repositoryReference() const = 0;
};

using ActionConditionInfoRef = std::shared_ptr<ActionConditionInfo>;

}  // namespace kavrell
