/*
 * Writes a launch's values onto a command: one overload fills in the settings, the other the
 * command's own switch.
 */
#include "desktop/app/model/RecallLaunch.h"

#include "catalog/layer/NumberedLayerPicker.h"
#include "commands/ArchiveCommandSettings.h"
#include "ipc/CommandMessaging.h"

namespace kavrell {

void RecallLaunch::apply(RecallCommandSettings& settings) const {
  // Indexes 3 to 5 become layers 4 to 6.
  settings.setLayerPicker(NumberedLayerPicker::layerPickerWithLayerNumber(firstLayer + 1, lastLayer + 1));
  // Without an edict nothing is set, which leaves the engine's default in force.
  if (ownershipEdict) settings.setOwnershipEdict(*ownershipEdict);
  settings.setIncludeDeleted(includeDeleted);
  if (recallPath) settings.setRecallPath(*recallPath);
  if (restoreVolume) settings.setRestoreVolume(restoreVolume);
  for (const auto& identifier : identifiers) settings.addNodeIdentifiedBy(identifier);
}

void RecallLaunch::apply(CommandMessaging& command) const { command.setMonitorAutoconnect(monitorAutoconnect); }

}  // namespace kavrell
