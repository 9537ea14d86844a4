// RepositoryArchiveCommands: the archive window's commands that change its archive:
// capture and recapture, the redundancy change, verify, reindex and repair (in place or
// into a new archive, after the volume check sheet and the repair options sheet),
// merging and deleting a range of layers, compact, combine and erase. For each it asks
// the user what the window asks (alerts over the prompts port, in their fixed texts and
// button order) and starts the engine command through the window's launcher with the
// options it sets on the command.
//
// The window controller owns it and fills its hooks; the volume check and repair options
// controllers are made on first use and kept. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/RepositoryWindowCommands.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ArchiveCommandSettings;
class FullyQualifiedIdentifier;
class RepairVolumeController;
class RepositoryRepairOptionsController;

class RepositoryArchiveCommands {
 public:
  // Sets the command's options (the archive and password are set before).
  using SettingsSetup = std::function<void(ArchiveCommandSettings& settings)>;

  // An item of the browser as the commands need it: its layer node's identifier and its
  // name.
  struct Item {
    std::shared_ptr<const FullyQualifiedIdentifier> identifier;
    std::string name;
  };

  struct Hooks {
    // The window's launcher: the command with the progress sheet of interfaceName.
    std::function<void(const std::string& commandName, const std::string& interfaceName, SettingsSetup setup)>
        runCommand;
    // Starts "verify" on the archive with no sheet (archive, password, the monitor's
    // automatic connection); the archive stays open.
    std::function<void()> runVerify;
    // The archive's complete path (empty without one).
    std::function<std::string()> repositoryPath;
    std::function<bool()> hasStacks;
    // The archive's "CorrectionCodeScheme" and "CorrectionCodeLevel" settings.
    std::function<std::pair<uint64_t, uint64_t>()> correctionSettings;
    std::function<AlertWindow()> sheetWindow;
    std::function<void()> closeWindow;
    // Creates an archive (the document controller's createRepository); false on failure.
    std::function<bool(const std::string& path, const std::optional<PlistDictionary>& settings)> createRepository;
    // The document takes the archive at the path for good (a recovery's new archive).
    std::function<void(const std::string& path)> switchToRepository;
    // The open panel of items to capture, as a sheet; the chosen paths (none: cancelled).
    std::function<void(AlertWindow window, std::function<void(std::vector<std::string>)> chosen)> chooseItems;
    std::function<std::shared_ptr<RepairVolumeController>()> makeRepairVolumeController;
    std::function<std::shared_ptr<RepositoryRepairOptionsController>()> makeRepairOptionsController;
  };

  explicit RepositoryArchiveCommands(Hooks hooks);
  ~RepositoryArchiveCommands();

  // captureToRepository: the open panel of files and folders, then captureItems.
  void captureToRepository();
  // Nothing when empty; else "capture" of each path, resolved through its open file.
  void captureItems(const std::vector<std::string>& paths);
  // The items are reduced to their minimal tree by the caller.
  void recaptureItems(const std::vector<Item>& items);
  void changeCodeCorrectionVersion(uint64_t scheme, uint64_t level);
  void verifyRepository();
  // preset 0 reindex, 1 repair, 2 recover.
  void beginRepairWithPreset(int preset);
  void launchRepairCommand();
  // Layer indexes: location is the first index (from 0), length the count.
  void mergeLayersInRange(LayerRange range);
  void deleteLayersInRange(LayerRange range);
  void compactRepository();
  void combineItems(const std::vector<Item>& items);
  void deleteItems(const std::vector<Item>& items);

  RepairVolumeController& repairVolumeController();
  RepositoryRepairOptionsController& repairRepositoryController();

 private:
  AlertWindow sheetWindow() const;
  // Shows the confirmation; its first button runs the block.
  void confirm(AlertRequest alert, std::function<void()> confirmed);
  void runItemsCommand(const std::string& commandName, const std::vector<Item>& items);
  void runLayersCommand(const std::string& commandName, LayerRange range);
  void closeWindow();

  Hooks hooks_;
  std::shared_ptr<RepairVolumeController> repairVolumeController_;
  std::shared_ptr<RepositoryRepairOptionsController> repairRepositoryController_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kavrell
