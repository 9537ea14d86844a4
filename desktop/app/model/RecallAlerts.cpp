/*
 * Builds the alerts of recall and restore as plain values; showing them and acting on the answer
 * is left to the caller. Two helpers give the common shapes, a critical question with two buttons
 * and a refusal with one. What a button means depends on its position, so the order in which
 * buttons are added matters.
 */
#include "desktop/app/model/RecallAlerts.h"

namespace kavrell {
namespace {

// Shared by the two warnings about restoring over what is already there.
const char* const kReplaceText = "Existing items will be permanently erased. You cannot undo this action.";

AlertRequest warning(const std::string& message, const std::string& text, const std::string& goOn) {
  AlertRequest alert;
  alert.style = kAlertStyleCritical;
  alert.messageText = message;
  alert.informativeText = text;
  // Must stay first: RecallAlertStack ends the series on the first button's return code, so
  // swapping the two would make Cancel go on and the other button stop.
  alert.addButton("Cancel");
  alert.addButton(goOn);
  return alert;
}

AlertRequest stop(const std::string& message, const std::string& text) {
  AlertRequest alert;
  alert.style = kAlertStyleWarning;
  alert.messageText = message;
  alert.informativeText = text;
  // As the first button, OK would also end a RecallAlertStack without its completion.
  alert.addButton("OK");
  return alert;
}

}  // namespace

AlertRequest RecallAlerts::ignoresOwnership(const std::string& volumeName, const std::string& text, bool checked) {
  AlertRequest alert = warning("Volume \"" + volumeName + "\" ignores ownership", text, "Continue");
  alert.showsSuppressionButton = true;
  alert.suppressionTitle = kOwnershipCheckbox;
  // Presets the box; after a modal run the stack reads the user's choice from this same field.
  alert.suppressionChecked = checked;
  return alert;
}

// Differs from the restoring warning below only in its verbs, so a change to one text usually
// belongs in both.
AlertRequest RecallAlerts::recallingDeletedItems() {
  return warning("Recalling deleted items",
                 "Each folder, volume, and container (application, package, and so on) being recalled will include "
                 "every deleted item in the archive.",
                 "Recall");
}

AlertRequest RecallAlerts::restoringDeletedItems() {
  return warning("Restoring deleted items",
                 "Each folder, volume, and container (application, package, and so on) being restored will include "
                 "every deleted item in the archive.",
                 "Restore");
}

AlertRequest RecallAlerts::restoringVolume() {
  return warning("Restoring will replace the entire contents of the volume.", kReplaceText, "Restore");
}

AlertRequest RecallAlerts::restoringExistingItems() {
  return warning("Restoring will replace existing items with the selected items in the archive.", kReplaceText,
                 "Restore");
}

// Takes a single name, so a caller with several clashing names has to pick the one to report.
AlertRequest RecallAlerts::duplicateNames(const std::string& name) {
  return stop("Duplicate item names", "Two or more selected items are named \"" + name +
                                          "\". Multiple items with the same name cannot be recalled to the same "
                                          "location.");
}

// The name is inserted as given: Backup yields “Backup” in the text, and an empty name leaves an
// empty pair of quotes.
AlertRequest RecallAlerts::volumeCannotBeRestored(const std::string& displayName) {
  return stop("Volume cannot be restored", "The volume “" + displayName +
                                               "” cannot be found. Mount the volume or use the Recall Volume To… "
                                               "command to restore the captured volume to a different volume.");
}

// Covers a missing original location, so it points to Recall, which lets the user choose another
// place.
AlertRequest RecallAlerts::itemCannotBeRestored(const std::string& displayName) {
  return stop("Item cannot be restored", "The volume or folder that originally contained “" + displayName +
                                             "” cannot be found. Use the Recall command to extract items to an "
                                             "arbitrary location.");
}

AlertRequest RecallAlerts::readOnlyVolume(const std::string& volumeDisplayName) {
  return stop("Read-Only Volume", "Volume “" + volumeDisplayName + "” cannot be written to.");
}

// Built by hand because the one-button helper sets the warning style, while this is only
// informational.
AlertRequest RecallAlerts::itemsNotOpened() {
  AlertRequest alert;
  alert.style = kAlertStyleInformational;
  alert.messageText = "Some items were not opened";
  alert.informativeText = "There were problems opening some of the items. Review the log for the details.";
  alert.addButton("OK");
  return alert;
}

}  // namespace kavrell
