/*
 * Turns the archive window's menu actions into engine commands. Most actions that change or erase
 * archive contents first go through confirm, and its block then calls runCommand with a command
 * name, a progress interface and a setup that puts the options on the command. Repair passes
 * through two sheets in turn, the volume check and then the options, before launchRepairCommand
 * reads the chosen values. Sheets answer later, when the object may be gone, so their callbacks
 * test the shared alive_ flag before they touch it.
 */
#include "desktop/app/model/RepositoryArchiveCommands.h"

#include <cstdio>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "commands/ArchiveCommandSettings.h"
#include "desktop/app/model/DocumentSpecialOpening.h"
#include "desktop/app/model/LayerNumberPicking.h"
#include "desktop/app/model/RepositoryRepairOptionsController.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "desktop/shell/model/RepairVolumeController.h"
#include "foundation/Logr.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBPath.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {
namespace {

std::string withNumber(const char* format, uint64_t number) {
  char text[256];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long>(number));
  return text;
}

// The format must contain "%@": without it find gives npos and replace throws. Only the first one
// is filled in.
std::string withName(std::string format, const std::string& name) {
  format.replace(format.find("%@"), 2, name);
  return format;
}

// The action must be the first button, as confirm takes the first button's response for consent.
AlertRequest confirmation(const std::string& message, const std::string& information, const char* action,
                          const char* other) {
  AlertRequest alert;
  alert.style = kAlertStyleWarning;
  alert.messageText = message;
  alert.informativeText = information;
  alert.addButton(action);
  alert.addButton(other);
  return alert;
}

}  // namespace

// runCommand is the one hook called without a test, so it must be set; the others may be left
// empty.
RepositoryArchiveCommands::RepositoryArchiveCommands(Hooks hooks) : hooks_(std::move(hooks)) {}

// Callbacks hold the flag weakly. Clearing it also stops one that runs while the flag itself is
// still being held.
RepositoryArchiveCommands::~RepositoryArchiveCommands() { *alive_ = false; }

AlertWindow RepositoryArchiveCommands::sheetWindow() const {
  return hooks_.sheetWindow ? hooks_.sheetWindow() : nullptr;
}

void RepositoryArchiveCommands::closeWindow() {
  if (hooks_.closeWindow) hooks_.closeWindow();
}

// The alert must already have a button, whose response is read before the sheet opens. Any other
// response drops the block. Since the flag is tested here, blocks passed in may capture this
// without a test of their own.
void RepositoryArchiveCommands::confirm(AlertRequest alert, std::function<void()> confirmed) {
  const long first = alert.buttons.front().response;
  std::weak_ptr<bool> alive = alive_;
  alert.beginSheet(sheetWindow(), [alive, first, confirmed = std::move(confirmed)](long response) {
    if (response == first && alive.lock() && *alive.lock()) confirmed();
  });
}

// ---- Capture ----

void RepositoryArchiveCommands::captureToRepository() {
  if (!hooks_.chooseItems) return;
  std::weak_ptr<bool> alive = alive_;
  hooks_.chooseItems(sheetWindow(), [this, alive](std::vector<std::string> paths) {
    // A cancelled panel gives an empty list, which captureItems ignores.
    if (alive.lock() && *alive.lock()) captureItems(paths);
  });
}

void RepositoryArchiveCommands::captureItems(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<WBPathRef> targets;
  for (const auto& path : paths) {
    WBPathRef given = WBPath::pathWithPath(path);
    // Resolved through the item's own open file, as it is now.
    WBPathRef real = given->hardenedReal();
    // If the path cannot be resolved, the path as given is captured instead.
    targets.push_back(real ? real : given);
  }
  // The targets are copied into the setup, because a launch can be deferred until after this
  // method has returned.
  hooks_.runCommand("capture", "FileProgress", [targets](ArchiveCommandSettings& settings) {
    for (const auto& target : targets) settings.addTargetPath(target);
  });
}

