/*
 * Registers the archived classes of the action model once per process, leaving each family to its
 * own registration function and adding ActionItem with its decoder.
 */
#include "actions/ActionsRegistration.h"

#include <mutex>

#include "actions/ActionCondition.h"
#include "actions/ActionItem.h"
#include "actions/ActionRunSummary.h"
#include "actions/ActionScheduleClasses.h"
#include "actions/ActionVerb.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

void registerActionClasses() {
  static std::once_flag once;
  // A concurrent second caller waits here until the registration is complete.
  std::call_once(once, [] {
    RepositoryReference::registerForKeyedCoding();
    ActionVerb::registerForKeyedCoding();
    registerActionScheduleClasses();
    ActionCondition::registerForKeyedCoding();
    ActionRunSummary::registerForKeyedCoding();
    registerArchivedClass(ActionItem::kClassName, {"NSObject"}, ActionItem::decode);
  });
}

}  // namespace kavrell
