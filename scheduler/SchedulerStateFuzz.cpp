// libFuzzer target: any property list as the scheduler's saved state: the running-actions
// snapshot and the volatile action information (and each snapshot entry as the snapshot of
// one run). Invariant: nothing crashes; entries of a wrong shape are passed over.
#include <cstdint>

#include "actions/ActionItem.h"
#include "actions/ActionsRegistration.h"
#include "foundation/NullLogr.h"
#include "ipc/CommandInSameThread.h"
#include "ipc/testing/StandInCommand.h"
#include "platform/PropertyList.h"
#include "platform/testing/FuzzSupport.h"
#include "scheduler/VarnixScheduler.h"

using namespace kavrell;

namespace {

std::shared_ptr<CommandTaskConnection> standInCommand(const std::string&) {
  return CommandInSameThread::make(std::make_shared<testing::StandInCommand>());
}

// Feeds the entries straight to makeFromSnapshot, with one action reused for all inputs. Anything
// that is not a dictionary is skipped, both the list of runs and a single entry.
void reconnectEachEntry(const PlistValue& snapshot) {
  static const ActionItem::Ref action = ActionItem::make();
  const PlistValue& running = snapshot[VarnixScheduler::kRunningActionsKey];
  if (!running.dictionary()) return;
  for (const auto& [uuid, entry] : *running.dictionary())
    if (entry.dictionary()) RunningAction::makeFromSnapshot(action, *entry.dictionary(), standInCommand);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto& scratch = testing::FuzzScratchFolder::shared();
  // Built on the first input and kept for the life of the process, as registration and the scratch
  // store are needed once.
  static std::shared_ptr<WBUserPreferences> preferences = [] {
    Logr::setSharedLogger(std::make_shared<NullLogr>());
    registerActionClasses();
    PreferencesStore::Roots roots{scratch.at("user"), scratch.at("local")};
    return std::make_shared<WBUserPreferences>(std::make_shared<PreferencesStore>(roots));
  }();
  PlistValue value;
  try {
    value = propertyListFromData(PlistData(data, data + size));
  } catch (const std::exception&) {
    // Bytes that do not parse are an ordinary input, not a finding.
    return 0;
  }
  reconnectEachEntry(value);
  VarnixScheduler::Environment environment;
  environment.preferences = preferences;
  environment.publishListenerService = false;
  environment.launch = standInCommand;
  environment.reconnect = standInCommand;
  auto scheduler = std::make_shared<VarnixScheduler>(environment);
  // The same value goes under both keys, so each reader meets shapes meant for the other. Both are
  // overwritten for every input and must be set before readSavedState.
  preferences->setValue(value, VarnixScheduler::kRunningActionsSnapshotKey, VarnixScheduler::kDomain);
  preferences->setValue(value, VarnixScheduler::kVolatileInfoKey, VarnixScheduler::kDomain);
  scheduler->readSavedState();
  scheduler->volatileInfoIncludingNextExecution(true);
  return 0;
}