// Splits the items into those still on disk and those that are not, and captures the first group,
// asking beforehand if the second is not empty.
void RepositoryArchiveCommands::recaptureItems(const std::vector<Item>& items) {
  std::vector<std::string> present;
  // Points into the caller's list, so it serves only to word the alert and must not be kept in a
  // callback.
  std::vector<const Item*> missing;
  for (const auto& item : items) {
    WBFileInfo::Ref info = item.identifier ? fileInfo(*item.identifier) : nullptr;
    // An item without an identifier, or one that is neither a regular file nor a folder, counts as
    // missing.
    if (info && (info->isRegularFile() || info->isDirectory())) {
      present.push_back(info->path());
    } else {
      missing.push_back(&item);
    }
  }
  // An empty selection ends here as well: both lists are empty and captureItems does nothing.
  if (missing.empty()) {
    captureItems(present);
    return;
  }
  AlertRequest alert;
  alert.style = kAlertStyleInformational;
  // With nothing left to capture there is no choice to offer, so the sheet has a single button and
  // an empty handler.
  if (present.empty()) {
    alert.messageText = "Selected items cannot be recaptured";
    alert.informativeText = "None of the selected items could be located.";
    alert.addButton("OK");
    alert.beginSheet(sheetWindow(), [](long) {});
    return;
  }
  alert.messageText = "Some items cannot be recaptured";
  if (missing.size() == 1) {
    alert.informativeText = withName(
        "The item \"%@\" does not exist and cannot be recaptured. The remaining items can be recaptured.",
        missing.front()->name);
  } else {
    alert.informativeText = withNumber(
        withName("Item \"%@\" is one of %lu items that does not exist and cannot be recaptured. The remaining "
                 "items can be recaptured.",
                 missing.front()->name)
            .c_str(),
        missing.size());
  }
  alert.addButton("Recapture");
  alert.addButton("Cancel");
  // The found paths are copied, as the answer comes after this call has ended.
  confirm(alert, [this, present] { captureItems(present); });
}

// ---- Redundancy ----

void RepositoryArchiveCommands::changeCodeCorrectionVersion(uint64_t scheme, uint64_t level) {
  // Choosing the values already in force asks nothing and starts nothing. Both must match: the
  // same level under another scheme still asks. Without the hook the question is put each time.
  if (hooks_.correctionSettings && hooks_.correctionSettings() == std::make_pair(scheme, level)) return;
  AlertRequest alert =
      level != 0
          ? confirmation("Generate correction codes",
                         "You have changed the amount of data redundancy. New correction codes will be calculated "
                         "for the entire archive. This can be a very time consuming and requires enough free space "
                         "for the new correction codes.",
                         "Generate", "Don't Change")
          : confirmation("Remove correction codes",
                         "You have set the amount of redundant data to 'none'. This will delete all of the error "
                         "correction codes. The archive will no longer be able to correct small errors in its data.",
                         "Remove", "Don't Change");
  // One command serves both questions; level 0 is what turns it into a removal of the codes.
  confirm(alert, [this, scheme, level] {
    hooks_.runCommand("correction", "CorrectionProgress", [scheme, level](ArchiveCommandSettings& settings) {
      settings.setVersion(scheme);
      settings.setConfigurationIndex(level);
    });
  });
}

// ---- Verify, reindex, repair ----

void RepositoryArchiveCommands::verifyRepository() {
  if (hooks_.runVerify) hooks_.runVerify();
}

// Made on first use and then kept, so later calls reach the same controller. A hook that is set
// must return one, as the result is dereferenced at once.
RepairVolumeController& RepositoryArchiveCommands::repairVolumeController() {
  if (!repairVolumeController_)
    repairVolumeController_ =
        hooks_.makeRepairVolumeController ? hooks_.makeRepairVolumeController() : RepairVolumeController::make();
  return *repairVolumeController_;
}

