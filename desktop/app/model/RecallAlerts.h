// RecallAlerts: the warnings and errors of recall and restore from the archive window,
// with their texts and buttons. The warnings go on a RecallAlertStack ("Cancel" first
// and default, the going-on button second); the errors have the single button "OK"
// and end the request.
#pragma once

#include <string>

#include "desktop/shell/model/AlertRequest.h"

namespace kavrell {

struct RecallAlerts {
  static constexpr const char* kRecallOwnershipText =
      "Items recalled to this volume will lose their ownership and permissions, unless the volume's \"Ignore "
      "ownership on this volume\" option is changed first. For documents, this usually doesn't matter. But for "
      "applications and system components, loss of ownership may cripple their functionality.";
  static constexpr const char* kOwnershipCheckbox = "Change volume’s \"Ignore ownership\" setting before restoring";

  // The warning for a destination volume that ignores ownership, with its checkbox ticked
  // or not.
  static AlertRequest ignoresOwnership(const std::string& volumeName, const std::string& text, bool checked);
  static AlertRequest recallingDeletedItems();
  static AlertRequest restoringDeletedItems();
  static AlertRequest restoringVolume();
  static AlertRequest restoringExistingItems();

  static AlertRequest duplicateNames(const std::string& name);
  static AlertRequest volumeCannotBeRestored(const std::string& displayName);
  static AlertRequest itemCannotBeRestored(const std::string& displayName);
  static AlertRequest readOnlyVolume(const std::string& volumeDisplayName);
  static AlertRequest itemsNotOpened();
};

}  // namespace kavrell
