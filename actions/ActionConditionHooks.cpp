/*
 * Keeps one set of hooks in a function-local static, empty until installed, and each installation
 * replaces it whole.
 */
#include "actions/ActionConditionHooks.h"

namespace kavrell {

namespace {
ActionConditionHooks& installedHooks() {
  static ActionConditionHooks hooks;
  return hooks;
}
}  // namespace

void setActionConditionHooks(ActionConditionHooks hooks) { installedHooks() = std::move(hooks); }

const ActionConditionHooks& actionConditionHooks() { return installedHooks(); }

}  // namespace kavrell