// The launch reads the user's choices from this controller after its sheet has closed, so it has
// to be the same object that showed the sheet.
RepositoryRepairOptionsController& RepositoryArchiveCommands::repairRepositoryController() {
  if (!repairRepositoryController_) {
    repairRepositoryController_ = hooks_.makeRepairOptionsController
                                      ? hooks_.makeRepairOptionsController()
                                      : RepositoryRepairOptionsController::make({});
  }
  return *repairRepositoryController_;
}

// Chains the two sheets: the options open only when the volume check says to go on. Declining
// either one closes the window.
void RepositoryArchiveCommands::beginRepairWithPreset(int preset) {
  const std::string path = hooks_.repositoryPath ? hooks_.repositoryPath() : std::string();
  std::weak_ptr<bool> alive = alive_;
  // The path is read once and captured, so both sheets speak of the same archive.
  repairVolumeController().beginSheet(path, sheetWindow(), [this, alive, preset, path](bool goOn) {
    if (!alive.lock() || !*alive.lock()) return;
    if (!goOn) {
      closeWindow();
      return;
    }
    repairRepositoryController().beginSheetModal(sheetWindow(), preset, path, [this, alive](bool confirmed) {
      // Tested again because the window can go away while the second sheet is open.
      if (!alive.lock() || !*alive.lock()) return;
      if (confirmed) {
        launchRepairCommand();
      } else {
        closeWindow();
      }
    });
  });
}

// Starts the command for the action chosen in the options sheet. It reads the controller's current
// values, so it belongs after that sheet has been confirmed.
void RepositoryArchiveCommands::launchRepairCommand() {
  auto& options = repairRepositoryController();
  const auto values = options.values();
  // Read before the switch below, while the document is still on the damaged archive.
  const std::string path = hooks_.repositoryPath ? hooks_.repositoryPath() : std::string();
  switch (values.repairAction) {
    case RepositoryRepairOptionsController::kActionReindex:
      // Reindexing has no options, so the launcher is handed an empty setup and must accept one.
      hooks_.runCommand("reindex", "IndexProgress", nullptr);
      break;
    case RepositoryRepairOptionsController::kActionRepair:
      // The values are captured as a copy, so changes to the controller cannot reach a launch that
      // is still waiting.
      hooks_.runCommand("repair", "IndexProgress", [values](ArchiveCommandSettings& settings) {
        settings.setUseAutoRepair(values.useAutoRepair);
        settings.setRecoverLostFiles(values.repairLostFiles);
        settings.setRecoverCorruptFiles(values.repairCorruptFiles);
        settings.setCorrectionMode(values.repairCorrectionMode);
      });
      // The reopened archive recovers the slices of a damaged layer from its stack.
      if (hooks_.hasStacks && hooks_.hasStacks())
        DocumentSpecialOpening::flagSpecialOpenForPath(path, kSpecialOpenRecoverDamagedSlices);
      break;
    // Recovery goes in a fixed order: create the new archive, start the repair that fills it from
    // the damaged one, then move the document over to the new one.
    case RepositoryRepairOptionsController::kActionRecover: {
      const std::string recovery = options.recoveryPath().value_or(std::string());
      // No recovery path, no way to create an archive or a failed creation all end here, before a
      // command is started. The path is tested first, so creation is not tried with an empty one.
      if (recovery.empty() || !hooks_.createRepository ||
          !hooks_.createRepository(recovery, options.recoverySettings())) {
        closeWindow();
        return;
      }
      // The mode comes from its own call on the controller, unlike the in-place repair, which
      // takes it from the values.
      const int mode = options.recoverCorrectionMode();
      hooks_.runCommand("repair", "IndexProgress", [values, recovery, mode, path](ArchiveCommandSettings& settings) {
        // The damaged archive is named here too: a launch deferred until the components
        // are installed finds the document on the new archive already.
        settings.setRepositoryRef(RepositoryPathReference::referenceToPath(path));
        settings.setRecoveryRepositoryPath(recovery);
        settings.setRecoverLostFiles(values.recoverLostFiles);
        settings.setRecoverCorruptFiles(values.recoverCorruptFiles);
        settings.setCorrectionMode(mode);
      });
      // Follows the launch. Switching earlier would have the command start with the document
      // already on the new archive.
      if (hooks_.switchToRepository) hooks_.switchToRepository(recovery);
      break;
    }
    // Any other action starts no command and leaves the window open.
    default:
      break;
  }
}

// ---- Layers ----

void RepositoryArchiveCommands::runLayersCommand(const std::string& commandName, LayerRange range) {
  // Layer numbers are 1-based.
  const auto first = int64_t(range.location + 1);
  // Location 4 with length 3 covers indexes 4 to 6, that is layers 5 to 7. The last number needs
  // no further 1, since location plus length is already one past the last index. A length of 0
  // would put last below first, so callers pass at least one layer.
  const auto last = int64_t(range.location + range.length);
  hooks_.runCommand(commandName, "SimpleProgress", [first, last](ArchiveCommandSettings& settings) {
    settings.setLayerPicker(LayerPickerForNumbers(first, last));
  });
}

// The range is captured by value and turned into layer numbers only after the user agrees.
void RepositoryArchiveCommands::mergeLayersInRange(LayerRange range) {
  confirm(confirmation(withNumber("Merge %lu layers?", range.length),
                       "The selected layers will be combined into a single layer. Only the most recent version of "
                       "the items in these layers will be retained; older versions will be erased. You cannot undo "
                       "this action.",
                       "Merge", "Cancel"),
          [this, range] { runLayersCommand("merge", range); });
}

// The range is used as given and not compared with the archive's layers; for the wording to hold,
// the caller must pass one that ends at the last layer.
void RepositoryArchiveCommands::deleteLayersInRange(LayerRange range) {
  const std::string message =
      range.length == 1 ? std::string("Delete last layer?") : withNumber("Delete last %lu layers?", range.length);
  confirm(confirmation(message, "All of the items in the selected layers will be erased. You cannot undo this action.",
                       "Delete", "Cancel"),
          [this, range] { runLayersCommand("delete", range); });
}

// ---- Compact, combine, erase ----

void RepositoryArchiveCommands::compactRepository() {
  // Starts at once without a question, unlike the merge, delete and combine commands.
  hooks_.runCommand("compact", "CompactProgress",
                    [](ArchiveCommandSettings& settings) { settings.setMinimumFreeRatio(0); });
}

// Items without an identifier are left out, since an item is named to the command by its
// identifier alone. The identifiers are shared pointers, so the setup keeps them alive until it
// has run.
void RepositoryArchiveCommands::runItemsCommand(const std::string& commandName, const std::vector<Item>& items) {
  std::vector<std::shared_ptr<const FullyQualifiedIdentifier>> identifiers;
  for (const auto& item : items)
    if (item.identifier) identifiers.push_back(item.identifier);
  hooks_.runCommand(commandName, "SimpleProgress", [identifiers](ArchiveCommandSettings& settings) {
    for (const auto& identifier : identifiers) settings.addNodeIdentifiedBy(identifier);
  });
}

// The items are copied into the block, so the caller's selection may change while the sheet is
// open.
void RepositoryArchiveCommands::combineItems(const std::vector<Item>& items) {
  confirm(confirmation("Combine selected items?",
                       "The selected items will be combined into a single item. You cannot undo this action.",
                       "Combine", "Cancel"),
          [this, items] { runItemsCommand("combine", items); });
}

// The engine command here is "erase", which takes items; "delete" is the one that takes a range of
// layers. Swapping the names would send the wrong kind of settings.
void RepositoryArchiveCommands::deleteItems(const std::vector<Item>& items) {
  confirm(confirmation("Delete selected items?",
                       "The selected items will be permanently erased from all layers of the archive. You cannot "
                       "undo this action.",
                       "Delete", "Cancel"),
          [this, items] { runItemsCommand("erase", items); });
}

}  // namespace kavrell
